// The task list over HTTP (visibility by role, operations offered, handle
// roles, request summary, expiry progress, paging) and the status changes
// with their operation-log rows and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "common/json.hpp"
#include "support/task_env.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace vetrik::test;
using namespace vetrik::test::task;

namespace {

// The columns of a task that the tests vary, in the order in which the rows below list them. Tests
// leave off the trailing fields they do not care about, so a new field belongs at the end.
struct TaskRow {
  std::string id;
  std::string taskTemplate;  // "NULL" for none
  std::string reportRole;
  std::string status = "created";
  std::string handler;
  std::string request;
  std::string reportTime = "2026-01-01 00:00:00";
  std::string expireTime;
  std::string updatedTime = "2026-01-02 00:00:00";
  int delFlag = 0;
};

// Templates and req1 are shared by the suite; tasks and log rows are cleared before each test, so
// counts over these tables start from zero.
class TaskList : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new TaskEnv("task_list");
    // tt1 can be used by two roles and tt2 by none, which separates a template that grants access
    // from one that hides its tasks.
    env_->requestTemplate("rt1", "Server request", {{"tt1", "nd1", "Check", "ft1", 1, "", {"R_A", "R_C"}},
                                                    {"tt2", "nd2", "Roleless", "ft2", 1, "", {}}});
    env_->request("req1", "rt1", "101", "alice", 2);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override { env_->sql("delete from task; delete from operation_log;"); }

  static void addTask(const TaskRow& t) {
    // The text "NULL" becomes an SQL NULL, and any other value, also an empty one, a quoted text.
    // The difference matters: a task without template is judged by its report roles, one with an
    // empty template id is shown to nobody.
    std::string tpl = t.taskTemplate == "NULL" ? "NULL" : quote(t.taskTemplate);
    // updated_by and reporter are fixed. "someone" returns in the refusal of a done task, and
    // "own-reporter" tells the task's own reporter from the one that a request brings.
    env_->sql("insert into task(id,name,status,task_template,report_role,handler,request,report_time,expire_time,"
              "created_time,updated_by,updated_time,del_flag,reporter) values (" +
              quote(t.id) + "," + quote("name " + t.id) + "," + quote(t.status) + "," + tpl + "," +
              quote(t.reportRole) + "," + quote(t.handler) + "," + quote(t.request) + "," + quote(t.reportTime) +
              "," + quote(t.expireTime) + "," + quote(t.reportTime) + ",'someone'," + quote(t.updatedTime) + "," +
              quote(std::to_string(t.delFlag)) + ",'own-reporter')");
  }

  static Reply list(const std::string& user, const std::vector<std::string>& roles, const std::string& body = "{}") {
    return env_->call("POST", "/task/list", body, env_->token(user, roles));
  }

  // Sorted, so tests compare which tasks are listed and not their order. Duplicates are kept, so a
  // task listed twice makes the comparison fail.
  static std::vector<std::string> ids(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& row : r.data().at("contents").as_array()) out.push_back(str(row.at("id")));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Returns a reference into the reply, which has to live as long as the result is used; a
  // temporary reply is fine within one expression. If the id is missing the test is marked as
  // failed and a static null is returned, so that the reference stays valid.
  static const boost::json::value& entry(const Reply& r, const std::string& id) {
    for (const auto& row : r.data().at("contents").as_array()) {
      if (str(row.at("id")) == id) return row;
    }
    static const boost::json::value none;
    ADD_FAILURE() << "no entry " << id;
    return none;
  }

  // The default role R_A may use tt1, so with it a refusal comes from the task's state or handler
  // and not from access.
  static Reply status(const std::string& op, const std::string& taskId, const std::string& user,
                      const std::vector<std::string>& roles = {"R_A"}) {
    return env_->call("POST", "/task/status/" + op + "/" + taskId, "", env_->token(user, roles));
  }

  static TaskEnv* env_;
};
TaskEnv* TaskList::env_ = nullptr;

TEST_F(TaskList, VisibilityByTemplateRolesOrReportRoles) {
  addTask({"a-template", "tt1", ",R_X,"});         // through the USE role of tt1
  addTask({"b-report", "NULL", ",R_B,R_A,"});       // template-less, through its report roles
  addTask({"c-empty-template", "", ",R_A,"});      // empty text is not NULL: nobody sees it
  addTask({"d-roleless-template", "tt2", ",R_A,"});  // a template without USE roles hides it
  addTask({"e-deleted", "tt1", ""});
  // R_A would see this task through tt1; the flag alone hides it.
  env_->sql("update task set del_flag='1' where id='e-deleted'");
  addTask({"f-prefix", "NULL", ",R_AB,"});         // R_A is not R_AB

  EXPECT_EQ(ids(list("u", {"R_A"})), (std::vector<std::string>{"a-template", "b-report"}));
  EXPECT_EQ(ids(list("u", {"R_B"})), (std::vector<std::string>{"b-report"}));
  EXPECT_EQ(ids(list("u", {"R_C"})), (std::vector<std::string>{"a-template"}));
  // Both roles select b-report: listed once.
  EXPECT_EQ(ids(list("u", {"R_A", "R_B"})), (std::vector<std::string>{"a-template", "b-report"}));
  EXPECT_TRUE(ids(list("u", {})).empty());
  EXPECT_TRUE(ids(list("u", {"R_NONE"})).empty());

  // A task created for an instance no request owns is reached through its report roles.
  models::PluginTaskCreateRequest body;
  // Both ids exist in the templates, but instance 999 has no request, so the task is stored
  // without a template and its report role decides.
  body.inputs.push_back(input("999", "R_ORPHAN", "orphan", R"({"formMetaId":"ft1","taskNodeDefId":"nd1"})"));
  ASSERT_EQ(env_->createTasks(body).resultCode, "0");
  auto orphan = list("u", {"R_ORPHAN"});
  ASSERT_EQ(orphan.data().at("contents").as_array().size(), 1u);
  EXPECT_EQ(str(orphan.data().at("contents").at(0).at("name")), "orphan");
}

// A template-less task is shown to a role that its report roles hold as it is
// written: "%", "_" and the escape character in a role name match only
// themselves. The list, work on the task and its detail agree.
TEST_F(TaskList, ReportRolesAreMatchedExactly) {
  // The names come in near pairs. If "_" worked as a wildcard, APP_ADMIN would also open appx, and
  // "%" would open everything. The pair task checks that a role is found at the second place of
  // the list.
  const std::vector<TaskRow> tasks{{"app", "NULL", ",APP_ADMIN,"}, {"appx", "NULL", ",APPXADMIN,"},
                                   {"percent", "NULL", ",%,"},       {"under", "NULL", ",_,"},
                                   {"bang", "NULL", ",A!B,"},        {"backslash", "NULL", ",A\\B,"},
                                   {"pair", "NULL", ",X,Y,"}};
  for (const auto& t : tasks) addTask(t);
  struct Case {
    std::vector<std::string> roles;
    std::vector<std::string> shown;
  };
  // Besides the exact names, the cases try patterns that must find nothing: "%APP%", a name with
  // an escape written into it, and AB, which is A!B or A\B without the middle character.
  const Case cases[] = {
      {{"APP_ADMIN"}, {"app"}},
      {{"APPXADMIN"}, {"appx"}},
      {{"%"}, {"percent"}},
      {{"_"}, {"under"}},
      {{"%APP%"}, {}},
      {{"APP!_ADMIN"}, {}},
      {{"A!B"}, {"bang"}},
      {{"A\\B"}, {"backslash"}},
      {{"AB"}, {}},
      {{"Y"}, {"pair"}},
      {{"%", "_", "APP_ADMIN"}, {"app", "percent", "under"}},
  };
  for (const auto& c : cases) {
    // Prints the roles with any failure below, since the loop checks many tasks for each set of
    // roles.
    SCOPED_TRACE(::testing::PrintToString(c.roles));
    auto r = list("u", c.roles);
    ASSERT_EQ(r.statusCode(), "OK") << r.text;
    std::vector<std::string> shown = c.shown;
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(ids(r), shown);
    for (const auto& t : tasks) {
      bool allowed = std::find(shown.begin(), shown.end(), t.id) != shown.end();
      auto detail = env_->call("GET", "/task/detail/" + t.id, "", env_->token("u", c.roles));
      // Only refusal or no refusal is compared here; what an allowed detail answers is left open.
      EXPECT_EQ(detail.statusCode() == "DATA_PERMISSION_ERROR", !allowed) << t.id << " " << detail.text;
      // A refused change leaves the task as it was; an allowed one marks it.
      auto mark = status("mark", t.id, "u", c.roles);
      EXPECT_EQ(mark.statusCode(), allowed ? "OK" : "DATA_PERMISSION_ERROR") << t.id << " " << mark.text;
    }
  }
  // Each of the seven tasks is allowed in at least one case, so in the end all of them are marked.
  EXPECT_EQ(env_->count("select id from task where status='marked'"), 7);
}

TEST_F(TaskList, EntriesCarryOptionsRolesRequestAndExpiry) {
  addTask({"created", "tt1", "", "created", ""});
  addTask({"marked-mine", "tt1", "", "marked", "me"});
  addTask({"doing-mine", "tt1", "", "doing", "me"});
  addTask({"doing-other", "tt1", "", "doing", "other"});
  addTask({"marked-none", "tt1", "", "marked", ""});
  // Reported on January 1, due on January 11 and last updated on January 3 at noon: the figures
  // behind the 25 percent checked below.
  addTask({"done", "NULL", ",R_A,r2,", "done", "me", "", "2026-01-01 00:00:00", "2026-01-11 00:00:00",
           "2026-01-03 12:00:00"});
  // The far expiry keeps the task from running out while the test is in use. Its progress depends
  // on the current time, so it is only checked for not being negative.
  addTask({"of-request", "tt1", "", "created", "", "req1", "2026-01-01 00:00:00", "2099-01-01 00:00:00"});
  addTask({"lost-request", "tt1", "", "created", "", "req-gone"});

  auto r = list("me", {"R_A"});
  ASSERT_EQ(r.statusCode(), "OK") << r.text;
  struct Case {
    const char* id;
    std::vector<std::string> options;
  };
  // "start" is offered to the handler of a marked or doing task, and "mark" for an open task that
  // is new, has no handler or is held by someone else. A done task gets an empty array, not null.
  for (const auto& c : {Case{"created", {"mark"}}, Case{"marked-mine", {"start"}}, Case{"doing-mine", {"start"}},
                        Case{"doing-other", {"mark"}}, Case{"marked-none", {"mark"}}, Case{"done", {}}}) {
    const auto& e = entry(r, c.id);
    ASSERT_TRUE(e.at("operationOptions").is_array()) << c.id;
    EXPECT_EQ(texts(e.at("operationOptions")), c.options) << c.id;
  }
  // The same doing task seen by another user is offered "mark".
  EXPECT_EQ(texts(entry(list("other2", {"R_A"}), "doing-mine").at("operationOptions")),
            (std::vector<std::string>{"mark"}));

  // A task with a template lists the roles of that template; one without lists its report roles,
  // split at the commas without the empty ends.
  EXPECT_EQ(texts(entry(r, "created").at("handleRoles")), (std::vector<std::string>{"R_A", "R_C"}));
  EXPECT_EQ(texts(entry(r, "done").at("handleRoles")), (std::vector<std::string>{"R_A", "r2"}));

  const auto& ofRequest = entry(r, "of-request");
  // The entry does not show the reporter stored in the row once the request is found; the
  // request's own reporter is given in requestObj. With a request that cannot be found, the stored
  // reporter stays and requestObj is blank.
  EXPECT_EQ(str(ofRequest.at("reporter")), "vetrik");
  const auto& req = ofRequest.at("requestObj");
  EXPECT_EQ(str(req.at("id")), "req1");
  EXPECT_EQ(str(req.at("name")), "request req1");
  EXPECT_EQ(str(req.at("reporter")), "alice");
  EXPECT_EQ(str(req.at("reportTime")), "2026-01-05 09:00:00");
  EXPECT_EQ(str(req.at("requestTemplate")), "Server request");
  EXPECT_EQ(str(req.at("cache")), "");
  EXPECT_EQ(str(ofRequest.at("expireObj").at("expireTime")), "2099-01-01 00:00:00");
  EXPECT_GE(ofRequest.at("expireObj").at("percent").to_number<double>(), 0);

  const auto& lost = entry(r, "lost-request");
  EXPECT_EQ(str(lost.at("reporter")), "own-reporter");
  EXPECT_EQ(str(lost.at("requestObj").at("id")), "");

  // A done task is measured at its last update: 2.5 of 10 days.
  const auto& done = entry(r, "done").at("expireObj");
  // 2.5 days of 10 have passed, which makes 25 percent and leaves 7.5 days. nowTime is the last
  // update and not the clock, so the result does not change with the day of the test run.
  EXPECT_EQ(done.at("percent").to_number<double>(), 25);
  EXPECT_EQ(done.at("useDay").to_number<double>(), 2.5);
  EXPECT_EQ(done.at("leftDay").to_number<double>(), 7.5);
  EXPECT_EQ(done.at("totalDay").to_number<double>(), 10);
  EXPECT_EQ(str(done.at("nowTime")), "2026-01-03 12:00:00");

  // Without an expiry there is nothing to measure: the percentage is 0 and even the report time is
  // left blank, though the row has one.
  const auto& noExpiry = entry(r, "created").at("expireObj");
  EXPECT_EQ(noExpiry.at("percent").to_number<double>(), 0);
  EXPECT_EQ(str(noExpiry.at("reportTime")), "");
  // Columns the list does not read stay empty.
  EXPECT_EQ(str(entry(r, "created").at("nodeDefId")), "");
}

TEST_F(TaskList, PagingFilterAndSort) {
  for (const char* id : {"t1", "t2", "t3", "t4", "t5"}) addTask({id, "tt1", ""});
  env_->sql("update task set status='marked' where id in ('t2','t4')");

  // startIndex counts rows, not pages. In descending order the ids are t5, t4, t3, t2, t1;
  // skipping one and taking two gives t4 and t3. totalRows counts all five.
  auto page = list("u", {"R_A"}, R"({"paging":true,"pageable":{"startIndex":1,"pageSize":2},
                                     "sorting":{"asc":false,"field":"id"}})");
  ASSERT_EQ(page.statusCode(), "OK") << page.text;
  EXPECT_EQ(json::encode(page.data().at("pageInfo")), R"({"pageSize":2,"startIndex":1,"totalRows":5})");
  const auto& contents = page.data().at("contents").as_array();
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(str(contents[0].at("id")), "t4");
  EXPECT_EQ(str(contents[1].at("id")), "t3");

  auto filtered = list("u", {"R_A"}, R"({"filters":[{"name":"status","operator":"eq","value":"marked"}]})");
  EXPECT_EQ(ids(filtered), (std::vector<std::string>{"t2", "t4"}));
  // Without paging the page info is all zeros, totalRows included, although two tasks are listed.
  EXPECT_EQ(json::encode(filtered.data().at("pageInfo")), R"({"pageSize":0,"startIndex":0,"totalRows":0})");

  auto noPageable = list("u", {"R_A"}, R"({"paging":true})");
  EXPECT_EQ(noPageable.statusCode(), "PARAM_VALIDATE_ERROR");
  EXPECT_EQ(noPageable.message(), "Param pageable can not empty when paging is true ");

  // Valid JSON, but an array where an object is expected.
  EXPECT_EQ(list("u", {"R_A"}, "[1]").statusCode(), "PARAM_VALIDATE_ERROR");
}

// A filter of as many "in" values as one list call may bind, paged and
// unpaged, over both parts of the list (a task of the caller's task template
// and a template-less task of his role); one value more is refused.
TEST_F(TaskList, ListTakesTheFilterValuesOfTheBound) {
  // Two tasks that R_A may see, one for each part of the list, and one that it may not.
  addTask({"bound-template", "tt1", ""});
  addTask({"bound-report", "NULL", ",R_A,"});
  addTask({"bound-hidden", "NULL", ",R_X,"});
  for (size_t values : {32000, 33000, 65000, 65001}) {
    // The three real ids come first and the rest are filled up with ids that match nothing: for
    // 32000 values, 31997 of them.
    boost::json::array in{"bound-template", "bound-report", "bound-hidden"};
    for (size_t i = in.size(); i < values; ++i) in.emplace_back("bound-none-" + std::to_string(i));
    boost::json::array filters{boost::json::object{{"name", "id"}, {"operator", "in"}, {"value", in}}};
    // This filter brings one more value to bind, so it is left out at 65000, where the ids alone
    // use up the bound.
    if (values < 65000) {
      filters.push_back(boost::json::object{{"name", "status"}, {"operator", "eq"}, {"value", "created"}});
    }
    for (bool paging : {false, true}) {
      boost::json::object body{{"filters", filters}};
      if (paging) {
        body["paging"] = true;
        body["pageable"] = boost::json::object{{"startIndex", 0}, {"pageSize", 10}};
      }
      SCOPED_TRACE(std::to_string(values) + " values" + (paging ? ", paged" : ""));
      auto reply = list("u", {"R_A"}, boost::json::serialize(body));
      // The refusal is the same with and without paging, and there is no content to check after
      // it.
      if (values > 65000) {
        EXPECT_EQ(reply.statusCode(), "PARAM_VALIDATE_ERROR");
        EXPECT_EQ(reply.message(), "Filter id goes past the 65000 values a list query can bind ");
        continue;
      }
      ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
      // bound-hidden is among the ids asked for and still missing: a filter narrows what the roles
      // show and never adds to it.
      EXPECT_EQ(ids(reply), (std::vector<std::string>{"bound-report", "bound-template"}));
      EXPECT_EQ(reply.data().at("pageInfo").at("totalRows"), paging ? 2 : 0);
    }
  }
}

TEST_F(TaskList, MarkStartQuitWriteStatusAndOperationLog) {
  addTask({"t", "tt1", "", "created", ""});

  auto marked = status("mark", "t", "u1");
  ASSERT_EQ(marked.statusCode(), "OK") << marked.text;
  EXPECT_EQ(str(marked.data().at("status")), "marked");
  EXPECT_EQ(str(marked.data().at("handler")), "u1");
  EXPECT_EQ(str(marked.data().at("updatedBy")), "u1");
  EXPECT_EQ(texts(marked.data().at("operationOptions")), (std::vector<std::string>{"start"}));

  // u2 has the right role, but only the handler may start a task. He has to mark it first, which
  // the next step but one does.
  auto refused = status("start", "t", "u2");
  EXPECT_EQ(refused.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(refused.message(), "Task handler is u1 ");

  auto started = status("start", "t", "u1");
  EXPECT_EQ(str(started.data().at("status")), "doing");
  EXPECT_EQ(texts(started.data().at("operationOptions")), (std::vector<std::string>{"start"}));

  // Another user takes the doing task over.
  auto taken = status("mark", "t", "u2");
  EXPECT_EQ(str(taken.data().at("status")), "marked");
  EXPECT_EQ(str(taken.data().at("handler")), "u2");

  // Quitting a marked task leaves it marked with the same handler; it neither frees the task nor
  // returns it to created.
  auto quit = status("quit", "t", "u2");
  EXPECT_EQ(str(quit.data().at("status")), "marked");
  EXPECT_EQ(str(quit.data().at("handler")), "u2");
  EXPECT_EQ(status("quit", "t", "u1").message(), "Task handler is u2 ");

  auto log = env_->rows("select *, request is null as no_request from operation_log order by op_time, id");
  // Six calls were made and two of them refused, so four rows remain: a refusal is not logged.
  ASSERT_EQ(log.size(), 4u);
  std::vector<std::pair<std::string, std::string>> ops;
  for (const auto& row : log) {
    EXPECT_EQ(row.at("task"), "t");
    EXPECT_EQ(row.at("no_request"), "1");
    // The length of a timestamp such as 2026-01-02 00:00:00.
    EXPECT_EQ(row.at("op_time").size(), 19u);
    ops.emplace_back(row.at("operation"), row.at("operator"));
  }
  // The changes can fall into the same second, in which case sorting by time and id need not give
  // the order of the calls. The pairs are therefore compared as a sorted list.
  std::sort(ops.begin(), ops.end());
  EXPECT_EQ(ops, (std::vector<std::pair<std::string, std::string>>{
                     {"mark", "u1"}, {"mark", "u2"}, {"quit", "u2"}, {"start", "u1"}}));
  auto task = env_->row("select status, handler, updated_by from task where id='t'");
  EXPECT_EQ(task["status"], "marked");
  EXPECT_EQ(task["updated_by"], "u2");
}

TEST_F(TaskList, HandlerMayStartACreatedTask) {
  // A handler can be set before anyone has marked the task, and he may then start it without the
  // mark in between.
  addTask({"t", "tt1", "", "created", "h"});
  auto started = status("start", "t", "h");
  EXPECT_EQ(str(started.data().at("status")), "doing");
}

TEST_F(TaskList, StatusRefusals) {
  addTask({"done", "tt1", "", "done", "u1"});
  addTask({"open", "tt1", "", "created", ""});
  struct Case {
    const char* what;
    Reply reply;
    const char* code;
    const char* message;
  };
  // The calls run while this list is built, so each reply is already there when the loop compares
  // it. The checks after the loop cover the effect of all six calls together.
  std::vector<Case> cases{
      {"done task", status("mark", "done", "u1"), "SERVER_HANDLE_ERROR", "Task aleary done with someone 2026-01-02 00:00:00 "},
      {"unknown operation", status("approve", "open", "u1"), "PARAM_VALIDATE_ERROR", "operation illegal"},
      {"operation in capitals", status("MARK", "open", "u1"), "PARAM_VALIDATE_ERROR", "operation illegal"},
      {"unknown task", status("mark", "nope", "u1"), "SERVER_HANDLE_ERROR", "Can not find any task with id:nope "},
      {"no role of the task", status("mark", "open", "u1", {"R_B"}), "DATA_PERMISSION_ERROR", "Row data permission deny "},
      {"no role at all", status("mark", "open", "u1", {}), "DATA_PERMISSION_ERROR", "Row data permission deny "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.statusCode(), c.code) << c.what;
    // Compared in full, with the spelling and the trailing blank that the service sends;
    // "operation illegal" has no such blank.
    EXPECT_EQ(c.reply.message(), c.message) << c.what;
  }
  EXPECT_EQ(env_->count("select id from operation_log"), 0);
  EXPECT_EQ(env_->row("select status from task where id='open'")["status"], "created");
}

TEST_F(TaskList, StatusChangeBehindAnotherChangeAnswersByItsOutcome) {
  // The call reads the task before a change made elsewhere is committed and
  // writes after it: a done task stays done, another's task stays another's.
  struct Case {
    const char* what;
    TaskRow task;
    std::string change;  // made elsewhere and held open while the call comes
    std::string operation;
    std::string user;
    std::string message;
    std::string status;  // the task's status and handler afterwards
    std::string handler;
  } cases[] = {
      {"mark against an approval", {"t", "tt1", "", "doing", "u1"},
       "update task set status='done',updated_by='u1',updated_time='2026-03-01 10:00:00' where id='t'", "mark", "u2",
       "Task aleary done with u1 2026-03-01 10:00:00 ", "done", "u1"},
      {"quit against an approval", {"t", "tt1", "", "doing", "u1"},
       "update task set status='done',updated_by='u1',updated_time='2026-03-01 10:00:00' where id='t'", "quit", "u1",
       "Task aleary done with u1 2026-03-01 10:00:00 ", "done", "u1"},
      {"start against another's mark", {"t", "tt1", "", "marked", "u1"},
       "update task set status='marked',handler='u2',updated_by='u2' where id='t'", "start", "u1",
       "Task handler is u2 ", "marked", "u2"},
  };
  for (const auto& c : cases) {
    env_->sql("delete from task; delete from operation_log;");
    addTask(c.task);
    // Optional, so that the change can be let go at a chosen point below and not at the end of the
    // scope.
    std::optional<HeldChange> held;
    held.emplace(env_->database(), std::vector<std::string>{c.change});
    Reply reply;
    // The call runs on its own thread because it is expected to wait for the row that the held
    // change has locked. Its reply is read after the join, so the two threads do not touch it at
    // the same time.
    std::thread call([&] { reply = status(c.operation, "t", c.user); });
    // The change may be released only when the call is seen waiting; otherwise the call could read
    // the changed row from the start and the case would prove nothing. A fatal check would return
    // with the thread still joinable, which ends the program.
    EXPECT_TRUE(waitForLockWait(env_->database())) << c.what;
    // Has to come before the join: the call waits for this change, so joining first would block.
    held.reset();
    call.join();
    EXPECT_EQ(reply.statusCode(), "SERVER_HANDLE_ERROR") << c.what;
    // The message names the handler and time that the other change wrote, which shows that the
    // answer is built from the row as it is afterwards and not as it was first read.
    EXPECT_EQ(reply.message(), c.message) << c.what;
    auto task = env_->row("select status, handler from task where id='t'");
    EXPECT_EQ(task["status"], c.status) << c.what;
    EXPECT_EQ(task["handler"], c.handler) << c.what;
    EXPECT_EQ(env_->count("select id from operation_log"), 0) << c.what;
  }
}

TEST_F(TaskList, RepeatedChangeBySameUserIsAnsweredEachTime) {
  addTask({"t", "tt1", "", "created", ""});
  // Within one second the second change writes the values the row holds.
  for (const char* op : {"mark", "mark", "start", "start", "quit", "quit"}) {
    auto r = status(op, "t", "u1");
    EXPECT_EQ(r.statusCode(), "OK") << op << ": " << r.text;
  }
  // The repeats are logged too, so there is one row for each of the six calls.
  EXPECT_EQ(env_->count("select id from operation_log"), 6);
}

}  // namespace
