// Request templates over HTTP: create, update and delete with their checks,
// the manage-role check, the delete cascade.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "services/rights.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_edit.hpp"
#include "support/template_env.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using vetrik::test::quote;
using vetrik::test::TemplateEnv;

namespace {

// Builds the request body that the tests start from and then spoil or extend. It carries no id, so
// a caller testing an update adds one. Role lists go out as plain arrays of role ids, and
// expireDay is a number while the other scalar fields are strings.
boost::json::object templateBody(const std::string& name, const std::vector<std::string>& mgmt,
                                 const std::vector<std::string>& use) {
  boost::json::array m, u;
  for (const auto& r : mgmt) m.emplace_back(r);
  for (const auto& r : use) u.emplace_back(r);
  return {{"group", "g1"},          {"name", name},          {"description", "d"},       {"tags", "t"},
          {"packageName", "halvic"}, {"entityName", "host"}, {"procDefKey", "K1"},       {"procDefId", "P1"},
          {"procDefName", "Deploy"}, {"expireDay", 3},       {"handler", "h"},           {"mgmtRoles", m},
          {"useRoles", u}};
}

std::string text(const boost::json::object& o) { return boost::json::serialize(o); }

// Holds what the tests below share: the role rows, two standing callers and direct reads of the
// template table. The helpers are static and reach the environment through env, so they keep no
// state of their own between tests.
class RequestTemplateTest : public test::TemplateSuite<RequestTemplateTest> {
 public:
  static constexpr const char* kSuite = "request_template";
  // MGR and USER are the default manage and use roles in create(), and OTHER is a role that a
  // default template does not mention. The display names matter too: the list test expects USER to
  // come back as "Users".
  static void seed() { env->sql("insert into `role`(id,display_name) values ('MGR','Managers'),('USER','Users'),('OTHER','Others')"); }

 protected:

  // Creates a template through the API and answers its id.
  static std::string create(const std::string& name, const std::vector<std::string>& mgmt = {"MGR"},
                            const std::vector<std::string>& use = {"USER"}) {
    auto r = env->call("POST", "/request-template", text(templateBody(name, mgmt, use)), manager());
    // EXPECT is needed here because the ASSERT macros compile only in functions returning void. A
    // refused create is therefore recorded as a failure, and execution still goes on to read the
    // id.
    EXPECT_EQ(r.statusCode(), "OK") << boost::json::serialize(r.body);
    return std::string(r.data().at("id").as_string());
  }

  // The name is part of the expectations: tests compare created_by and updated_by with "alice".
  // Holding MGR makes this caller a manager of templates from create() with its default roles.
  static std::string manager() { return env->token("alice", {"MGR"}); }
  static std::string user() { return env->token("bob", {"USER"}); }

  // Returns the columns as text, keyed by column name, or an empty map when no row matches.
  // Indexing a missing key gives an empty string, so pair an expectation of "" with one on a
  // non-empty column to be sure that the row was there.
  static std::map<std::string, std::string> row(const std::string& id) {
    auto rows = env->rows("select * from request_template where id=" + quote(id));
    return rows.empty() ? std::map<std::string, std::string>{} : rows.front();
  }
};

// Each case spoils one field of an otherwise complete body and sends it to both create and update,
// which must give the same status and message. The use role list is empty throughout and is not
// what gets reported.
TEST_F(RequestTemplateTest, CreateAndUpdateRefuseIncompleteBodies) {
  struct Case {
    const char* field;
    boost::json::value value;
    const char* message;
  };
  // The three procDef fields share one message, so a client cannot tell from it which one was
  // empty. An empty manager list and a null one are answered alike. The trailing space belongs to
  // each message, as the comparison is exact.
  const std::vector<Case> cases = {
      {"name", "", "Param name can not empty "},
      {"group", "", "Param group can not empty "},
      {"procDefKey", "", "Param procDef can not empty "},
      {"procDefId", "", "Param procDef can not empty "},
      {"procDefName", "", "Param procDef can not empty "},
      {"mgmtRoles", boost::json::array{}, "Param mgmt can not empty "},
      {"mgmtRoles", nullptr, "Param mgmt can not empty "},
  };
  // The update half needs an existing template that the caller manages; otherwise a refusal could
  // come from the role check and not from the body check.
  std::string id = create("validated");
  for (const auto& c : cases) {
    auto body = templateBody("x", {"MGR"}, {});
    body[c.field] = c.value;
    auto created = env->call("POST", "/request-template", text(body), manager());
    EXPECT_EQ(created.statusCode(), "PARAM_VALIDATE_ERROR") << c.field;
    EXPECT_EQ(created.message(), c.message) << c.field;
    // The id is added after the create call, so one spoiled body serves both routes.
    body["id"] = id;
    auto updated = env->call("PUT", "/request-template", text(body), manager());
    EXPECT_EQ(updated.statusCode(), "PARAM_VALIDATE_ERROR") << c.field;
    EXPECT_EQ(updated.message(), c.message) << c.field;
  }
  // Refused calls must leave nothing behind: the existing template keeps its name, and no row
  // carries "x", the name in the bodies apart from the case that empties it.
  EXPECT_EQ(row(id)["name"], "validated");
  EXPECT_EQ(env->count("select id from request_template where name='x'"), 0);

  // The body checks come before the id check.
  auto noIdNoName = templateBody("", {"MGR"}, {});
  // This body lacks both name and id, and the reply names the name. With the name filled in, the
  // next call gets as far as the id check, which answers with a different status code and just the
  // field name.
  EXPECT_EQ(env->call("PUT", "/request-template", text(noIdNoName), manager()).message(), "Param name can not empty ");
  auto noId = env->call("PUT", "/request-template", text(templateBody("y", {"MGR"}, {})), manager());
  EXPECT_EQ(noId.statusCode(), "PARAM_EMPTY_ERROR");
  EXPECT_EQ(noId.message(), "id");

  for (const char* method : {"POST", "PUT"}) {
    // The JSON stops after the colon and cannot be parsed. The parser's wording is left open, so
    // the test asks just for the validation status and some message.
    auto broken = env->call(method, "/request-template", "{\"name\":", manager());
    EXPECT_EQ(broken.statusCode(), "PARAM_VALIDATE_ERROR") << method;
    EXPECT_FALSE(broken.message().empty()) << method;
  }
}

// Checks a create from both sides: the reply as the client sees it, then the stored rows,
// including columns that the request does not mention.
TEST_F(RequestTemplateTest, CreateStoresANewCreatedTemplateWithItsRoles) {
  auto r = env->call("POST", "/request-template", text(templateBody("fresh", {"MGR", "OTHER"}, {})), manager());
  ASSERT_EQ(r.statusCode(), "OK");
  const auto& data = r.data().as_object();
  std::string id(data.at("id").as_string());
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(data.at("name"), "fresh");
  EXPECT_EQ(data.at("createdBy"), "alice");
  ASSERT_EQ(data.at("mgmtRoles").as_array().size(), 2u);
  // Manager roles come back in the order they were sent. Their displayName is empty even though
  // MGR has one in the role table; the list query is where names are filled in.
  EXPECT_EQ(data.at("mgmtRoles").as_array()[0].at("id"), "MGR");
  EXPECT_EQ(data.at("mgmtRoles").as_array()[1].at("id"), "OTHER");
  EXPECT_EQ(data.at("mgmtRoles").as_array()[0].at("displayName"), "");
  // No use roles gives an empty array, whereas operateOptions is null in this reply. Clients see
  // the difference, so the two must not be swapped.
  EXPECT_TRUE(data.at("useRoles").is_array());
  EXPECT_TRUE(data.at("useRoles").as_array().empty());
  EXPECT_TRUE(data.at("operateOptions").is_null());

  auto stored = row(id);
  EXPECT_EQ(stored["status"], "created");
  EXPECT_EQ(stored["del_flag"], "0");
  EXPECT_EQ(stored["version"], "");
  EXPECT_EQ(stored["record_id"], "");
  EXPECT_EQ(stored["confirm_time"], "");
  EXPECT_EQ(stored["entity_attrs"], "");
  EXPECT_EQ(stored["form_template"], "");
  EXPECT_EQ(stored["expire_day"], "3");
  EXPECT_EQ(stored["created_by"], "alice");
  EXPECT_EQ(stored["updated_by"], "alice");
  // A time such as 2024-01-02 03:04:05 has 10 characters for the date, 1 space and 8 for the time,
  // 19 in all. Both columns must agree on a new row, so creation has to use one time for the two.
  EXPECT_EQ(stored["created_time"].size(), 19u);
  EXPECT_EQ(stored["created_time"], stored["updated_time"]);
  auto roles = env->rows("select id,`role`,role_type from request_template_role where request_template=" + quote(id) +
                         " order by id");
  ASSERT_EQ(roles.size(), 2u);
  // A role row's id is built from template id, role and role type joined by double underscores.
  // The insert helpers further down follow the same pattern.
  EXPECT_EQ(roles[0]["id"], id + "__MGR__MGMT");
  EXPECT_EQ(roles[1]["id"], id + "__OTHER__MGMT");
}

// An update has to overwrite what the body carries, replace the whole set of roles and reset the
// status, yet leave the publishing columns and the creator alone.
TEST_F(RequestTemplateTest, UpdateReplacesColumnsAndRolesAndReturnsAConfirmedTemplateToCreated) {
  std::string id = create("before", {"MGR"}, {"USER"});
  // Values are written straight to the table so that each column the update must keep holds
  // something recognisable. With the defaults of a new row, a column wrongly cleared would look
  // the same as one preserved.
  env->sql("update request_template set status='confirm',del_flag=2,`version`='v1',confirm_time='2024-01-02 03:04:05',"
           "form_template='F-keep' where id=" + quote(id));
  auto body = templateBody("after", {"MGR", "OTHER"}, {"OTHER"});
  body["id"] = id;
  body["expireDay"] = 9;
  // Carol is a different user from the creator, which separates updated_by from created_by. Her
  // MGR role is what lets her in, since OTHER becomes a manager role through this very update.
  auto r = env->call("PUT", "/request-template", text(body), env->token("carol", {"OTHER", "MGR"}));
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  EXPECT_EQ(test::str(r.data().at("id")), id);
  EXPECT_EQ(r.data().at("updatedBy"), "carol");

  auto stored = row(id);
  EXPECT_EQ(stored["name"], "after");
  EXPECT_EQ(stored["expire_day"], "9");
  // Only the status goes back to created. del_flag stays 2 and version and confirm_time survive,
  // so an edited template can still be told from one that was never confirmed.
  EXPECT_EQ(stored["status"], "created");
  EXPECT_EQ(stored["del_flag"], "2");
  EXPECT_EQ(stored["version"], "v1");
  EXPECT_EQ(stored["confirm_time"], "2024-01-02 03:04:05");
  EXPECT_EQ(stored["form_template"], "F-keep");
  EXPECT_EQ(stored["created_by"], "alice");
  EXPECT_EQ(stored["updated_by"], "carol");
  // The old USER use role is gone. OTHER appears twice because a role may both manage and use a
  // template; the type suffix keeps the two ids apart and also fixes their sort order.
  auto roles = env->rows("select id from request_template_role where request_template=" + quote(id) + " order by id");
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_EQ(roles[0]["id"], id + "__MGR__MGMT");
  EXPECT_EQ(roles[1]["id"], id + "__OTHER__MGMT");
  EXPECT_EQ(roles[2]["id"], id + "__OTHER__USE");
}

TEST_F(RequestTemplateTest, EveryChangingRouteRefusesCallersWhoDoNotManageTheTemplate) {
  std::string id = create("guarded", {"MGR"}, {"USER"});
  // The check returns an error value that tests false when access is granted. One matching manager
  // role among the caller's roles is enough; a use role or an empty role list is refused.
  EXPECT_FALSE(services::CheckRequestTemplateRoles(id, {"USER", "MGR"}));
  EXPECT_EQ(services::CheckRequestTemplateRoles(id, {"USER"}).text(), "Row data permission deny ");
  EXPECT_EQ(services::CheckRequestTemplateRoles(id, {}).text(), "Row data permission deny ");

  // The body names OTHER as the new manager, and one of the callers below holds exactly that role.
  // He must still be refused, so the check has to read the stored roles and not those in the
  // request.
  auto update = templateBody("taken", {"OTHER"}, {});
  update["id"] = id;
  boost::json::object form{{"name", "taken"}, {"items", boost::json::array{}}};
  boost::json::object task{{"nodeDefId", "D1"}, {"name", "taken"}, {"expireDay", 1},
                           {"useRoles", boost::json::array{"OTHER"}}};
  struct Route {
    std::string method;
    std::string path;
    std::string body;
  };
  // Building the routes from an id lets the same six requests be aimed first at the real template
  // and later at one that does not exist. The body is copied so that the captured original keeps
  // its id.
  auto routes = [&](const std::string& templateId) {
    auto body = update;
    body["id"] = templateId;
    return std::vector<Route>{
        {"PUT", "/request-template", text(body)},
        {"DELETE", "/request-template?id=" + templateId, ""},
        {"POST", "/request-template/confirm/" + templateId, ""},
        {"POST", "/request-template/fork/" + templateId, ""},
        {"POST", "/request-form-template/" + templateId, text(form)},
        {"POST", "/task-template/" + templateId, text(task)},
    };
  };
  struct Caller {
    std::string token;
    std::string what;
  };
  const std::vector<Caller> callers = {
      {user(), "a use role only"},
      {env->token("dave", {"OTHER"}), "an unrelated role"},
      {env->token("eve", {}), "no role at all"},
  };
  // Three callers times six routes gives 18 requests, each expected to end in the same refusal.
  // The caller's description goes into the failure text to show which pairing broke.
  for (const auto& caller : callers) {
    for (const auto& route : routes(id)) {
      auto r = env->call(route.method, route.path, route.body, caller.token);
      EXPECT_EQ(r.statusCode(), "DATA_PERMISSION_ERROR") << route.method << " " << route.path << ", " << caller.what;
      EXPECT_EQ(r.message(), "Row data permission deny ") << route.path;
    }
  }
  // An unknown template has no manager roles, so even a holder of MGR gets the permission error.
  // The reply does not reveal that the template is missing.
  for (const auto& route : routes("no-such-template")) {
    auto r = env->call(route.method, route.path, route.body, manager());
    EXPECT_EQ(r.statusCode(), "DATA_PERMISSION_ERROR") << route.method << " " << route.path << ", unknown template";
  }
  // After all the refusals the template is unchanged: still its two role rows, MGR managing and
  // USER using, with no fork pointing back to it through record_id, no request form and no task
  // template.
  auto stored = row(id);
  EXPECT_EQ(stored["name"], "guarded");
  EXPECT_EQ(stored["status"], "created");
  EXPECT_EQ(stored["form_template"], "");
  EXPECT_EQ(env->count("select id from request_template_role where request_template=" + quote(id)), 2);
  EXPECT_EQ(env->count("select id from request_template where record_id=" + quote(id)), 0);
  EXPECT_EQ(env->count("select id from task_template where request_template=" + quote(id)), 0);

  // A delete without an id is reported as a missing parameter, not as a permission refusal,
  // although an unknown id is.
  auto noId = env->call("DELETE", "/request-template", "", manager());
  EXPECT_EQ(noId.statusCode(), "PARAM_EMPTY_ERROR");
  EXPECT_EQ(noId.message(), "id");
}

// With the database down the manage-role check cannot be read: that is a
// server error naming its cause, not a refusal.
TEST_F(RequestTemplateTest, AFailedRightsReadIsAServerErrorWithItsCause) {
  // The template has to be created before the outage begins, and the later reads that prove it
  // unchanged need the database back.
  std::string id = create("unreadable", {"MGR"}, {"USER"});
  auto body = templateBody("changed", {"MGR"}, {});
  body["id"] = id;
  boost::json::object form{{"name", "f"}, {"items", boost::json::array{}}};
  boost::json::object task{{"nodeDefId", "D1"}, {"name", "t"}, {"expireDay", 1},
                           {"useRoles", boost::json::array{"USER"}}};
  struct Route {
    std::string method;
    std::string path;
    std::string body;
  };
  // Export joins the changing routes here, since it too must report a failed rights read as an
  // error.
  const std::vector<Route> routes = {
      {"PUT", "/request-template", text(body)},
      {"DELETE", "/request-template?id=" + id, ""},
      {"POST", "/request-template/confirm/" + id, ""},
      {"POST", "/request-template/fork/" + id, ""},
      {"GET", "/request-template/export/" + id, ""},
      {"POST", "/request-form-template/" + id, text(form)},
      {"POST", "/task-template/" + id, text(task)},
  };
  {
    // The outage lasts as long as this object, so the enclosing block sets its limits. Moving the
    // final expectations inside the block would make them fail for the wrong reason.
    test::DatabaseOutage outage;
    for (const auto& route : routes) {
      auto r = env->call(route.method, route.path, route.body, manager());
      // The HTTP status stays 200 on failure; the error is carried by the status code in the reply
      // body.
      EXPECT_EQ(r.httpStatus, 200) << route.path;
      EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR") << route.method << " " << route.path;
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. The next line then requires text after the prefix, so an error without its cause
      // does not pass.
      EXPECT_EQ(r.message().rfind("Try to query database data fail:", 0), 0u) << route.path << ": " << r.message();
      EXPECT_GT(r.message().size(), std::string("Try to query database data fail: ").size()) << "the cause";
    }
  }
  EXPECT_EQ(row(id)["name"], "unreadable");
  EXPECT_EQ(env->count("select id from request_template where record_id=" + quote(id)), 0);
}

// A template with a request form, a task template, a request with its form,
// a task with its form and operation log rows; ids are prefixed so that two
// fixtures never share a row.
void insertTemplateTree(TemplateEnv& env, const std::string& p, const std::string& requestForm, bool withRequest) {
  // The part that is always inserted is six rows: template, manager role, task form, its item,
  // task template and its role. The MGR role lets manager() delete the tree over HTTP.
  env.sql("insert into request_template(id,`group`,name,form_template,status) values (" + quote(p) + ",'g'," +
          quote(p + " name") + "," + quote(requestForm) + ",'created');"
          "insert into request_template_role(id,request_template,`role`,role_type) values (" +
          quote(p + "__MGR__MGMT") + "," + quote(p) + ",'MGR','MGMT');"
          "insert into form_template(id,name) values (" + quote(p + "-tform") + ",'task form');"
          "insert into form_item_template(id,form_template,name) values (" + quote(p + "-titem") + "," +
          quote(p + "-tform") + ",'a');"
          "insert into task_template(id,form_template,request_template,node_def_id) values (" + quote(p + "-tt") + "," +
          quote(p + "-tform") + "," + quote(p) + ",'N1');"
          "insert into task_template_role(id,task_template,`role`,role_type) values (" + quote(p + "-tt__MGR__USE") +
          "," + quote(p + "-tt") + ",'MGR','USE');");
  // Adds two rows, the request form and its item. An empty requestForm leaves the template
  // pointing at an empty form id. Choose an id that begins with the prefix, or treeRows will not
  // count these rows.
  if (!requestForm.empty()) {
    env.sql("insert into form_template(id,name) values (" + quote(requestForm) + ",'request form');"
            "insert into form_item_template(id,form_template,name) values (" + quote(p + "-ritem") + "," +
            quote(requestForm) + ",'b');");
  }
  // Stopping here gives a template that nobody has used yet: 8 rows with a request form, 6
  // without.
  if (!withRequest) return;
  // Adds eight rows: a request and a task, a form and a form value for each, and two log entries.
  // One log row names just the request and the other just the task, so a cascade has to look for
  // logs both ways.
  env.sql("insert into request(id,name,form,request_template) values (" + quote(p + "-req") + ",'r'," +
          quote(p + "-reqform") + "," + quote(p) + ");"
          "insert into form(id,form_template) values (" + quote(p + "-reqform") + "," +
          quote(requestForm.empty() ? p + "-tform" : requestForm) + ");"
          "insert into form_item(id,form,form_item_template,value) values (" + quote(p + "-reqvalue") + "," +
          quote(p + "-reqform") + "," + quote(p + "-ritem") + ",'v');"
          "insert into task(id,request,task_template,form) values (" + quote(p + "-task") + "," + quote(p + "-req") +
          "," + quote(p + "-tt") + "," + quote(p + "-taskform") + ");"
          "insert into form(id,form_template) values (" + quote(p + "-taskform") + "," + quote(p + "-tform") + ");"
          "insert into form_item(id,form,form_item_template,value) values (" + quote(p + "-taskvalue") + "," +
          quote(p + "-taskform") + "," + quote(p + "-titem") + ",'w');"
          "insert into operation_log(id,request,operation) values (" + quote(p + "-oplog-r") + "," + quote(p + "-req") +
          ",'create');"
          "insert into operation_log(id,task,operation) values (" + quote(p + "-oplog-t") + "," + quote(p + "-task") +
          ",'approve');");
}

// Rows of every table of the cascade whose id begins with the prefix.
int64_t treeRows(TemplateEnv& env, const std::string& p) {
  // Matches ids by prefix, so no fixture's prefix may be the start of another's: "tree-1" would
  // also count the rows of "tree-10".
  int64_t n = 0;
  for (const char* table : {"request_template", "request_template_role", "form_template", "form_item_template",
                            "task_template", "task_template_role", "request", "form", "form_item", "task",
                            "operation_log"}) {
    n += env.count(std::string("select id from ") + table + " where id like " + quote(p + "%"));
  }
  return n;
}

TEST_F(RequestTemplateTest, DeleteCascadeRemovesTheWholeTreeAndNothingElse) {
  // The template to delete has no request form of its own; rows that name an
  // empty form template belong to nobody and must survive, as must the tree
  // of another template.
  insertTemplateTree(*env, "cascade-a", "", true);
  insertTemplateTree(*env, "cascade-b", "cascade-b-rform", true);
  // Each of these rows refers to an empty id or has one. The first tree's template has an empty
  // form_template, so a cascade that deleted by that value without checking it would take them
  // along.
  env->sql("insert into form_item_template(id,form_template,name) values ('cascade-orphan-item','','x');"
           "insert into form_template(id,name) values ('','nameless');"
           "insert into form(id,form_template) values ('cascade-orphan-form','');"
           "insert into form_item(id,form,form_item_template) values ('cascade-orphan-value','','x')");
  int64_t otherTree = treeRows(*env, "cascade-b");
  // The full tree is 6 basic rows, 2 for the request form and 8 for the request, 16 in all. The
  // other tree lacks the request form and comes to 14. Asserting this first keeps the later zero
  // from passing on a fixture that was never inserted.
  ASSERT_EQ(otherTree, 16);
  ASSERT_EQ(treeRows(*env, "cascade-a"), 14);

  auto r = env->call("DELETE", "/request-template?id=cascade-a", "", manager());
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  EXPECT_TRUE(r.data().as_array().empty());
  EXPECT_EQ(treeRows(*env, "cascade-a"), 0);
  EXPECT_EQ(treeRows(*env, "cascade-b"), otherTree);
  EXPECT_EQ(env->count("select id from form_item_template where id='cascade-orphan-item'"), 1);
  EXPECT_EQ(env->count("select id from form_template where id=''"), 1);
  EXPECT_EQ(env->count("select id from form where id='cascade-orphan-form'"), 1);
  EXPECT_EQ(env->count("select id from form_item where id='cascade-orphan-value'"), 1);
  // The row with the empty id is taken out again, because any template without a request form
  // would appear to point at it.
  env->sql("delete from form_template where id=''");
}

// The second argument chooses between returning the delete statements unexecuted (true) and
// running them as well (false). Both ways must give the same list.
TEST_F(RequestTemplateTest, DeleteStatementsCanBeBuiltWithoutRunning) {
  insertTemplateTree(*env, "built-plain", "built-plain-rform", false);
  insertTemplateTree(*env, "built-full", "built-full-rform", true);
  auto plain = services::DeleteRequestTemplate("built-plain", true);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  // These are statements, not rows: 6 of them cover the 8 rows of an unused template, and 12 cover
  // the 16 rows of one with a request.
  EXPECT_EQ(plain->size(), 6u);
  auto full = services::DeleteRequestTemplate("built-full", true);
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->size(), 12u);
  // Both trees must still be complete, which shows that building the list only reads.
  EXPECT_EQ(treeRows(*env, "built-plain"), 8);
  EXPECT_EQ(treeRows(*env, "built-full"), 16);

  auto run = services::DeleteRequestTemplate("built-full", false);
  ASSERT_TRUE(run.ok()) << run.error().text();
  // The sizes are asserted before the loop because it indexes both lists by the same position. The
  // statements must match in order as well as in text.
  ASSERT_EQ(run->size(), full->size());
  for (size_t i = 0; i < run->size(); ++i) EXPECT_EQ((*run)[i].Sql, (*full)[i].Sql) << i;
  EXPECT_EQ(treeRows(*env, "built-full"), 0);
  EXPECT_EQ(treeRows(*env, "built-plain"), 8);
}

TEST_F(RequestTemplateTest, DeleteRefusesConfirmedTemplatesAndStopsWhenAReadFails) {
  insertTemplateTree(*env, "kept-confirmed", "kept-confirmed-rform", true);
  // The status is set directly in the table to leave the rest of the fixture as inserted. The
  // caller does manage this template, so the refusal comes from its status.
  env->sql("update request_template set status='confirm',del_flag=2 where id='kept-confirmed'");
  auto confirmed = env->call("DELETE", "/request-template?id=kept-confirmed", "", manager());
  EXPECT_EQ(confirmed.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(confirmed.message(), "confirm status can not delete");
  EXPECT_EQ(treeRows(*env, "kept-confirmed"), 16);

  // A cascade that cannot read the template's requests deletes nothing.
  insertTemplateTree(*env, "kept-unread", "kept-unread-rform", true);
  // Renaming one table makes the read of requests fail while the role check still works. It is
  // renamed back before any expectation runs, since treeRows reads that table too.
  env->sql("rename table request to request_away");
  auto failed = env->call("DELETE", "/request-template?id=kept-unread", "", manager());
  env->sql("rename table request_away to request");
  EXPECT_EQ(failed.statusCode(), "SERVER_HANDLE_ERROR");
  // This prefix differs from the one for a failed rights read, which shows that the request got
  // past the role check and failed inside the cascade.
  EXPECT_EQ(failed.message().rfind("Try to query database fail,", 0), 0u) << failed.message();
  EXPECT_EQ(treeRows(*env, "kept-unread"), 16);
}

// --- the manager's list -------------------------------------------------------------

// A template row with one MGMT role and optionally one USE role.
void insertListed(TemplateEnv& env, const std::string& id, const std::string& status, int delFlag,
                  const std::string& recordId, const std::string& mgmt, const std::string& use = "") {
  // The id doubles as the name, so tests can select their own rows by a name prefix and predict
  // the sort order from the ids. recordId names the template this one was forked from, or is
  // empty.
  env.sql("insert into request_template(id,`group`,name,status,del_flag,record_id,proc_def_id) values (" + quote(id) +
          ",'g'," + quote(id) + "," + quote(status) + "," + std::to_string(delFlag) + "," + quote(recordId) +
          ",'P');insert into request_template_role(id,request_template,`role`,role_type) values (" +
          quote(id + "__" + mgmt + "__MGMT") + "," + quote(id) + "," + quote(mgmt) + ",'MGMT')");
  if (!use.empty()) {
    env.sql("insert into request_template_role(id,request_template,`role`,role_type) values (" +
            quote(id + "__" + use + "__USE") + "," + quote(id) + "," + quote(use) + ",'USE')");
  }
}

std::string listBody(const std::string& namePart, boost::json::array extraFilters = {}, bool paging = false,
                     int64_t start = 0, int64_t size = 0) {
  // The name filter confines a query to one test's rows, and sorting by name makes the expected
  // order fixed. Extra filters are added after it, and pageable is sent only when paging is on.
  boost::json::array filters{boost::json::object{{"name", "name"}, {"operator", "contains"}, {"value", namePart}}};
  for (auto& f : extraFilters) filters.push_back(f);
  boost::json::object body{{"filters", filters}, {"paging", paging}, {"sorting", {{"asc", true}, {"field", "name"}}}};
  if (paging) body["pageable"] = boost::json::object{{"startIndex", start}, {"pageSize", size}};
  return text(body);
}

// Keeps the order of the reply, so comparing the result checks sorting as well as membership.
std::vector<std::string> listedIds(const test::ApiReply& r) {
  std::vector<std::string> out;
  for (const auto& c : r.data().at("contents").as_array()) out.push_back(test::str(c.at("id")));
  return out;
}

TEST_F(RequestTemplateTest, ListShowsTheCallersManagedTemplatesWithRolesAndOperations) {
  // A role of its own keeps templates made by other tests out of this caller's list.
  env->sql("insert into `role`(id,display_name) values ('LISTER','Listers')");
  insertListed(*env, "list-a-created", "created", 0, "", "LISTER", "USER");
  insertListed(*env, "list-b-confirmed", "confirm", 2, "", "LISTER");
  insertListed(*env, "list-c-edited", "created", 2, "", "LISTER");
  insertListed(*env, "list-d-odd", "weird", 0, "", "LISTER");
  // The caller has just a use role on this template, so it must be missing from the list and from
  // the total: five rows inserted, four expected.
  insertListed(*env, "list-e-foreign", "created", 0, "", "MGR", "LISTER");
  env->sql("insert into request_template_role(id,request_template,`role`,role_type) values "
           "('list-a-created__GHOST__MGMT','list-a-created','GHOST','MGMT')");
  std::string lister = env->token("lou", {"LISTER"});
  // Forgets earlier calls to the core so that the check near the end counts only those caused by
  // the list queries.
  env->core().clearCalls();

  auto r = env->call("POST", "/request-template/query", listBody("list-", {}, true, 0, 10), lister);
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  EXPECT_EQ(listedIds(r),
            (std::vector<std::string>{"list-a-created", "list-b-confirmed", "list-c-edited", "list-d-odd"}));
  const auto& page = r.data().at("pageInfo");
  EXPECT_EQ(page.at("startIndex"), 0);
  EXPECT_EQ(page.at("pageSize"), 10);
  EXPECT_EQ(page.at("totalRows"), 4);
  const auto& rows = r.data().at("contents").as_array();
  // The offered operations follow the status and not del_flag: the first and third rows are both
  // created, with flags 0 and 2, and offer the same. A status outside the known ones gives null,
  // not an empty array.
  EXPECT_EQ(rows[0].at("operateOptions"), (boost::json::array{"edit", "delete"}));
  EXPECT_EQ(rows[1].at("operateOptions"), (boost::json::array{"query", "fork", "export"}));
  EXPECT_EQ(rows[2].at("operateOptions"), (boost::json::array{"edit", "delete"}));
  EXPECT_TRUE(rows[3].at("operateOptions").is_null());
  // Roles with their display names; a role without a local row is left out.
  ASSERT_EQ(rows[0].at("mgmtRoles").as_array().size(), 1u);
  EXPECT_EQ(rows[0].at("mgmtRoles").as_array()[0].at("id"), "LISTER");
  EXPECT_EQ(rows[0].at("mgmtRoles").as_array()[0].at("displayName"), "Listers");
  ASSERT_EQ(rows[0].at("useRoles").as_array().size(), 1u);
  EXPECT_EQ(rows[0].at("useRoles").as_array()[0].at("displayName"), "Users");
  EXPECT_TRUE(rows[1].at("useRoles").as_array().empty());

  // startIndex is a row offset counted from zero, not a page number: offset 2 with size 2 gives
  // the third and fourth rows. The total still covers all four matches.
  auto second = env->call("POST", "/request-template/query", listBody("list-", {}, true, 2, 2), lister);
  EXPECT_EQ(listedIds(second), (std::vector<std::string>{"list-c-edited", "list-d-odd"}));
  EXPECT_EQ(second.data().at("pageInfo").at("totalRows"), 4);
  // Without paging all rows arrive but pageInfo is all zeros, so totalRows says nothing about the
  // number of results in that mode.
  auto unpaged = env->call("POST", "/request-template/query", listBody("list-"), lister);
  EXPECT_EQ(listedIds(unpaged).size(), 4u);
  EXPECT_EQ(unpaged.data().at("pageInfo"), (boost::json::object{{"startIndex", 0}, {"pageSize", 0}, {"totalRows", 0}}));

  // A caller without roles gets a successful empty list, unlike the changing routes, which refuse
  // such a caller.
  auto noRoles = env->call("POST", "/request-template/query", listBody("list-", {}, true, 0, 10), env->token("x", {}));
  ASSERT_EQ(noRoles.statusCode(), "OK");
  EXPECT_TRUE(noRoles.data().at("contents").as_array().empty());
  EXPECT_EQ(noRoles.data().at("pageInfo").at("totalRows"), 0);
  // Without a filter on the id nothing is renewed, so the platform core is not asked.
  EXPECT_TRUE(env->core().calls().empty());
  auto broken = env->call("POST", "/request-template/query", R"({"filters":5})", lister);
  EXPECT_EQ(broken.statusCode(), "PARAM_VALIDATE_ERROR");
}

TEST_F(RequestTemplateTest, ListShowsTheLatestConfirmedVersionOfEachLine) {
  // The fork's record_id names the parent, which ties the two into one line. While the fork is an
  // unconfirmed draft, both are shown: the version in force and the one being prepared.
  insertListed(*env, "line-parent", "confirm", 2, "", "LINER");
  insertListed(*env, "line-fork", "created", 0, "line-parent", "LINER");
  std::string liner = env->token("lin", {"LINER"});
  auto both = env->call("POST", "/request-template/query", listBody("line-"), liner);
  EXPECT_EQ(listedIds(both), (std::vector<std::string>{"line-fork", "line-parent"}));
  env->sql("update request_template set status='confirm',del_flag=2 where id='line-fork'");
  auto forkOnly = env->call("POST", "/request-template/query", listBody("line-"), liner);
  EXPECT_EQ(listedIds(forkOnly), (std::vector<std::string>{"line-fork"}));
  // A confirmed fork set back to created still hides its parent.
  env->sql("update request_template set status='created' where id='line-fork'");
  auto edited = env->call("POST", "/request-template/query", listBody("line-"), liner);
  EXPECT_EQ(listedIds(edited), (std::vector<std::string>{"line-fork"}));
}

TEST_F(RequestTemplateTest, RoleFiltersNarrowTheList) {
  insertListed(*env, "filter-a", "created", 0, "", "F1", "U1");
  insertListed(*env, "filter-b", "created", 0, "", "F1", "U2");
  env->sql("insert into request_template_role(id,request_template,`role`,role_type) values "
           "('filter-b__F2__MGMT','filter-b','F2','MGMT')");
  // The caller manages both templates through F1 and the second one also through F2, so any
  // narrowing below comes from the filter and not from the caller's rights.
  std::string caller = env->token("fil", {"F1", "F2"});
  auto roleFilter = [](const char* name, boost::json::value value) {
    return boost::json::object{{"name", name}, {"operator", "in"}, {"value", value}};
  };
  using Ids = std::vector<std::string>;
  struct Case {
    const char* what;
    boost::json::array filters;
    Ids want;
  };
  // An empty or null list means no filter, and a null entry inside a list is skipped. A role
  // counts only in its own type: F1 manages both templates but uses neither. Two filters must both
  // hold: F2 selects filter-b, U1 selects filter-a, and together they select nothing.
  const std::vector<Case> cases = {
      {"no role filter", {}, {"filter-a", "filter-b"}},
      {"empty mgmt filter", {roleFilter("mgmtRoles", boost::json::array{})}, {"filter-a", "filter-b"}},
      {"null mgmt filter", {roleFilter("mgmtRoles", nullptr)}, {"filter-a", "filter-b"}},
      {"mgmt F2", {roleFilter("mgmtRoles", boost::json::array{"F2"})}, {"filter-b"}},
      {"mgmt with a null entry", {roleFilter("mgmtRoles", boost::json::array{nullptr, "F2"})}, {"filter-b"}},
      {"use U1", {roleFilter("useRoles", boost::json::array{"U1"})}, {"filter-a"}},
      {"use F1 is no use role", {roleFilter("useRoles", boost::json::array{"F1"})}, {}},
      {"nobody", {roleFilter("mgmtRoles", boost::json::array{"NOBODY"})}, {}},
      {"both apply",
       {roleFilter("mgmtRoles", boost::json::array{"F2"}), roleFilter("useRoles", boost::json::array{"U1"})},
       {}},
  };
  for (const auto& c : cases) {
    auto r = env->call("POST", "/request-template/query", listBody("filter-", c.filters), caller);
    // Asserted because listedIds reads the contents of the reply, which an error reply may not
    // have.
    ASSERT_EQ(r.statusCode(), "OK") << c.what << " " << r.message();
    EXPECT_EQ(listedIds(r), c.want) << c.what;
  }
  // A bare string and a list holding a number are both refused, so a malformed filter is reported
  // and not silently ignored as an empty one is.
  for (auto bad : {boost::json::value("F2"), boost::json::value(boost::json::array{5})}) {
    auto r = env->call("POST", "/request-template/query", listBody("filter-", {roleFilter("mgmtRoles", bad)}),
                       caller);
    EXPECT_EQ(r.statusCode(), "PARAM_VALIDATE_ERROR");
    EXPECT_EQ(r.message(), "Param mgmtRoles must be a list of role ids ");
  }
}

}  // namespace
