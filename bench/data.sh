#!/usr/bin/env bash
# Bulk data of the benchmarks, as SQL on standard output (MariaDB's sequence
# tables seq_A_to_B make the rows inside the server).
#
#   data.sh base                 templates, roles, form and task templates,
#                                the requests and task template of the plugin scenario
#   data.sh requests FROM TO     requests number FROM..TO, none in progress, all
#                                visible to the bench user through a "USE" role
#   data.sh tasks COUNT          COUNT tasks of the bench user's task templates
#   data.sh task-data            the ids of the plugin scenario, as JSON (vetrik-bench tasks --data)
#   data.sh scale-base           the lists at scale: 1,000 request templates, each with its "USE" role
#                                SCALE_R<n> and the "USE" role SCALE_ALL, and a task template per
#                                request template with the same two "USE" roles
#   data.sh scale-rows FROM TO   requests number FROM..TO of those templates (none in progress, none
#                                made by the scale callers) and one task per request
#
# A caller with the roles SCALE_R1..SCALE_R10 sees 1 % of the scale rows, one
# with SCALE_ALL sees every one of them.
#
# The bench user's roles are BENCH_USE and BENCH_OTHER.
set -euo pipefail

# A 16-digit lowercase hexadecimal id from a number, like the system's own ids.
hexid() { echo "CONCAT(LPAD(LOWER(HEX(1700000000 + $1)), 8, '0'), LPAD(LOWER(HEX($1)), 8, '0'))"; }
stamp() { echo "DATE_FORMAT(TIMESTAMP('2024-01-01 08:00:00') + INTERVAL ($1) MINUTE, '%Y-%m-%d %H:%i:%s')"; }

TEMPLATES=20
TASK_TEMPLATES=10
PLUGIN_REQUESTS=100
VALUES=20

base() {
  cat <<SQL
INSERT INTO request_template_group (id,name,description,manage_role,created_by,created_time,updated_by,updated_time,del_flag)
VALUES ('bench-group','Bench group','','BENCH_MGMT','admin','2024-01-01 00:00:00','admin','2024-01-01 00:00:00',0);

INSERT INTO form_template (id,name,description,created_by,created_time,updated_by,updated_time,del_flag)
SELECT CONCAT('bench-ft-', LPAD(seq, 4, '0')), CONCAT('Bench form ', seq), '', 'admin', '2024-01-01 00:00:00',
       'admin', '2024-01-01 00:00:00', 0
FROM seq_1_to_${TEMPLATES};

INSERT INTO request_template (id,\`group\`,name,description,form_template,tags,status,record_id,version,confirm_time,
  package_name,entity_name,proc_def_key,proc_def_id,proc_def_name,created_by,created_time,updated_by,updated_time,
  entity_attrs,expire_day,handler,del_flag)
SELECT CONCAT('bench-rt-', LPAD(seq, 4, '0')), 'bench-group', CONCAT('Bench template ', seq), 'load data',
       CONCAT('bench-ft-', LPAD(seq, 4, '0')), 'bench', 'confirm', CONCAT('bench-rt-', LPAD(seq, 4, '0')), 'v1',
       '2024-01-01 00:00:00', 'benchpkg', 'benchentity', 'bench-proc', 'bench-proc-def', 'Bench process',
       'admin', '2024-01-01 00:00:00', 'admin', '2024-01-01 00:00:00', '[]', 5, 'bench-handler', 0
FROM seq_1_to_${TEMPLATES};

INSERT INTO request_template_role (id,request_template,\`role\`,role_type)
SELECT CONCAT('bench-rt-', LPAD(seq, 4, '0'), '__BENCH_USE__USE'), CONCAT('bench-rt-', LPAD(seq, 4, '0')), 'BENCH_USE', 'USE'
FROM seq_1_to_${TEMPLATES}
UNION ALL
SELECT CONCAT('bench-rt-', LPAD(seq, 4, '0'), '__BENCH_MGMT__MGMT'), CONCAT('bench-rt-', LPAD(seq, 4, '0')), 'BENCH_MGMT', 'MGMT'
FROM seq_1_to_${TEMPLATES};

INSERT INTO task_template (id,name,description,form_template,request_template,node_id,node_def_id,node_name,expire_day,
  handler,created_by,created_time,updated_by,updated_time,del_flag)
SELECT CONCAT('bench-tt-', LPAD(seq, 4, '0')), CONCAT('Bench task node ', seq), '', CONCAT('bench-ft-', LPAD(seq, 4, '0')),
       CONCAT('bench-rt-', LPAD(seq, 4, '0')), CONCAT('node-', seq), CONCAT('def-node-', seq), CONCAT('Node ', seq), 3,
       '', 'admin', '2024-01-01 00:00:00', 'admin', '2024-01-01 00:00:00', 0
FROM seq_1_to_${TASK_TEMPLATES};

INSERT INTO task_template_role (id,task_template,\`role\`,role_type)
SELECT CONCAT('bench-tt-', LPAD(seq, 4, '0'), '__BENCH_USE__USE'), CONCAT('bench-tt-', LPAD(seq, 4, '0')), 'BENCH_USE', 'USE'
FROM seq_1_to_${TASK_TEMPLATES};

-- The plugin scenario: a template that only the platform's own role uses, its
-- task form of ${VALUES} items bound to an entity, the task template of its node
-- (used by BENCH_USE) and requests whose process instances reach that node.
INSERT INTO form_template (id,name,description,created_by,created_time,updated_by,updated_time,del_flag)
VALUES ('bench-ft-task','Bench task form','','admin','2024-01-01 00:00:00','admin','2024-01-01 00:00:00',0);

INSERT INTO form_item_template (id,name,description,item_group,item_group_name,form_template,default_value,sort,
  package_name,entity,attr_def_id,attr_def_name,attr_def_data_type,element_type,title,width,ref_package_name,ref_entity,
  data_options,required,regular,is_edit,is_view,is_output,in_display_name,is_ref_inside,multiple)
SELECT CONCAT('bench-fit-', LPAD(seq, 2, '0')), CONCAT('attr_', LPAD(seq, 2, '0')), '', 'benchentity', 'Bench entity',
       'bench-ft-task', '', seq, 'benchpkg', 'benchentity', CONCAT('benchpkg:benchentity:attr_', LPAD(seq, 2, '0')),
       CONCAT('attr_', LPAD(seq, 2, '0')), 'str', 'text', CONCAT('Attribute ', seq), 24, '', '', '', 'no', '',
       'yes', 'yes', 'no', 'no', 'no', 'N'
FROM seq_1_to_${VALUES};

INSERT INTO request_template (id,\`group\`,name,description,form_template,tags,status,record_id,version,confirm_time,
  package_name,entity_name,proc_def_key,proc_def_id,proc_def_name,created_by,created_time,updated_by,updated_time,
  entity_attrs,expire_day,handler,del_flag)
VALUES ('bench-rt-task','bench-group','Bench plugin template','','bench-ft-task','bench','confirm','bench-rt-task','v1',
        '2024-01-01 00:00:00','benchpkg','benchentity','bench-proc','bench-proc-def','Bench process','admin',
        '2024-01-01 00:00:00','admin','2024-01-01 00:00:00','[]',5,'',0);

INSERT INTO request_template_role (id,request_template,\`role\`,role_type)
VALUES ('bench-rt-task__PLATFORM__USE','bench-rt-task','PLATFORM','USE');

INSERT INTO task_template (id,name,description,form_template,request_template,node_id,node_def_id,node_name,expire_day,
  handler,created_by,created_time,updated_by,updated_time,del_flag)
VALUES ('bench-tt-task','Bench approval','approve the bench entity','bench-ft-task','bench-rt-task','node-approve',
        'bench-node-approve','Approval',3,'','admin','2024-01-01 00:00:00','admin','2024-01-01 00:00:00',0);

INSERT INTO task_template_role (id,task_template,\`role\`,role_type)
VALUES ('bench-tt-task__BENCH_USE__USE','bench-tt-task','BENCH_USE','USE');

INSERT INTO request (id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,handler,report_time,
  emergency,report_role,status,cache,bind_cache,result,expire_time,expect_time,confirm_time,created_by,created_time,
  updated_by,updated_time,del_flag)
SELECT CONCAT('bench-preq-', seq), CONCAT('Plugin request ', seq), CONCAT('bench-pform-', seq), 'bench-rt-task',
       CAST(900000 + seq AS CHAR), CONCAT('pi-', 900000 + seq), 'platform', '', '2024-01-01 00:00:00', 2, 'PLATFORM',
       'Completed', '', '', '', '', '', '', 'platform', '2024-01-01 00:00:00', 'platform', '2024-01-01 00:00:00', 0
FROM seq_1_to_${PLUGIN_REQUESTS};
SQL
}

requests() {
  local from=$1 to=$2
  cat <<SQL
INSERT INTO request (id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,handler,report_time,
  emergency,report_role,status,cache,bind_cache,result,expire_time,expect_time,confirm_time,created_by,created_time,
  updated_by,updated_time,del_flag)
SELECT $(hexid seq), CONCAT('Bench request ', seq), CONCAT('bench-form-', seq),
       CONCAT('bench-rt-', LPAD(1 + seq % ${TEMPLATES}, 4, '0')),
       IF(seq % 4 >= 2, CAST(100000 + seq AS CHAR), ''), IF(seq % 4 >= 2, CONCAT('pi-', 100000 + seq), ''),
       CONCAT('user', seq % 50), 'bench-handler', $(stamp seq), 1 + seq % 3, 'BENCH_USE,BENCH_OTHER',
       ELT(1 + seq % 4, 'Draft', 'Pending', 'Completed', 'Termination'),
       CONCAT('{"rootEntityId":"root-', seq, '","data":[{"itemGroup":"benchentity","value":"', REPEAT('x', 800), '"}]}'),
       '', '', $(stamp "seq + 7200"), '', '',
       IF(seq % 10 = 0, 'bench', CONCAT('user', seq % 50)), $(stamp seq), 'bench', $(stamp seq), 0
FROM seq_${from}_to_${to};
SQL
}

tasks() {
  local count=$1
  cat <<SQL
INSERT INTO task (id,name,description,form,status,request,task_template,proc_def_id,proc_def_key,node_def_id,node_name,
  callback_url,callback_parameter,emergency,cache,callback_request_id,reporter,report_time,report_role,handler,
  next_option,created_by,created_time,updated_by,updated_time,expire_time)
SELECT $(hexid "seq + 500000000"), CONCAT('Bench task ', seq), 'load data', CONCAT('bench-tform-', seq),
       ELT(1 + seq % 4, 'created', 'marked', 'doing', 'done'), $(hexid "1 + seq % 10000"),
       CONCAT('bench-tt-', LPAD(1 + seq % ${TASK_TEMPLATES}, 4, '0')), 'bench-proc-def', 'bench-proc',
       CONCAT('def-node-', 1 + seq % ${TASK_TEMPLATES}), CONCAT('Node ', 1 + seq % ${TASK_TEMPLATES}),
       '/platform/v1/process/instances/callback', CONCAT('load-cb-', seq), 1 + seq % 3,
       CONCAT('{"formMetaId":"bench-ft-0001","formDataEntities":[{"oid":"', seq, '","v":"', REPEAT('y', 1500), '"}]}'),
       CONCAT('load-req-', seq), 'vetrik', $(stamp seq), ',BENCH_USE,', IF(seq % 4 = 0, '', CONCAT('user', seq % 50)),
       'approve,reject', 'system', $(stamp seq), 'system', $(stamp seq), $(stamp "seq + 4320")
FROM seq_1_to_${count};
SQL
}

task_data() {
  local ids="" names="" insts="" i
  for i in $(seq 1 $VALUES); do
    ids+="${ids:+,}\"bench-fit-$(printf %02d "$i")\""
    names+="${names:+,}\"attr_$(printf %02d "$i")\""
  done
  for i in $(seq 1 $PLUGIN_REQUESTS); do insts+="${insts:+,}\"$((900000 + i))\""; done
  cat <<JSON
{"formTemplate":"bench-ft-task","nodeDefId":"bench-node-approve","procDefId":"bench-proc-def","procDefKey":"bench-proc",
 "procInstIds":[${insts}],"itemIds":[${ids}],"itemNames":[${names}],"itemGroup":"benchentity","role":"BENCH_USE"}
JSON
}

SCALE_TEMPLATES=1000

scale_base() {
  cat <<SQL
INSERT INTO form_template (id,name,description,created_by,created_time,updated_by,updated_time,del_flag)
VALUES ('scale-ft','Scale form','','admin','2024-01-01 00:00:00','admin','2024-01-01 00:00:00',0);

INSERT INTO request_template (id,\`group\`,name,description,form_template,tags,status,record_id,version,confirm_time,
  package_name,entity_name,proc_def_key,proc_def_id,proc_def_name,created_by,created_time,updated_by,updated_time,
  entity_attrs,expire_day,handler,del_flag)
SELECT CONCAT('scale-rt-', LPAD(seq, 4, '0')), 'bench-group', CONCAT('Scale template ', seq), 'load data', 'scale-ft',
       'scale', 'confirm', CONCAT('scale-rt-', LPAD(seq, 4, '0')), 'v1', '2024-01-01 00:00:00', 'benchpkg', 'benchentity',
       'bench-proc', 'bench-proc-def', 'Bench process', 'admin', '2024-01-01 00:00:00', 'admin', '2024-01-01 00:00:00',
       '[]', 5, 'bench-handler', 0
FROM seq_1_to_${SCALE_TEMPLATES};

INSERT INTO request_template_role (id,request_template,\`role\`,role_type)
SELECT CONCAT('scale-rt-', LPAD(seq, 4, '0'), '__SCALE_R', seq, '__USE'), CONCAT('scale-rt-', LPAD(seq, 4, '0')),
       CONCAT('SCALE_R', seq), 'USE' FROM seq_1_to_${SCALE_TEMPLATES}
UNION ALL
SELECT CONCAT('scale-rt-', LPAD(seq, 4, '0'), '__SCALE_ALL__USE'), CONCAT('scale-rt-', LPAD(seq, 4, '0')), 'SCALE_ALL', 'USE'
FROM seq_1_to_${SCALE_TEMPLATES}
UNION ALL
SELECT CONCAT('scale-rt-', LPAD(seq, 4, '0'), '__SCALE_MGMT__MGMT'), CONCAT('scale-rt-', LPAD(seq, 4, '0')), 'SCALE_MGMT',
       'MGMT' FROM seq_1_to_${SCALE_TEMPLATES};

INSERT INTO task_template (id,name,description,form_template,request_template,node_id,node_def_id,node_name,expire_day,
  handler,created_by,created_time,updated_by,updated_time,del_flag)
SELECT CONCAT('scale-tt-', LPAD(seq, 4, '0')), CONCAT('Scale node ', seq), '', 'scale-ft',
       CONCAT('scale-rt-', LPAD(seq, 4, '0')), CONCAT('node-', seq), CONCAT('scale-node-', seq), CONCAT('Node ', seq), 3,
       '', 'admin', '2024-01-01 00:00:00', 'admin', '2024-01-01 00:00:00', 0
FROM seq_1_to_${SCALE_TEMPLATES};

INSERT INTO task_template_role (id,task_template,\`role\`,role_type)
SELECT CONCAT('scale-tt-', LPAD(seq, 4, '0'), '__SCALE_R', seq, '__USE'), CONCAT('scale-tt-', LPAD(seq, 4, '0')),
       CONCAT('SCALE_R', seq), 'USE' FROM seq_1_to_${SCALE_TEMPLATES}
UNION ALL
SELECT CONCAT('scale-tt-', LPAD(seq, 4, '0'), '__SCALE_ALL__USE'), CONCAT('scale-tt-', LPAD(seq, 4, '0')), 'SCALE_ALL', 'USE'
FROM seq_1_to_${SCALE_TEMPLATES};
SQL
}

# Rows in statements of 50,000 (one transaction each), made inside the server.
scale_rows() {
  local from=$1 to=$2 a b
  for ((a = from; a <= to; a += 50000)); do
    b=$((a + 49999 < to ? a + 49999 : to))
    cat <<SQL
INSERT INTO request (id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,handler,report_time,
  emergency,report_role,status,cache,bind_cache,result,expire_time,expect_time,confirm_time,created_by,created_time,
  updated_by,updated_time,del_flag)
SELECT $(hexid "seq + 200000000"), CONCAT('Scale request ', seq), CONCAT('scale-form-', seq),
       CONCAT('scale-rt-', LPAD(1 + seq % ${SCALE_TEMPLATES}, 4, '0')), '', '', CONCAT('user', seq % 50), 'bench-handler',
       $(stamp seq), 1 + seq % 3, 'SCALE', ELT(1 + seq % 4, 'Draft', 'Pending', 'Completed', 'Termination'),
       CONCAT('{"rootEntityId":"root-', seq, '","data":[{"itemGroup":"benchentity","value":"', REPEAT('x', 300), '"}]}'),
       '', '', $(stamp "seq + 7200"), '', '', CONCAT('user', seq % 50), $(stamp seq), 'bench', $(stamp seq), 0
FROM seq_${a}_to_${b};
INSERT INTO task (id,name,description,form,status,request,task_template,proc_def_id,proc_def_key,node_def_id,node_name,
  callback_url,callback_parameter,emergency,cache,callback_request_id,reporter,report_time,report_role,handler,
  next_option,created_by,created_time,updated_by,updated_time,expire_time)
SELECT $(hexid "seq + 700000000"), CONCAT('Scale task ', seq), 'load data', CONCAT('scale-tform-', seq),
       ELT(1 + seq % 4, 'created', 'marked', 'doing', 'done'), $(hexid "seq + 200000000"),
       CONCAT('scale-tt-', LPAD(1 + seq % ${SCALE_TEMPLATES}, 4, '0')), 'bench-proc-def', 'bench-proc',
       CONCAT('scale-node-', 1 + seq % ${SCALE_TEMPLATES}), CONCAT('Node ', 1 + seq % ${SCALE_TEMPLATES}),
       '/platform/v1/process/instances/callback', CONCAT('scale-cb-', seq), 1 + seq % 3,
       CONCAT('{"formMetaId":"scale-ft","formDataEntities":[{"oid":"', seq, '","v":"', REPEAT('y', 500), '"}]}'),
       CONCAT('scale-req-', seq), 'vetrik', $(stamp seq), CONCAT(',SCALE_R', 1 + seq % ${SCALE_TEMPLATES}, ',SCALE_ALL,'),
       IF(seq % 4 = 0, '', CONCAT('user', seq % 50)), 'approve,reject', 'system', $(stamp seq), 'system', $(stamp seq),
       $(stamp "seq + 4320")
FROM seq_${a}_to_${b};
SQL
  done
}

case ${1:-} in
  base) base ;;
  requests) requests "$2" "$3" ;;
  tasks) tasks "$2" ;;
  task-data) task_data ;;
  scale-base) scale_base ;;
  scale-rows) scale_rows "$2" "$3" ;;
  *) echo "usage: $0 base | requests FROM TO | tasks COUNT | task-data | scale-base | scale-rows FROM TO" >&2; exit 2 ;;
esac
