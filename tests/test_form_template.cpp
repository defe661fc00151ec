// The request form of a request template over HTTP: read, create, change
// with the update-time guard, items kept, added and removed.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "common/log/log.hpp"
#include "support/log_capture.hpp"
#include "support/server.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using vetrik::test::quote;
using vetrik::test::TemplateEnv;

namespace {

// Attribute id and title follow from the name, so "ip" is stored with "a-ip" and "T ip" and a row
// can be traced to its item. The formTemplate value is there to be overridden: a saved item must
// carry the id of the form it was saved with.
boost::json::object item(const std::string& id, const std::string& name, int64_t sort = 1) {
  return {{"id", id},         {"name", name},           {"itemGroup", "host"}, {"itemGroupName", "Hosts"},
          {"sort", sort},     {"packageName", "halvic"}, {"entity", "host"},   {"attrDefId", "a-" + name},
          {"title", "T " + name}, {"width", 24},         {"required", "yes"},  {"regular", "^x"},
          {"elementType", "input"}, {"multiple", "N"},   {"formTemplate", "ignored"}};
}

// The tests use template and form ids of their own, so rows left by one don't disturb another.
// Keep to that when adding a test.
class FormTemplateTest : public test::TemplateSuite<FormTemplateTest> {
 public:
  static constexpr const char* kSuite = "form_template";

 protected:

  // A template managed by MGR, optionally confirmed.
  static void insertTemplate(const std::string& id, bool confirmed = false) {
    // A confirmed template starts with del_flag 2 and version v1, an unconfirmed one with 0 and an
    // empty version. Description 'old' and expire_day 1 are starting values that differ from what
    // the saves send, so a column that wasn't written is noticed. The second statement gives the
    // role MGR management of the template, which the token from manager() relies on.
    env->sql("insert into request_template(id,`group`,name,description,status,del_flag,`version`,expire_day) values (" +
             quote(id) + ",'g','t','old'," + (confirmed ? "'confirm',2,'v1'" : "'created',0,''") + ",1);"
             "insert into request_template_role(id,request_template,`role`,role_type) values (" +
             quote(id + "__MGR__MGMT") + "," + quote(id) + ",'MGR','MGMT')");
  }
  // The role must match the one insertTemplate stores, and the user name is what the updated_by
  // and created_by checks expect.
  static std::string manager() { return env->token("alice", {"MGR"}); }
  // The template is named in the path and the form in the body, so the two can disagree;
  // OnlyTheTemplatesOwnFormCanBeSaved makes use of that.
  static test::ApiReply save(const std::string& templateId, const boost::json::object& body) {
    return env->call("POST", "/request-form-template/" + templateId, boost::json::serialize(body), manager());
  }
  static std::map<std::string, std::string> templateRow(const std::string& id) {
    // front() needs at least one row, so the id must have been inserted before. The row is
    // returned as a copy, so tests read it again after each save.
    return env->rows("select * from request_template where id=" + quote(id)).front();
  }
};

// A template that has no form yet is a normal answer with empty fields, and only a warning in the
// log tells of it. A template id that doesn't exist is an error.
TEST_F(FormTemplateTest, TemplateWithoutFormAnswersTheEmptyFormAndLogsAWarning) {
  insertTemplate("no-form");
  test::LogCapture capture("form_template_server");
  // Locals are destroyed in reverse order, so the swap ends before the capture whose logger it was
  // given.
  test::LoggerSwap swap(serverLogger, capture.logger());
  auto r = env->call("GET", "/request-form-template/no-form", "", manager());
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  const auto& form = r.data().as_object();
  EXPECT_EQ(form.at("id"), "");
  EXPECT_EQ(form.at("name"), "");
  EXPECT_EQ(form.at("expireDay"), 0);
  EXPECT_EQ(form.at("updatedTime"), "");
  EXPECT_TRUE(form.at("items").as_array().empty());
  // The key itself must be missing, not merely empty.
  EXPECT_FALSE(form.contains("nowTime"));
  auto warnings = capture.entries("Can not find any data in form template");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("level"), "warn");
  EXPECT_EQ(warnings[0].at("id"), "no-form");

  auto unknown = env->call("GET", "/request-form-template/no-such", "", manager());
  EXPECT_EQ(unknown.statusCode(), "SERVER_HANDLE_ERROR");
  // The message is compared whole, with its trailing space.
  EXPECT_EQ(unknown.message(), "Can not find request template with id:no-such ");
}

// An empty form id asks for a new form, and the update-time guard doesn't apply: "whatever" is
// accepted as updatedTime. What the body says about the updater and the time is replaced by the
// token's user and a time set by the server, and the item ids in the body give way to new ones.
TEST_F(FormTemplateTest, NewFormGetsNewIdsAndSetsTheTemplateBackToCreated) {
  insertTemplate("new-form", true);
  boost::json::object body{{"id", ""},          {"name", "Request form"}, {"description", "new description"},
                           {"expireDay", 5},    {"updatedBy", "mallory"}, {"updatedTime", "whatever"},
                           {"nowTime", "1999-01-01 00:00:00"},
                           {"items", boost::json::array{item("body-id-1", "ip"), item("body-id-2", "os", 2)}}};
  auto r = save("new-form", body);
  ASSERT_EQ(r.statusCode(), "OK") << r.message();
  const auto& form = r.data().as_object();
  std::string formId(form.at("id").as_string());
  // Asserted, not just expected, because the queries further down look rows up by this id.
  ASSERT_FALSE(formId.empty());
  EXPECT_EQ(form.at("name"), "Request form");
  EXPECT_EQ(form.at("description"), "new description");
  EXPECT_EQ(form.at("expireDay"), 5);
  EXPECT_EQ(form.at("updatedBy"), "alice");
  // 19 is the length of "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(form.at("updatedTime").as_string().size(), 19u);
  ASSERT_EQ(form.at("items").as_array().size(), 2u);
  // A set makes the check independent of the order of the items. It would also hide duplicates,
  // which is why the size is asserted first.
  std::set<std::string> names;
  for (const auto& i : form.at("items").as_array()) {
    EXPECT_NE(i.at("id"), "body-id-1");
    EXPECT_NE(i.at("id"), "body-id-2");
    EXPECT_EQ(test::str(i.at("formTemplate")), formId);
    names.insert(std::string(i.at("name").as_string()));
  }
  EXPECT_EQ(names, (std::set<std::string>{"ip", "os"}));

  auto tpl = templateRow("new-form");
  EXPECT_EQ(tpl["form_template"], formId);
  EXPECT_EQ(tpl["expire_day"], "5");
  EXPECT_EQ(tpl["description"], "new description");
  // Only the status goes back: del_flag 2 and version v1 from the confirmed template stay as they
  // were.
  EXPECT_EQ(tpl["status"], "created");
  EXPECT_EQ(tpl["del_flag"], "2");
  EXPECT_EQ(tpl["version"], "v1");
  EXPECT_EQ(tpl["updated_by"], "alice");
  auto stored = env->rows("select * from form_template where id=" + quote(formId)).front();
  EXPECT_EQ(stored["created_by"], "alice");
  // Creation time, update time and the time in the reply are one and the same value, so a client
  // can send the reply's updatedTime straight back with its next save.
  EXPECT_EQ(stored["created_time"], stored["updated_time"]);
  EXPECT_EQ(stored["created_time"], std::string(form.at("updatedTime").as_string()));
  auto storedItem = env->rows("select * from form_item_template where form_template=" + quote(formId) +
                              " and name='ip'").front();
  EXPECT_EQ(storedItem["width"], "24");
  EXPECT_EQ(storedItem["required"], "yes");
  EXPECT_EQ(storedItem["regular"], "^x");
  EXPECT_EQ(storedItem["attr_def_id"], "a-ip");
}

TEST_F(FormTemplateTest, ChangedFormIsGuardedByItsUpdatedTime) {
  insertTemplate("guarded", true);
  env->sql("insert into form_template(id,name,updated_time) values ('guarded-form','g','2020-01-01 00:00:00');"
           "update request_template set form_template='guarded-form' where id='guarded'");
  // The second and third values name the stored moment in another spelling and are refused as
  // well, so clients must return the text exactly as they read it. An empty value doesn't switch
  // the guard off.
  for (const char* stale : {"2020-01-01 00:00:01", "2020-01-01T00:00:00", "2020-1-1 00:00:00", ""}) {
    boost::json::object body{{"id", "guarded-form"}, {"name", "renamed"}, {"updatedTime", stale},
                             {"items", boost::json::array{item("", "new")}}};
    auto r = save("guarded", body);
    EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR") << stale;
    EXPECT_EQ(r.message(), "Update time validate fail,please refersh data ") << stale;
  }
  // A refused save leaves no trace: the form keeps its name, no item is added and the template
  // stays confirmed.
  EXPECT_EQ(env->rows("select name from form_template where id='guarded-form'").front()["name"], "g");
  EXPECT_EQ(env->count("select id from form_item_template where form_template='guarded-form'"), 0);
  EXPECT_EQ(templateRow("guarded")["status"], "confirm");

  boost::json::object body{{"id", "guarded-form"}, {"name", "renamed"}, {"updatedTime", "2020-01-01 00:00:00"},
                           {"expireDay", 4}, {"items", boost::json::array{}}};
  auto ok = save("guarded", body);
  ASSERT_EQ(ok.statusCode(), "OK") << ok.message();
  // This is the value the next save has to send; the one in body is stale from here on.
  std::string newTime(ok.data().at("updatedTime").as_string());
  EXPECT_NE(newTime, "2020-01-01 00:00:00");
  EXPECT_EQ(ok.data().at("name"), "renamed");
  EXPECT_EQ(templateRow("guarded")["status"], "created");
  EXPECT_EQ(templateRow("guarded")["expire_day"], "4");

  // A second save from the value read before the first one fails.
  auto again = save("guarded", body);
  EXPECT_EQ(again.message(), "Update time validate fail,please refersh data ");
  body["updatedTime"] = newTime;
  EXPECT_EQ(save("guarded", body).statusCode(), "OK");
}

// Saves that read the same updated time, released together: one is taken and
// the others fail as stale ones do, so no save adds its items on top of
// another's and none is lost while answered OK.
TEST_F(FormTemplateTest, ConcurrentSavesFromOneReadTakeOne) {
  insertTemplate("raced");
  env->sql("insert into form_template(id,name,updated_time) values ('raced-form','r','2020-01-01 00:00:00');"
           "update request_template set form_template='raced-form' where id='raced'");
  // Each save carries its own number in the form's name and in its item's name, so the rows left
  // behind tell which save was taken.
  constexpr int kSaves = 8;
  auto replies = test::runTogether(kSaves, [](int i) {
    boost::json::object body{{"id", "raced-form"},
                             {"name", "save " + std::to_string(i)},
                             {"updatedTime", "2020-01-01 00:00:00"},
                             {"items", boost::json::array{item("", "new" + std::to_string(i))}}};
    return save("raced", body);
  });
  int taken = -1, ok = 0;
  for (int i = 0; i < kSaves; ++i) {
    if (replies[i].statusCode() == "OK") {
      ++ok;
      taken = i;
      continue;
    }
    EXPECT_EQ(replies[i].message(), "Update time validate fail,please refersh data ") << i;
  }
  // Asserted before taken is used, since it would still be -1 if no save had succeeded.
  ASSERT_EQ(ok, 1);
  auto items = env->rows("select name from form_item_template where form_template='raced-form'");
  ASSERT_EQ(items.size(), 1u);
  // Item and form name must both carry the number of the save that was answered OK; a mixture of
  // two saves fails here.
  EXPECT_EQ(items.front()["name"], "new" + std::to_string(taken));
  EXPECT_EQ(env->rows("select name from form_template where id='raced-form'").front()["name"],
            "save " + std::to_string(taken));
}

// One list covers every case: item-a is renamed, the item with an empty id is added, item-c is
// kept, item-b is left out and so removed, and item-x belongs to another form and is skipped
// without an error. Four items are sent and three remain.
TEST_F(FormTemplateTest, ItemsAreUpdatedAddedAndRemovedWithTheirValues) {
  insertTemplate("items");
  insertTemplate("items-other");
  insertTemplate("items-sharer");
  // Item-b has values in two forms, f1 and f2, so its removal has to reach beyond a single form.
  // Value-a, also in f1, must survive it.
  env->sql("insert into form_template(id,name,updated_time) values ('items-form','f','2021-01-01 00:00:00'),"
           "('items-other-form','o','2021-01-01 00:00:00');"
           "update request_template set form_template='items-form' where id='items';"
           "update request_template set form_template='items-other-form' where id='items-other';"
           "update request_template set form_template='items-form',expire_day=7,description='theirs' "
           "where id='items-sharer';"
           "insert into form_item_template(id,form_template,name,title) values ('item-a','items-form','a','A'),"
           "('item-b','items-form','b','B'),('item-c','items-form','c','C'),"
           "('item-x','items-other-form','x','X');"
           "insert into form_item(id,form,form_item_template,value) values ('value-a','f1','item-a','1'),"
           "('value-b1','f1','item-b','2'),('value-b2','f2','item-b','3'),('value-x','f3','item-x','4')");
  auto changedA = item("item-a", "a2");
  auto foreignX = item("item-x", "hijacked");
  boost::json::object body{{"id", "items-form"},
                           {"name", "f"},
                           {"description", "mine"},
                           {"expireDay", 2},
                           {"updatedTime", "2021-01-01 00:00:00"},
                           {"items", boost::json::array{changedA, item("", "d"), item("item-c", "c"), foreignX}}};
  auto r = save("items", body);
  ASSERT_EQ(r.statusCode(), "OK") << r.message();

  // Sorting by name gives a2, c, d, which fixes the indexes used below.
  auto items = env->rows("select id,name,title from form_item_template where form_template='items-form' order by name");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"], "item-a");
  EXPECT_EQ(items[0]["name"], "a2");
  EXPECT_EQ(items[0]["title"], "T a2");
  EXPECT_EQ(items[1]["id"], "item-c");
  EXPECT_EQ(items[2]["name"], "d");
  EXPECT_FALSE(items[2]["id"].empty());
  EXPECT_EQ(r.data().at("items").as_array().size(), 3u);
  // The removed item goes with every value stored for it.
  EXPECT_EQ(env->count("select id from form_item_template where id='item-b'"), 0);
  EXPECT_EQ(env->count("select id from form_item where form_item_template='item-b'"), 0);
  // Item-a is changed under its old id, so the value stored for it still has its item.
  EXPECT_EQ(env->count("select id from form_item where id='value-a'"), 1);
  // Another form's item named in the list is neither changed nor moved.
  auto x = env->rows("select name,form_template from form_item_template where id='item-x'").front();
  EXPECT_EQ(x["name"], "x");
  EXPECT_EQ(x["form_template"], "items-other-form");
  EXPECT_EQ(env->count("select id from form_item where id='value-x'"), 1);
  // Another template that points at the same form keeps its own columns.
  auto sharer = templateRow("items-sharer");
  // The sharer's expire_day and description differ from those in the body, so an update that
  // picked templates by form id and not by template id would be caught.
  EXPECT_EQ(sharer["expire_day"], "7");
  EXPECT_EQ(sharer["description"], "theirs");
  auto mine = templateRow("items");
  EXPECT_EQ(mine["expire_day"], "2");
  EXPECT_EQ(mine["description"], "mine");

  // An empty list removes every item and its values.
  body["items"] = boost::json::array{};
  // The first save moved the updated time, so the guard would refuse the old one.
  body["updatedTime"] = r.data().at("updatedTime");
  ASSERT_EQ(save("items", body).statusCode(), "OK");
  EXPECT_EQ(env->count("select id from form_item_template where form_template='items-form'"), 0);
  EXPECT_EQ(env->count("select id from form_item where id='value-a'"), 0);
}

// The updatedTime in the body is the right one for owner-form, so the refusal comes from the form
// not belonging to this template and not from the time guard.
TEST_F(FormTemplateTest, OnlyTheTemplatesOwnFormCanBeSaved) {
  insertTemplate("owner");
  insertTemplate("stranger");
  env->sql("insert into form_template(id,name,updated_time) values ('owner-form','mine','2022-01-01 00:00:00');"
           "update request_template set form_template='owner-form' where id='owner'");
  boost::json::object body{{"id", "owner-form"}, {"name", "taken"}, {"updatedTime", "2022-01-01 00:00:00"},
                           {"items", boost::json::array{item("", "z")}}};
  auto r = save("stranger", body);
  EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(r.message(), "Can not find any form template with id=owner-form ");
  EXPECT_EQ(env->rows("select name from form_template where id='owner-form'").front()["name"], "mine");
  EXPECT_EQ(env->count("select id from form_item_template where form_template='owner-form'"), 0);
  // The failed save must not attach the form to the template it was sent to either.
  EXPECT_EQ(templateRow("stranger")["form_template"], "");

  // Sent with env->call because save() serializes an object and can't produce broken JSON.
  // Unreadable JSON has a status code of its own, apart from the one for saves refused later.
  auto broken = env->call("POST", "/request-form-template/owner", "[1,", manager());
  EXPECT_EQ(broken.statusCode(), "PARAM_VALIDATE_ERROR");
}

// The updatedTime matches, so the save gets past the guard and fails only at a statement. Form,
// items and template status have to change in one transaction, or the template would be left as
// created with a half-saved form.
TEST_F(FormTemplateTest, AFailingStatementRollsBackTheSaveAndTheStatusChange) {
  insertTemplate("rollback", true);
  env->sql("insert into form_template(id,name,updated_time) values ('rollback-form','f','2023-01-01 00:00:00');"
           "update request_template set form_template='rollback-form' where id='rollback'");
  auto tooLong = item("", "long");
  // 200 characters in the item's required field are what makes the save fail.
  tooLong["required"] = std::string(200, 'y');
  boost::json::object body{{"id", "rollback-form"}, {"name", "renamed"}, {"updatedTime", "2023-01-01 00:00:00"},
                           {"items", boost::json::array{tooLong}}};
  auto r = save("rollback", body);
  EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR");
  auto tpl = templateRow("rollback");
  // Still confirm, although a save that succeeds sets it to created.
  EXPECT_EQ(tpl["status"], "confirm");
  EXPECT_EQ(env->rows("select name,updated_time from form_template where id='rollback-form'").front()["name"], "f");
}

}  // namespace
