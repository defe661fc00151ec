// Process definitions and the task nodes of a template's process, read from
// the platform core stand-in over HTTP.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "services/templates/request_template.hpp"
#include "services/templates/request_template_process.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using vetrik::test::node;
using vetrik::test::quote;
using vetrik::test::TemplateEnv;

namespace {

// Tests how process definitions and task nodes are read from the platform core, and how the
// process and node ids stored with a template are renewed from them. A test inserts rows with SQL,
// scripts the core's answers, goes through an HTTP route or calls a db function directly, and then
// checks the answer, the rows and the requests the core received. The environment is shared by the
// suite: SetUp clears the core's scripts and recorded calls but no tables, so the tests use
// template ids of their own.
class ProcessNodesTest : public test::TemplateSuite<ProcessNodesTest> {
 public:
  static constexpr const char* kSuite = "process_nodes";

 protected:
  void SetUp() override {
    env->core().clearScripts();
    env->core().clearCalls();
  }

  // Sets just the process id, which is what reading nodes goes by; the key and name needed for
  // renewal stay unset. An empty procDefId is stored as an empty string, which the node read
  // refuses.
  static void insertTemplate(const std::string& id, const std::string& procDefId) {
    env->sql("insert into request_template(id,name,proc_def_id) values (" + quote(id) + ",'t'," + quote(procDefId) +
             ")");
  }
  // One token for the suite: tokens made a second apart differ in their expiry,
  // and the tests compare the token the platform core received with this one.
  static const std::string& token() {
    // A local static is made at the first call, when the environment exists, and not at program
    // start.
    static const std::string made = env->token("alice", {"MGR"});
    return made;
  }
};

// Node ids of an answer grouped by rank: ids with the same ordered number
// may come in any order among themselves.
std::vector<std::set<std::string>> ranks(const boost::json::array& nodes) {
  std::vector<std::set<std::string>> out;
  int64_t lastNum = 0;
  for (const auto& n : nodes) {
    int64_t num = services::orderedNumber(std::string(n.at("orderedNo").as_string()));
    if (out.empty() || num != lastNum) out.emplace_back();
    out.back().insert(std::string(n.at("nodeId").as_string()));
    lastNum = num;
  }
  return out;
}

TEST_F(ProcessNodesTest, NodeFiltersKeepSubProcessNodesAndSortByOrderedNumber) {
  insertTemplate("nodes-t", "P-nodes");
  env->scriptNodes("P-nodes", {
                                  node("n1", "d1", "10"),
                                  node("n2", "d2", "2", "subProcess", "sutn", "Y"),
                                  node("n3", "d3", "", "subProcess", "SUTN", "y"),
                                  node("n4", "d4", "1", "startEvent"),
                                  node("n5", "d5", "x1", "subProcess", "SUTN", "Yes"),
                                  node("n6", "d6", "-3", "subProcess", "SUTN", "Y"),
                                  node("n7", "d7", "99999999999999999999", "subProcess", ""),
                                  node("n8", "d8", "3", "SubProcess"),
                              });
  using Ranks = std::vector<std::set<std::string>>;
  struct Case {
    std::string filter;
    Ranks want;
  };
  const std::vector<Case> cases = {
      {"template", {{"n6"}, {"n3", "n5"}, {"n1"}}},
      {"bind", {{"n3", "n5"}, {"n1"}, {"n7"}}},
      {"all", {{"n6"}, {"n3", "n5"}, {"n2"}, {"n1"}, {"n7"}}},
      {"Template", {{"n6"}, {"n3", "n5"}, {"n2"}, {"n1"}, {"n7"}}},
  };
  for (const auto& c : cases) {
    auto r = env->call("GET", "/process-nodes/nodes-t/" + c.filter, "", token());
    ASSERT_EQ(r.statusCode(), "OK") << c.filter << " " << r.message();
    EXPECT_EQ(ranks(r.data().as_array()), c.want) << c.filter;
  }
  // The node list answers the platform's keys, without the sort number.
  auto r = env->call("GET", "/process-nodes/nodes-t/bind", "", token());
  const auto& first = r.data().as_array().front().as_object();
  EXPECT_TRUE(first.contains("dynamicbind"));
  EXPECT_FALSE(first.contains("orderedNum"));
  EXPECT_EQ(first.at("nodeType"), "subProcess");

  models::RequestTemplateTable tpl;
  tpl.id = "nodes-t";
  auto empty = services::GetProcessNodesByProc(tpl, token(), "");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_EQ(empty->size(), 6u);
  EXPECT_EQ(empty->front().nodeId, "n6");
  EXPECT_EQ(empty->back().nodeId, "n7");
  EXPECT_EQ(empty->back().orderedNum, std::numeric_limits<int64_t>::max());
}

TEST_F(ProcessNodesTest, OrderedNumbersReadAsWholeNumbers) {
  struct Case {
    const char* text;
    int64_t num;
  };
  for (auto c : {Case{"", 0}, Case{"7", 7}, Case{"+7", 7}, Case{"-7", -7}, Case{"x", 0}, Case{"1a", 0},
                 Case{" 1", 0}, Case{"-", 0}, Case{"9223372036854775807", std::numeric_limits<int64_t>::max()},
                 Case{"9223372036854775808", std::numeric_limits<int64_t>::max()},
                 Case{"-9223372036854775809", std::numeric_limits<int64_t>::min()}}) {
    EXPECT_EQ(services::orderedNumber(c.text), c.num) << c.text;
  }
}

TEST_F(ProcessNodesTest, NodeReadPassesTheCallersTokenAndReportsFailures) {
  insertTemplate("nodes-fail", "P-fail");
  insertTemplate("nodes-none", "");
  // The single node is no subProcess, so the read succeeds and the filter leaves nothing. The
  // answer then has to be an empty array, not null.
  env->scriptNodes("P-fail", {node("x", "y", "1", "userTask")});
  auto none = env->call("GET", "/process-nodes/nodes-fail/all", "", token());
  ASSERT_EQ(none.statusCode(), "OK");
  EXPECT_TRUE(none.data().is_array());
  EXPECT_TRUE(none.data().as_array().empty());
  auto calls = env->core().calls("GET", "/platform/v1/public/process/definitions/P-fail/tasknodes");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), token());

  struct Case {
    std::string path;
    std::string status;
    std::string message;
    std::string want;
  };
  // For the ERROR answers the platform's message is handed on unchanged, even when it is empty.
  // The other two fail on the template itself: one has no process id and one does not exist.
  const std::vector<Case> cases = {
      {"/process-nodes/nodes-fail/all", "ERROR", "definition is gone", "definition is gone"},
      {"/process-nodes/nodes-fail/all", "ERROR", "", ""},
      {"/process-nodes/nodes-none/all", "OK", "", "Request template proDefId illegal "},
      {"/process-nodes/no-such/all", "OK", "", "Can not find request template with id:no-such "},
  };
  for (const auto& c : cases) {
    // The last two cases script a good answer, so their failure cannot come from the platform.
    env->scriptNodes("P-fail", {node("a", "b", "1")}, c.status, c.message);
    auto r = env->call("GET", c.path, "", token());
    EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR") << c.path << " " << c.message;
    EXPECT_EQ(r.message(), c.want) << c.path;
  }

  // This script takes the place of the one set in the loop. The status is 200, so it is the body
  // that makes the read fail.
  env->core().on("GET", "/platform/v1/public/process/definitions/P-fail/tasknodes",
                 standin::textAnswer("not json", 200));
  auto broken = env->call("GET", "/process-nodes/nodes-fail/all", "", token());
  EXPECT_EQ(broken.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(broken.message().rfind("Try to json unmarshal response body fail,", 0), 0u) << broken.message();
}

TEST_F(ProcessNodesTest, ProcessListAnswersThePlatformDefinitions) {
  models::ProcDefObj def;
  def.procDefId = "P1";
  def.procDefKey = "K1";
  def.procDefName = "Deploy";
  def.status = "deployed";
  def.rootEntity.packageName = "halvic";
  def.rootEntity.name = "host";
  env->scriptDefinitions({def});
  auto r = env->call("GET", "/process/list", "", token());
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  ASSERT_EQ(r.data().as_array().size(), 1u);
  const auto& got = r.data().as_array()[0].as_object();
  EXPECT_EQ(got.at("procDefId"), "P1");
  EXPECT_EQ(got.at("procDefKey"), "K1");
  EXPECT_EQ(got.at("rootEntity").at("name"), "host");
  auto calls = env->core().calls("GET", "/platform/v1/public/process/definitions");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), token());

  // An answer without data is passed on as null, unlike the node list, where nothing left means an
  // empty array.
  env->core().on("GET", "/platform/v1/public/process/definitions", standin::textAnswer("{\"status\":\"OK\"}"));
  auto noData = env->call("GET", "/process/list", "", token());
  ASSERT_EQ(noData.statusCode(), "OK");
  EXPECT_TRUE(noData.data().is_null());

  // The refusal stands in the status field of the JSON body, and the platform's message reaches
  // the caller as it is.
  env->core().on("GET", "/platform/v1/public/process/definitions",
                 standin::textAnswer("{\"status\":\"ERROR\",\"message\":\"no access\"}"));
  auto refused = env->call("GET", "/process/list", "", token());
  EXPECT_EQ(refused.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(refused.message(), "no access");
}

// --- renewal of stored process and node ids ---------------------------------------------

models::ProcDefObj def(const std::string& id, const std::string& key, const std::string& name) {
  // Builds an entry of the public list, which renewal searches by key.
  models::ProcDefObj d;
  d.procDefId = id;
  d.procDefKey = key;
  d.procDefName = name;
  return d;
}

// Builds an entry of the usable list, which renewal searches by name when the template has no key,
// so no key is set.
models::ProcAllDefObj usable(const std::string& id, const std::string& name) {
  models::ProcAllDefObj d;
  d.procDefId = id;
  d.procDefName = name;
  return d;
}

// A template managed by MGR with one task template per node id, each with one task.
void insertRenewable(TemplateEnv& env, const std::string& id, const std::string& key, const std::string& name,
                     const std::string& procDefId, const std::vector<std::pair<std::string, std::string>>& nodes) {
  // The template's own name is its id, while the process name goes into proc_def_name, so two
  // templates can share one process name.
  env.sql("insert into request_template(id,name,proc_def_key,proc_def_name,proc_def_id) values (" + quote(id) + "," +
          quote(id) + "," + quote(key) + "," + quote(name) + "," + quote(procDefId) +
          ");insert into request_template_role(id,request_template,`role`,role_type) values (" +
          quote(id + "__MGR__MGMT") + "," + quote(id) + ",'MGR','MGMT')");
  for (const auto& [nodeId, nodeDefId] : nodes) {
    // The row ids follow from the arguments, for example renew-t-N1 for the task template and
    // renew-t-N1-task for its task, and the tests query them by these names.
    std::string tt = id + "-" + nodeId;
    // The task repeats the node definition id of its task template, so a renewal has to change
    // both rows.
    env.sql("insert into task_template(id,request_template,node_id,node_def_id) values (" + quote(tt) + "," +
            quote(id) + "," + quote(nodeId) + "," + quote(nodeDefId) + ");insert into task(id,task_template,node_def_id) "
            "values (" + quote(tt + "-task") + "," + quote(tt) + "," + quote(nodeDefId) + ")");
  }
}

// Request body for the list route with a single filter on the id. Listing a template this way is
// what sets off the renewal in the tests below.
std::string listById(const std::string& id) {
  boost::json::array filters{boost::json::object{{"name", "id"}, {"operator", "eq"}, {"value", id}}};
  return boost::json::serialize(boost::json::object{{"filters", filters}});
}

// The query has to match at least one row, because front() is undefined on an empty result. It
// should select a single column, since the first one held in the row is returned.
std::string cell(TemplateEnv& env, const std::string& query) { return env.rows(query).front().begin()->second; }

TEST_F(ProcessNodesTest, ListingATemplateByIdRenewsOnlyItsOwnIdsByKey) {
  // N1 has a new definition id in the new process, N2 keeps its id, and N9 no longer occurs there.
  // The second template differs in its key, which shows that the shared process name and old id
  // are not what selects the rows.
  insertRenewable(*env, "renew-t", "K-renew", "Renew", "P-old", {{"N1", "D1-old"}, {"N2", "D2"}, {"N9", "D9"}});
  insertRenewable(*env, "renew-u", "K-other", "Renew", "P-old", {{"N1", "D1-old"}});
  // The stored P-old is not listed, so a replacement is looked for. The entry with the right key
  // comes second, so simply taking the first would fail the test.
  env->scriptDefinitions({def("P-elsewhere", "K-x", "X"), def("P-new", "K-renew", "Renew")});
  env->scriptNodes("P-new", {node("N1", "D1-new", "1"), node("N2", "D2", "2"), node("N3", "D3", "3")});

  auto r = env->call("POST", "/request-template/query", listById("renew-t"), token());
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  ASSERT_EQ(r.data().at("contents").as_array().size(), 1u);
  // The answer carries the row as it was read.
  EXPECT_EQ(r.data().at("contents").as_array()[0].at("procDefId"), "P-old");

  EXPECT_EQ(cell(*env, "select proc_def_id from request_template where id='renew-t'"), "P-new");
  EXPECT_EQ(cell(*env, "select node_def_id from task_template where id='renew-t-N1'"), "D1-new");
  EXPECT_EQ(cell(*env, "select node_def_id from task where id='renew-t-N1-task'"), "D1-new");
  // P-new has no node N9, so there is nothing to replace this id with and the row stays as it was.
  EXPECT_EQ(cell(*env, "select node_def_id from task_template where id='renew-t-N9'"), "D9");
  // Another template with the same process name and node id keeps its ids.
  EXPECT_EQ(cell(*env, "select proc_def_id from request_template where id='renew-u'"), "P-old");
  EXPECT_EQ(cell(*env, "select node_def_id from task_template where id='renew-u-N1'"), "D1-old");
  EXPECT_EQ(cell(*env, "select node_def_id from task where id='renew-u-N1-task'"), "D1-old");
  // By key the public list is read, with the caller's token.
  auto calls = env->core().calls("GET", "/platform/v1/public/process/definitions");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), token());
  // This path without "public" is the usable list, which is read when searching by name.
  EXPECT_EQ(env->core().count("GET", "/platform/v1/process/definitions"), 0u);
}

TEST_F(ProcessNodesTest, RenewalFailsWhenTheReplacementIsNotOneDefinition) {
  insertRenewable(*env, "renew-two", "K-two", "Two", "P-two-old", {{"N1", "D-old"}});
  env->scriptDefinitions({def("P-two-a", "K-two", "Two"), def("P-two-b", "K-two", "Two")});
  env->scriptNodes("P-two-a", {node("N1", "D-new", "1")});
  auto r = env->call("POST", "/request-template/query", listById("renew-two"), token());
  EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(r.message(), "Try to sync proDefId fail,Find 2 record from process list by query proDefKey:K-two  ");
  EXPECT_EQ(cell(*env, "select proc_def_id from request_template where id='renew-two'"), "P-two-old");
  EXPECT_EQ(cell(*env, "select node_def_id from task_template where id='renew-two-N1'"), "D-old");

  env->scriptDefinitions({def("P-other", "K-other", "Two")});
  auto none = env->call("POST", "/request-template/query", listById("renew-two"), token());
  EXPECT_EQ(none.message(), "Try to sync proDefId fail,Find 0 record from process list by query proDefKey:K-two  ");

  // Without a key the usable list is searched by name.
  env->scriptUsableDefinitions({usable("P-x", "Other"), usable("P-y", "Two"), usable("P-z", "Two")});
  auto byName = services::SyncProcDefId("renew-two", "P-two-old", "Two", "", token());
  EXPECT_EQ(byName.text(), "Find 2 record from process list by query proDefName:Two ");
  env->scriptUsableDefinitions({});
  EXPECT_EQ(services::SyncProcDefId("renew-two", "P-two-old", "Two", "", token()).text(),
            "Find 0 record from process list by query proDefName:Two ");
  EXPECT_EQ(cell(*env, "select proc_def_id from request_template where id='renew-two'"), "P-two-old");
}

TEST_F(ProcessNodesTest, RenewalByNameChangesOnlyTheGivenTemplate) {
  insertRenewable(*env, "byname-a", "", "ByName", "P-name-old", {{"N1", "D-old"}});
  insertRenewable(*env, "byname-b", "", "ByName", "P-name-old", {{"N1", "D-old"}});
  env->scriptUsableDefinitions({usable("P-name-new", "ByName")});
  env->scriptNodes("P-name-new", {node("N1", "D-new", "1")});
  ASSERT_FALSE(services::SyncProcDefId("byname-a", "P-name-old", "ByName", "", token()));
  EXPECT_EQ(cell(*env, "select proc_def_id from request_template where id='byname-a'"), "P-name-new");
  EXPECT_EQ(cell(*env, "select node_def_id from task_template where id='byname-a-N1'"), "D-new");
  EXPECT_EQ(cell(*env, "select proc_def_id from request_template where id='byname-b'"), "P-name-old");
  EXPECT_EQ(cell(*env, "select node_def_id from task_template where id='byname-b-N1'"), "D-old");
  EXPECT_EQ(env->core().count("GET", "/platform/v1/process/definitions"), 1u);
  auto calls = env->core().calls("GET", "/platform/v1/process/definitions");
  EXPECT_EQ(calls[0].query, "includeDraft=0&permission=USE");
}

TEST_F(ProcessNodesTest, AListedIdStaysWhileNodeIdsAreStillRenewed) {
  insertRenewable(*env, "listed", "K-listed", "Listed", "P-live", {{"N1", "D-old"}});
  insertRenewable(*env, "listed-bare", "K-listed", "Listed", "P-live", {});
  env->scriptDefinitions({def("P-live", "K-listed", "Listed"), def("P-live-2", "K-listed", "Listed")});
  env->scriptNodes("P-live", {node("N1", "D-live", "1")});
  ASSERT_FALSE(services::SyncProcDefId("listed", "P-live", "Listed", "K-listed", token()));
  EXPECT_EQ(cell(*env, "select proc_def_id from request_template where id='listed'"), "P-live");
  EXPECT_EQ(cell(*env, "select node_def_id from task_template where id='listed-N1'"), "D-live");
  EXPECT_EQ(cell(*env, "select node_def_id from task where id='listed-N1-task'"), "D-live");
  // Without task templates the task nodes are not read.
  env->core().clearCalls();
  ASSERT_FALSE(services::SyncProcDefId("listed-bare", "P-live", "Listed", "K-listed", token()));
  EXPECT_EQ(env->core().count("GET", "/platform/v1/public/process/definitions/*/tasknodes"), 0u);
}

}  // namespace
