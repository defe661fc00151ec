// The task detail and the request detail over HTTP: the request step, the
// request's tasks up to the asked one with their forms, the progress steps,
// and who may read them.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/json.hpp"
#include "support/task_env.hpp"

using namespace vetrik;
using namespace vetrik::test;
using namespace vetrik::test::task;

namespace {

// Form data as a request keeps it in its cache. The request step of a detail shows its table,
// which the tests recognise by the group g_req, a group that no task form here uses.
const char kCache[] =
    R"({"rootEntityId":"root-1","data":[{"packageName":"halvic","entity":"host","itemGroup":"g_req",)"
    R"("itemGroupName":"Request hosts","title":[],"value":[{"id":"row-1","entityData":{"name":"web01"}}]}]})";

// The columns of a task that the tests vary. addTask derives name, description and form id from
// the id, so k1 becomes "name k1", "about k1" and form-k1.
struct TaskRow {
  std::string id;
  std::string request;
  std::string taskTemplate;
  std::string reportTime;
  std::string status = "created";
  std::string nextOption;
  std::string choseOption;
};

// The rows are inserted once and there is no reset between tests. That works because the tests
// only read; one that writes would change what the others see.
class TaskDetail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new TaskEnv("task_detail");
    // Three task templates give three progress steps besides "Start". No item is ever added for
    // ft3, which is what makes a task of tt3 fail.
    env_->requestTemplate("rt1", "Server request",
                          {{"tt1", "nd1", "Check", "ft1", 1, "", {"R_A"}},
                           {"tt2", "nd2", "Approve", "ft2", 1, "", {"R_B"}},
                           {"tt3", "nd3", "Formless", "ft3", 1, "", {"R_A"}}});
    // A role of the request template itself and of none of its task templates, so a reader with
    // R_READ can get to a task of req1 only by way of the request.
    env_->sql("insert into request_template_role(id,request_template,`role`,role_type) values "
              "('rt1__R_READ__USE','rt1','R_READ','USE')");
    env_->item({"i_name", "ft1", "g_host", "name", "host", "halvic", "yes", "N", 1});
    // The Y marks an item with multiple values: its stored text is split at the commas into a
    // list.
    env_->item({"i_tags", "ft1", "g_host", "tags", "host", "halvic", "no", "Y", 2});
    env_->item({"i_ok", "ft2", "g_ok", "ok", "", "", "no", "N", 1});
    env_->request("req1", "rt1", "101", "alice", 1, kCache);
    env_->request("req4", "rt1", "104", "alice", 1, kCache);
    env_->request("req5", "rt1", "105", "alice", 1, kCache);
    env_->request("bad-cache", "rt1", "106", "alice", 1, "");
    env_->request("no-template", "rt-gone", "107", "alice", 1);
    // Makes the creator a different user from the reporter alice, so that the access test is about
    // created_by and nothing else.
    env_->sql("update request set created_by='creator' where id='req1'");

    // The report times rise by a day from k1 to k3, and the timeline is ordered and cut by them.
    // Two tasks of one request with equal times would leave their order open.
    addTask({"k1", "req1", "tt1", "2026-01-05 10:00:00", "done", "approve,reject", "approve"});
    // Holds a chosen option but no options to choose from; the detail is expected to answer an
    // empty choseOption for it.
    addTask({"k2", "req1", "tt2", "2026-01-06 10:00:00", "doing", "", "chosen without options"});
    addTask({"k3", "req1", "tt1", "2026-01-07 10:00:00"});
    addTask({"m1", "req4", "tt3", "2026-01-05 10:00:00"});
    addTask({"m2", "req4", "tt1", "2026-01-06 10:00:00"});
    addTask({"lost", "req-gone", "tt1", "2026-01-05 10:00:00"});
    addTask({"cache", "bad-cache", "tt1", "2026-01-05 10:00:00"});
    addTask({"tpl", "no-template", "tt1", "2026-01-05 10:00:00"});
    // Written directly, because addTask would give it a form id, a template and an expiry, and
    // this task is to have none of them, just a report role.
    env_->sql("insert into task(id,name,description,request,report_role,status,reporter,report_time,result) values "
              "('k0','loose','loose task','',',R_A,','created','bob','2026-01-01 08:00:00','')");
    env_->sql("update task set updated_by='u1', updated_time='2026-01-05 12:00:00', result='checked' where id='k1'");
    // Row h1 has both items filled. Row h2 has an empty multiple item and, with i_gone, a value
    // whose item template does not exist.
    env_->sql("insert into form_item(id,form,form_item_template,name,value,item_group,row_data_id) values "
              "('fi1','form-k1','i_name','name','web01','g_host','h1'),"
              "('fi2','form-k1','i_tags','tags','a,b','g_host','h1'),"
              "('fi3','form-k1','i_name','name','web02','g_host','h2'),"
              "('fi4','form-k1','i_tags','tags','','g_host','h2'),"
              "('fi5','form-k1','i_gone','extra','kept as text','g_host','h2'),"
              "('fi6','form-k2','i_ok','ok','yes','g_ok','r1');"
              "insert into attach_file(id,name,task) values ('a-k1','k1.txt','k1');"
              "insert into attach_file(id,name,request) values ('a-req','req.txt','req1'),('a-req5','r5.txt','req5');");
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  // Writes the task row alone. The form id it sets has no row in the form table; the form items
  // inserted in SetUpTestSuite refer to the id directly. The created time equals the report time.
  static void addTask(const TaskRow& t) {
    env_->sql("insert into task(id,name,description,request,task_template,form,status,reporter,report_time,"
              "created_time,next_option,chose_option,expire_time) values (" +
              quote(t.id) + "," + quote("name " + t.id) + "," + quote("about " + t.id) + "," + quote(t.request) +
              "," + quote(t.taskTemplate) + "," + quote("form-" + t.id) + "," + quote(t.status) + ",'alice'," +
              quote(t.reportTime) + "," + quote(t.reportTime) + "," + quote(t.nextOption) + "," +
              quote(t.choseOption) + ",'2026-02-01 00:00:00')");
  }

  // The default user u9 neither created nor reported anything, so access rests on the roles passed
  // in.
  static Reply detail(const std::string& taskId, const std::vector<std::string>& roles = {"R_A"},
                      const std::string& user = "u9") {
    return env_->call("GET", "/task/detail/" + taskId, "", env_->token(user, roles));
  }

  // The task ids in the order of the answer. The request step has no task and therefore shows up
  // as an empty id at the front.
  static std::vector<std::string> taskIds(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& e : r.data().at("data").as_array()) out.push_back(str(e.at("taskId")));
    return out;
  }

  static std::vector<std::string> activeSteps(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& s : r.data().at("timeStep").as_array()) {
      if (s.at("active").as_bool()) out.push_back(str(s.at("name")));
    }
    return out;
  }

  static TaskEnv* env_;
};
TaskEnv* TaskDetail::env_ = nullptr;

TEST_F(TaskDetail, TimelineOfATaskShowsTheRequestAndItsTasksUpToIt) {
  // R_B is the role of tt2, the template of k2. The role of k1 is not needed to see k1 as part of
  // this timeline.
  auto r = detail("k2", {"R_B"});
  ASSERT_EQ(r.statusCode(), "OK") << r.text;
  // The request step, then the tasks reported up to k2, oldest first.
  EXPECT_EQ(taskIds(r), (std::vector<std::string>{"", "k1", "k2"}));

  const auto& steps = r.data().at("timeStep").as_array();
  // "Start" and one step for each of the three task templates, whether or not a task of it exists:
  // req1 has no task of "Formless".
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(str(steps[0].at("name")), "Start");
  EXPECT_EQ(str(steps[0].at("taskTemplateId")), "");
  std::vector<std::string> names;
  for (const auto& s : steps) {
    EXPECT_EQ(str(s.at("requestTemplateId")), "rt1");
    // No step is reported as done, not even "Check", although k1 is done.
    EXPECT_FALSE(s.at("done").as_bool());
    names.push_back(str(s.at("name")));
  }
  // Sorts from the second name on: "Start" has to be first, while the order of the other steps is
  // left open.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Start", "Approve", "Check", "Formless"}));
  // The active step is the one of the asked task's template; k2 has tt2, which is "Approve".
  EXPECT_EQ(activeSteps(r), (std::vector<std::string>{"Approve"}));

  const auto& req = r.data().at("data").at(0);
  EXPECT_EQ(str(req.at("requestId")), "req1");
  EXPECT_EQ(str(req.at("requestName")), "request req1");
  EXPECT_EQ(str(req.at("requestTemplate")), "Server request");
  EXPECT_EQ(str(req.at("procInstanceId")), "101");
  EXPECT_EQ(str(req.at("reporter")), "alice");
  EXPECT_EQ(str(req.at("comment")), "request comment");
  EXPECT_EQ(str(req.at("expireTime")), "2026-01-20 09:00:00");
  EXPECT_EQ(str(req.at("expectTime")), "2026-01-19");
  // Null on the request step, in contrast to the empty array of a task without options, checked
  // for k2 below.
  EXPECT_TRUE(req.at("nextOption").is_null());
  EXPECT_FALSE(req.at("editable").as_bool());
  EXPECT_EQ(str(req.at("formData").at(0).at("itemGroup")), "g_req");
  EXPECT_EQ(str(req.at("attachFiles").at(0).at("name")), "req.txt");

  // A done task: not editable, with its last update as handler and time.
  const auto& k1 = r.data().at("data").at(1);
  EXPECT_EQ(str(k1.at("requestId")), "req1");
  EXPECT_EQ(str(k1.at("taskName")), "name k1");
  EXPECT_EQ(str(k1.at("description")), "about k1");
  EXPECT_EQ(str(k1.at("comment")), "checked");
  EXPECT_EQ(str(k1.at("status")), "done");
  EXPECT_FALSE(k1.at("editable").as_bool());
  EXPECT_EQ(str(k1.at("handler")), "u1");
  EXPECT_EQ(str(k1.at("handleTime")), "2026-01-05 12:00:00");
  EXPECT_EQ(texts(k1.at("nextOption")), (std::vector<std::string>{"approve", "reject"}));
  EXPECT_EQ(str(k1.at("choseOption")), "approve");
  EXPECT_EQ(str(k1.at("expireTime")), "2026-02-01 00:00:00");
  EXPECT_EQ(str(k1.at("attachFiles").at(0).at("id")), "a-k1");
  // The request's name is given on the request step only; the steps of tasks leave it empty,
  // though they carry the request id.
  EXPECT_EQ(str(k1.at("requestName")), "");

  // Its form: the table of g_host with one row per row id and the values by name;
  // a multiple item becomes a list, also an empty one.
  const auto& tables = k1.at("formData").as_array();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(str(tables[0].at("itemGroup")), "g_host");
  EXPECT_EQ(tables[0].at("title").as_array().size(), 2u);
  const auto& rows = tables[0].at("value").as_array();
  // Five form items collapse into two rows by their row id: fi1 and fi2 into h1, fi3 to fi5 into
  // h2.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(str(rows[0].at("id")), "h1");
  EXPECT_EQ(str(rows[0].at("dataId")), "h1");
  EXPECT_EQ(str(rows[0].at("packageName")), "halvic");
  EXPECT_EQ(str(rows[0].at("entityName")), "host");
  // "a,b" becomes a list of two. The keys are compared in the order of their names.
  EXPECT_EQ(json::encode(rows[0].at("entityData")), R"({"name":"web01","tags":["a","b"]})");
  // The empty text of the multiple item becomes a list with one empty text, not an empty list. The
  // value without an item template is not dropped but kept under its own name, "extra".
  EXPECT_EQ(json::encode(rows[1].at("entityData")), R"({"extra":"kept as text","name":"web02","tags":[""]})");

  // A task that is not done, whose option list is empty.
  const auto& k2 = r.data().at("data").at(2);
  EXPECT_TRUE(k2.at("editable").as_bool());
  EXPECT_EQ(str(k2.at("handler")), "");
  EXPECT_EQ(str(k2.at("handleTime")), "");
  ASSERT_TRUE(k2.at("nextOption").is_array());
  EXPECT_TRUE(k2.at("nextOption").as_array().empty());
  EXPECT_EQ(str(k2.at("choseOption")), "");
  EXPECT_EQ(json::encode(k2.at("formData").at(0).at("value").at(0).at("entityData")), R"({"ok":"yes"})");
  EXPECT_TRUE(k2.at("attachFiles").as_array().empty());
}

TEST_F(TaskDetail, FirstTaskAndLaterTask) {
  // k2 and k3 belong to the same request but were reported later, so they are cut off.
  auto first = detail("k1");
  ASSERT_EQ(first.statusCode(), "OK") << first.text;
  EXPECT_EQ(taskIds(first), (std::vector<std::string>{"", "k1"}));
  EXPECT_EQ(activeSteps(first), (std::vector<std::string>{"Check"}));

  auto last = detail("k3");
  EXPECT_EQ(taskIds(last), (std::vector<std::string>{"", "k1", "k2", "k3"}));
}

TEST_F(TaskDetail, TaskWithoutRequestStandsAlone) {
  auto r = detail("k0");
  ASSERT_EQ(r.statusCode(), "OK") << r.text;
  // The steps come from the request's template, so without a request there are none, and no
  // request step precedes the task. Both lists are empty arrays and not null.
  EXPECT_TRUE(r.data().at("timeStep").as_array().empty());
  ASSERT_EQ(r.data().at("data").as_array().size(), 1u);
  const auto& e = r.data().at("data").at(0);
  EXPECT_EQ(str(e.at("taskId")), "k0");
  EXPECT_EQ(str(e.at("reporter")), "bob");
  EXPECT_TRUE(e.at("formData").is_array());
  EXPECT_TRUE(e.at("formData").as_array().empty());
}

TEST_F(TaskDetail, FailuresOfTheTimeline) {
  struct Case {
    const char* taskId;
    std::string message;
  };
  // m2 has a sound form itself but fails over m1, which precedes it in the timeline and has no
  // form items in its template. One such task blocks the detail of the tasks after it as well.
  for (const auto& c : {Case{"m2", "Can not find any form item template with task:m1 "},
                        Case{"m1", "Can not find any form item template with task:m1 "},
                        Case{"lost", "Can not find request with id:req-gone "},
                        Case{"cache", "Try to json unmarshal request cache fail,"},
                        Case{"tpl", "Can not find requestTemplate with id:rt-gone "},
                        Case{"nope", "Can not find any task with id:nope "}}) {
    auto r = detail(c.taskId);
    EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR") << c.taskId;
    // Compared as a prefix, because the message about the cache goes on with the detail of the
    // parse failure.
    EXPECT_EQ(r.message().rfind(c.message, 0), 0u) << c.taskId << ": " << r.message();
  }
}

TEST_F(TaskDetail, ReadersOfTheTaskOrOfItsRequest) {
  struct Case {
    const char* what;
    std::string user;
    std::vector<std::string> roles;
    const char* code;
  };
  // k2 is asked each time. R_A opens k1 and k3 through tt1 but not k2: a role of another task in
  // the same timeline gives no access.
  for (const auto& c : {Case{"a role of the task's template", "u9", {"R_B"}, "OK"},
                        Case{"a role of the request's template", "u9", {"R_READ"}, "OK"},
                        Case{"the request's creator", "creator", {"R_NONE"}, "OK"},
                        Case{"a role of an earlier task only", "u9", {"R_A"}, "DATA_PERMISSION_ERROR"},
                        Case{"no role of either", "u9", {"R_NONE"}, "DATA_PERMISSION_ERROR"}}) {
    auto r = detail("k2", c.roles, c.user);
    EXPECT_EQ(r.statusCode(), c.code) << c.what;
  }
  // A task without request is read through its report roles only.
  EXPECT_EQ(detail("k0", {"R_READ"}).statusCode(), "DATA_PERMISSION_ERROR");
  EXPECT_EQ(detail("k0", {"R_NONE"}).message(), "Row data permission deny ");
}

TEST_F(TaskDetail, RequestDetailShowsTheTimelineOfItsNewestTask) {
  auto token = env_->token("creator", {"R_READ"});
  auto withTasks = env_->call("GET", "/request/detail/req1", "", token);
  ASSERT_EQ(withTasks.statusCode(), "OK") << withTasks.text;
  // The newest task is k3, so the list is the same as for the detail of k3, and the active step is
  // that of tt1.
  EXPECT_EQ(taskIds(withTasks), (std::vector<std::string>{"", "k1", "k2", "k3"}));
  EXPECT_EQ(activeSteps(withTasks), (std::vector<std::string>{"Check"}));

  // Without tasks: the request step and the steps with "Start" active.
  auto none = env_->call("GET", "/request/detail/req5", "", token);
  ASSERT_EQ(none.statusCode(), "OK") << none.text;
  EXPECT_EQ(taskIds(none), (std::vector<std::string>{""}));
  EXPECT_EQ(none.data().at("timeStep").as_array().size(), 4u);
  EXPECT_EQ(activeSteps(none), (std::vector<std::string>{"Start"}));

  // The request step of either detail: the request without tasks shows no
  // template name, process instance, expiry or expected time, though its row
  // holds them as the request with tasks does.
  struct Field {
    const char* key;
    std::string withTasks;
    std::string withoutTasks;
  };
  // References into the two replies, which must outlive the loops below.
  const auto& withStep = withTasks.data().at("data").at(0);
  const auto& noneStep = none.data().at("data").at(0);
  for (const auto& f : {Field{"requestId", "req1", "req5"}, Field{"requestName", "request req1", "request req5"},
                        Field{"reporter", "alice", "alice"},
                        Field{"reportTime", "2026-01-05 09:00:00", "2026-01-05 09:00:00"},
                        Field{"comment", "request comment", "request comment"},
                        Field{"requestTemplate", "Server request", ""}, Field{"procInstanceId", "101", ""},
                        Field{"expireTime", "2026-01-20 09:00:00", ""}, Field{"expectTime", "2026-01-19", ""},
                        Field{"taskId", "", ""}, Field{"taskName", "", ""}, Field{"description", "", ""},
                        Field{"status", "", ""}, Field{"choseOption", "", ""}, Field{"handler", "", ""},
                        Field{"handleTime", "", ""}}) {
    EXPECT_EQ(str(withStep.at(f.key)), f.withTasks) << f.key;
    EXPECT_EQ(str(noneStep.at(f.key)), f.withoutTasks) << f.key;
  }
  for (const auto* step : {&withStep, &noneStep}) {
    EXPECT_TRUE(step->at("nextOption").is_null());
    EXPECT_FALSE(step->at("editable").as_bool());
    EXPECT_EQ(str(step->at("formData").at(0).at("itemGroup")), "g_req");
  }
  // The files differ by request, which shows that each detail lists those of its own request.
  EXPECT_EQ(str(withStep.at("attachFiles").at(0).at("id")), "a-req");
  EXPECT_EQ(str(noneStep.at("attachFiles").at(0).at("id")), "a-req5");
}

}  // namespace
