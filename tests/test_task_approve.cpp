// Saving the task form and approving a task over HTTP, with the callback that
// the platform core stand-in records.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <optional>

#include "clients/http_client.hpp"
#include "common/json.hpp"
#include "services/jobs/cron.hpp"
#include "services/jobs/expire.hpp"
#include "store/lists/list_query.hpp"
#include "support/server.hpp"
#include "support/task_env.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace vetrik::test;
using namespace vetrik::test::task;

namespace {

// Answers, delays and call counts for callbacks are keyed on this path. It must stay equal to the
// path the created tasks call back, or the tests that expect a count of 0 would pass without
// proving anything.
const char kCallbackPath[] = "/platform/v1/process/instances/callback";

// The task form input of the platform core, with a key the record does not know.
const char kFormInput[] =
    R"({"formMetaId":"ft1","procDefId":"pdef-1","procDefKey":"pkey-1","procInstId":101,"procInstKey":"inst-key",)"
    R"("taskNodeDefId":"nd1","taskNodeInstId":7,"extraKey":"dropped","formDataEntities":[{"formMetaId":"ft1",)"
    R"("packageName":"halvic","entityName":"host","oid":"h1","entityDataId":"data-h1","bindFlag":"N",)"
    R"("formItemValues":[{"formItemMetaId":"i_name","packageName":"halvic","entityName":"host","attrName":"name",)"
    R"("oid":"h1","entityDataId":"data-h1","attrValue":"web01"},{"formItemMetaId":"i_ip","packageName":"halvic",)"
    R"("entityName":"host","attrName":"ip","oid":"h1","entityDataId":"data-h1","attrValue":42},)"
    R"({"formItemMetaId":"i_ip","packageName":"halvic","entityName":"host","attrName":"ip","oid":"h9",)"
    R"("entityDataId":"data-h9","attrValue":"gone"}]}]})";

// The form as the front end sends it back: one table of the item group g_host.
std::string formBody(const std::string& name, const std::string& tags, const std::string& comment,
                     const std::string& option) {
  // The name and tags arguments are pasted in as raw JSON, so a caller passes the quotes itself:
  // R"("web02")" gives "name":"web02", while "null" gives a JSON null. The comment and option
  // arguments land between quotes that are already here and must hold no quote or backslash. The
  // key "unknown" has no entry in the title list and must be ignored by the server.
  return R"({"comment":")" + comment + R"(","choseOption":")" + option +
         R"(","formData":[{"packageName":"halvic","entity":"host","itemGroup":"g_host","title":[)"
         R"({"id":"i_name","name":"name","required":"yes"},{"id":"i_ip","name":"ip"},)"
         R"({"id":"i_tags","name":"tags","multiple":"Y"}],"value":[{"id":"h1","packageName":"halvic",)"
         R"("entityName":"host","entityData":{"name":)" +
         name + R"(,"ip":"10.0.0.1","tags":)" + tags + R"(,"unknown":"ignored"}}]}]})";
}

// Runs the tests against one environment that is built once for the suite and shared through a
// static pointer. Because the database and the platform core outlive a test, SetUp empties the
// task tables, the scripted answers and the recorded calls before each one. The helpers create a
// task, script the core's answer and post as a given user, so a test mostly reads the reply, the
// task row and the recorded callbacks.
class TaskApprove : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new TaskEnv("task_approve");
    // The role R_A on this task node is the one post() puts in its token by default, so a plain
    // post() passes the permission check and a token with another role does not.
    env_->requestTemplate("rt1", "Server request", {{"tt1", "nd1", "Check", "ft1", 1, "", {"R_A"}}});
    env_->item({"i_name", "ft1", "g_host", "name", "host", "halvic", "yes", "N", 1});
    env_->item({"i_ip", "ft1", "g_host", "ip", "host", "halvic", "no", "N", 2});
    // No value in kFormInput belongs to i_tags, so a new task has no row for it. The first save
    // has to insert that row, while name and ip are updates.
    env_->item({"i_tags", "ft1", "g_host", "tags", "host", "halvic", "no", "Y", 3});
    // The "101" here is the process instance id that createTask passes to input(). It ties the new
    // task to this request and its form; tasks made with "555" find no request.
    env_->request("req1", "rt1", "101", "alice", 1);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // With the task table empty, tests can select from task without a where clause and get the one
    // row they made. The form form-req1 is spared because the request is set up once for the suite
    // and not again for each test.
    env_->sql("delete from task; delete from form where id<>'form-req1'; delete from form_item;");
    env_->core().clearScripts();
    env_->core().clearCalls();
  }

  // A task of req1 with the task form input; answers its id.
  static std::string createTask(const std::string& formInput = kFormInput) {
    // Creates the task through the server's own task creation, then reads the id from the newest
    // row, because the response is checked for its result code alone. The id order breaks a tie
    // between rows with the same created_time.
    models::PluginTaskCreateRequest body;
    body.requestId = "core-req-7";
    body.allowedOptions = {"approve", "reject"};
    auto in = input("101", "", "check", formInput);
    in.callbackParameter = "cb-param";
    body.inputs.push_back(in);
    auto resp = env_->createTasks(body);
    // EXPECT is needed here because the fatal ASSERT macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_EQ(resp.resultCode, "0") << resp.resultMessage;
    return env_->row("select id from task order by created_time desc, id desc limit 1")["id"];
  }

  static void coreAnswers(const std::string& status, const std::string& message) {
    env_->core().on("POST", kCallbackPath,
                    standin::jsonAnswer(models::CallbackResult{status, message}));
  }

  static Reply post(const std::string& route, const std::string& taskId, const std::string& body,
                    const std::string& user = "u1", const std::vector<std::string>& roles = {"R_A"}) {
    // The route may hold a slash of its own: "status/mark" gives /task/status/mark/ followed by
    // the id.
    return env_->call("POST", "/task/" + route + "/" + taskId, body, env_->token(user, roles));
  }

  // An approval of the task on a thread of its own, whose callback the
  // platform core accepts 2 s after it came; returns once the callback is
  // under way, when the approval holds its claim.
  static std::thread approveSlowly(const std::string& taskId, Reply& out) {
    coreAnswers("OK", "Success");
    env_->core().delay("POST", kCallbackPath, std::chrono::milliseconds(2000));
    // The task id is copied into the thread, but the reply is written through a reference. The
    // caller's Reply must therefore outlive the thread and may be read only after join().
    std::thread approving([taskId, &out] { out = post("approve", taskId, formBody(R"("web02")", "[]", "fine", "approve")); });
    // Polls for at most 200 times 20 ms, about 4 s. If no callback comes by then, the thread is
    // returned all the same and the caller's own checks have to show the failure.
    for (int i = 0; i < 200 && env_->core().count("POST", kCallbackPath) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The caller must join the thread before any ASSERT that can leave the test, since destroying
    // a joinable std::thread ends the whole program.
    return approving;
  }

  static TaskEnv* env_;
};
TaskEnv* TaskApprove::env_ = nullptr;

TEST_F(TaskApprove, RequiredValuesMustNotBeEmpty) {
  std::string id = createTask();
  for (const char* empty : {R"("")", "null"}) {
    for (const char* route : {"save", "approve"}) {
      // Covers four cases, an empty string and a null on both routes. The check runs before
      // anything is written or called, which the empty result and the callback count of 0 confirm
      // below.
      auto r = post(route, id, formBody(empty, "[]", "c", ""));
      EXPECT_EQ(r.statusCode(), "PARAM_VALIDATE_ERROR") << route << empty;
      EXPECT_EQ(r.message(), "Form:halvic:host data:name can not empty ") << route << empty;
    }
  }
  EXPECT_EQ(env_->row("select result from task")["result"], "");
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 0u);
  // A body that is valid JSON but an array instead of an object is refused as a parameter error
  // too.
  EXPECT_EQ(post("save", id, "[1]").statusCode(), "PARAM_VALIDATE_ERROR");
}

TEST_F(TaskApprove, SaveUpdatesKnownValuesAndInsertsNewOnesOnce) {
  std::string id = createTask();
  auto form = env_->row("select form from task")["form"];
  // The three rows come from kFormInput: name and ip of h1, and ip of h9. The save adds tags of
  // h1, which makes the 4 expected after both rounds; a save that inserted again would give more.
  ASSERT_EQ(env_->count("select id from form_item where form=" + quote(form)), 3);

  for (int round = 0; round < 2; ++round) {
    auto r = post("save", id, formBody(R"("web02")", R"(["a","b"])", "first look", "approve"));
    ASSERT_EQ(r.statusCode(), "OK") << r.text;
    EXPECT_EQ(r.text, R"({"statusCode":"OK","data":[]})");
    // The second save changes the rows in place.
    EXPECT_EQ(env_->count("select id from form_item where form=" + quote(form)), 4) << round;
  }
  // The filter on h1 leaves out the h9 row, so three of the four rows remain, and ordering by name
  // fixes them as ip, name, tags. The list ["a","b"] is stored as the single text "a,b".
  auto values = env_->rows("select name, value, item_group, form_item_template from form_item where form=" +
                           quote(form) + " and row_data_id='h1' order by name");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["name"], "ip");
  EXPECT_EQ(values[0]["value"], "10.0.0.1");
  EXPECT_EQ(values[1]["value"], "web02");
  EXPECT_EQ(values[2]["name"], "tags");
  EXPECT_EQ(values[2]["value"], "a,b");
  EXPECT_EQ(values[2]["item_group"], "g_host");
  EXPECT_EQ(values[2]["form_item_template"], "i_tags");

  auto task = env_->row("select * from task");
  EXPECT_EQ(task["result"], "first look");
  EXPECT_EQ(task["chose_option"], "approve");
  EXPECT_EQ(task["updated_by"], "u1");
  // Saving records the chosen option but does not act on it, so the status stays as it was.
  EXPECT_EQ(task["status"], "created");
}

TEST_F(TaskApprove, SaveOfATaskWithoutRequestTouchesOnlyTheTask) {
  models::PluginTaskCreateRequest body;
  // No request has the instance "555", so the task has no form to write to. The host data in the
  // posted form must be passed over without an error, while comment and option still reach the
  // task.
  body.inputs.push_back(input("555", "R_A", "plain"));
  ASSERT_EQ(env_->createTasks(body).resultCode, "0");
  std::string id = env_->row("select id from task")["id"];
  auto r = post("save", id, formBody(R"("x")", "[]", "note", "reject"));
  ASSERT_EQ(r.statusCode(), "OK") << r.text;
  EXPECT_EQ(env_->count("select id from form_item"), 0);
  auto task = env_->row("select result, chose_option from task");
  EXPECT_EQ(task["result"], "note");
  EXPECT_EQ(task["chose_option"], "reject");
}

TEST_F(TaskApprove, AcceptedApprovalPostsTheCallbackAndMarksTheTaskDone) {
  std::string id = createTask();
  auto form = env_->row("select form from task")["form"];
  // Without its saved row, the h9 value cannot be filled in. The callback must then send null and
  // not fall back to "gone" from the original input.
  env_->sql("delete from form_item where row_data_id='h9'");
  coreAnswers("OK", "Success");
  std::string token = env_->token("u1", {"R_A"});
  auto r = env_->call("POST", "/task/approve/" + id, formBody(R"("web02")", R"(["a","b"])", "all fine", "approve"),
                      token);
  ASSERT_EQ(r.statusCode(), "OK") << r.text;

  auto calls = env_->core().calls("POST", kCallbackPath);
  ASSERT_EQ(calls.size(), 1u);
  // The callback carries the token of the approving user unchanged.
  EXPECT_EQ(calls[0].header("Authorization"), token);
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  // Saved values go back as texts; the value of h9 has no saved row and goes back null.
  const std::string output =
      R"({\"formMetaId\":\"ft1\",\"procDefId\":\"pdef-1\",\"procDefKey\":\"pkey-1\",\"procInstId\":101,)"
      R"(\"procInstKey\":\"inst-key\",\"taskNodeDefId\":\"nd1\",\"taskNodeInstId\":7,\"formDataEntities\":[)"
      R"({\"formMetaId\":\"ft1\",\"packageName\":\"halvic\",\"entityName\":\"host\",\"oid\":\"h1\",)"
      R"(\"entityDataId\":\"data-h1\",\"fullEntityDataId\":\"\",\"entityDataState\":\"\",\"entityDataOp\":\"\",)"
      R"(\"bindFlag\":\"N\",\"formItemValues\":[{\"formItemMetaId\":\"i_name\",\"packageName\":\"halvic\",)"
      R"(\"entityName\":\"host\",\"attrName\":\"name\",\"oid\":\"h1\",\"entityDataId\":\"data-h1\",)"
      R"(\"fullEntityDataId\":\"\",\"attrValue\":\"web02\"},{\"formItemMetaId\":\"i_ip\",\"packageName\":\"halvic\",)"
      R"(\"entityName\":\"host\",\"attrName\":\"ip\",\"oid\":\"h1\",\"entityDataId\":\"data-h1\",)"
      R"(\"fullEntityDataId\":\"\",\"attrValue\":\"10.0.0.1\"},{\"formItemMetaId\":\"i_ip\",\"packageName\":\"halvic\",)"
      R"(\"entityName\":\"host\",\"attrName\":\"ip\",\"oid\":\"h9\",\"entityDataId\":\"data-h9\",)"
      R"(\"fullEntityDataId\":\"\",\"attrValue\":null}]}]})";
  const std::string expected = R"({"resultCode":"approve","resultMessage":"","results":{"requestId":"core-req-7",)"
                               R"("outputs":[{"callbackParameter":"cb-param","comment":"all fine","taskFormOutput":")" +
                               output + R"(","errorCode":"0","errorMessage":""}]}})";
  EXPECT_EQ(calls[0].body, expected);

  auto task = env_->row("select * from task");
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["callback_data"], expected);
  EXPECT_EQ(task["result"], "all fine");
  EXPECT_EQ(task["chose_option"], "approve");
  EXPECT_EQ(task["updated_by"], "u1");
  // The tags value is saved by the approval although it does not appear in the callback, because
  // the task's form input has no entry for it.
  EXPECT_EQ(env_->count("select id from form_item where form=" + quote(form) + " and value='a,b'"), 1);

  // A done task takes neither a save nor a second approval: the process is called back once.
  std::string doneMessage = "Task aleary done with u1 " + task["updated_time"] + " ";
  for (const char* route : {"save", "approve"}) {
    // The repeated posts carry a different name, comment and option, so a write that slipped
    // through would show in the task's result below.
    auto again = post(route, id, formBody(R"("web03")", "[]", "again", "reject"));
    EXPECT_EQ(again.statusCode(), "SERVER_HANDLE_ERROR") << route;
    EXPECT_EQ(again.message(), doneMessage) << route;
  }
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 1u);
  EXPECT_EQ(env_->row("select result from task")["result"], "all fine");
}

TEST_F(TaskApprove, RefusedCallbacksKeepTheSavedValues) {
  std::string id = createTask();
  coreAnswers("ERROR", "Process is busy");
  auto busy = post("approve", id, formBody(R"("web02")", "[]", "try", "approve"));
  EXPECT_EQ(busy.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(busy.message(), "Callback fail,Process is busy ");
  // The null tests are done in SQL and come back as the text "1" or "0". A refused callback must
  // leave no callback_data and must give the claim back, otherwise the next approval in this test
  // would be turned away.
  auto task = env_->row("select *, callback_data is null as no_data, approve_claim is null as unclaimed from task");
  EXPECT_EQ(task["status"], "created");
  EXPECT_EQ(task["no_data"], "1");
  EXPECT_EQ(task["result"], "try");
  EXPECT_EQ(task["unclaimed"], "1");

  // A gateway page is no JSON, so the approval fails while reading the answer and not on a
  // refusal. The task stays open and can be approved again.
  env_->core().on("POST", kCallbackPath, standin::textAnswer("<html>gateway</html>", 502));
  auto garbled = post("approve", id, formBody(R"("web02")", "[]", "try", "approve"));
  EXPECT_EQ(garbled.message().rfind("Try to json unmarshal response body fail,", 0), 0u) << garbled.message();
  EXPECT_EQ(env_->row("select status from task")["status"], "created");

  // The instance is gone: the task is closed, and the approval still reports the failure.
  coreAnswers("ERROR", "None process instance found: 101");
  // This message, unlike "Process is busy", closes the task, since no later callback could reach
  // the instance. The callback_data stays null because no callback was accepted. The final count
  // of 3 is one call for each of the three approvals.
  auto gone = post("approve", id, formBody(R"("web02")", "[]", "late", ""));
  EXPECT_EQ(gone.message(), "Callback fail,None process instance found: 101 ");
  task = env_->row("select *, callback_data is null as no_data from task");
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["no_data"], "1");
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 3u);
}

TEST_F(TaskApprove, TaskWithoutFormInputAndEmptyOptionSendsCodeZero) {
  models::PluginTaskCreateRequest body;
  body.requestId = "core-req-8";
  body.inputs.push_back(input("555", "R_A", "plain"));
  ASSERT_EQ(env_->createTasks(body).resultCode, "0");
  std::string id = env_->row("select id from task")["id"];
  coreAnswers("OK", "Success");
  // A base URL that ends with "/" gives no double slash.
  std::string base = globalConfig.corvane.baseUrl;
  globalConfig.corvane.baseUrl = base + "/";
  auto r = post("approve", id, R"({"comment":"ok","choseOption":"","formData":[]})");
  // The base URL is put back before the ASSERT below, which may leave the test early and would
  // otherwise pass the changed setting on to later tests.
  globalConfig.corvane.baseUrl = base;
  ASSERT_EQ(r.statusCode(), "OK") << r.text;
  auto calls = env_->core().calls("POST", kCallbackPath);
  ASSERT_EQ(calls.size(), 1u);
  // An empty option is sent as resultCode "0", and a task without form input sends an empty
  // taskFormOutput.
  EXPECT_EQ(calls[0].body, R"({"resultCode":"0","resultMessage":"","results":{"requestId":"core-req-8",)"
                           R"("outputs":[{"callbackParameter":"cb-plain","comment":"ok","taskFormOutput":"",)"
                           R"("errorCode":"0","errorMessage":""}]}})");
}

TEST_F(TaskApprove, TheCallbackGoesOnlyToThePlatformCore) {
  std::string id = createTask();
  // A row written before callback paths were checked.
  env_->sql("update task set callback_url='@evil.example/steal' where id=" + quote(id));
  // Appended to a base URL, a path that starts with "@" would turn the configured host into the
  // user part of the address and name another host. The path must therefore be refused before any
  // request is made, and the task stays open.
  auto r = post("approve", id, formBody(R"("web02")", "[]", "c", ""));
  EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(r.message().rfind("Try to new http request fail,Illegal callbackUrl:@evil.example/steal ", 0), 0u)
      << r.message();
  // The only call is the attribute query of the form validation; no callback anywhere.
  EXPECT_TRUE(env_->core().calls("POST", "**").empty());
  EXPECT_EQ(env_->core().count("GET", "/halvic/api/v1/ci-types-attr/host/attributes"), 1u);
  EXPECT_EQ(env_->row("select status from task")["status"], "created");
}

TEST_F(TaskApprove, OnlyRolesOfTheTaskMaySaveOrApprove) {
  std::string id = createTask();
  coreAnswers("OK", "Success");
  for (const char* route : {"save", "approve"}) {
    // The user has a valid token but no role of the task. The refusal has to come before the save
    // and before the callback, so neither leaves a trace below.
    auto r = post(route, id, formBody(R"("web02")", "[]", "c", ""), "intruder", {"R_OTHER"});
    EXPECT_EQ(r.statusCode(), "DATA_PERMISSION_ERROR") << route;
    EXPECT_EQ(r.message(), "Row data permission deny ") << route;
  }
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 0u);
  EXPECT_EQ(env_->row("select result from task")["result"], "");
  // An unknown id gets a message of its own and not the permission error.
  auto missing = post("save", "nope", formBody(R"("x")", "[]", "c", ""));
  EXPECT_EQ(missing.message(), "Can not find any task with id:nope ");
}

}  // namespace

TEST_F(TaskApprove, ConcurrentApprovalsCallTheProcessBackOnce) {
  std::string id = createTask();
  // A slow platform core: the second approval arrives while the first waits for its answer.
  env_->core().on("POST", kCallbackPath, standin::Standin::Script([](const standin::Call&) {
    // Sleeping inside the script holds back the answer, so the first approval keeps its claim for
    // about 1.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return standin::jsonAnswer(models::CallbackResult{"OK", "Success"});
  }));
  std::string body = formBody(R"("web02")", "[]", "fine", "approve");
  Reply first, second;
  std::thread t([&] { first = post("approve", id, body); });
  // Gives the first approval 300 ms to take its claim. The second then arrives well inside the
  // 1500 ms wait and meets the claim, not a finished task.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  second = post("approve", id, body);
  // The first reply is written by the other thread, so it must not be read before this join.
  t.join();
  EXPECT_EQ(first.statusCode(), "OK") << first.text;
  EXPECT_EQ(second.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(second.message(), "Task " + id + " is being approved,please try again later ");
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 1u);
  EXPECT_EQ(env_->row("select status from task")["status"], "done");
}

TEST_F(TaskApprove, ApprovalsOnTwoServersCallTheProcessBackOnce) {
  std::string id = createTask();
  coreAnswers("OK", "Success");
  // A slow platform core: the approvals meet while the first waits for its answer.
  env_->core().delay("POST", kCallbackPath, std::chrono::milliseconds(1000));
  // The second server is a process of its own, so a lock in memory could not keep the two apart.
  // The claim has to work through the task row that both share.
  ServerProcess second;
  std::string body = formBody(R"("web02")", "[]", "fine", "approve");
  std::string token = env_->token("u1", {"R_A"});
  auto replies = runTogether(6, [&](int i) {
    // Of the six requests, the odd ones go to the second server and the even ones to the first,
    // three each.
    return env_->callAt(i % 2 ? second.url("") : env_->serverUrl(), "POST", "/task/approve/" + id, body, token);
  });
  auto done = env_->row("select updated_time from task");
  // One approval is accepted. A loser may arrive while the claim is held or after the task is
  // done, so both messages are allowed. The second contains updated_time, which is why the row is
  // read after all replies are in.
  EXPECT_EQ(acceptedAmong(replies, {"Task " + id + " is being approved,please try again later ",
                                    "Task aleary done with u1 " + done["updated_time"] + " "}),
            1);
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 1u);
  auto task = env_->row("select status, approve_claim is null as unclaimed from task");
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["unclaimed"], "1");
}

TEST_F(TaskApprove, SaveDuringAnApprovalIsRefused) {
  std::string id = createTask();
  auto form = env_->row("select form from task")["form"];
  Reply approval;
  std::thread approving = approveSlowly(id, approval);
  auto save = post("save", id, formBody(R"("late")", "[]", "late", "reject"));
  // Joins before the first ASSERT, as a failure there would leave the test with a thread still
  // joinable.
  approving.join();
  ASSERT_EQ(approval.statusCode(), "OK") << approval.text;
  EXPECT_EQ(save.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(save.message(), "Task " + id + " is being approved,please try again later ");
  // The task keeps what the platform core was sent.
  auto task = env_->row("select result, chose_option, status from task");
  EXPECT_EQ(task["result"], "fine");
  EXPECT_EQ(task["chose_option"], "approve");
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(env_->row("select value from form_item where name='name' and form=" + quote(form))["value"], "web02");
}

TEST_F(TaskApprove, ClaimOfAnotherServerHoldsUntilItIsAbandoned) {
  std::string id = createTask();
  coreAnswers("OK", "Success");
  // Another server claimed the task a moment ago.
  env_->sql("update task set approve_claim=" + quote(nowTimeStamp() + " elsewhere") + " where id=" + quote(id));
  // A claim is a timestamp followed by its owner. This one is fresh, so neither route may pass
  // although its owner is unknown to this server.
  for (const char* route : {"save", "approve"}) {
    auto r = post(route, id, formBody(R"("web02")", "[]", "fine", "approve"));
    EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR") << route;
    EXPECT_EQ(r.message(), "Task " + id + " is being approved,please try again later ") << route;
  }
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 0u);
  EXPECT_EQ(env_->row("select result from task")["result"], "");

  // That server stopped long ago without giving the claim back.
  env_->sql("update task set approve_claim='2020-01-01 00:00:00 elsewhere' where id=" + quote(id));
  // The save has to come first: it may pass the abandoned claim and leaves the task open, while
  // the approval ends the task and would make a later save fail.
  for (const char* route : {"save", "approve"}) {
    auto r = post(route, id, formBody(R"("web02")", "[]", "fine", "approve"));
    EXPECT_EQ(r.statusCode(), "OK") << route << ": " << r.text;
  }
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 1u);
  auto task = env_->row("select status, approve_claim is null as unclaimed from task");
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["unclaimed"], "1");
}

// The platform core takes the callback but answers after the time limit: the
// approval's outcome is not known, so it is not reported as failed, and the
// task stays claimed until the lease ends, so no server sends a second
// callback meanwhile.
TEST_F(TaskApprove, ACallbackAnsweredTooLateIsNotSentAgainWithinTheLease) {
  std::string id = createTask();
  coreAnswers("OK", "Success");
  env_->core().delay("POST", kCallbackPath, std::chrono::milliseconds(2500));
  const int64_t savedTimeout = globalConfig.corvane.requestTimeout;
  // The limit of 1 runs out before the core's answer at 2500 ms, so the callback is recorded by
  // the core while the approval gives up waiting.
  globalConfig.corvane.requestTimeout = 1;
  // Puts the timeout back in a destructor, so the setting is restored even when an ASSERT leaves
  // the test early.
  struct Restore {
    int64_t timeout;
    ~Restore() { globalConfig.corvane.requestTimeout = timeout; }
  } restore{savedTimeout};
  ServerProcess second;
  std::string body = formBody(R"("web02")", "[]", "fine", "approve");

  auto late = post("approve", id, body);
  EXPECT_EQ(late.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(late.message().rfind("The platform core may have taken the callback of task " + id +
                                     ",its answer did not come (",
                                 0),
            0u)
      << late.message();
  EXPECT_NE(late.message().find("): the task is held until "), std::string::npos) << late.message();
  auto task = env_->row("select status, approve_claim from task");
  EXPECT_NE(task["status"], "done");
  // The suffix " unknown" marks a claim whose callback went out without a known outcome. It is
  // kept in the row and not given back as after a refusal.
  EXPECT_TRUE(task["approve_claim"].ends_with(" unknown")) << task["approve_claim"];

  std::string token = env_->token("u1", {"R_A"});
  // Tries both routes on both servers. All four must be refused, since the claim is read from the
  // shared row and not from the server that sent the callback.
  for (const std::string& server : {env_->serverUrl(), second.url("")}) {
    for (const char* route : {"approve", "save"}) {
      auto again = env_->callAt(server, "POST", std::string("/task/") + route + "/" + id, body, token);
      EXPECT_EQ(again.message(), "Task " + id + " is being approved,please try again later ") << server << route;
    }
  }
  auto calls = env_->core().calls("POST", kCallbackPath);
  ASSERT_EQ(calls.size(), 1u);
  // The body is stored although no answer came, so that the task can later be finished with what
  // the core was really sent.
  EXPECT_EQ(env_->row("select callback_data from task")["callback_data"], calls[0].body);

  // After the lease the callback is sent again; the core knows the instance
  // no more, as the first callback moved it on: the task is done with the
  // first body, and the approval is not reported as failed.
  env_->core().delay("POST", kCallbackPath, std::chrono::milliseconds(0));
  coreAnswers("ERROR", "None process instance found: 101");
  // Ages the claim past its lease but keeps the suffix. That suffix makes the difference: without
  // it, the same "None process instance found" answer is reported as a failure and leaves
  // callback_data null.
  env_->sql("update task set approve_claim='2020-01-01 00:00:00 elsewhere unknown' where id=" + quote(id));
  auto after = post("approve", id, formBody(R"("web02")", "[]", "fine", "approve"));
  EXPECT_EQ(after.statusCode(), "OK") << after.text;
  task = env_->row("select status, callback_data, approve_claim is null as unclaimed from task");
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["callback_data"], calls[0].body);
  EXPECT_EQ(task["unclaimed"], "1");
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 2u);
}

// The platform core accepted the callback while another connection holds the
// task's row lock a little longer than one lock wait: the "done" update is run
// again like a transaction and the task ends done, called back once.
TEST_F(TaskApprove, TheDoneUpdateAfterAnAcceptedCallbackWaitsOutAHeldRowLock) {
  std::string id = createTask();
  // The server's connections wait 1 s for a row lock.
  models::DatabaseConfig config = env_->database();
  config.readTimeout = 2;
  auto engine = store::Engine::open(config, nullptr);
  ASSERT_TRUE(engine) << engine.error().text();
  struct Restore {
    std::shared_ptr<store::Engine> engine;
    ~Restore() { store::dbEngine = engine; }
  } restore{store::dbEngine};
  // The server under test runs in this process and uses the global engine, so swapping it here
  // gives the server the short lock wait. The Restore object above puts the old engine back when
  // the test ends.
  store::dbEngine = *engine;

  // The lock and the thread live outside the script because both are still in use after the script
  // has returned its answer.
  std::optional<HeldChange> lock;
  std::thread release;
  env_->core().on("POST", kCallbackPath, standin::Standin::Script([&](const standin::Call&) {
                    // The lock is taken while the callback is being answered, after the claim was
                    // written and before the "done" update. Setting description to itself changes
                    // no data but holds the row until the commit. At 1500 ms that is longer than
                    // one lock wait of 1 s and shorter than two, so the first try fails and a
                    // repeated one can succeed.
                    lock.emplace(config, std::vector<std::string>{"update task set description=description where id=" +
                                                                  quote(id)});
                    release = std::thread([&] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                      lock->commit();
                    });
                    return standin::jsonAnswer(models::CallbackResult{"OK", "Success"});
                  }));
  auto r = post("approve", id, formBody(R"("web02")", "[]", "fine", "approve"));
  // If no callback came, the thread was never started and must not be joined.
  if (release.joinable()) release.join();
  EXPECT_EQ(r.statusCode(), "OK") << r.text;
  auto task = env_->row("select status, approve_claim is null as unclaimed, callback_data is null as no_data from task");
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["unclaimed"], "1");
  EXPECT_EQ(task["no_data"], "0");
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 1u);
}

// The platform core accepted the callback but the task row refuses "done" (a
// trigger): the claim records the acceptance with the body sent, and the task
// is finished later without a second callback, by the next approval or by the
// notice job's run.
TEST_F(TaskApprove, AnAcceptedCallbackIsFinishedLaterWithoutCallingBackAgain) {
  // Refuses just those updates that set the status to "done". Writes of the claim and of
  // callback_data still pass, which the approval needs to record the acceptance.
  const std::string trigger =
      "CREATE TRIGGER task_done_refused BEFORE UPDATE ON task FOR EACH ROW BEGIN IF NEW.status='done' THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='done refused'; END IF; END";
  // Removes the trigger when an ASSERT leaves the loop early, since it would block later tests. IF
  // EXISTS is needed because each round also drops it itself.
  struct Drop {
    ~Drop() { env_->sql("DROP TRIGGER IF EXISTS task_done_refused"); }
  } drop;
  coreAnswers("OK", "Success");
  // Lists the ways an accepted task gets finished. Three are requests, which complete the task and
  // are then answered as on a done one; the job gives no reply, so its message is not checked.
  struct Finisher {
    const char* name;
    std::function<Reply(const std::string& id)> finish;
    bool answersDone;  // the finisher is answered as on a done task
  } finishers[] = {
      {"the next approval",
       [](const std::string& id) { return post("approve", id, formBody(R"("web03")", "[]", "again", "reject")); },
       true},
      {"a save", [](const std::string& id) { return post("save", id, formBody(R"("late")", "[]", "late", "")); },
       true},
      {"a mark", [](const std::string& id) { return post("status/mark", id, ""); }, true},
      {"the notice job",
       [](const std::string&) {
         services::notifyAction();
         return Reply{};
       },
       false},
  };
  for (const auto& f : finishers) {
    SCOPED_TRACE(f.name);
    // SetUp runs once for the whole test, so each round clears the task and the recorded calls
    // itself.
    env_->sql("delete from task");
    env_->core().clearCalls();
    std::string id = createTask();
    env_->sql(trigger);
    auto r = post("approve", id, formBody(R"("web02")", "[]", "fine", "approve"));
    EXPECT_EQ(r.message().rfind("Callback succeed,but update database task row fail,", 0), 0u) << r.text;
    auto calls = env_->core().calls("POST", kCallbackPath);
    ASSERT_EQ(calls.size(), 1u);
    auto held = env_->row("select status, approve_claim, callback_data from task");
    EXPECT_NE(held["status"], "done");
    // The prefix "accepted " tells this claim from one with the suffix " unknown": here the
    // outcome is known and just the last update is open, so no second callback is needed.
    EXPECT_EQ(held["approve_claim"].rfind("accepted ", 0), 0u) << held["approve_claim"];
    EXPECT_EQ(held["callback_data"], calls[0].body);

    env_->sql("DROP TRIGGER task_done_refused");
    auto finished = f.finish(id);
    auto task = env_->row("select *, approve_claim is null as unclaimed from task");
    EXPECT_EQ(task["status"], "done");
    EXPECT_EQ(task["unclaimed"], "1");
    EXPECT_EQ(task["callback_data"], calls[0].body);
    // The finishers that post a form send other values, such as "again" with "reject". The task
    // must keep those of the accepted approval.
    EXPECT_EQ(task["result"], "fine");
    EXPECT_EQ(task["chose_option"], "approve");
    if (f.answersDone) {
      EXPECT_EQ(finished.message(), "Task aleary done with u1 " + task["updated_time"] + " ");
    }
    EXPECT_EQ(env_->core().count("POST", kCallbackPath), 1u);
  }
}

// Status changes that come while an approval calls the platform core back are
// refused as saves are: the done task keeps the handler it had, whoever marked
// or started it meanwhile.
TEST_F(TaskApprove, StatusChangesDuringAnApprovalAreRefused) {
  std::string id = createTask();
  env_->sql("update task set status='marked',handler='u1' where id=" + quote(id));
  Reply approval;
  std::thread approving = approveSlowly(id, approval);
  struct Change {
    const char* operation;
    // Each user holds the role R_A through post(), and "start" and "quit" come from the handler u1
    // himself, so it is the claim that refuses them and not a missing permission.
    const char* user;
  } changes[] = {{"mark", "u2"}, {"start", "u1"}, {"quit", "u1"}};
  std::vector<Reply> replies;
  // The three changes run one after another and must all fit into the 2 s that the callback is
  // held back.
  for (const auto& c : changes) replies.push_back(post("status/" + std::string(c.operation), id, "", c.user));
  approving.join();
  ASSERT_EQ(approval.statusCode(), "OK") << approval.text;
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i].message(), "Task " + id + " is being approved,please try again later ")
        << changes[i].operation;
  }
  auto task = env_->row("select status, handler from task");
  EXPECT_EQ(task["status"], "done");
  EXPECT_EQ(task["handler"], "u1");
  // A refused change must leave no log entry. SetUp does not empty operation_log, so the count is
  // limited to this task.
  EXPECT_EQ(env_->count("select id from operation_log where task=" + quote(id)), 0);
}

// The platform core takes the callback on a connection that an earlier call
// left open and cuts it before it answers: the callback went out once and its
// outcome is not known. The client must not send it again on a new connection.
TEST_F(TaskApprove, ACallbackCutOffBeforeItsAnswerIsSentOnce) {
  std::string id = createTask();
  env_->core().on("POST", kCallbackPath, standin::Answer{200, "", {}, {}, true});
  // This call leaves an open connection in the client for the callback to reuse. On a fresh
  // connection the test would miss its case, in which a client may take the cut for a stale
  // connection and send the request again.
  ASSERT_TRUE(http::Do(*http::NewRequest("GET", env_->core().baseUrl() + "/platform/v1/roles/retrieve")));

  auto cut = post("approve", id, formBody(R"("web02")", "[]", "fine", "approve"));
  EXPECT_EQ(env_->core().count("POST", kCallbackPath), 1u);
  EXPECT_EQ(cut.message().rfind("The platform core may have taken the callback of task " + id + ",", 0), 0u)
      << cut.text;
  // A cut connection ends in the same state as a late answer: the outcome is unknown and the claim
  // is held.
  EXPECT_TRUE(env_->row("select approve_claim from task")["approve_claim"].ends_with(" unknown"));
}
