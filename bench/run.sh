#!/usr/bin/env bash
# The benchmarks of Vetrik, side by side with their references, in one command:
#
#   bash bench/run.sh
#
# Installs what is missing (nginx-light), builds Vetrik in Release with the load
# driver (build-bench/), starts a private MariaDB server, the bench stand-in of
# the platform core, nginx and the server, all on 127.0.0.1, loads the data,
# runs every scenario and prints one table (also written to run/bench/table.md).
# Scenarios whose routes the server does not have yet are listed as not available.
#
# BENCH_QUICK=1 shortens every run (for trying the harness, not for figures).
# BENCH_ONLY=frame runs scenario 1 (1a, 1b) alone, without the list data.
# BENCH_ONLY=scale runs only the lists at scale (scenario 7); BENCH_SCALE=0 leaves
# them out; BENCH_SCALE_SIZES="100k" stops them before the 1,000,000-row load.
# BENCH_ONLY=attack runs only the attack beside normal load (scenario 8).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
work=$root/run/bench
build=$root/build-bench

quick=${BENCH_QUICK:-0}
if [[ $quick == 1 ]]; then
  S1=2 ROUNDS=2 S2=4 S3=4 TASKS=300 PHASE=5000 STARTS=3 UNPAGED_ROWS=9000 UNPAGED_CALLS=48 S7=2 S8=5 ATTACKERS=500
else
  S1=4 ROUNDS=7 S2=15 S3=15 TASKS=2000 PHASE=50000 STARTS=10 UNPAGED_ROWS=9000 UNPAGED_CALLS=320 S7=3 S8=30 ATTACKERS=2000
fi
only=${BENCH_ONLY:-}
scale=${BENCH_SCALE:-1}
scale_sizes=${BENCH_SCALE_SIZES:-100k 1m}
small=1
[[ $only == scale ]] && small=0 scale=1
[[ $only == frame || $only == attack ]] && scale=0

# Scenario 8 holds some 4,000 connections open in the load driver and as many in
# the server (whose connection cap is half its limit of open files): raise the
# limit for both, as far as the hard limit allows.
hard=$(ulimit -Hn)
if [[ $hard == unlimited || $hard -ge 65536 ]]; then ulimit -n 65536; else ulimit -n "$hard"; fi

say() { printf '\n== %s\n' "$*"; }

# --- packages and build ---------------------------------------------------------------
if ! command -v nginx >/dev/null 2>&1 && [[ ! -x /usr/sbin/nginx ]]; then
  say "installing nginx-light"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

say "building (Release) in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVETRIK_TESTS=OFF -DVETRIK_BENCH=ON >/dev/null
cmake --build "$build" --target vetrik vetrik-standin vetrik-bench vetrik-bench-standin >/dev/null
drive=$build/bench/vetrik-bench

# --- the private world ----------------------------------------------------------------------
rm -rf "$work"
mkdir -p "$work/logs" "$work/keys" "$work/nginx/www" "$work/startup-logs"
results=$work/results.jsonl
: >"$results"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

pids=()
server_pid=
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash tests/support/testdb.sh stop "$work/db" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 1' INT TERM

say "private MariaDB"
bash tests/support/testdb.sh start "$work/db"
dbport=$(cat "$work/db/port")
sql() { mariadb --no-defaults --socket="$work/db/mysql.sock" -uroot vetrik "$@"; }
mariadb --no-defaults --socket="$work/db/mysql.sock" -uroot \
  -e "CREATE DATABASE vetrik CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
sql <sql/schema.sql
# The test server's buffer pool (64 MiB) is smaller than the 100,000 requests:
# give it room, so that both the server and the direct statements read memory.
sql -e "SET GLOBAL innodb_buffer_pool_size=1073741824"

openssl rand -base64 32 | tr -d '=\n' >"$work/keys/jwt.key"
openssl rand -base64 32 | tr -d '=\n' >"$work/keys/other-jwt.key"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/keys/subsystem.pem" 2>/dev/null
subkey=$(openssl pkcs8 -topk8 -nocrypt -in "$work/keys/subsystem.pem" -outform DER | base64 -w0)

vport=$(free_port)
sport=$(free_port)
nport=$(free_port)
startport=$(free_port)

# The server's configuration: access and SQL logs off (nginx logs nothing
# either), mail off, a pool as large as the largest concurrency used here.
config() {  # config PORT LOGDIR JWTKEY
  cat <<JSON
{
  "http_server": { "port": "$1", "cross": false },
  "log": { "level": "info", "log_dir": "$2", "access_log_enable": false, "db_log_enable": false,
           "archive_max_size": 64, "archive_max_backup": 2 },
  "database": { "server": "127.0.0.1", "port": "$dbport", "user": "vetrik", "password": "vetrik",
                "database": "vetrik", "maxOpen": 64, "maxIdle": 64, "timeout": 300 },
  "corvane": { "base_url": "http://127.0.0.1:$sport", "jwt_signing_key": "$3", "sub_system_code": "VETRIK",
               "sub_system_key": "$subkey", "connect_timeout": 5, "request_timeout": 30 },
  "attach_file": { "minio_address": "127.0.0.1:1", "minio_access_key": "", "minio_secret_key": "", "bucket": "vetrik" },
  "cron_period_seconds": 3600
}
JSON
}
config "$vport" "$work/logs" "$(cat "$work/keys/jwt.key")" >"$work/bench.json"
config "$startport" "$work/startup-logs" "$(cat "$work/keys/jwt.key")" >"$work/startup.json"
config "$vport" "$work/logs" "$(cat "$work/keys/other-jwt.key")" >"$work/other.json"

say "stand-in of the platform core on :$sport"
"$build/bench/vetrik-bench-standin" --config "$work/bench.json" --port "$sport" >"$work/logs/standin.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$sport/standin/token?user=probe" >/dev/null 2>&1 && break
  sleep 0.05
done
printf 'Bearer %s' "$(curl -sf "http://127.0.0.1:$sport/standin/token?user=bench&roles=BENCH_USE,BENCH_OTHER" | tr -d '\n')" \
  >"$work/keys/token"
printf 'Bearer %s' "$("$build/vetrik-standin" --config "$work/other.json" --token bench | tr -d '\n')" >"$work/keys/bad-token"

start_server() {  # start_server [CONFIG]
  "$build/vetrik" -c "${1:-$work/bench.json}" >>"$work/logs/server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 400); do
    local status
    status=$("$drive" probe --port "$vport" --call "POST /vetrik/api/v1/none" --seconds 0.5 2>/dev/null || true)
    if [[ -n $status && $status != 0 ]]; then return 0; fi
    kill -0 "$server_pid" 2>/dev/null || { echo "the server did not start; see $work/logs/server.out" >&2; exit 1; }
    sleep 0.025
  done
  echo "the server does not answer on :$vport" >&2
  exit 1
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

say "data: templates, roles, the plugin scenario"
bash bench/data.sh base | sql
if [[ $small == 1 && $only != frame ]]; then
  say "data: 10,000 requests, 10,000 tasks"
  bash bench/data.sh requests 1 10000 | sql
  bash bench/data.sh tasks 10000 | sql
fi
bash bench/data.sh task-data >"$work/task-data.json"
sql -e "ANALYZE TABLE request, task, request_template_role, task_template_role" >/dev/null

say "Vetrik on :$vport"
start_server

TOKEN=$work/keys/token
BAD=$work/keys/bad-token
echo '{}' >"$work/empty.json"
cat >"$work/list.json" <<'JSON'
{"filters":[],"paging":true,"pageable":{"startIndex":0,"pageSize":10},"sorting":{"asc":false,"field":"createdTime"}}
JSON

# Which routes the server has: an answer other than 404 to a call with a valid token.
has() { "$drive" probe --port "$vport" --call "POST $1 body=$work/empty.json auth=$TOKEN" >/dev/null 2>&1; }
ENTITY=/vetrik/entities/request/query
REQLIST=/vetrik/api/v1/user/request/use
TASKLIST=/vetrik/api/v1/task/list
CREATE=/vetrik/api/v1/plugin/task/create
APPROVE=/vetrik/api/v1/task/approve/none
have_entity=0 have_reqlist=0 have_tasklist=0 have_create=0 have_approve=0
has $ENTITY && have_entity=1
has $REQLIST && have_reqlist=1
has $TASKLIST && have_tasklist=1
has $CREATE && have_create=1
has $APPROVE && have_approve=1
echo "routes: entity query $have_entity, request list $have_reqlist, task list $have_tasklist," \
  "plugin task creation $have_create, approval $have_approve"
unavailable() { "$drive" unavailable --scenario "$1" --name "$2" --note "$3" --out "$results" >/dev/null; }

# A group route for the refused-token call.
GROUP=
for r in $REQLIST $TASKLIST $CREATE /vetrik/api/v1/request-template; do
  if has "$r"; then GROUP=$r; break; fi
done

if [[ $small == 1 && $only != attack ]]; then
# --- scenario 1: the HTTP frame against nginx ------------------------------------------------
say "scenario 1: HTTP frame, 64 connections, keep-alive"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  types { application/json json; }
  default_type application/json;
  server {
    listen 127.0.0.1:$nport;
    root $work/nginx/www;
    # The reference gets the very calls Vetrik gets (POST with the same
    # headers and body); the static module answers those with the file too.
    error_page 405 =200 \$uri;
  }
}
CONF
http1() {  # http1 SCENARIO NAME CALL [more driver args]
  local scenario=$1 name=$2 call=$3
  shift 3
  "$drive" http --port "$vport" --connections 64 --threads 4 --calls 2000000 --seconds "$S1" \
    --scenario "$scenario" --name "$name" --call "$call" --out "$results" "$@"
}
nginx1() {  # nginx1 SCENARIO FILE CALL-ARGS: the call Vetrik gets, on the file
  "$drive" http --port "$nport" --connections 64 --threads 4 --calls 2000000 --seconds "$S1" --role reference \
    --scenario "$1" --name "nginx, static $(stat -c %s "$work/nginx/www/$2") bytes" --call "POST /$2 $3 status=200" \
    --out "$results"
}
if [[ $have_entity == 1 ]]; then
  "$drive" probe --port "$vport" --call "POST $ENTITY body=$work/empty.json" --body-out "$work/nginx/www/entity.json" >/dev/null
else
  unavailable 1a "open entity query" "route POST $ENTITY not on this build"
fi
if [[ -n $GROUP ]]; then
  "$drive" probe --port "$vport" --call "POST $GROUP body=$work/list.json auth=$BAD" --body-out "$work/nginx/www/refused.json" >/dev/null
else
  unavailable 1b "refused-token call on the group" "no route of the authenticated group on this build"
fi
"$NGINX" -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/logs/nginx.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/" && break
  sleep 0.05
done
# Vetrik and nginx take turns in short rounds, so that a moment when the
# machine's other work slows everything down falls on both alike; the table
# shows the medians of the rounds.
for ((round = 1; round <= ROUNDS; round++)); do
  if [[ $have_entity == 1 ]]; then
    http1 1a "open entity query" "POST $ENTITY body=$work/empty.json status=200 expect=vetrik_request_id" --target-ratio 0.7
    nginx1 1a entity.json "body=$work/empty.json"
  fi
  if [[ -n $GROUP ]]; then
    http1 1b "refused-token call ($GROUP)" "POST $GROUP body=$work/list.json auth=$BAD status=401" --target-ratio 0.7
    nginx1 1b refused.json "body=$work/list.json auth=$BAD"
  fi
done

fi  # scenario 1

# The frame scenarios alone (BENCH_ONLY=frame) stop here.
if [[ $small == 1 && $only != frame && $only != attack ]]; then

  # --- scenarios 2 and 3: the lists against their direct statements -----------------------------
  # The statements of the request list and the task list, as the server runs them
  # for the bench user (two roles) and the list body above.
  REQ_SQL="select id,name,form,request_template,proc_instance_id,proc_instance_key,reporter,handler,report_time,emergency,status,expire_time,expect_time,confirm_time,created_by,created_time,updated_by,updated_time from request where del_flag=0 and (created_by=? or request_template in (select id from request_template where id in (select request_template from request_template_role where role_type=? and \`role\` in (?,?))))  ORDER BY created_time DESC "
  TASK_SQL="select t1.id,t1.name,t1.description,t1.form,t1.status,t1.version,t1.request,t1.task_template,t1.node_name,t1.reporter,t1.report_role,t1.report_time,t1.emergency,t1.handler,t1.created_by,t1.created_time,t1.updated_by,t1.updated_time,t1.expire_time from (select * from task where task_template in (select task_template from task_template_role where role_type='USE' and \`role\` in (?,?)) or (task_template is null and (report_role like ? or report_role like ?))) t1 where t1.del_flag=0  ORDER BY t1.created_time DESC "
  statements() {  # statements SQL PARAMS-JSON
    /usr/bin/python3 - "$1" "$2" <<'PY'
import json, sys
sql, params = sys.argv[1], json.loads(sys.argv[2])
print(json.dumps({"sql": ["SELECT COUNT(1) FROM ( " + sql + " ) sub_query", sql + " LIMIT ?,? "],
                  "params": [params, params + [0, 10]]}))
PY
  }
  statements "$REQ_SQL" '["bench","USE","BENCH_USE","BENCH_OTHER"]' >"$work/request-list.sql.json"
  statements "$TASK_SQL" '["BENCH_USE","BENCH_OTHER","%,BENCH_USE,%","%,BENCH_OTHER,%"]' >"$work/task-list.sql.json"

  list_pair() {  # list_pair SCENARIO NAME ROUTE STATEMENTS SECONDS
    "$drive" http --port "$vport" --connections 16 --threads 4 --calls 1000000 --seconds "$5" --warmup 200 \
      --scenario "$1" --name "$2" --call "POST $3 body=$work/list.json auth=$TOKEN status=200 expect=\"totalRows\"" \
      --target-ratio 0.6 --out "$results"
    "$drive" sql --db-port "$dbport" --statements "$4" --connections 16 --calls 1000000 --seconds "$5" \
      --scenario "$1" --name "count and page statements, prepared, direct" --out "$results" || true
  }
  say "scenario 2: request list over 10,000 requests, 16 connections"
  if [[ $have_reqlist == 1 ]]; then
    list_pair 2-10k "request list, page of 10, 10,000 requests" $REQLIST "$work/request-list.sql.json" "$S2"
  else
    unavailable 2-10k "request list over 10,000 requests" "route POST $REQLIST not on this build"
  fi
  say "scenario 3: task list over 10,000 tasks, 16 connections"
  if [[ $have_tasklist == 1 ]]; then
    list_pair 3 "task list, page of 10, 10,000 tasks" $TASKLIST "$work/task-list.sql.json" "$S3"
  else
    unavailable 3 "task list over 10,000 tasks" "route POST $TASKLIST not on this build"
  fi

  # --- scenario 4: plugin task creation and approval ----------------------------------------------
  say "scenario 4: plugin task creation with 20 form values, approval with the callback, 8 connections"
  if [[ $have_create == 1 && $have_approve == 1 ]]; then
    "$drive" tasks --port "$vport" --db-port "$dbport" --token "$TOKEN" --data "$work/task-data.json" \
      --count "$TASKS" --connections 8 --values 20 --seconds 120 --out "$results" || true
  else
    unavailable 4 "plugin task creation and approval" \
      "routes POST $CREATE ($have_create) and POST /vetrik/api/v1/task/approve/:taskId ($have_approve) not both on this build"
  fi

  # --- scenario 5: memory ----------------------------------------------------------------------------
  say "scenario 5: resident set size, idle, over 3 x $PHASE mixed calls and over $UNPAGED_CALLS unpaged lists"
  stop_server
  start_server
  # The mix, in 20 calls: 8 open entity queries, 6 refused-token calls, 5 request
  # lists and 1 task list (the slowest call), as far as the routes exist.
  mixed=()
  times() { local n=$1 i; shift; for ((i = 0; i < n; i++)); do mixed+=(--call "$*"); done; }
  [[ $have_entity == 1 ]] && times 8 "POST $ENTITY body=$work/empty.json status=200"
  [[ -n $GROUP ]] && times 6 "POST $GROUP body=$work/list.json auth=$BAD status=401"
  [[ $have_reqlist == 1 ]] && times 5 "POST $REQLIST body=$work/list.json auth=$TOKEN status=200"
  [[ $have_tasklist == 1 ]] && times 1 "POST $TASKLIST body=$work/list.json auth=$TOKEN status=200"
  if [[ ${#mixed[@]} -eq 0 ]]; then
    # No route yet: the calls go through the frame to its 404 answer.
    mixed+=(--call "POST /vetrik/api/v1/none body=$work/empty.json status=404")
    unavailable 5-mix "mixed calls of the routes" "no route on this build: the calls below are answered 404 by the frame"
  fi
  "$drive" memory --port "$vport" --pid "$server_pid" --connections 16 --threads 4 --phase-calls "$PHASE" --phases 3 \
    --seconds 300 "${mixed[@]}" --out "$results"
  # Then, on the same server, a burst of unpaged request lists of about 15 MB
  # each: 9,000 requests of a user of their own (wide texts in every listed
  # column), written after the mixed calls and gone again afterwards.
  if [[ $have_reqlist == 1 ]]; then
    sql -e "INSERT INTO request (id,name,form,request_template,proc_instance_key,reporter,handler,emergency,status,
              expect_time,created_by,created_time,updated_by,updated_time,del_flag)
            SELECT CONCAT('mem-', seq), CONCAT('Memory request ', seq, ' ', REPEAT('n', 220)),
                   CONCAT('mem-form-', seq, REPEAT('f', 230)), 'mem-rt', REPEAT('k', 240),
                   CONCAT('membench', REPEAT('r', 230)), REPEAT('h', 240), 1, 'Draft', REPEAT('e', 240), 'membench',
                   '2026-01-01 00:00:00', 'membench', '2026-01-01 00:00:00', 0
            FROM seq_1_to_${UNPAGED_ROWS}"
    printf 'Bearer %s' "$(curl -sf "http://127.0.0.1:$sport/standin/token?user=membench&roles=MEM_NONE" | tr -d '\n')" \
      >"$work/keys/mem-token"
    echo '{}' >"$work/unpaged.json"
    "$drive" memory-burst --port "$vport" --pid "$server_pid" --connections 16 --threads 4 --calls "$UNPAGED_CALLS" \
      --seconds 600 --call "POST $REQLIST body=$work/unpaged.json auth=$work/keys/mem-token status=200" --out "$results"
    sql -e "DELETE FROM request WHERE created_by='membench'"
  else
    unavailable 5-list "unpaged request lists" "route POST $REQLIST not on this build"
  fi

  # --- scenario 6: start-up ----------------------------------------------------------------------------
  say "scenario 6: exec to the first answered call"
  first=$ENTITY
  [[ $have_entity == 1 ]] || first=/vetrik/api/v1/none
  "$drive" startup --exec "$build/vetrik" --config "$work/startup.json" --port "$startport" --path "$first" \
    --runs "$STARTS" --log "$work/startup-logs/server.out" --out "$results" || true

fi  # scenarios 2 to 6

if [[ $small == 1 && $only != frame ]]; then
  # --- scenario 8: an attack beside normal load ------------------------------------------------------
  say "scenario 8: 32 request lists beside $ATTACKERS drippers of large bodies and $ATTACKERS half heads without a token"
  if [[ $have_reqlist == 1 ]]; then
    stop_server
    start_server
    echo "open files: $(ulimit -n)"
    "$drive" attack --port "$vport" --pid "$server_pid" --drippers "$ATTACKERS" --half-heads "$ATTACKERS" \
      --connections 32 --threads 4 --seconds "$S8" --warmup 0 \
      --call "POST $REQLIST body=$work/list.json auth=$TOKEN status=200 expect=\"totalRows\"" \
      --name "request list, page of 10, 32 connections" --out "$results" || true
    # The same with a connection cap below the attack's connections: the callers
    # get in because idle connections and half heads are closed for them.
    say "scenario 8-cap: the same at a cap of $((ATTACKERS * 3 / 2)) connections"
    sed "s/\"cross\": false/\"cross\": false, \"max_connections\": $((ATTACKERS * 3 / 2))/" "$work/bench.json" >"$work/capped.json"
    stop_server
    start_server "$work/capped.json"
    "$drive" attack --port "$vport" --pid "$server_pid" --drippers "$ATTACKERS" --half-heads "$ATTACKERS" \
      --connections 32 --threads 4 --seconds "$S8" --warmup 0 --scenario 8-cap \
      --call "POST $REQLIST body=$work/list.json auth=$TOKEN status=200 expect=\"totalRows\"" \
      --name "request list, page of 10, 32 connections" --out "$results" || true
    stop_server
    start_server
  else
    unavailable 8-attack "request lists beside an attack" "route POST $REQLIST not on this build"
  fi
fi  # scenario 8

if [[ $small == 1 && $only != frame && $only != attack ]]; then
  # --- scenario 2 at scale ------------------------------------------------------------------------------
  if [[ $have_reqlist == 1 ]]; then
    say "data: 90,000 more requests"
    bash bench/data.sh requests 10001 100000 | sql
    sql -e "ANALYZE TABLE request" >/dev/null
    say "scenario 2: request list over 100,000 requests, 16 connections"
    list_pair 2-100k "request list, page of 10, 100,000 requests" $REQLIST "$work/request-list.sql.json" "$S2"
  else
    unavailable 2-100k "request list over 100,000 requests" "route POST $REQLIST not on this build"
  fi
fi  # scenario 2 at scale

# --- scenario 7: the lists at scale -------------------------------------------------------------------------
# Requests and tasks of 1,000 templates at 100,000 and 1,000,000 rows; callers who
# see 1 % of them and every one of them; pages of 10 at offset 0 and deep, and one
# filter of each operator kind. Vetrik, the best statements written by hand and the
# statements the server runs, one after the other at 4 connections each; the direct
# statements are prepared per call, as the server prepares them. The data
# are loaded with a large buffer pool; the runs have the test server's 64 MiB, so
# that a plan that reads a whole table shows.
pool() {  # pool BYTES: resize the buffer pool and wait until it is done
  sql -e "SET GLOBAL innodb_buffer_pool_size=$1"
  for _ in $(seq 1 600); do
    if [[ $(sql -N -e "SELECT @@innodb_buffer_pool_size") == "$1" ]]; then
      local status
      status=$(sql -N -e "SHOW STATUS LIKE 'Innodb_buffer_pool_resize_status'" | cut -f2)
      [[ -z $status || $status == *Completed* ]] && break
    fi
    sleep 0.2
  done
}
scale_run() {  # scale_run SIZE [SPREAD]
  python3 bench/scale.py "$work/scale" "$1" ${2:-} >"$work/scale/$1${2:+-$2}.tsv"
  while IFS=$'\t' read -r id name body token route same best; do
    local ratio=() secs=$S7
    [[ $id == *-1m-*-p0 || $id == *-1m-older-* || $id == *-1m-tied-* ]] && ratio=(--target-ratio 0.8)
    # A call over every row of a million takes a fifth of a second: these
    # run four times as long, so that each column counts some sixty calls.
    [[ $id == *-1m-all-* ]] && secs=$((4 * S7))
    if [[ $route == "$REQLIST" && $have_reqlist != 1 ]] || [[ $route == "$TASKLIST" && $have_tasklist != 1 ]]; then
      unavailable "$id" "$name" "route POST $route not on this build"
      continue
    fi
    "$drive" http --port "$vport" --connections 4 --threads 4 --calls 1000000 --seconds "$secs" --warmup 20 \
      --scenario "$id" --name "$name" --call "POST $route body=$body auth=$work/keys/$token status=200 expect=\"totalRows\"" \
      "${ratio[@]}" --out "$results" || true
    "$drive" sql --db-port "$dbport" --statements "$best" --connections 4 --calls 1000000 --seconds "$secs" --warmup 4 \
      --prepare per-call --scenario "$id" --role reference --name "best plan, prepared, direct" --out "$results" || true
    "$drive" sql --db-port "$dbport" --statements "$same" --connections 4 --calls 1000000 --seconds "$secs" --warmup 4 \
      --prepare per-call --scenario "$id" --role same --name "the server's statements, prepared, direct" \
      --out "$results" || true
  done <"$work/scale/$1${2:+-$2}.tsv"
}
# The spreads of the 1 % caller's rows in time, at the largest size (1,000,000 rows), after the even one:
# "older", his rows made three years before (older than everybody else's), then
# "tied", every request and task made in the same second.
spread() {  # spread SIZE NAME SQL
  local size=$1
  shift
  pool 1073741824
  say "data: $1 spread"
  t0=$(date +%s)
  sql -e "$2"
  sql -e "ANALYZE TABLE request, task" >/dev/null
  echo "updated in $(($(date +%s) - t0)) s"
  pool 67108864
  say "scenario 7: the lists at $size rows, $1 spread, 64 MiB buffer pool"
  scale_run "$size" "$1"
}
spreads() {  # spreads SIZE
  local mine
  mine=$(seq -s, -f "'scale-rt-%04g'" 1 10)
  spread "$1" older "UPDATE request SET created_time=DATE_FORMAT(TIMESTAMP(created_time) - INTERVAL 3 YEAR,
    '%Y-%m-%d %H:%i:%s') WHERE request_template IN ($mine);
    UPDATE task SET created_time=DATE_FORMAT(TIMESTAMP(created_time) - INTERVAL 3 YEAR, '%Y-%m-%d %H:%i:%s')
    WHERE task_template IN (${mine//-rt-/-tt-});"
  spread "$1" tied "UPDATE request SET created_time='2024-06-01 00:00:00'; UPDATE task SET created_time='2024-06-01 00:00:00';"
}
if [[ $scale == 1 ]]; then
  mkdir -p "$work/scale"
  for mix in 1pct all; do
    roles=SCALE_ALL
    [[ $mix == 1pct ]] && roles=$(seq -s, -f 'SCALE_R%g' 1 10)
    printf 'Bearer %s' "$(curl -sf "http://127.0.0.1:$sport/standin/token?user=scaler&roles=$roles" | tr -d '\n')" \
      >"$work/keys/token-scale-$mix"
  done
  bash bench/data.sh scale-base | sql
  loaded=0
  for size in $scale_sizes; do
    rows=100000
    [[ $size == 1m ]] && rows=1000000
    say "data: scale rows $((loaded + 1)) to $rows (requests and tasks)"
    pool 1073741824
    t0=$(date +%s)
    bash bench/data.sh scale-rows $((loaded + 1)) "$rows" | sql
    sql -e "ANALYZE TABLE request, task, request_template, request_template_role, task_template_role" >/dev/null
    echo "loaded in $(($(date +%s) - t0)) s"
    loaded=$rows
    pool 67108864
    say "scenario 7: the lists at $size rows, 64 MiB buffer pool"
    scale_run "$size"
    [[ $size == "${scale_sizes##* }" ]] && spreads "$size"
  done
fi

# --- the table ---------------------------------------------------------------------------------------------
say "results"
{
  echo "Machine: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), $(free -m | awk '/^Mem:/{print $2}') MiB memory; $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git rev-parse --short HEAD)$( [[ -n $(git status --porcelain 2>/dev/null) ]] && echo ' (with local changes)')"
  echo "Vetrik: Release build, $(nproc) I/O threads (one per CPU) and 32 handler threads, pool of 64 connections, access and SQL logs off."
  echo "nginx $("$NGINX" -v 2>&1 | sed 's/.*nginx\///'): worker_processes auto, access log off. Load driver: 4 threads, closed loop."
  [[ $quick == 1 ]] && echo "QUICK RUN (BENCH_QUICK=1): short runs, not for figures."
  echo
  "$drive" report --in "$results"
} | tee "$work/table.md"
