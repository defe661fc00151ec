/*
 * Puts the shared request template into the test database, scripts the matching process in the
 * platform core, and offers helpers to add a request row and read one value back. The SQL rows and
 * the scripted nodes are tied only by plain ids such as "pd1", "N2" and "d2", so an id changed on
 * one side has to change on the other. Tests seed first, then add requests against the template
 * and check the outcome through a query.
 */
#include "support/request_fixture.hpp"

namespace vetrik::test {

void seedRequestTemplate(TemplateEnv& env) {
  // Form template ft1 belongs to request template rt1, and ft2 to task template tt2; the form
  // items hang on one or the other. The task template's node_id N2 and node_def_id d2 repeat the
  // ids of the node scripted below.
  env.sql(R"(
    insert into form_template(id,name,description,created_by,created_time,updated_by,updated_time)
      values ('ft1','road form','','boss','2024-01-01 00:00:00','boss','2024-01-01 00:00:00'),
             ('ft2','task form','','boss','2024-01-01 00:00:00','boss','2024-01-01 00:00:00');
    insert into request_template(id,`group`,name,form_template,status,version,package_name,entity_name,proc_def_key,
                                 proc_def_id,proc_def_name,expire_day,handler,created_by,created_time,del_flag)
      values ('rt1','g1','Deploy','ft1','confirm','v3','demo','system','pk1','pd1','Deploy process',2,'boss','boss',
              '2024-01-01 00:00:00',2);
    insert into request_template_role(id,request_template,`role`,role_type)
      values ('rt1__USE_ROLE__USE','rt1','USE_ROLE','USE'),('rt1__MGR__MGMT','rt1','MGR','MGMT');
    insert into form_item_template(id,name,item_group,item_group_name,form_template,sort,package_name,entity,
                                   attr_def_id,attr_def_data_type,ref_package_name,ref_entity,in_display_name,multiple)
      values ('fi-sys-name','name','demo:system','System','ft1',1,'demo','system','demo:system:name','str','','','yes','N'),
             ('fi-unit-name','name','demo:unit','Unit','ft1',1,'demo','unit','demo:unit:name','str','','','yes','N'),
             ('fi-unit-system','system','demo:unit','Unit','ft1',2,'demo','unit','demo:unit:system','ref','demo',
              'system','no','N'),
             ('fi-unit-cluster','cluster','demo:unit','Unit','ft1',3,'demo','unit','demo:unit:cluster','ref','demo',
              'cluster','no','N'),
             ('fi-task-sys','name','demo:system','System','ft2',1,'demo','system','demo:system:name','str','','','no','N');
    insert into task_template(id,name,form_template,request_template,node_id,node_def_id,node_name,expire_day)
      values ('tt2','Approve','ft2','rt1','N2','d2','node N2',1);
  )");

  // N1 has an entity binding but no task_template row, so it stands for a node without a task
  // form.
  auto n1 = node("N1", "d1", "1", "subProcess", "SSTN");
  n1.boundEntities = std::vector<models::ProcEntity>{{"def-unit", "demo", "unit", "", "Unit", std::nullopt}};
  auto n2 = node("N2", "d2", "2", "subProcess", "SUTN");
  n2.boundEntities = std::vector<models::ProcEntity>{{"def-system", "demo", "system", "", "System", std::nullopt}};
  // The list has N2 ahead of N1, so its order differs from the order of the ids.
  env.scriptNodes("pd1", {n2, n1});
  // The definitions that the renewal before a request's creation looks up by name.
  env.scriptUsableDefinitions({{"pd1", "pk1", "Deploy process", "deployed", "", ""},
                               {"pd2", "pk2", "Hosts process", "deployed", "", ""},
                               {"new-9", "k9", "Renamed process", "deployed", "", ""}});
}

// The id also yields the name and form columns: "r1" gives "name of r1" and "form-r1". No form row
// is written for that form id, and createdBy fills reporter, created_by and updated_by alike.
void insertRequest(TemplateEnv& env, const std::string& id, const std::string& createdBy, const std::string& status,
                   const std::string& procInstanceId, const std::string& requestTemplate) {
  // Both times are fixed, so rows added here tie when sorted by time.
  env.sql("insert into request(id,name,form,request_template,reporter,status,proc_instance_id,created_by,created_time,"
          "updated_by,updated_time) values (" +
          quote(id) + "," + quote("name of " + id) + "," + quote("form-" + id) + "," + quote(requestTemplate) + "," +
          quote(createdBy) + "," + quote(status) + "," + quote(procInstanceId) + "," + quote(createdBy) +
          ",'2024-01-01 00:00:00'," + quote(createdBy) + ",'2024-01-01 00:00:00')");
}

// Only the first row counts, so a query that can match several needs its own ordering. A stored
// empty text also gives "", the same as a missing row or column.
std::string cell(TemplateEnv& env, const std::string& query, const std::string& column) {
  auto rows = env.rows(query);
  if (rows.empty()) return "";
  auto it = rows.front().find(column);
  return it == rows.front().end() ? "" : it->second;
}

}  // namespace vetrik::test
