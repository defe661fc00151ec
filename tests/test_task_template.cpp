// Task templates of a request template's task nodes over HTTP: read, create,
// change with roles and the update-time guard of their forms.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "common/log/log.hpp"
#include "support/log_capture.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using vetrik::test::quote;
using vetrik::test::TemplateEnv;

namespace {

// Used both to build request bodies and as the expected value of replies; the order of the strings
// is kept.
boost::json::array list(const std::vector<std::string>& values) {
  boost::json::array out;
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

// Builds a complete body that passes the checks, so that a test can spoil or change single fields.
// Without an "id" the save is a create; a test that updates adds "id" and "updatedTime". The
// values "mallory" and "body-id" must not be taken over: the server sets the user from the token
// and gives the item an id of its own.
boost::json::object taskBody(const std::string& nodeDefId, const std::vector<std::string>& mgmt,
                             const std::vector<std::string>& use) {
  return {{"nodeId", "N-" + nodeDefId},
          {"nodeDefId", nodeDefId},
          {"nodeDefName", "Approve " + nodeDefId},
          {"name", "Task form"},
          {"description", "check it"},
          {"expireDay", 2},
          {"handler", "h1"},
          {"updatedBy", "mallory"},
          {"mgmtRoles", list(mgmt)},
          {"useRoles", list(use)},
          {"items", boost::json::array{boost::json::object{{"name", "ok"}, {"itemGroup", "g"}, {"id", "body-id"}}}}};
}

// The tests share one database through env and do not clean up between them. Each uses request
// template ids of its own and limits its counts to them, so a new test needs a fresh id as well.
class TaskTemplateTest : public test::TemplateSuite<TaskTemplateTest> {
 public:
  static constexpr const char* kSuite = "task_template";
  // GHOST is left out of the role table, and the create test relies on that to see how an unknown
  // role is answered.
  static void seed() { env->sql("insert into `role`(id,display_name) values ('MGR','Managers'),('OPS','Operators')"); }

 protected:

  // The template starts as 'confirm', so a save that went through shows as a change to 'created',
  // and a refused one as no change. The MGMT row for MGR is what gives the token of manager() the
  // right to save.
  static void insertTemplate(const std::string& id) {
    env->sql("insert into request_template(id,`group`,name,status,del_flag,`version`) values (" + quote(id) +
             ",'g','t','confirm',2,'v1');"
             "insert into request_template_role(id,request_template,`role`,role_type) values (" +
             quote(id + "__MGR__MGMT") + "," + quote(id) + ",'MGR','MGMT')");
  }
  static std::string manager() { return env->token("alice", {"MGR"}); }
  // The request template is named by the path, not by the body. The test with two request
  // templates depends on this.
  static test::ApiReply save(const std::string& templateId, const boost::json::object& body) {
    return env->call("POST", "/task-template/" + templateId, boost::json::serialize(body), manager());
  }
};

TEST_F(TaskTemplateTest, NodeWithoutTaskTemplateAnswersTheEmptyOne) {
  insertTemplate("empty-node");
  test::LogCapture capture("task_template_server");
  // The swap is declared after the capture and so is destroyed before it, which means the logger
  // is no longer in use by the swap when the capture goes away.
  test::LoggerSwap swap(serverLogger, capture.logger());
  auto r = env->call("GET", "/task-template/empty-node/D-none", "", manager());
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  const auto& dto = r.data().as_object();
  for (const char* key : {"id", "nodeDefId", "nodeDefName", "name", "description", "handler", "updatedTime"}) {
    EXPECT_EQ(dto.at(key), "") << key;
  }
  EXPECT_EQ(dto.at("expireDay"), 0);
  // The role and item lists are null and not empty arrays when nothing is stored. After an update
  // without manage roles, by contrast, mgmtRoles is an empty array.
  for (const char* key : {"mgmtRoles", "useRoles", "mgmtRoleObjs", "useRoleObjs", "items"}) {
    EXPECT_TRUE(dto.at(key).is_null()) << key;
  }
  auto warnings = capture.entries("GetTaskTemplate warning");
  ASSERT_EQ(warnings.size(), 1u);
  // The lookup found no id for the node, so the warning ends in an empty one.
  EXPECT_EQ(warnings[0].at("error"), "Can not find task template with id: ");
}

TEST_F(TaskTemplateTest, SaveRefusesIncompleteBodiesBeforeReadingAnything) {
  insertTemplate("checked");
  struct Case {
    const char* field;
    boost::json::value value;
    const char* message;
  };
  // Each case spoils one field of a valid body, so the message can come from that field alone.
  // Null and an empty array count alike as missing roles, and both 0 and -1 lie below the smallest
  // allowed number of days.
  const std::vector<Case> cases = {
      {"name", "", "Param name can not empty "},
      {"useRoles", boost::json::array{}, "Param user roles can not empty "},
      {"useRoles", nullptr, "Param user roles can not empty "},
      {"expireDay", 0, "Param expire day can not empty "},
      {"expireDay", -1, "Param expire day can not empty "},
      {"nodeDefId", "", "Param nodeDefId can not empty "},
  };
  for (const auto& c : cases) {
    auto body = taskBody("D-check", {"MGR"}, {"OPS"});
    body[c.field] = c.value;
    auto r = save("checked", body);
    EXPECT_EQ(r.statusCode(), "PARAM_VALIDATE_ERROR") << c.field;
    EXPECT_EQ(r.message(), c.message) << c.field;
  }
  // The first failing check wins.
  auto body = taskBody("", {"MGR"}, {});
  // Name, user roles and nodeDefId are now all empty, and the answer speaks of the name. That
  // fixes the order in which the checks run.
  body["name"] = "";
  EXPECT_EQ(save("checked", body).message(), "Param name can not empty ");
  // A number where text is expected fails while the body is read, yet it gets the same status code
  // as an empty field.
  EXPECT_EQ(save("checked", boost::json::object{{"name", 5}}).statusCode(), "PARAM_VALIDATE_ERROR");
  EXPECT_EQ(env->count("select id from task_template where request_template='checked'"), 0);
  EXPECT_EQ(env->rows("select status from request_template where id='checked'").front()["status"], "confirm");
}

TEST_F(TaskTemplateTest, CreateStoresTheTaskTemplateItsFormAndRoles) {
  insertTemplate("created");
  auto r = save("created", taskBody("D1", {"MGR", "GHOST"}, {"OPS"}));
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  const auto& dto = r.data().as_object();
  std::string id(dto.at("id").as_string());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(dto.at("nodeDefId"), "D1");
  EXPECT_EQ(dto.at("nodeDefName"), "Approve D1");
  EXPECT_EQ(dto.at("name"), "Task form");
  EXPECT_EQ(dto.at("description"), "check it");
  EXPECT_EQ(dto.at("expireDay"), 2);
  EXPECT_EQ(dto.at("handler"), "h1");
  EXPECT_EQ(dto.at("updatedBy"), "alice");
  // Nineteen characters is the length of a time such as "2020-02-02 00:00:00": ten for the date,
  // one space, eight for the time.
  EXPECT_EQ(dto.at("updatedTime").as_string().size(), 19u);
  ASSERT_EQ(dto.at("items").as_array().size(), 1u);
  EXPECT_NE(dto.at("items").as_array()[0].at("id"), "body-id");

  // Roles: a role id unknown locally is stored and answered with a null object.
  std::vector<std::string> mgmt;
  for (const auto& v : dto.at("mgmtRoles").as_array()) mgmt.emplace_back(v.as_string());
  // The order of the role ids in the reply is not part of the contract tested here, so they are
  // sorted before the comparison.
  std::sort(mgmt.begin(), mgmt.end());
  EXPECT_EQ(mgmt, (std::vector<std::string>{"GHOST", "MGR"}));
  const auto& mgmtNames = dto.at("mgmtRoles").as_array();
  const auto& mgmtObjs = dto.at("mgmtRoleObjs").as_array();
  ASSERT_EQ(mgmtObjs.size(), 2u);
  // The two arrays run in parallel: the object at index i describes the role id at index i. Hence
  // GHOST keeps its place with a null and is not skipped.
  for (size_t i = 0; i < 2; ++i) {
    if (mgmtNames[i] == "GHOST") {
      EXPECT_TRUE(mgmtObjs[i].is_null());
    } else {
      EXPECT_EQ(mgmtObjs[i].at("id"), "MGR");
      EXPECT_EQ(mgmtObjs[i].at("displayName"), "Managers");
    }
  }
  EXPECT_EQ(dto.at("useRoles"), list({"OPS"}));
  EXPECT_EQ(dto.at("useRoleObjs").as_array()[0].at("displayName"), "Operators");

  auto row = env->rows("select * from task_template where id=" + quote(id)).front();
  EXPECT_EQ(row["request_template"], "created");
  EXPECT_EQ(row["node_id"], "N-D1");
  EXPECT_EQ(row["node_name"], "Approve D1");
  EXPECT_EQ(row["name"], "Task form");
  EXPECT_EQ(row["expire_day"], "2");
  // The form is a row of its own, reached through form_template, and takes the task template's
  // name.
  auto form = env->rows("select * from form_template where id=" + quote(row["form_template"])).front();
  EXPECT_EQ(form["name"], "Task form");
  EXPECT_EQ(form["updated_by"], "alice");
  // Two manage roles and one use role make three rows. A row's id is built from the task template
  // id, the role and the type, joined by double underscores.
  auto roles = env->rows("select id from task_template_role where task_template=" + quote(id) + " order by id");
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0]["id"], id + "__GHOST__MGMT");
  EXPECT_EQ(roles[1]["id"], id + "__MGR__MGMT");
  EXPECT_EQ(roles[2]["id"], id + "__OPS__USE");
  auto tpl = env->rows("select status,del_flag,updated_by from request_template where id='created'").front();
  // Saving a task form takes the request template from 'confirm' back to 'created' and leaves
  // del_flag as it was.
  EXPECT_EQ(tpl["status"], "created");
  EXPECT_EQ(tpl["del_flag"], "2");
  EXPECT_EQ(tpl["updated_by"], "alice");

  // The same node a second time.
  int64_t forms = env->count("select id from form_template");
  // The body has no id, so it asks for a second create on node D1. The count of forms, taken
  // before, shows that the refusal leaves no form behind without a task template.
  auto twice = save("created", taskBody("D1", {}, {"OPS"}));
  EXPECT_EQ(twice.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(twice.message(), "RequestTemplate:created nodeDefId:D1 already have task form,please reload ");
  EXPECT_EQ(env->count("select id from task_template where request_template='created'"), 1);
  EXPECT_EQ(env->count("select id from form_template"), forms);

  // The read answers the same task template.
  auto read = env->call("GET", "/task-template/created/D1", "", manager());
  ASSERT_EQ(read.statusCode(), "OK");
  EXPECT_EQ(test::str(read.data().at("id")), id);
  EXPECT_EQ(read.data().at("updatedTime"), dto.at("updatedTime"));
}

TEST_F(TaskTemplateTest, UpdateRewritesRolesAndColumnsUnderTheUpdateTimeGuard) {
  insertTemplate("updated");
  // This stores three role rows: MGR as MGMT, and OPS and MGR as USE. The VIEW row inserted below
  // makes four.
  auto created = save("updated", taskBody("D2", {"MGR"}, {"OPS", "MGR"}));
  ASSERT_EQ(created.statusCode(), "OK") << created.message();
  std::string id(created.data().at("id").as_string());
  std::string formId = env->rows("select form_template from task_template where id=" + quote(id)).front()["form_template"];
  // The guard compares with the time of the form row. Setting it to a fixed past value makes the
  // later check for a new time reliable, since two saves within one second could otherwise carry
  // equal times. The status goes back to 'confirm' because the create had moved it.
  env->sql("update form_template set updated_time='2020-02-02 00:00:00' where id=" + quote(formId) +
           ";update request_template set status='confirm' where id='updated';"
           "insert into task_template_role(id,task_template,`role`,role_type) values (" +
           quote(id + "__OPS__VIEW") + "," + quote(id) + ",'OPS','VIEW')");
  auto read = env->call("GET", "/task-template/updated/D2", "", manager());
  EXPECT_EQ(read.data().at("useRoles").as_array().size(), 3u);  // an unknown role type counts as USE

  auto body = taskBody("D2", {}, {"OPS"});
  body["id"] = id;
  body["name"] = "Renamed";
  body["expireDay"] = 6;
  body["nodeDefName"] = "ignored";
  // One second off is enough to be refused: the times must be equal, and a later one does not
  // pass.
  body["updatedTime"] = "2020-02-02 00:00:01";
  auto stale = save("updated", body);
  EXPECT_EQ(stale.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(stale.message(), "Update time validate fail,please refersh data ");
  // All four role rows are still there, so the guard acts before the old roles are deleted.
  EXPECT_EQ(env->count("select id from task_template_role where task_template=" + quote(id)), 4);
  EXPECT_EQ(env->rows("select status from request_template where id='updated'").front()["status"], "confirm");

  body["updatedTime"] = "2020-02-02 00:00:00";
  auto r = save("updated", body);
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  EXPECT_EQ(r.data().at("name"), "Renamed");
  EXPECT_EQ(r.data().at("expireDay"), 6);
  // The node name is fixed at creation; the "ignored" in the body has no effect on an update.
  EXPECT_EQ(r.data().at("nodeDefName"), "Approve D2");
  EXPECT_TRUE(r.data().at("mgmtRoles").as_array().empty());
  EXPECT_EQ(r.data().at("useRoles"), list({"OPS"}));
  // The save renews the time, so sending the same body once more would now be stale.
  EXPECT_NE(r.data().at("updatedTime"), "2020-02-02 00:00:00");
  auto roles = env->rows("select id from task_template_role where task_template=" + quote(id));
  // The role rows are replaced as a whole, not merged. Of the four old rows, including the VIEW
  // one, just the OPS row of type USE from the body remains.
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0]["id"], id + "__OPS__USE");
  auto row = env->rows("select name,expire_day,node_name from task_template where id=" + quote(id)).front();
  EXPECT_EQ(row["name"], "Renamed");
  EXPECT_EQ(row["expire_day"], "6");
  EXPECT_EQ(row["node_name"], "Approve D2");
  EXPECT_EQ(env->rows("select name from form_template where id=" + quote(formId)).front()["name"], "Renamed");
  EXPECT_EQ(env->rows("select status from request_template where id='updated'").front()["status"], "created");
}

TEST_F(TaskTemplateTest, TaskTemplatesOfAnotherRequestTemplateCannotBeSavedThroughThisOne) {
  insertTemplate("mine");
  insertTemplate("theirs");
  auto created = save("theirs", taskBody("D3", {"MGR"}, {"OPS"}));
  ASSERT_EQ(created.statusCode(), "OK") << created.message();
  std::string id(created.data().at("id").as_string());
  auto body = taskBody("D3", {}, {"MGR"});
  body["id"] = id;
  body["name"] = "Hijacked";
  // The id and the update time are both right for the stored task template, so the mismatch with
  // the request template in the path is the one thing left to refuse.
  body["updatedTime"] = created.data().at("updatedTime");
  auto r = save("mine", body);
  EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(r.message(), "Can not find task template with id:" + id + " ");
  EXPECT_EQ(env->rows("select name from task_template where id=" + quote(id)).front()["name"], "Task form");
  // The two rows are MGR as MGMT and OPS as USE, as created; the roles of the refused body were
  // not written.
  EXPECT_EQ(env->count("select id from task_template_role where task_template=" + quote(id)), 2);
}

}  // namespace
