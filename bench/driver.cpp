// vetrik-bench: the load driver of bench/run.sh.
//
//   vetrik-bench http     --port P --call CALL [--call CALL]... [--connections C] [--threads T]
//                         [--calls N] [--seconds S] [--warmup N] --scenario ID --name TEXT [--role R]
//                         [--target-ratio X] --out FILE
//   vetrik-bench sql      --db-port P --statements FILE [--connections C] [--calls N] [--seconds S]
//                         [--prepare per-call] ...
//   vetrik-bench tasks    --port P --db-port P --token FILE --data FILE [--count N] [--connections C] --out FILE
//   vetrik-bench memory   --port P --pid PID --call CALL... [--phase-calls N] [--phases K] --out FILE
//   vetrik-bench memory-burst --port P --pid PID --call CALL [--calls N] [--connections C] --out FILE
//   vetrik-bench attack   --port P --pid PID --call CALL [--drippers N] [--half-heads N] [--connections C]
//                         [--seconds S] [--scenario ID] --out FILE
//   vetrik-bench startup  --exec BIN --config FILE --port P --path PATH [--runs N] --log FILE --out FILE
//   vetrik-bench probe    --port P --call CALL          prints the status; exit 0 unless 404 or no answer
//   vetrik-bench report   --in FILE                     prints the table of all rows in FILE
//   vetrik-bench unavailable --scenario ID --name TEXT --note WHY --out FILE
//
// A CALL is "METHOD PATH [body=FILE] [auth=FILE] [status=N] [expect=TEXT]": the body and the
// Authorization value are read from files; status is the expected HTTP status (200), and expect a
// text the answer body must contain. Every run stops at its count or its time limit, whichever
// comes first; all traffic goes to 127.0.0.1.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "load.hpp"
#include "standin/records.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// The options of one command line. `one` is keyed by the option name without its dashes and keeps
// the last value where an option is repeated; `calls` keeps the --call texts apart, in their
// order, since a mix is given by repeating that option.
struct Args {
  std::map<std::string, std::string> one;
  std::vector<std::string> calls;

  // The default applies only when the option is absent. An option given with an empty value comes
  // back empty, which callers such as cmdProbe treat as not set.
  std::string get(const std::string& k, const std::string& def = "") const {
    auto it = one.find(k);
    return it == one.end() ? def : it->second;
  }
  // Text that does not start with a number gives 0, not the default, because std::atoll reports no
  // error. A plain 0 is meaningful too: --warmup 0 turns the warm-up off.
  int64_t num(const std::string& k, int64_t def) const {
    auto it = one.find(k);
    return it == one.end() ? def : std::atoll(it->second.c_str());
  }
  double real(const std::string& k, double def) const {
    auto it = one.find(k);
    return it == one.end() ? def : std::atof(it->second.c_str());
  }
};

// Reads strict pairs of option and value from index `from` on. Anything without the leading
// dashes, or a last option with no value, ends the process with exit code 2, so the commands get
// only complete pairs. Names are not checked: a misspelt option is stored and the command runs
// with its default.
Args parseArgs(int argc, char** argv, int from) {
  Args a;
  for (int i = from; i < argc; ++i) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0 || i + 1 >= argc) {
      std::fprintf(stderr, "bad argument: %s\n", k.c_str());
      std::exit(2);
    }
    // The extra increment consumes the value, so the loop's own increment lands on the next
    // option. The value is not inspected and may itself begin with a dash.
    std::string v = argv[++i];
    if (k == "--call") a.calls.push_back(v);
    else a.one[k.substr(2)] = v;
  }
  return a;
}

// Returns the whole file unchanged, in binary mode. A file that cannot be opened ends the process
// with exit code 2, so callers use the result without a check of their own.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(2);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Removes line ends and spaces at the end only. A token file normally ends in a newline, which
// would otherwise be copied into the Authorization header and break the request head.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Turns one --call text into a ready request. The text is split at white space, so neither the
// path nor an expect value can contain a blank. Files named by body= and auth= are read here,
// before the request is sent, so disk access is not part of an answer's time. Words with an
// unknown key are ignored.
HttpCall parseCall(const std::string& text, uint16_t port) {
  std::istringstream in(text);
  std::string method, path, word;
  in >> method >> path;
  std::string body, auth, expect;
  int status = 200;
  while (in >> word) {
    // Splits at the first '=' only, so a value may contain more of them: "expect=a=b" gives the
    // key "expect" and the value "a=b". A word with no '=' becomes a key with an empty value.
    size_t eq = word.find('=');
    std::string k = word.substr(0, eq), v = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (k == "body") body = readFile(v);
    else if (k == "auth") auth = trimmed(readFile(v));
    else if (k == "status") status = std::atoi(v.c_str());
    else if (k == "expect") expect = v;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  if (method != "GET") headers.emplace_back("Content-Type", "application/json");
  if (!auth.empty()) headers.emplace_back("Authorization", auth);
  HttpCall c;
  c.bytes = httpRequest(method, "127.0.0.1:" + std::to_string(port), path, headers, body);
  c.expectStatus = status;
  c.expectText = expect;
  return c;
}

// Adds the row as one line of JSON and prints a summary of it. Append mode lets several runs
// collect their rows in one file, and cmdReport depends on there being exactly one row per line.
void appendMeasure(const std::string& out, const Measure& m) {
  std::ofstream f(out, std::ios::app);
  f << vetrik::json::encode(m) << "\n";
  // The c_str() pointers in this call point into temporaries that live until the end of the full
  // expression. Moving one of them to a variable first would leave it dangling.
  std::printf("  %-8s %-9s %-46s %10.1f/s p50 %8.3f ms p99 %8.3f ms %s%s%s\n", m.scenario.c_str(), m.role.c_str(),
              m.name.c_str(), m.rate, m.p50Ms, m.p99Ms, m.unit.empty() ? "" : (std::to_string(m.value) + " " + m.unit).c_str(),
              m.errors ? (" errors " + std::to_string(m.errors)).c_str() : "", m.note.empty() ? "" : ("  " + m.note).c_str());
  // Output to a pipe or a file is buffered in blocks, so without the flush a row would show up
  // long after its scenario ended.
  std::fflush(stdout);
}

// Labels a load result with the scenario, role and name from the command line. A target ratio of 0
// means no target: the report only judges values above 0.
Measure fromHttp(const Args& a, const HttpLoadResult& r) {
  Measure m = r.measure(a.get("scenario"), a.get("role", "vetrik"), a.get("name"));
  m.targetRatio = a.real("target-ratio", 0);
  return m;
}

// The defaults shared by the HTTP commands. cmdTasks replaces the connections and threads
// afterwards, and the memory commands use a changed copy for their runs.
HttpLoadOptions httpOptions(const Args& a) {
  HttpLoadOptions o;
  o.port = static_cast<uint16_t>(a.num("port", 0));
  o.connections = static_cast<int>(a.num("connections", 64));
  o.threads = static_cast<int>(a.num("threads", 4));
  o.maxCalls = a.num("calls", 100000);
  o.maxSeconds = a.real("seconds", 10);
  return o;
}

DbOptions dbOptions(const Args& a) {
  DbOptions d;
  d.port = static_cast<unsigned>(a.num("db-port", 3306));
  d.user = a.get("db-user", "vetrik");
  d.password = a.get("db-password", "vetrik");
  d.database = a.get("db-name", "vetrik");
  return d;
}

// --- http -----------------------------------------------------------------------

int cmdHttp(const Args& a) {
  // Runs the calls once to warm up and once for the row. Failed calls are left to the row: the
  // exit code is 0 even when the row counts errors, and 2 only for missing calls or bad input.
  auto o = httpOptions(a);
  std::vector<HttpCall> calls;
  for (const auto& text : a.calls) calls.push_back(parseCall(text, o.port));
  if (calls.empty()) return 2;
  // The warm-up sends the same calls and drops the result. It is held to 5 seconds or the limit of
  // the run, whichever is shorter: 10 seconds become 5, while 3 stay 3.
  if (int64_t w = a.num("warmup", 2000); w > 0) {
    HttpLoadOptions wo = o;
    wo.maxCalls = w;
    wo.maxSeconds = std::min(o.maxSeconds, 5.0);
    runHttpLoad(wo, calls);
  }
  auto r = runHttpLoad(o, calls);
  Measure m = fromHttp(a, r);
  // Appended after a note the measure may already carry, with "; " only when there is something to
  // separate.
  if (!r.firstBodies.empty()) m.note += (m.note.empty() ? "" : "; ") + ("answer bytes " + std::to_string(r.firstBodies[0].size()));
  appendMeasure(a.get("out"), m);
  if (!a.get("first-body").empty()) {
    // The file is created even when no body was kept, so an empty file means that there was no
    // first answer to store.
    std::ofstream f(a.get("first-body"), std::ios::binary);
    if (!r.firstBodies.empty()) f << r.firstBodies[0];
  }
  return 0;
}

// Sends the first call once and prints its status. Only status 0, no answer, and 404 give exit
// code 1; a 400 or 500 still exits with 0, because it shows that something answers on that path.
// The expected status and text of the call are not compared here.
int cmdProbe(const Args& a) {
  uint16_t port = static_cast<uint16_t>(a.num("port", 0));
  if (a.calls.empty()) return 2;
  HttpCall c = parseCall(a.calls[0], port);
  auto answer = httpOnce("127.0.0.1", port, c.bytes, a.real("seconds", 5));
  std::printf("%d\n", answer.status);
  if (!a.get("body-out").empty()) {
    std::ofstream f(a.get("body-out"), std::ios::binary);
    f << answer.body;
  }
  return answer.status == 0 || answer.status == 404 ? 1 : 0;
}

// --- sql ------------------------------------------------------------------------

struct StatementFile {
  std::vector<std::string> sql;
  std::vector<std::vector<boost::json::value>> params;
};

// Reads the statements, runs them once as a warm-up and once measured, and writes the row. The row
// is written even when statements failed; the exit code is then 1, and 2 is kept for an unreadable
// or unparsable statements file.
int cmdSql(const Args& a) {
  // The file: {"sql": [..], "params": [[..], ..]}, one entry per statement of a call.
  auto parsed = vetrik::json::parse(readFile(a.get("statements")));
  if (!parsed) {
    std::fprintf(stderr, "statements: %s\n", parsed.error().c_str());
    return 2;
  }
  std::vector<SqlStatement> statements;
  const auto& obj = parsed->as_object();
  const auto& sqls = obj.at("sql").as_array();
  const auto& params = obj.at("params").as_array();
  // The loop runs over `sql` and takes the parameters at the same index, so `params` needs an
  // entry for every statement; one without parameters has an empty array.
  for (size_t i = 0; i < sqls.size(); ++i) {
    SqlStatement s;
    s.sql = std::string(sqls[i].as_string());
    for (const auto& p : params[i].as_array()) s.params.push_back(p);
    statements.push_back(std::move(s));
  }
  SqlLoadOptions o;
  o.db = dbOptions(a);
  o.connections = static_cast<int>(a.num("connections", 16));
  o.maxCalls = a.num("calls", 10000);
  o.maxSeconds = a.real("seconds", 10);
  // Only the exact value "per-call" turns this on; any other text leaves it off.
  o.preparePerCall = a.get("prepare") == "per-call";
  if (int64_t w = a.num("warmup", 200); w > 0) {
    SqlLoadOptions wo = o;
    wo.maxCalls = w;
    wo.maxSeconds = std::min(o.maxSeconds, 5.0);
    runSqlLoad(wo, statements);
  }
  auto r = runSqlLoad(o, statements);
  // The role defaults to "reference" here, where HTTP runs default to "vetrik". The report pairs
  // the two by scenario id, so both runs must be given the same --scenario.
  Measure m = r.measure(a.get("scenario"), a.get("role", "reference"), a.get("name"));
  m.note = "rows per call " + std::to_string(r.rowsPerCall);
  // Cut to 160 characters, since a database error can quote a long statement and the note is
  // printed on one line.
  if (!r.firstError.empty()) m.note += "; first error: " + r.firstError.substr(0, 160);
  appendMeasure(a.get("out"), m);
  return r.errors ? 1 : 0;
}

// --- tasks ----------------------------------------------------------------------

// What the data load made for the plugin scenario (written by run.sh).
struct TaskData {
  std::string formTemplate;
  std::string nodeDefId;
  std::string procDefId;
  std::string procDefKey;
  // createBody takes these in turn by index modulo the length, so the list must hold at least one
  // id.
  std::vector<std::string> procInstIds;   // of requests with a task template for the node
  std::vector<std::string> itemIds;       // form item templates, one per value
  // Runs parallel to itemIds: the entry at an index names the item at that index. Both bodies
  // index the lists in step, so they need the same length.
  std::vector<std::string> itemNames;
  std::string itemGroup;
  std::string role;
};
// Boost.Describe knows only the members listed here. A field added to the struct must be added to
// this list too, or code that works from the description passes over it.
BOOST_DESCRIBE_STRUCT(TaskData, (), (formTemplate, nodeDefId, procDefId, procDefKey, procInstIds, itemIds, itemNames,
                                     itemGroup, role))

std::string createBody(const TaskData& d, const std::string& run, size_t i, size_t values) {
  namespace s = vetrik::standin;
  // Spreads the tasks over the instances in turn: with 3 instances, tasks 0, 3 and 6 share the
  // first one.
  const std::string& procInst = d.procInstIds[i % d.procInstIds.size()];
  s::TaskForm form;
  form.formMetaId = d.formTemplate;
  form.procDefId = d.procDefId;
  form.procDefKey = d.procDefKey;
  form.procInstId = std::atoll(procInst.c_str());
  form.procInstKey = "pi-" + procInst;
  form.taskNodeDefId = d.nodeDefId;
  // Counts from 1, so no task is sent with the node instance id 0.
  form.taskNodeInstId = static_cast<int64_t>(i) + 1;
  s::TaskFormEntity e;
  e.formMetaId = d.formTemplate;
  e.packageName = "benchpkg";
  e.entityName = "benchentity";
  // approveBody builds the same text for the id of its row. The two must change together, or the
  // approval names a row that the task was not created with.
  e.oid = "oid-" + run + "-" + std::to_string(i);
  e.entityDataId = "data-" + std::to_string(i);
  e.bindFlag = "Y";
  // `values` may exceed the number of items; the index then wraps around. With 10 items and 20
  // values, item 0 gets values 0 and 10.
  for (size_t k = 0; k < values; ++k) {
    s::TaskFormValue v;
    v.formItemMetaId = d.itemIds[k % d.itemIds.size()];
    v.packageName = e.packageName;
    v.entityName = e.entityName;
    v.attrName = d.itemNames[k % d.itemNames.size()];
    v.oid = e.oid;
    v.entityDataId = e.entityDataId;
    v.attrValue = boost::json::value("value " + std::to_string(k) + " of task " + std::to_string(i));
    e.formItemValues.push_back(std::move(v));
  }
  // The entity is moved into the form, so it must be complete by now; its oid and names were
  // already copied into each value above.
  form.formDataEntities.push_back(std::move(e));

  s::TaskCreateRequest req;
  req.requestId = "bench-req-" + run + "-" + std::to_string(i);
  req.allowedOptions = {"approve", "reject"};
  s::TaskCreateInput in;
  // The key by which cmdTasks finds the created task again. Its query matches the text up to the
  // dash after the run id, and its lookup rebuilds the whole string from the task's index.
  in.callbackParameter = "bench-cb-" + run + "-" + std::to_string(i);
  in.procInstId = procInst;
  in.callbackUrl = "/platform/v1/process/instances/callback";
  in.roleName = d.role;
  in.taskName = "bench task " + std::to_string(i);
  in.taskDescription = "created by the load driver";
  // The form is sent as JSON text inside the JSON request: it is encoded here, and the text
  // becomes a field of the request encoded below.
  in.taskFormInput = vetrik::json::encode(form);
  req.inputs.push_back(std::move(in));
  return vetrik::json::encode(req);
}

// Builds the approval of task i with the same run id, index and count of values as its createBody
// call: one table with one row, its columns listed in the title and its new texts keyed by item
// name.
std::string approveBody(const TaskData& d, const std::string& run, size_t i, size_t values) {
  boost::json::array title;
  boost::json::object entityData;
  // Stops at the number of items and does not wrap as createBody does, since a repeated name would
  // replace the earlier key in entityData. With 10 items and 20 values, the creation sends 20
  // values and the approval 10.
  for (size_t k = 0; k < values && k < d.itemIds.size(); ++k) {
    title.push_back(boost::json::object{{"id", d.itemIds[k]},
                                        {"name", d.itemNames[k]},
                                        {"itemGroup", d.itemGroup},
                                        {"multiple", "N"},
                                        {"required", "no"}});
    entityData[d.itemNames[k]] = "approved " + std::to_string(k) + " of task " + std::to_string(i);
  }
  boost::json::object row{{"id", "oid-" + run + "-" + std::to_string(i)},
                          {"packageName", "benchpkg"},
                          {"entityName", "benchentity"},
                          {"entityData", entityData}};
  boost::json::object table{{"packageName", "benchpkg"},
                            {"entity", "benchentity"},
                            {"itemGroup", d.itemGroup},
                            {"title", title},
                            {"value", boost::json::array{row}}};
  // The chosen option has to be one of those createBody lists in allowedOptions.
  boost::json::object body{{"formData", boost::json::array{table}}, {"comment", "approved by the load driver"},
                           {"choseOption", "approve"}};
  return boost::json::serialize(body);
}

// Creates tasks through the plugin interface, finds their ids in the database, then approves them,
// each phase framed by reads of the database counters. The approvals depend on the rows the
// creations left, so the order is fixed.
int cmdTasks(const Args& a) {
  TaskData d;
  if (vetrik::Error e = vetrik::json::decode(readFile(a.get("data")), d)) {
    std::fprintf(stderr, "task data: %s\n", e.c_str());
    return 2;
  }
  auto o = httpOptions(a);
  o.connections = static_cast<int>(a.num("connections", 8));
  // At most 4 threads, and never more threads than connections to serve.
  o.threads = std::min(o.connections, 4);
  size_t count = static_cast<size_t>(a.num("count", 2000));
  size_t values = static_cast<size_t>(a.num("values", 20));
  std::string auth = trimmed(readFile(a.get("token")));
  // The start time in seconds marks everything this run creates, so tasks left in the database by
  // earlier runs are not picked up by the lookup below.
  std::string run = std::to_string(static_cast<long long>(std::time(nullptr)));
  std::string host = "127.0.0.1:" + std::to_string(o.port);
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}, {"Authorization", auth}};

  DbSession db(dbOptions(a));
  if (!db.ok()) {
    std::fprintf(stderr, "database: %s\n", db.error().c_str());
    return 1;
  }
  // What one SHOW GLOBAL STATUS adds to the counters itself.
  DbCounters c0 = db.counters(), c1 = db.counters();
  // Two reads back to back differ only by the cost of a read, provided the server is otherwise
  // idle. The counters are global, so traffic of other clients during a phase would be counted as
  // the tasks' own.
  int64_t own = c1.roundTrips() - c0.roundTrips();

  // Runs one phase and writes its row, with the database work worked out per form value. Example:
  // the counters rise by 8,001 over 2,000 calls with 20 values each and `own` is 1; that leaves
  // 8,000 trips, 4 per task and 0.2 per value.
  auto measure = [&](const std::string& scenario, const std::string& name, std::vector<HttpCall> calls,
                     const std::string& what) {
    HttpLoadOptions po = o;
    // The limit equals the number of requests prepared, each of which belongs to a task of its
    // own. The time limit from the options still applies, so a slow phase can end with some of
    // them unsent.
    po.maxCalls = static_cast<int64_t>(calls.size());
    DbCounters before = db.counters();
    auto r = runHttpLoad(po, calls);
    DbCounters after = db.counters();
    // The difference includes one counter read besides the phase's work, which is taken off here.
    int64_t trips = after.roundTrips() - before.roundTrips() - own;
    Measure m = r.measure(scenario, "vetrik", name);
    // Without a finished call there is nothing to divide by, and the row shows 0.
    double perTask = r.calls ? static_cast<double>(trips) / static_cast<double>(r.calls) : 0;
    m.value = perTask / static_cast<double>(values);
    m.unit = "DB round trips per form value";
    m.targetMax = 2;
    char buf[256];
    // Only the text queries are corrected by `own`, because the counter read is itself a text
    // query and adds no prepare or execute.
    std::snprintf(buf, sizeof buf, "%s: %.1f round trips per task (%lld prepares, %lld executes, %lld text queries)",
                  what.c_str(), perTask, static_cast<long long>(after.prepares - before.prepares),
                  static_cast<long long>(after.executes - before.executes),
                  static_cast<long long>(after.queries - before.queries - own));
    m.note = buf + (m.note.empty() ? "" : "; " + m.note);
    appendMeasure(a.get("out"), m);
    return r;
  };

  // Warm-up: a few tasks of their own, created and approved, not measured.
  {
    // The added letter keeps these tasks out of the lookup below: for run 100 the query wants
    // "bench-cb-100-", while a warm-up task has "bench-cb-100w-3".
    std::string wrun = run + "w";
    std::vector<HttpCall> warm;
    for (size_t i = 0; i < 50; ++i) {
      // Status 200 alone does not count as success; the answer must also contain this exact text,
      // quotes included.
      warm.push_back({httpRequest("POST", host, "/vetrik/api/v1/plugin/task/create", headers, createBody(d, wrun, i, values)),
                      200, "\"resultCode\":\"0\""});
    }
    HttpLoadOptions wo = o;
    wo.maxCalls = static_cast<int64_t>(warm.size());
    runHttpLoad(wo, warm);
  }

  // All bodies are built before the phase starts, so the driver's own JSON work does not lower the
  // measured rate.
  std::vector<HttpCall> creates;
  for (size_t i = 0; i < count; ++i) {
    creates.push_back({httpRequest("POST", host, "/vetrik/api/v1/plugin/task/create", headers, createBody(d, run, i, values)),
                       200, "\"resultCode\":\"0\""});
  }
  auto created = measure("4-create", "plugin task creation, " + std::to_string(values) + " form values", creates,
                         "creation");

  // The creation answer carries no task id: find the tasks by their callback parameter.
  std::map<std::string, std::string> idOf;
  for (const auto& row : db.query("select callback_parameter,id from task where callback_parameter like 'bench-cb-" +
                                  run + "-%'")) {
    // Follows the column order of the select: the callback parameter first, the task id second.
    idOf[row[0]] = row[1];
  }
  std::vector<HttpCall> approvals;
  for (size_t i = 0; i < count; ++i) {
    auto it = idOf.find("bench-cb-" + run + "-" + std::to_string(i));
    // A creation that failed or was never sent has no row, and its index is left out. The others
    // keep their original index, so approveBody still produces the oid their task was created
    // with.
    if (it == idOf.end()) continue;
    approvals.push_back({httpRequest("POST", host, "/vetrik/api/v1/task/approve/" + it->second, headers,
                                     approveBody(d, run, i, values)),
                         200, "\"statusCode\":\"OK\""});
  }
  // Writes a row with an error instead of leaving the scenario out, so the report shows it as not
  // met, and does not start a load with no calls.
  if (approvals.empty()) {
    Measure m;
    m.scenario = "4-approve";
    m.name = "approval with callback";
    m.errors = 1;
    m.note = "not measured: no created task found (" + std::to_string(idOf.size()) + " rows)";
    appendMeasure(a.get("out"), m);
    return 1;
  }
  measure("4-approve", "approval with the callback to the stand-in", approvals, "approval");
  // The exit code covers the creations only; errors of the approvals appear in their row.
  return created.errors ? 1 : 0;
}

// --- memory ---------------------------------------------------------------------

double rssMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel gives this figure in kB, so 1024 turns it into MiB: "VmRSS: 30720 kB" becomes 30.
    // std::atof skips the blanks before the number and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  // Reached when the status file cannot be opened, as after the process has ended, or has no such
  // line. Callers use the -1 as it is, so a negative size in a row means there was no reading.
  return -1;
}

// A row of a value in MiB, judged against max (negative: no target).
void appendMiB(const std::string& out, const std::string& scenario, const std::string& name, double v, double max,
               const std::string& note) {
  Measure m;
  m.scenario = scenario;
  // This role keeps mergeRounds from treating rows of one scenario as rounds and merging them.
  m.role = "value";
  m.name = name;
  m.value = v;
  m.unit = "MiB";
  m.targetMax = max;
  m.note = note;
  appendMeasure(out, m);
}

// --- attack ---------------------------------------------------------------------

std::string fmt(const char* f, double v);

// Legitimate calls with valid tokens (the CALL) alone, then beside an attack
// of callers without a token: drippers of large bodies and holders of half
// heads, each opened again when the server closes it. Rows: the calls alone,
// the calls under the attack (p99 judged), and the server's resident set
// under the attack over its figure before it (judged).
int cmdAttack(const Args& a) {
  int pid = static_cast<int>(a.num("pid", 0));
  auto o = httpOptions(a);
  o.maxCalls = 100000000;
  std::vector<HttpCall> calls;
  for (const auto& text : a.calls) calls.push_back(parseCall(text, o.port));
  if (calls.empty()) return 2;
  std::string out = a.get("out");
  double seconds = a.real("seconds", 30);

  HttpLoadOptions alone = o;
  alone.maxSeconds = std::min(seconds, 10.0);
  Measure base = fromHttp(a, runHttpLoad(alone, calls));
  std::string scenario = a.get("scenario", "8");
  base.scenario = scenario + "-alone";
  base.name += ", no attack";
  appendMeasure(out, base);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  double idle = rssMiB(pid);
  AttackOptions ao;
  ao.port = o.port;
  ao.drippers = static_cast<int>(a.num("drippers", 2000));
  ao.halfHeads = static_cast<int>(a.num("half-heads", 2000));
  std::string host = "Host: 127.0.0.1:" + std::to_string(o.port) + "\r\n";
  ao.dripHead = "POST /vetrik/api/v1/request-template/import HTTP/1.1\r\n" + host +
                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 16777216\r\n\r\n";
  ao.halfHead = "POST /vetrik/api/v1/user/request/use HTTP/1.1\r\n" + host + "X-Slow: ";
  Attack attack(ao);
  attack.start();
  std::atomic<bool> sampling{true};
  double peak = idle;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, rssMiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every attacking connection opened and sending
  AttackStats ramped = attack.stats();
  HttpLoadOptions under = o;
  under.maxSeconds = seconds;
  auto r = runHttpLoad(under, calls);
  AttackStats end = attack.stats();
  sampling = false;
  sampler.join();
  attack.stop();

  std::string what = std::to_string(ao.drippers) + " drippers of 16 MiB bodies without a token and " +
                     std::to_string(ao.halfHeads) + " half heads";
  Measure m = fromHttp(a, r);
  m.scenario = scenario + "-attack";
  m.name += ", beside the attack";
  m.value = m.p99Ms;
  m.unit = "ms p99";
  m.targetMax = 1000;
  m.note = (m.note.empty() ? "" : m.note + "; ") + what + "; attacking connections open: " +
           std::to_string(ramped.open) + " after 3 s, " + std::to_string(end.open) + " at the end; " +
           std::to_string(end.connects) + " opened in all, " + std::to_string(end.answers) + " answered (" +
           std::to_string(end.refusals) + " with 401), " + std::to_string(end.closes) + " closed by the server";
  appendMeasure(out, m);
  appendMiB(out, scenario + "-rss", "resident set under the attack: peak minus before", peak - idle, 256,
            "before: " + fmt("%.1f", idle) + " MiB, peak: " + fmt("%.1f", peak) + " MiB");
  return 0;
}

// Samples the resident set of the server before any load and after each of several equal phases of
// the same calls. Growth is judged between later phases, so memory taken once during the first
// does not count.
int cmdMemory(const Args& a) {
  int pid = static_cast<int>(a.num("pid", 0));
  auto o = httpOptions(a);
  std::vector<HttpCall> calls;
  for (const auto& text : a.calls) calls.push_back(parseCall(text, o.port));
  std::string out = a.get("out");
  auto valueRow = [&](const std::string& scenario, const std::string& name, double v, double max, const std::string& note) {
    appendMiB(out, scenario, name, v, max, note);
  };
  double idle = rssMiB(pid);
  valueRow("5-idle", "resident set size, idle", idle, 30, "after start-up and one answered call");
  int64_t perPhase = a.num("phase-calls", 50000);
  int phases = static_cast<int>(a.num("phases", 3));
  std::vector<double> rss;
  for (int p = 0; p < phases; ++p) {
    HttpLoadOptions po = o;
    po.maxCalls = perPhase;
    auto r = runHttpLoad(po, calls);
    // A short pause lets the server finish what the load left behind before the sample is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rss.push_back(rssMiB(pid));
    Measure m = fromHttp(a, r);
    // The labels from the command line are replaced: all phases share one scenario and are told
    // apart by name. With 50,000 calls per phase, the second is named "50k to 100k".
    m.scenario = "5-load";
    m.role = "value";
    m.name = "mixed calls " + std::to_string(p * perPhase / 1000) + "k to " + std::to_string((p + 1) * perPhase / 1000) + "k";
    m.value = rss.back();
    m.unit = "MiB";
    // Negative means no target; the report judges a value only when its maximum is 0 or more.
    m.targetMax = -1;
    appendMeasure(out, m);
  }
  if (rss.size() >= 2) valueRow("5-after", "resident set size after " + std::to_string(2 * perPhase / 1000) + "k calls", rss[1], -1, "");
  // Uses the second and third phase even when more were run. Samples of 40.0, 41.2 and 41.5 MiB
  // give a growth of 0.3, within the 0.5 allowed.
  if (rss.size() >= 3) {
    valueRow("5-growth", "growth from the 2nd to the 3rd " + std::to_string(perPhase / 1000) + "k calls",
             rss[2] - rss[1], 0.5, "target: no growth (0.5 MiB allowed for page rounding)");
  }
  return 0;
}

// A burst of large answers (unpaged lists), the resident set sampled through it
// for its peak and measured again once the burst is over.
int cmdMemoryBurst(const Args& a) {
  int pid = static_cast<int>(a.num("pid", 0));
  auto o = httpOptions(a);
  std::string out = a.get("out");
  if (a.calls.empty()) return 2;
  double before = rssMiB(pid);
  HttpLoadOptions lo = o;
  lo.threads = std::min(o.threads, lo.connections);
  std::atomic<bool> done{false};
  // Not atomic, because only the sampler touches it while that thread runs; it is read below after
  // the join, which makes the last write visible.
  double peak = before;
  std::thread sampler([&] {
    // One sample about every 20 ms, so a peak shorter than that can be missed.
    while (!done.load()) {
      peak = std::max(peak, rssMiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = runHttpLoad(lo, {parseCall(a.calls[0], o.port)});
  // Must be set before the join, or the sampler would never leave its loop.
  done = true;
  sampler.join();
  // Gives the server a second to release the buffers of the burst, so that `after` shows what it
  // keeps and not what was still in use.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double after = rssMiB(pid);
  // Decimal megabytes, unlike the MiB of the resident set in the same rows.
  double answerMB = r.firstBodies.empty() ? 0 : static_cast<double>(r.firstBodies[0].size()) / 1e6;
  char size[32];
  std::snprintf(size, sizeof size, "%.1f MB", answerMB);
  Measure m = fromHttp(a, r);
  m.scenario = "5-list";
  m.role = "value";
  m.name = "unpaged request lists, " + std::to_string(r.calls) + " answers of " + size + ", " +
           std::to_string(lo.connections) + " at a time: peak";
  m.value = peak;
  m.unit = "MiB";
  m.targetMax = -1;
  appendMeasure(out, m);
  appendMiB(out, "5-list-after", "resident set after the burst minus before it", after - before, 64,
            "before " + std::to_string(static_cast<int>(std::lround(before))) + " MiB, after " +
                std::to_string(static_cast<int>(std::lround(after))) + " MiB");
  return 0;
}

// --- startup --------------------------------------------------------------------

int cmdStartup(const Args& a) {
  // Starts the server again and again, timing each start up to its first HTTP answer, and stops it
  // before the next. The port must be free at the outset: an instance already listening there
  // would answer in place of the new one.
  std::string exe = a.get("exec"), config = a.get("config"), path = a.get("path"), log = a.get("log", "/dev/null");
  uint16_t port = static_cast<uint16_t>(a.num("port", 0));
  int runs = static_cast<int>(a.num("runs", 10));
  std::string bytes = httpRequest("POST", "127.0.0.1:" + std::to_string(port), path, {{"Content-Type", "application/json"}}, "{}");
  std::vector<double> ms;
  std::string note;
  for (int i = 0; i < runs; ++i) {
    // Taken before the fork, so the time covers process creation, loading of the binary and the
    // server's own start-up.
    auto t0 = Clock::now();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      // Append mode keeps the output of all starts in one log; stderr is then pointed at the same
      // file.
      FILE* f = std::freopen(log.c_str(), "a", stdout);
      (void)f;
      dup2(fileno(stdout), fileno(stderr));
      execl(exe.c_str(), exe.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
      // Reached only if the exec failed. _exit ends the child without running the exit handlers or
      // flushing the stdio buffers it inherited from the driver, which could print the driver's
      // output twice.
      _exit(127);
    }
    bool answered = false;
    int status = 0;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      auto answer = httpOnce("127.0.0.1", port, bytes, 0.5);
      // Any HTTP status ends the timing, error statuses included: what is measured is when the
      // server answers, not whether it accepts the empty body.
      if (answer.status != 0) {
        answered = true;
        status = answer.status;
        break;
      }
      // Notices a server that exited by itself, so the loop need not wait out its 10 seconds. That
      // call has also reaped the child, and pid 0 records it: the stop below is skipped, since
      // kill with pid 0 would signal the driver's whole process group.
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        break;
      }
      // The pause between attempts also bounds the precision: an answer can be noticed about half
      // a millisecond late.
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Read before the server is stopped, so its shutdown time is not included.
    double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Polls for up to about 2 seconds, 200 times 10 ms, for the server to end after SIGTERM. The
      // last pass sends SIGKILL and waits without a limit; the counter then reaches 200 and ends
      // the loop before waitpid is tried on a child already reaped.
      for (int k = 0; k < 200 && waitpid(pid, nullptr, WNOHANG) != pid; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (k == 199) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    }
    // The first start without an answer ends the series; the times collected before it are kept.
    if (!answered) {
      note = "run " + std::to_string(i + 1) + ": no answer within 10 s";
      break;
    }
    if (i == 0) note = "first answer HTTP " + std::to_string(status) + " on " + path;
    ms.push_back(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Measure m;
  m.scenario = "6";
  m.role = "value";
  m.name = "exec to first answered call, " + std::to_string(ms.size()) + " starts";
  m.unit = "ms";
  m.targetMax = 200;
  m.calls = static_cast<int64_t>(ms.size());
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    // The middle of the sorted times, the upper one for an even count: of 10 starts it is the
    // sixth fastest. The p99 column holds the slowest start, as so few runs have no finer
    // percentile.
    m.p50Ms = ms[ms.size() / 2];
    m.p99Ms = ms.back();
    m.value = m.p50Ms;
    m.note = note + "; slowest " + std::to_string(static_cast<int>(std::lround(ms.back()))) + " ms";
  } else {
    m.errors = 1;
    m.note = note;
  }
  appendMeasure(a.get("out"), m);
  return ms.empty() ? 1 : 0;
}

// A scenario that could not run, with the reason.
int cmdUnavailable(const Args& a) {
  // Both report tables recognise the role "unavailable" and print the note in place of figures, so
  // a skipped scenario stays visible.
  Measure m;
  m.scenario = a.get("scenario");
  m.role = "unavailable";
  m.name = a.get("name");
  m.note = a.get("note");
  appendMeasure(a.get("out"), m);
  return 0;
}

// --- report ---------------------------------------------------------------------

std::string fmt(const char* f, double v) {
  // The format must take exactly one double. A result longer than 63 characters is cut.
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two, so 1, 2, 3, 4
// gives 2.5; an empty list gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Rows of a scenario measured in alternating rounds (Vetrik, reference,
// Vetrik, ...) become one row per role with the medians of the rounds; the
// ratio is the median of the ratios of the rounds taken pairwise, so a round
// slowed by the machine's other work weighs on one pair only.
std::vector<Measure> mergeRounds(const std::vector<Measure>& rows) {
  std::vector<Measure> out;
  // The pointers refer to the caller's rows, which stay unchanged while this function runs; none
  // of them is returned.
  std::map<std::pair<std::string, std::string>, std::vector<const Measure*>> rounds;
  for (const auto& m : rows) {
    // Values (memory phases, round trips) are rows of their own, never rounds.
    if (m.role != "vetrik" && m.role != "reference") {
      out.push_back(m);
      continue;
    }
    auto& list = rounds[{m.scenario, m.role}];
    // The first round takes the place of the merged row, so the output keeps the order of the
    // input; later rounds are only listed.
    if (list.empty()) out.push_back(m);
    list.push_back(&m);
  }
  for (auto& m : out) {
    auto found = rounds.find({m.scenario, m.role});
    // A scenario measured once keeps its figures and its note as they are.
    if (found == rounds.end() || found->second.size() < 2) continue;
    const auto& list = found->second;
    std::vector<double> rate, p50, p99;
    // Calls, errors and seconds are summed over the rounds, while rates and latencies become
    // medians. An error in a single round therefore still marks the merged row.
    m.calls = m.errors = 0;
    m.seconds = 0;
    for (const Measure* r : list) {
      rate.push_back(r->rate);
      p50.push_back(r->p50Ms);
      p99.push_back(r->p99Ms);
      m.calls += r->calls;
      m.errors += r->errors;
      m.seconds += r->seconds;
    }
    m.rate = median(rate);
    m.p50Ms = median(p50);
    m.p99Ms = median(p99);
    std::string note = "median of " + std::to_string(list.size()) + " rounds";
    if (m.role != "reference") {
      auto ref = rounds.find({m.scenario, "reference"});
      // Round i is paired with round i by order in the file, which makes sense only when both
      // roles have the same number of rounds. Otherwise the ratio is left to cmdReport, which
      // divides the median rates.
      if (ref != rounds.end() && ref->second.size() == list.size()) {
        std::vector<double> ratios;
        std::string each;
        for (size_t i = 0; i < list.size(); ++i) {
          if (ref->second[i]->rate <= 0) continue;
          // Rates of 100, 40 and 110 against 50, 25 and 50 give 2.00, 1.60 and 2.20, so the median
          // ratio is 2.00 and the slow second round does not move it.
          ratios.push_back(list[i]->rate / ref->second[i]->rate);
          each += (each.empty() ? "" : " ") + fmt("%.2f", ratios.back());
        }
        m.ratio = median(ratios);
        note += ", ratio median of the rounds' ratios (" + each + ")";
      }
    }
    m.note = m.note.empty() ? note : m.note + "; " + note;
  }
  return out;
}

// The lists at scale (scenarios "7-..."): Vetrik, the best plan written by
// hand and the statements the server runs, side by side.
bool isScale(const std::string& scenario) { return scenario.rfind("7-", 0) == 0; }

// Prints a second table for the scale scenarios, one line per scenario with its roles side by
// side, then the growth lines. It expects rows already merged: of several rows with the same
// scenario and role, the last one wins.
void scaleReport(const std::vector<Measure>& rows) {
  std::map<std::pair<std::string, std::string>, const Measure*> by;
  std::map<std::string, const Measure*> first;
  std::vector<std::string> order;
  for (const auto& m : rows) {
    if (!isScale(m.scenario)) continue;
    // emplace succeeds only for a scenario not seen before, so `order` lists each id once, in the
    // order of the file.
    if (first.emplace(m.scenario, &m).second) order.push_back(m.scenario);
    by[{m.scenario, m.role}] = &m;
  }
  if (order.empty()) return;
  // Fills three columns at once: rate, p50 and p99. A missing row must yield the same number of
  // separators, or the cells after it would shift.
  auto cell = [](const Measure* m) {
    if (!m) return std::string("not run | | ");
    std::string errors = m->errors ? " (" + std::to_string(m->errors) + " errors)" : "";
    return fmt("%.1f/s", m->rate) + errors + " | " + fmt("%.2f", m->p50Ms) + " | " + fmt("%.2f", m->p99Ms);
  };
  auto ratio = [](const Measure* v, const Measure* r) {
    return v && r && r->rate > 0 ? fmt("%.2f", v->rate / r->rate) : std::string();
  };
  std::printf("\n| scenario | measured | Vetrik | p50 ms | p99 ms | best plan | p50 ms | p99 ms | ratio to best | "
              "same statements | p50 ms | p99 ms | ratio to same | target | met |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& id : order) {
    // operator[] adds a null pointer for a role that was not measured; the lambdas above and the
    // checks below take null as "not run".
    const Measure* v = by[{id, "vetrik"}];
    const Measure* b = by[{id, "reference"}];
    const Measure* same = by[{id, "same"}];
    // Set for every id in `order`, since both were filled together; it supplies the name even when
    // the Vetrik row is missing.
    const Measure* any = first[id];
    if (any->role == "unavailable") {
      std::printf("| %s | %s | not available | | | | | | | | | | | | %s |\n", id.c_str(), any->name.c_str(),
                  any->note.c_str());
      continue;
    }
    // The server's own statements are a plan for the same answer too: where
    // they run faster than the plan written by hand, they are the best plan.
    const Measure* best = same && b && same->errors == 0 && same->rate > b->rate ? same : b;
    std::string target, met;
    // Without a Vetrik row or a target, both cells stay blank. With rates of 900 for Vetrik, 800
    // by hand and 1000 for the same statements, the ratio is 900 / 1000 = 0.90, which misses a
    // target of 1.0.
    if (v && v->targetRatio > 0) {
      target = "ratio to best >= " + fmt("%.1f", v->targetRatio);
      met = best && best->rate > 0 && v->rate / best->rate >= v->targetRatio && v->errors == 0 ? "yes" : "no";
    }
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", id.c_str(), any->name.c_str(), cell(v).c_str(),
                cell(b).c_str(), ratio(v, best).c_str(), cell(same).c_str(), ratio(v, same).c_str(), target.c_str(),
                met.c_str());
  }
  // p99 from 100,000 to 1,000,000 rows, per list and mix, first page.
  for (const char* list : {"r", "t"}) {
    for (const char* mix : {"1pct", "all"}) {
      // Puts together ids such as "7-r-100k-1pct-p0"; scenarios named in any other way get no
      // growth line.
      std::string small = std::string("7-") + list + "-100k-" + mix + "-p0", large = std::string("7-") + list + "-1m-" + mix + "-p0";
      const Measure *v1 = by[{small, "vetrik"}], *v2 = by[{large, "vetrik"}];
      const Measure *b1 = by[{small, "reference"}], *b2 = by[{large, "reference"}];
      // Both Vetrik sizes are required and the smaller is the divisor. A missing reference only
      // leaves its cell blank.
      if (!v1 || !v2 || v1->p99Ms <= 0) continue;
      // A p99 of 4 ms that becomes 7 ms is x1.75, within the limit of x2. Only the "1pct" mix is
      // judged; the other is printed for information.
      double gv = v2->p99Ms / v1->p99Ms;
      std::string gb = b1 && b2 && b1->p99Ms > 0 ? fmt("x%.2f", b2->p99Ms / b1->p99Ms) : std::string();
      bool targeted = std::string(mix) == "1pct";
      std::printf("| 7-%s-%s-growth | p99 growth 100k -> 1m rows, first page | x%.2f | | | %s | | | | | | | | %s | %s |\n",
                  list, mix, gv, gb.c_str(), targeted ? "growth <= x2" : "",
                  targeted ? (gv <= 2 ? "yes" : "no") : "");
    }
  }
}

// Reads all rows, merges the rounds and prints the main table, the growth line, the scale tables
// and finally the notes. A target that is not met does not change the exit code.
int cmdReport(const Args& a) {
  std::vector<Measure> rows;
  std::ifstream in(a.get("in"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Measure m;
    // decode returns an error that tests true on failure, so a line that cannot be parsed is left
    // out and the rest are still reported.
    if (!vetrik::json::decode(line, m)) rows.push_back(std::move(m));
  }
  rows = mergeRounds(rows);
  // Filled after the merge, because the assignment above replaces the elements these pointers
  // refer to. `rows` must not change from here on.
  std::map<std::string, const Measure*> reference;
  for (const auto& m : rows) {
    if (m.role == "reference") reference[m.scenario] = &m;
  }
  std::printf("| scenario | measured | throughput | p50 ms | p99 ms | reference | ratio | target | met |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& m : rows) {
    // Reference rows appear inside the line of the row they are compared with, and the scale
    // scenarios have a table of their own.
    if (m.role == "reference" || m.role == "same" || isScale(m.scenario)) continue;
    // A zero means not measured and leaves the cell blank, as for the pure memory values.
    std::string throughput = m.rate > 0 ? fmt("%.0f/s", m.rate) : "";
    std::string p50 = m.p50Ms > 0 ? fmt("%.2f", m.p50Ms) : "", p99 = m.p99Ms > 0 ? fmt("%.2f", m.p99Ms) : "";
    std::string ref, ratio, target, met;
    auto it = reference.find(m.scenario);
    if (m.role == "unavailable") {
      std::printf("| %s | %s | not available | | | | | | %s |\n", m.scenario.c_str(), m.name.c_str(), m.note.c_str());
      continue;
    }
    if (it != reference.end()) {
      const Measure& r = *it->second;
      ref = r.name + ": " + fmt("%.0f/s", r.rate) + ", p50 " + fmt("%.2f", r.p50Ms) + ", p99 " + fmt("%.2f", r.p99Ms);
      // The pairwise ratio from mergeRounds comes first; with single rounds it is 0 and the plain
      // quotient of the rates is used. A q of 0 means that no ratio is known.
      double q = m.ratio > 0 ? m.ratio : (r.rate > 0 ? m.rate / r.rate : 0);
      if (q > 0) ratio = fmt("%.2f", q);
      if (m.targetRatio > 0) {
        target = "ratio >= " + fmt("%.1f", m.targetRatio);
        met = q >= m.targetRatio && m.errors == 0 ? "yes" : "no";
      }
    }
    // A unit marks a row that carries a value. It shares the reference column, after the reference
    // figures if there are any.
    if (!m.unit.empty()) {
      std::string v = fmt("%.2f", m.value) + " " + m.unit;
      ref = ref.empty() ? v : ref + "; " + v;
      if (m.targetMax >= 0) {
        target = (target.empty() ? "" : target + ", ") + "<= " + fmt("%g", m.targetMax) + " " + m.unit;
        bool ok = m.value <= m.targetMax && m.errors == 0;
        // With two targets, both must hold: a ratio that is met and a value above its maximum give
        // "no".
        met = met.empty() ? (ok ? "yes" : "no") : (met == "yes" && ok ? "yes" : "no");
      }
    }
    // Errors override every verdict, and show even in a row without a target.
    if (m.errors) met = "no (" + std::to_string(m.errors) + " errors)";
    std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", m.scenario.c_str(), m.name.c_str(),
                throughput.c_str(), p50.c_str(), p99.c_str(), ref.c_str(), ratio.c_str(), target.c_str(), met.c_str());
  }

  // Scale: the p99 growth from 10,000 to 100,000 rows against that of the direct statements.
  auto find = [&](const std::string& scenario, const std::string& role) -> const Measure* {
    for (const auto& m : rows) {
      if (m.scenario == scenario && m.role == role) return &m;
    }
    return nullptr;
  };
  const Measure *v10 = find("2-10k", "vetrik"), *v100 = find("2-100k", "vetrik");
  const Measure *d10 = find("2-10k", "reference"), *d100 = find("2-100k", "reference");
  // All four rows are needed, and the two p99 values used as divisors must be above 0; otherwise
  // the line is left out.
  if (v10 && v100 && d10 && d100 && v10->p99Ms > 0 && d10->p99Ms > 0) {
    // Growth is judged relative to the direct statements, with 5% allowed for noise: if theirs is
    // x2.00, Vetrik may reach x2.10.
    double gv = v100->p99Ms / v10->p99Ms, gd = d100->p99Ms / d10->p99Ms;
    std::printf("| 2-scale | p99 growth 10k -> 100k requests | | | | direct statements: x%.2f | x%.2f | growth <= direct's | %s |\n",
                gd, gv, gv <= gd * 1.05 ? "yes" : "no");
  }
  scaleReport(rows);
  // Notes follow the tables as a list. Those of unavailable rows are skipped, as they already
  // stand in their table line.
  for (const auto& m : rows) {
    if (!m.note.empty() && m.role != "unavailable") std::printf("\n- %s %s: %s", m.scenario.c_str(), m.role.c_str(), m.note.c_str());
  }
  std::printf("\n");
  return 0;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fprintf(stderr, "usage: vetrik-bench http|sql|tasks|memory|startup|probe|report ...\n");
    return 2;
  }
  std::string cmd = argv[1];
  auto args = bench::parseArgs(argc, argv, 2);
  if (cmd == "http") return bench::cmdHttp(args);
  if (cmd == "sql") return bench::cmdSql(args);
  if (cmd == "tasks") return bench::cmdTasks(args);
  if (cmd == "memory") return bench::cmdMemory(args);
  if (cmd == "attack") return bench::cmdAttack(args);
  if (cmd == "memory-burst") return bench::cmdMemoryBurst(args);
  if (cmd == "startup") return bench::cmdStartup(args);
  if (cmd == "probe") return bench::cmdProbe(args);
  if (cmd == "report") return bench::cmdReport(args);
  if (cmd == "unavailable") return bench::cmdUnavailable(args);
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
