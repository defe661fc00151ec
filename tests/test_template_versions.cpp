// Template versions over HTTP: confirm, edits that set a template back to
// created, forks with copies of forms, roles and task templates.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/log/log.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_version.hpp"
#include "support/log_capture.hpp"
#include "support/server.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using vetrik::test::quote;
using vetrik::test::str;
using vetrik::test::TemplateEnv;

namespace {

// Drives the template endpoints over HTTP as a manager and then reads the rows back with SQL, so
// both the reply and the stored state are checked. A test builds a template in steps:
// createTemplate returns the id, saveForm and saveTask attach forms to it, and post confirms or
// forks it. That order matters, because a confirm is refused until the request form and a task
// template with a form exist. Failure cases are set up by changing rows or renaming tables
// directly. Two tests also call the services without HTTP, and the last one checks plain version
// arithmetic.
std::string text(const boost::json::object& o) { return boost::json::serialize(o); }

// The helpers keep no state of their own: they work through the shared env and pass a template
// around by its id.
class TemplateVersionsTest : public test::TemplateSuite<TemplateVersionsTest> {
 public:
  static constexpr const char* kSuite = "template_versions";

 protected:

  // MGR is the management role createTemplate puts on its templates, so this token passes the role
  // check on the routes.
  static std::string manager() { return env->token("alice", {"MGR"}); }

  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // After a refused creation it therefore still goes on to read the id.
  static std::string createTemplate(const std::string& name) {
    boost::json::object body{{"group", "g"},         {"name", name},          {"procDefKey", "K"},
                             {"procDefId", "P"},      {"procDefName", "Proc"}, {"expireDay", 1},
                             {"mgmtRoles", boost::json::array{"MGR"}}, {"useRoles", boost::json::array{"USER"}}};
    auto r = env->call("POST", "/request-template", text(body), manager());
    EXPECT_EQ(r.statusCode(), "OK") << r.message();
    return str(r.data().at("id"));
  }
  // The first save passes an empty formId and updatedTime; a later save passes the stored form id
  // and its current updated_time. The two items, ip and os, are what the fork test counts and
  // compares.
  static test::ApiReply saveForm(const std::string& id, const std::string& formId, const std::string& updatedTime) {
    boost::json::object body{{"id", formId},
                             {"name", "request form"},
                             {"updatedTime", updatedTime},
                             {"items", boost::json::array{boost::json::object{{"name", "ip"}, {"title", "IP"}},
                                                          boost::json::object{{"name", "os"}, {"title", "OS"}}}}};
    return env->call("POST", "/request-form-template/" + id, text(body), manager());
  }
  // For D1 this sends node id N-D1 and name "task D1". The roles and the single item matter to the
  // fork test, which expects one MGR and one OPS role row and one item per copied task.
  static test::ApiReply saveTask(const std::string& id, const std::string& nodeDefId) {
    boost::json::object body{{"nodeId", "N-" + nodeDefId}, {"nodeDefId", nodeDefId}, {"name", "task " + nodeDefId},
                             {"expireDay", 2},             {"mgmtRoles", boost::json::array{"MGR"}},
                             {"useRoles", boost::json::array{"OPS"}},
                             {"items", boost::json::array{boost::json::object{{"name", "ok"}}}}};
    return env->call("POST", "/task-template/" + id, text(body), manager());
  }
  static test::ApiReply post(const std::string& path) { return env->call("POST", path, "", manager()); }
  // Returns an empty map when the row is gone, so a lookup such as row(id)["status"] gives an
  // empty string and the comparison fails instead of the test crashing.
  static std::map<std::string, std::string> row(const std::string& id) {
    auto rows = env->rows("select * from request_template where id=" + quote(id));
    return rows.empty() ? std::map<std::string, std::string>{} : rows.front();
  }
};

TEST_F(TemplateVersionsTest, ConfirmNeedsFormsAndKeepsTheVersionAcrossEdits) {
  std::string id = createTemplate("versioned");
  auto noForm = post("/request-template/confirm/" + id);
  EXPECT_EQ(noForm.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(noForm.message(), "Please config request template form ");

  auto form = saveForm(id, "", "");
  ASSERT_EQ(form.statusCode(), "OK") << form.message();
  // The request form is in place now, so the refusal moves on to the task templates.
  auto noTask = post("/request-template/confirm/" + id);
  EXPECT_EQ(noTask.message(), "Please config task template ");
  // A task template row without a form must not count as configured. It is inserted with SQL
  // because saveTask always sends form items, and removed again so that the later confirm rests on
  // D1 alone.
  env->sql("insert into task_template(id,request_template,node_def_id) values ('formless-task'," + quote(id) + ",'D0')");
  EXPECT_EQ(post("/request-template/confirm/" + id).message(), "Please config task template ");
  env->sql("delete from task_template where id='formless-task'");

  ASSERT_EQ(saveTask(id, "D1").statusCode(), "OK");
  // Puts in a user and a time that no call here would write, so the checks below can tell that
  // confirming leaves both columns alone.
  env->sql("update request_template set updated_by='earlier',updated_time='2020-01-01 00:00:00' where id=" + quote(id));
  auto confirmed = post("/request-template/confirm/" + id);
  ASSERT_EQ(confirmed.statusCode(), "OK") << confirmed.message();
  EXPECT_TRUE(confirmed.data().as_array().empty());
  auto r = row(id);
  EXPECT_EQ(r["status"], "confirm");
  EXPECT_EQ(r["version"], "v1");
  // The flag goes to 2 on confirm and stays 2 when an edit sets the status back to created; a new
  // fork starts at 0.
  EXPECT_EQ(r["del_flag"], "2");
  // 19 characters is a full date and time, as in "2020-01-01 00:00:00".
  EXPECT_EQ(r["confirm_time"].size(), 19u);
  EXPECT_EQ(r["updated_by"], "earlier");
  EXPECT_EQ(r["updated_time"], "2020-01-01 00:00:00");

  auto again = post("/request-template/confirm/" + id);
  EXPECT_EQ(again.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(again.message(), "Request template already confirm ");
  // A confirmed template stays "already confirmed" whatever became of its form row.
  const std::string formId = quote(r["form_template"]);
  // Changing the form's id leaves the template pointing at a form that does not exist. The id is
  // put back before the expectation, since the edits below read and save that form. formId already
  // carries its SQL quotes.
  env->sql("update form_template set id=concat(id,'-aside') where id=" + formId);
  auto formGone = post("/request-template/confirm/" + id);
  env->sql("update form_template set id=" + formId + " where id=concat(" + formId + ",'-aside')");
  EXPECT_EQ(formGone.message(), "Request template already confirm ");

  // Each kind of edit sets the template back to created; confirming keeps v1.
  struct Edit {
    // Names the edit in failure messages.
    const char* what;
    // Runs later, inside the loop, so the form save reads the form id and updated_time as they are
    // at that moment and not when the list is built.
    std::function<test::ApiReply()> run;
  };
  const std::vector<Edit> edits = {
      {"request form save",
       [&] { return saveForm(id, row(id)["form_template"],
                             env->rows("select updated_time from form_template where id=" +
                                       quote(row(id)["form_template"])).front()["updated_time"]); }},
      {"task template save", [&] { return saveTask(id, "D2"); }},
      {"template update", [&] {
         boost::json::object body{{"id", id},          {"group", "g"},         {"name", "versioned"},
                                  {"procDefKey", "K"},  {"procDefId", "P"},     {"procDefName", "Proc"},
                                  {"mgmtRoles", boost::json::array{"MGR"}}};
         return env->call("PUT", "/request-template", text(body), manager());
       }},
  };
  for (const auto& edit : edits) {
    // Each edit has to start from a confirmed template, or finding "created" afterwards would
    // prove nothing. The first pass relies on the confirm above, later ones on the confirm that
    // ends the previous pass.
    ASSERT_EQ(row(id)["status"], "confirm") << edit.what;
    auto done = edit.run();
    ASSERT_EQ(done.statusCode(), "OK") << edit.what << " " << done.message();
    auto edited = row(id);
    EXPECT_EQ(edited["status"], "created") << edit.what;
    EXPECT_EQ(edited["del_flag"], "2") << edit.what;
    EXPECT_EQ(edited["version"], "v1") << edit.what;
    // Confirming again must not count the version up: it stays v1 after three edits, while a fork
    // of v1 becomes v2.
    ASSERT_EQ(post("/request-template/confirm/" + id).statusCode(), "OK") << edit.what;
    EXPECT_EQ(row(id)["version"], "v1") << edit.what;
  }
}

TEST_F(TemplateVersionsTest, ForkCopiesTheTemplateUnderNewIdsAsTheNextVersion) {
  std::string parent = createTemplate("forked");
  ASSERT_EQ(saveForm(parent, "", "").statusCode(), "OK");
  ASSERT_EQ(saveTask(parent, "D1").statusCode(), "OK");
  ASSERT_EQ(saveTask(parent, "D2").statusCode(), "OK");
  ASSERT_EQ(post("/request-template/confirm/" + parent).statusCode(), "OK");
  // createTemplate sends neither of these columns, so they are filled here to give the comparison
  // below real values. Plain SQL leaves the confirmed status as it is.
  env->sql("update request_template set entity_attrs='[{\"id\":\"a\"}]',tags='t1' where id=" + quote(parent));

  // Another user with the same role forks, which shows that created_by and updated_by come from
  // the caller and are not copied from alice's template.
  auto forked = env->call("POST", "/request-template/fork/" + parent, "", env->token("bob", {"MGR"}));
  ASSERT_EQ(forked.statusCode(), "OK") << forked.message();
  // record_id of a fork holds the id of the template it was made from, which is how the tests find
  // it.
  auto forks = env->rows("select * from request_template where record_id=" + quote(parent));
  ASSERT_EQ(forks.size(), 1u);
  auto fork = forks.front();
  auto p = row(parent);
  EXPECT_NE(fork["id"], parent);
  EXPECT_EQ(fork["version"], "v2");
  EXPECT_EQ(fork["status"], "created");
  EXPECT_EQ(fork["del_flag"], "0");
  EXPECT_EQ(fork["confirm_time"], "");
  EXPECT_EQ(fork["created_by"], "bob");
  EXPECT_EQ(fork["updated_by"], "bob");
  for (const char* same : {"name", "group", "tags", "entity_attrs", "proc_def_id", "proc_def_key", "expire_day"}) {
    EXPECT_EQ(fork[same], p[same]) << same;
  }
  EXPECT_EQ(p["status"], "confirm");

  // The request form and its items, under new ids.
  ASSERT_FALSE(fork["form_template"].empty());
  EXPECT_NE(fork["form_template"], p["form_template"]);
  // Ordering by name lines up the parent's and the fork's items index by index, although their ids
  // differ.
  auto items = [&](const std::string& form) {
    return env->rows("select id,name,title from form_item_template where form_template=" + quote(form) +
                     " order by name");
  };
  auto parentItems = items(p["form_template"]);
  auto forkItems = items(fork["form_template"]);
  ASSERT_EQ(forkItems.size(), 2u);
  std::set<std::string> parentItemIds;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(forkItems[i]["name"], parentItems[i]["name"]);
    EXPECT_EQ(forkItems[i]["title"], parentItems[i]["title"]);
    parentItemIds.insert(parentItems[i]["id"]);
  }
  // Checks against the whole set of parent ids, so an id reused by an item of another name is
  // caught too.
  for (auto& i : forkItems) EXPECT_FALSE(parentItemIds.count(i["id"]));

  // The roles, with ids of the fork.
  auto roles = env->rows("select id from request_template_role where request_template=" + quote(fork["id"]) +
                         " order by id");
  ASSERT_EQ(roles.size(), 2u);
  // A role row's id is built from the template id, the role and the role type. Both rows share the
  // fork's id as prefix, so the order by id puts MGR before USER.
  EXPECT_EQ(roles[0]["id"], fork["id"] + "__MGR__MGMT");
  EXPECT_EQ(roles[1]["id"], fork["id"] + "__USER__USE");

  // The task templates with their forms, items and roles.
  auto tasks = env->rows("select * from task_template where request_template=" + quote(fork["id"]) +
                         " order by node_def_id");
  // Both lists are ordered by node_def_id, so index 0 is D1 and index 1 is D2 on either side.
  auto parentTasks = env->rows("select * from task_template where request_template=" + quote(parent) +
                               " order by node_def_id");
  ASSERT_EQ(tasks.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    // The row and its form get new ids, while the node id is carried over unchanged.
    EXPECT_NE(tasks[i]["id"], parentTasks[i]["id"]);
    EXPECT_NE(tasks[i]["form_template"], parentTasks[i]["form_template"]);
    EXPECT_EQ(tasks[i]["node_id"], parentTasks[i]["node_id"]);
    EXPECT_EQ(tasks[i]["name"], parentTasks[i]["name"]);
    auto form = env->rows("select name from form_template where id=" + quote(tasks[i]["form_template"]));
    ASSERT_EQ(form.size(), 1u);
    auto taskItems = items(tasks[i]["form_template"]);
    ASSERT_EQ(taskItems.size(), 1u);
    EXPECT_NE(taskItems[0]["id"], items(parentTasks[i]["form_template"])[0]["id"]);
    auto taskRoles = env->rows("select id from task_template_role where task_template=" + quote(tasks[i]["id"]) +
                               " order by id");
    ASSERT_EQ(taskRoles.size(), 2u);
    // Here the prefix is the id of the copied task template, so role rows still tied to the
    // parent's task would not match.
    EXPECT_EQ(taskRoles[0]["id"], tasks[i]["id"] + "__MGR__MGMT");
    EXPECT_EQ(taskRoles[1]["id"], tasks[i]["id"] + "__OPS__USE");
  }

  // One fork per parent, confirmed or not.
  auto second = post("/request-template/fork/" + parent);
  EXPECT_EQ(second.statusCode(), "SERVER_HANDLE_ERROR");
  // The message names the existing branch as name:version. The fork has v2 from its creation,
  // before it is confirmed.
  EXPECT_EQ(second.message(), "RequestTemplate already have a branch forked:v2");
  ASSERT_EQ(post("/request-template/confirm/" + fork["id"]).statusCode(), "OK");
  // Confirming keeps the version the fork was given; a template created from scratch first gets v1
  // at its confirm.
  EXPECT_EQ(row(fork["id"])["version"], "v2");
  EXPECT_EQ(post("/request-template/fork/" + parent).message(), "RequestTemplate already have a branch forked:v2");
  // The fork forks on as v3.
  ASSERT_EQ(post("/request-template/fork/" + fork["id"]).statusCode(), "OK");
  EXPECT_EQ(env->rows("select `version` from request_template where record_id=" + quote(fork["id"])).front()["version"],
            "v3");
}

TEST_F(TemplateVersionsTest, ConcurrentForksMakeOneBranch) {
  std::string parent = createTemplate("raced");
  ASSERT_EQ(saveForm(parent, "", "").statusCode(), "OK");
  ASSERT_EQ(saveTask(parent, "D1").statusCode(), "OK");
  ASSERT_EQ(post("/request-template/confirm/" + parent).statusCode(), "OK");
  // All ten calls are the same, so the index is ignored. One may succeed, and the message listed
  // below is the refusal expected for the others.
  auto replies = test::runTogether(10, [&](int) { return post("/request-template/fork/" + parent); });
  EXPECT_EQ(test::acceptedAmong(replies, {"RequestTemplate already have a branch raced:v2"}), 1);
  // Counts the stored forks as well, since the replies alone would not show a second row.
  EXPECT_EQ(env->count("select id from request_template where record_id=" + quote(parent)), 1);
  // The refused forks wrote no copies.
  EXPECT_EQ(env->count("select id from task_template where request_template in (select id from request_template "
                       "where record_id=" + quote(parent) + ")"),
            1);
}

// The parent is never confirmed, which also shows that a fork does not need a confirmed parent.
TEST_F(TemplateVersionsTest, ForkOfATemplateWithoutRequestFormStaysWithoutOne) {
  std::string parent = createTemplate("formless");
  ASSERT_EQ(saveTask(parent, "D1").statusCode(), "OK");
  ASSERT_EQ(post("/request-template/fork/" + parent).statusCode(), "OK");
  auto fork = env->rows("select * from request_template where record_id=" + quote(parent)).front();
  EXPECT_EQ(fork["form_template"], "");
  // The parent has no version yet, and the next version after an empty text is v1.
  EXPECT_EQ(fork["version"], "v1");
  EXPECT_EQ(post("/request-template/confirm/" + fork["id"]).message(), "Please config request template form ");
  // The missing request form does not stop the task template from being copied.
  EXPECT_EQ(env->count("select id from task_template where request_template=" + quote(fork["id"])), 1);
}

TEST_F(TemplateVersionsTest, ConfirmAndForkOfUnknownTemplatesAreRefused) {
  for (const char* path : {"/request-template/confirm/none", "/request-template/fork/none"}) {
    auto r = post(path);
    EXPECT_EQ(r.statusCode(), "DATA_PERMISSION_ERROR") << path;
    EXPECT_EQ(r.message(), "Row data permission deny ") << path;
  }
  // Without the route's role check the service answers the missing row.
  EXPECT_EQ(services::ConfirmRequestTemplate("none").text(), "Can not find request template with id:none ");
  EXPECT_EQ(services::ForkConfirmRequestTemplate("none", "x").text(), "Can not find request template with id:none ");
}

TEST_F(TemplateVersionsTest, ForkThatCannotReadTheTaskTemplatesWritesNothing) {
  std::string parent = createTemplate("unreadable");
  ASSERT_EQ(saveForm(parent, "", "").statusCode(), "OK");
  ASSERT_EQ(saveTask(parent, "D1").statusCode(), "OK");
  // Whole-table totals are taken before and after, so a leftover copy is noticed whatever id it
  // got.
  int64_t templates = env->count("select id from request_template");
  int64_t forms = env->count("select id from form_template");
  // Makes the read of the task templates fail during the fork. The table is renamed back before
  // any check, so a failed expectation cannot leave it away.
  env->sql("rename table task_template to task_template_away");
  auto r = post("/request-template/fork/" + parent);
  env->sql("rename table task_template_away to task_template");
  EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR");
  // rfind with position 0 tests for a prefix; what follows it is left open and printed on failure.
  EXPECT_EQ(r.message().rfind("Try to query database fail,", 0), 0u) << r.message();
  EXPECT_EQ(env->count("select id from request_template"), templates);
  EXPECT_EQ(env->count("select id from form_template"), forms);
}

TEST_F(TemplateVersionsTest, SettingBackToCreatedOnItsOwnLogsAFailure) {
  std::string id = createTemplate("standalone");
  // Sets the confirmed state directly, which spares this test the forms a real confirm would ask
  // for.
  env->sql("update request_template set status='confirm',del_flag=2 where id=" + quote(id));
  services::SetRequestTemplateToCreated(id, "zoe");
  auto r = row(id);
  EXPECT_EQ(r["status"], "created");
  EXPECT_EQ(r["del_flag"], "2");
  EXPECT_EQ(r["updated_by"], "zoe");

  // From here to the end of the test the server log goes to the capture. It is declared before the
  // swap because locals are destroyed in reverse order, so the swap ends while the capture's
  // logger still exists.
  test::LogCapture capture("versions_server");
  test::LoggerSwap swap(serverLogger, capture.logger());
  // Sets the status to confirm again and then takes the table away, so the update inside the next
  // call fails. That call's result is not read here; the failure is looked for in the log.
  env->sql("update request_template set status='confirm' where id=" + quote(id) +
           ";rename table request_template to request_template_away");
  services::SetRequestTemplateToCreated(id, "zoe");
  env->sql("rename table request_template_away to request_template");
  // Still confirm, so the failed call changed nothing.
  EXPECT_EQ(row(id)["status"], "confirm");
  auto entries = capture.entries("Update request template to created status fail");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("operator"), "zoe");
  EXPECT_EQ(test::str(entries[0].at("requestTemplateId")), id);
  EXPECT_TRUE(entries[0].contains("error"));
}

// Uses plain TEST without the fixture, as the function maps a text to a text and the cases need no
// rows.
TEST(VersionNumbers, NextVersionOfAVersionText) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first character is dropped whatever it is and the rest is read as a signed number plus
  // one: x5 gives v6, v+3 gives v4, and v-1 gives v0. v9 becomes v10, so the step is numeric and
  // not textual.
  for (auto c : {Case{"", "v1"}, Case{"v1", "v2"}, Case{"v9", "v10"}, Case{"v12", "v13"}, Case{"x5", "v6"},
                 Case{"v+3", "v4"}, Case{"v-1", "v0"}}) {
    EXPECT_EQ(services::buildVersionNum(c.in), c.out) << c.in;
  }
  // When the rest is not a whole number, the result is v followed by the current Unix time in
  // seconds. This covers letters, nothing after the v, trailing characters, a space before the
  // digit, and twenty nines, which overflow 64 bits.
  for (const char* odd : {"beta", "v", "v1.2", "v 1", "v99999999999999999999"}) {
    // The clock is read on both sides of the call, so the check holds even if a second ticks over
    // in between.
    long long before = static_cast<long long>(std::time(nullptr));
    std::string got = services::buildVersionNum(odd);
    long long after = static_cast<long long>(std::time(nullptr));
    // Must hold before the next step, which cuts off one character and parses the rest as the
    // seconds.
    ASSERT_EQ(got[0], 'v') << odd;
    long long seconds = std::stoll(got.substr(1));
    EXPECT_GE(seconds, before) << odd;
    EXPECT_LE(seconds, after) << odd;
  }
}

}  // namespace
