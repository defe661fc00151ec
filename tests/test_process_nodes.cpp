// Process definitions and the task nodes of a template's process, read from
// the platform core stand-in over HTTP.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "services/db/request_template.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using vetrik::test::node;
using vetrik::test::quote;
using vetrik::test::TemplateEnv;

namespace {

class ProcessNodesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env = new TemplateEnv("process_nodes"); }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  void SetUp() override {
    env->core().clearScripts();
    env->core().clearCalls();
  }

  static void insertTemplate(const std::string& id, const std::string& procDefId) {
    env->sql("insert into request_template(id,name,proc_def_id) values (" + quote(id) + ",'t'," + quote(procDefId) +
             ")");
  }
  static std::string token() { return env->token("alice", {"MGR"}); }

  static TemplateEnv* env;
};
TemplateEnv* ProcessNodesTest::env = nullptr;

// Node ids of an answer grouped by rank: ids with the same ordered number
// may come in any order among themselves.
std::vector<std::set<std::string>> ranks(const boost::json::array& nodes) {
  std::vector<std::set<std::string>> out;
  int64_t lastNum = 0;
  for (const auto& n : nodes) {
    int64_t num = db::orderedNumber(std::string(n.at("orderedNo").as_string()));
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
  auto empty = db::GetProcessNodesByProc(tpl, token(), "");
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
    EXPECT_EQ(db::orderedNumber(c.text), c.num) << c.text;
  }
}

TEST_F(ProcessNodesTest, NodeReadPassesTheCallersTokenAndReportsFailures) {
  insertTemplate("nodes-fail", "P-fail");
  insertTemplate("nodes-none", "");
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
  const std::vector<Case> cases = {
      {"/process-nodes/nodes-fail/all", "ERROR", "definition is gone", "definition is gone"},
      {"/process-nodes/nodes-fail/all", "ERROR", "", ""},
      {"/process-nodes/nodes-none/all", "OK", "", "Request template proDefId illegal "},
      {"/process-nodes/no-such/all", "OK", "", "Can not find request template with id:no-such "},
  };
  for (const auto& c : cases) {
    env->scriptNodes("P-fail", {node("a", "b", "1")}, c.status, c.message);
    auto r = env->call("GET", c.path, "", token());
    EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR") << c.path << " " << c.message;
    EXPECT_EQ(r.message(), c.want) << c.path;
  }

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

  env->core().on("GET", "/platform/v1/public/process/definitions", standin::textAnswer("{\"status\":\"OK\"}"));
  auto noData = env->call("GET", "/process/list", "", token());
  ASSERT_EQ(noData.statusCode(), "OK");
  EXPECT_TRUE(noData.data().is_null());

  env->core().on("GET", "/platform/v1/public/process/definitions",
                 standin::textAnswer("{\"status\":\"ERROR\",\"message\":\"no access\"}"));
  auto refused = env->call("GET", "/process/list", "", token());
  EXPECT_EQ(refused.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(refused.message(), "no access");
}

}  // namespace
