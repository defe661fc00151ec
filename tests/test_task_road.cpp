// The whole road over HTTP, from a new request template to an approved task:
// the platform core stand-in of the demo world starts the process instance,
// creates the task through the plugin interface when the instance reaches its
// task node, and takes the approval callback, which moves the instance on.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "common/json.hpp"
#include "models/config.hpp"
#include "standin/standin.hpp"
#include "support/http.hpp"
#include "support/server.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
namespace bj = boost::json;

namespace {

const std::string kKey = "cm9hZC10ZXN0cy1zaWduaW5nLWtleS1vZi12ZXRyaWst";

class TaskRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::useFreshDatabase("task_road");
    globalConfig.corvane.jwtSigningKey = kKey;
    server_ = new test::TestServer();
    standin::Options options;
    options.jwtSigningKey = kKey;
    options.vetrikBaseUrl = server_->url("");
    core_ = new standin::Standin(options);
    core_->start();
    globalConfig.corvane.baseUrl = core_->baseUrl();
  }
  static void TearDownTestSuite() {
    core_->stop();
    delete core_;
    delete server_;
  }

  // A call under the API prefix; fails the test unless it answers "OK".
  static bj::value ok(const std::string& method, const std::string& path, const std::string& body,
                      const std::string& user) {
    auto answer = test::httpCall(method, server_->url("/vetrik/api/v1" + path), body,
                                 {"Authorization: " + token(user), "Content-Type: application/json"});
    // Parsing with an error code turns a body that is not JSON into a test failure that shows the
    // body, where the throwing overload would hide it.
    boost::system::error_code ec;
    bj::value reply = bj::parse(answer.body, ec);
    EXPECT_FALSE(ec) << path << ": " << answer.body;
    if (ec || !reply.is_object() || reply.at("statusCode") != "OK") {
      ADD_FAILURE() << method << " " << path << ": " << answer.body;
      // The failure recorded above does not end the test, so the caller gets a JSON null. Callers
      // that read fields of the result check is_object() first, because at() on a null throws.
      return nullptr;
    }
    return reply.at("data");
  }

  // One token per user for the whole road.
  static std::string token(const std::string& user) {
    static std::map<std::string, std::string> tokens;
    auto& t = tokens[user];
    if (t.empty()) t = core_->userToken(user);
    return t;
  }

  static test::TestServer* server_;
  static standin::Standin* core_;
};
test::TestServer* TaskRoad::server_ = nullptr;
standin::Standin* TaskRoad::core_ = nullptr;

// Gives "" for a value that is not a string, so a wrong type shows up as a failed comparison. A
// missing key still throws, in the at() before the call.
std::string text(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// One long scenario in which each step feeds the next: the template id goes into the request, the
// request id into the start call, the started instance id into the callback check, and the task id
// into the approval and the timeline.
TEST_F(TaskRoad, RequestToApprovedTask) {
  // A template of the process "Apply for a host" with its form and the task form of n-approve.
  auto tpl = ok("POST", "/request-template",
                R"({"group":"g1","name":"Host","procDefId":"proc-host-apply-v3","procDefKey":"apply_host",
                    "procDefName":"Apply for a host","packageName":"halvic","entityName":"unit","handler":"alice",
                    "mgmtRoles":["APP_ADMIN"],"useRoles":["APP_ADMIN"]})",
                "alice");
  ASSERT_TRUE(tpl.is_object());
  std::string rt = text(tpl.at("id"));
  // The unit and host items go into both the request form and the task form. The ref item below,
  // which links a host to its unit, goes into the request form alone.
  const std::string unit = R"({"name":"name","itemGroup":"halvic:unit","itemGroupName":"Unit","packageName":"halvic",
      "entity":"unit","attrDefId":"halvic:unit:name","attrDefDataType":"str","inDisplayName":"yes","sort":1})";
  const std::string host = R"({"name":"name","itemGroup":"halvic:host","itemGroupName":"Host","packageName":"halvic",
      "entity":"host","attrDefId":"halvic:host:name","attrDefDataType":"str","inDisplayName":"yes","sort":1})";
  const std::string ref = R"({"name":"unit","itemGroup":"halvic:host","itemGroupName":"Host","packageName":"halvic",
      "entity":"host","attrDefId":"halvic:host:unit","attrDefDataType":"ref","refPackageName":"halvic",
      "refEntity":"unit","sort":2})";
  ok("POST", "/request-form-template/" + rt,
     R"({"name":"Host form","expireDay":3,"items":[)" + unit + "," + host + "," + ref + "]}", "alice");
  ok("POST", "/task-template/" + rt,
     R"({"nodeId":"n-approve","nodeDefId":"def-n-approve","name":"Approve host","expireDay":1,
         "mgmtRoles":["OPS"],"useRoles":["OPS"],"items":[)" + unit + "," + host + "]}",
     "alice");

  // The request with one new host of unit_0001, submitted and started.
  auto req = ok("POST", "/request", R"({"name":"New host","requestTemplate":")" + rt + R"(","emergency":2})", "alice");
  ASSERT_TRUE(req.is_object());
  std::string reqId = text(req.at("id"));
  auto preview = ok("GET", "/request-data/preview?requestId=" + reqId + "&rootEntityId=unit_0001", "", "alice");
  ASSERT_TRUE(preview.is_object());
  // The preview comes back as one table per entity. Putting a row into the host table and sending
  // the whole preview back is how the new host enters the request.
  for (auto& table : preview.at("data").as_array()) {
    if (table.at("entity") == "host") {
      table.as_object()["value"] = bj::parse(R"([{"entityData":{"name":"web-01","unit":"unit_0001"}}])");
    }
  }
  ok("POST", "/request-data/save/" + reqId + "/data", bj::serialize(preview), "alice");
  ok("POST", "/request-status/" + reqId + "/Pending", "", "alice");
  auto bind = ok("GET", "/request-data/get/" + reqId + "/bind", "", "alice");
  ASSERT_TRUE(bind.is_object());
  // Names the existing unit_0001 as the root entity of the binding, the same id the preview was
  // asked for.
  bind.as_object()["rootEntityValue"].as_object()["oid"] = "unit_0001";
  auto started = ok("POST", "/request/start/" + reqId, bj::serialize(bind), "alice");
  ASSERT_TRUE(started.is_object());
  int64_t instanceId = started.at("id").to_number<int64_t>();

  // The instance reaches n-approve: the platform core creates the task for OPS.
  bj::value task;
  // The task arrives some time after the start call has answered, so the list is polled: 200
  // rounds of 50 ms, about ten seconds at the longest. The database is new for this suite, so the
  // first task listed is the one awaited.
  for (int i = 0; i < 200 && task.is_null(); ++i) {
    auto list = ok("POST", "/task/list", "{}", "carol");
    if (list.is_object() && !list.at("contents").as_array().empty()) task = list.at("contents").at(0);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(task.is_object()) << "no task was created";
  std::string taskId = text(task.at("id"));
  EXPECT_EQ(text(task.at("name")), "Approve host");
  EXPECT_EQ(text(task.at("request")), reqId);
  EXPECT_EQ(task.at("emergency").to_number<int64_t>(), 2);
  EXPECT_EQ(text(task.at("requestObj").at("requestTemplate")), "Host");
  EXPECT_EQ(test::httpCall("POST", server_->url("/vetrik/api/v1/task/list"), "{}",
                           {"Authorization: " + token("alice")})
                .body.find(taskId),
            std::string::npos)
      << "alice holds no role of the task";

  // Carol takes it over, starts it, saves and approves its form.
  ok("POST", "/task/status/mark/" + taskId, "", "carol");
  auto doing = ok("POST", "/task/status/start/" + taskId, "", "carol");
  EXPECT_EQ(text(doing.at("status")), "doing");
  auto detail = ok("GET", "/task/detail/" + taskId, "", "carol");
  ASSERT_TRUE(detail.is_object());
  // The task's own entry is the last in the detail, after the request's entry. It is copied, so
  // the form can be edited here and sent back.
  bj::value formData = detail.at("data").as_array().back().at("formData");
  ASSERT_FALSE(formData.as_array().empty());
  for (auto& table : formData.as_array()) {
    for (auto& row : table.at("value").as_array()) {
      auto& data = row.as_object()["entityData"].as_object();
      // The request said web-01. The changed name lets the callback check tell Carol's saved form
      // from the request's original data.
      if (table.at("entity") == "host") data["name"] = "web-01a";
    }
  }
  bj::object body{{"formData", formData}, {"comment", "looks good"}, {"choseOption", "approve"}};
  ok("POST", "/task/save/" + taskId, bj::serialize(body), "carol");
  ok("POST", "/task/approve/" + taskId, bj::serialize(body), "carol");

  auto callbacks = core_->calls("POST", "/platform/v1/process/instances/callback");
  // Saving sends no callback and approving sends one, hence exactly one. The check is fatal
  // because callbacks[0] is read next.
  ASSERT_EQ(callbacks.size(), 1u);
  EXPECT_EQ(callbacks[0].header("Authorization"), token("carol"));
  EXPECT_EQ(callbacks[0].header("Content-Type"), "application/json");
  bj::value sent = bj::parse(callbacks[0].body);
  EXPECT_EQ(sent.at("resultCode"), "approve");
  EXPECT_EQ(sent.at("results").at("outputs").at(0).at("comment"), "looks good");
  // The form output travels as JSON text inside the JSON body, so it needs a second parse.
  bj::value output = bj::parse(text(sent.at("results").at("outputs").at(0).at("taskFormOutput")));
  EXPECT_EQ(output.at("procInstId").to_number<int64_t>(), instanceId);
  // Without this flag the loops would pass silently if the output held no host name at all.
  bool sawName = false;
  for (const auto& entity : output.at("formDataEntities").as_array()) {
    for (const auto& v : entity.at("formItemValues").as_array()) {
      if (entity.at("entityName") == "host" && v.at("attrName") == "name") {
        EXPECT_EQ(v.at("attrValue"), "web-01a");
        sawName = true;
      }
    }
  }
  EXPECT_TRUE(sawName) << bj::serialize(output);

  // The task is done, the instance went on to its end, and the request detail shows the timeline.
  auto done = ok("POST", "/task/list", "{}", "carol");
  EXPECT_EQ(text(done.at("contents").at(0).at("status")), "done");
  EXPECT_TRUE(done.at("contents").at(0).at("operationOptions").as_array().empty());
  // The instance reaches its end after the approval has answered, so this waits up to about ten
  // seconds. The state is read again below because the loop also ends when time runs out, and the
  // check then shows the status reached.
  for (int i = 0; i < 200; ++i) {
    auto inst = core_->instance(instanceId);
    if (inst && inst->status == "Completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto inst = core_->instance(instanceId);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->status, "Completed");
  auto timeline = ok("GET", "/request/detail/" + reqId, "", "alice");
  ASSERT_TRUE(timeline.is_object());
  // Two entries are expected: the request itself at index 0 and Carol's task at index 1.
  ASSERT_EQ(timeline.at("data").as_array().size(), 2u);
  EXPECT_EQ(text(timeline.at("data").at(1).at("taskId")), taskId);
  EXPECT_EQ(text(timeline.at("data").at(1).at("handler")), "carol");
  EXPECT_EQ(text(timeline.at("data").at(1).at("comment")), "looks good");
  const auto& steps = timeline.at("timeStep").as_array();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[1].at("name"), "Approve host");
  EXPECT_TRUE(steps[1].at("active").as_bool());
}

}  // namespace
