// The plugin interface over HTTP: the form metadata of a task node and the
// creation of tasks with and without a task form input.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "services/jobs/expire.hpp"
#include "support/task_env.hpp"

using namespace vetrik;
using namespace vetrik::test;
using namespace vetrik::test::task;

namespace {

// One value in the short form the tests write it. formInput puts it under the entity that its oid
// names, so values with the same oid end up in one entity. The value is raw JSON, which lets a
// test send text, a number such as 42 or a list.
struct FormValue {
  std::string itemId;
  std::string attrName;
  std::string oid;
  boost::json::value value;
};

// A task form input for the node with one entity per distinct oid.
std::string formInput(const std::string& formMetaId, const std::string& nodeDefId, const std::vector<FormValue>& values) {
  // The process fields are constants that the first creation test reads back from the task row
  // (pdef-1, pkey-1). The instance here stays 101 even where a test passes another one to input():
  // with 999 there the task gets no request, so this field does not decide which request is found.
  models::PluginTaskFormDto dto;
  dto.formMetaId = formMetaId;
  dto.procDefId = "pdef-1";
  dto.procDefKey = "pkey-1";
  dto.procInstId = 101;
  dto.procInstKey = "inst-key";
  dto.taskNodeDefId = nodeDefId;
  dto.taskNodeInstId = 7;
  // Engages the optional list even when there are no values, so the loop has a list to work on.
  // The reference is to the list itself and stays valid while the list grows.
  auto& entities = dto.formDataEntities.emplace();
  for (const auto& v : values) {
    // Looked up anew for each value. The push_back further down can move the entities in memory,
    // so a pointer kept from an earlier round could dangle.
    models::PluginTaskFormEntity* entity = nullptr;
    // At most one entity can match, because a new one is added only when its oid was not found;
    // the loop can therefore run on without a break.
    for (auto& e : entities) {
      if (e.oid == v.oid) entity = &e;
    }
    if (!entity) {
      // First value of this oid. For {i_name, host-1} and {i_ip, host-1} the first round adds the
      // entity host-1 and the second finds it, which gives one entity with two values.
      entities.push_back({formMetaId, "halvic", "host", v.oid, "data-" + v.oid, "", "", "", "N", {}});
      entity = &entities.back();
      // The list of values is optional too and must be engaged here, before the push_back below
      // dereferences it.
      entity->formItemValues.emplace();
    }
    entity->formItemValues->push_back({v.itemId, "halvic", "host", v.attrName, v.oid, "data-" + v.oid, "", v.value});
  }
  return json::encode(dto);
}

// The environment with its templates, items and request is built once for the suite and shared
// through env_. Tests may write tasks, forms and form items, which SetUp clears again; a change to
// the templates or to req1 would reach the tests that follow.
class TaskCreate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new TaskEnv("task_create");
    // The number after the form template is the expiry in days. tt1 has 2 and a handler of its
    // own, tt0 has 0 and expires at once, and tt2 leads to a form without entity items.
    env_->requestTemplate("rt1", "Server request",
                          {{"tt1", "nd1", "Check servers", "ft1", 2, "tpl-handler", {"R_USE"}},
                           {"tt0", "nd0", "Same day", "ft0", 0, "", {"R_USE"}},
                           {"tt2", "nd2", "Custom only", "ft2", 1, "", {"R_USE"}}});
    // ft1 mixes two items that have an entity (name, ip) with two that have none (note, zone). The
    // metadata test expects the first pair, the test of custom items the second, so a new item in
    // ft1 changes the expectations of both.
    env_->item({"i_name", "ft1", "g_host", "name", "host", "halvic", "yes", "N", 1});
    env_->item({"i_ip", "ft1", "g_host", "ip", "host", "halvic", "no", "N", 2});
    env_->item({"i_note", "ft1", "g_host", "note", "", "", "no", "N", 3});
    env_->item({"i_zone", "ft1", "g_other", "zone", "", "", "no", "N", 4});
    env_->item({"i_zero", "ft0", "g_zero", "name", "host", "halvic", "no", "N", 1});
    env_->item({"i_remark", "ft2", "g_remark", "remark", "", "", "no", "N", 1});
    // Ties process instance 101 to rt1. Tests that pass 555 or 999 rely on no request having that
    // instance. The reporter alice and the 1 come back as reporter and emergency of the task
    // created from a form input.
    env_->request("req1", "rt1", "101", "alice", 1);
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  // Forms whose id begins with form-req survive, because the request's form is made once for the
  // suite and would be gone for the later tests. The count of 1 at the end of the due date test
  // relies on this.
  void SetUp() override { env_->sql("delete from task; delete from form where id not like 'form-req%'; delete from form_item;"); }

  static TaskEnv* env_;
};
TaskEnv* TaskCreate::env_ = nullptr;

TEST_F(TaskCreate, MetadataOfANodeListsOnlyItemsWithEntity) {
  auto token = env_->token("corvane", {"SUPER_ADMIN"});
  auto ok = env_->call("GET", "/plugin/task/create/meta?procInstId=101&nodeDefId=nd1", "", token);
  EXPECT_EQ(ok.httpStatus, 200);
  EXPECT_EQ(str(ok.body.at("status")), "OK");
  EXPECT_EQ(str(ok.body.at("message")), "Success");
  EXPECT_EQ(str(ok.body.at("data").at("formMetaId")), "ft1");
  const auto& items = ok.body.at("data").at("formItemMetas").as_array();
  ASSERT_EQ(items.size(), 2u);
  // Collected in a map so that the comparison does not depend on the order in which the items are
  // answered.
  std::map<std::string, std::string> attrOf;
  for (const auto& it : items) {
    EXPECT_EQ(str(it.at("packageName")), "halvic");
    EXPECT_EQ(str(it.at("entityName")), "host");
    attrOf[str(it.at("formItemMetaId"))] = str(it.at("attrName"));
  }
  // i_note and i_zone belong to ft1 as well but carry no entity, so two of its four items are
  // left.
  EXPECT_EQ(attrOf, (std::map<std::string, std::string>{{"i_ip", "ip"}, {"i_name", "name"}}));

  // A node whose items are all custom items.
  auto custom = env_->call("GET", "/plugin/task/create/meta?procInstId=101&nodeDefId=nd2", "", token);
  EXPECT_EQ(str(custom.body.at("status")), "OK");
  EXPECT_EQ(str(custom.body.at("data").at("formMetaId")), "ft2");
  // With no item to list the field is null, not an empty array.
  EXPECT_TRUE(custom.body.at("data").at("formItemMetas").is_null());

  // A process instance that no request owns.
  auto none = env_->call("GET", "/plugin/task/create/meta?procInstId=999&nodeDefId=nd1", "", token);
  // The failure is told in the status field of the body; the HTTP status stays 200 and data is
  // still an object, with an empty formMetaId and a null list.
  EXPECT_EQ(none.httpStatus, 200);
  EXPECT_EQ(str(none.body.at("status")), "ERROR");
  EXPECT_EQ(str(none.body.at("message")), "Can not find task item template with procInstId:999 nodeDefId:nd1 ");
  EXPECT_EQ(str(none.body.at("data").at("formMetaId")), "");
  EXPECT_TRUE(none.body.at("data").at("formItemMetas").is_null());
}

// Inputs succeed or fail one by one. The bad second input sets the overall code and message, yet
// the task, form and items of the first stay written.
TEST_F(TaskCreate, OneGoodAndOneBadInputKeepTheFirstTask) {
  models::PluginTaskCreateRequest body;
  body.requestId = "core-req-1";
  body.allowedOptions = {"approve", "reject"};
  body.inputs.push_back(input("101", "R_USE", "first",
                              formInput("ft1", "nd1", {{"i_name", "name", "host-1", "web01"},
                                                       {"i_ip", "ip", "host-1", 42}})));
  body.inputs.push_back(input("101", "R_USE", "second", "{not json"));
  auto resp = env_->createTasks(body);

  EXPECT_EQ(resp.resultCode, "1");
  // The request id that was sent is not echoed; it is found in callback_request_id of the task
  // instead.
  EXPECT_EQ(resp.results.requestId, "");
  ASSERT_TRUE(resp.results.outputs);
  ASSERT_EQ(resp.results.outputs->size(), 2u);
  const auto& first = (*resp.results.outputs)[0];
  const auto& second = (*resp.results.outputs)[1];
  EXPECT_EQ(first.callbackParameter, "cb-first");
  EXPECT_EQ(first.errorCode, "0");
  EXPECT_EQ(first.errorMessage, "");
  EXPECT_EQ(second.callbackParameter, "cb-second");
  EXPECT_EQ(second.errorCode, "1");
  // rfind with position 0 tests for a prefix. What follows the comma is left open, since it is
  // detail of the parse failure.
  EXPECT_EQ(second.errorMessage.rfind("Try to json unmarshal taskFormInput to json data fail,", 0), 0u)
      << second.errorMessage;
  EXPECT_EQ(resp.resultMessage, second.errorMessage);

  ASSERT_EQ(env_->count("select id from task"), 1);
  auto task = env_->row("select * from task");
  // Name and description come from the task template, not from the input named "first", which
  // survives only in the form's name form_first. The orphan test below shows the other case, where
  // the input's name is used.
  EXPECT_EQ(task["name"], "Check servers");
  EXPECT_EQ(task["description"], "Check servers description");
  EXPECT_EQ(task["status"], "created");
  EXPECT_EQ(task["request"], "req1");
  EXPECT_EQ(task["task_template"], "tt1");
  EXPECT_EQ(task["proc_def_id"], "pdef-1");
  EXPECT_EQ(task["proc_def_key"], "pkey-1");
  EXPECT_EQ(task["node_def_id"], "nd1");
  EXPECT_EQ(task["node_name"], "node Check servers");
  EXPECT_EQ(task["reporter"], "alice");
  // The template's handler wins over the one in the input; without a template the tests below see
  // input-handler.
  EXPECT_EQ(task["handler"], "tpl-handler");
  EXPECT_EQ(task["emergency"], "1");
  // The role was sent as plain R_USE and is stored with a comma on both sides, so that one role
  // can be told from another that merely contains its name.
  EXPECT_EQ(task["report_role"], ",R_USE,");
  EXPECT_EQ(task["next_option"], "approve,reject");
  EXPECT_EQ(task["callback_request_id"], "core-req-1");
  EXPECT_EQ(task["callback_parameter"], "cb-first");
  EXPECT_EQ(task["callback_url"], "/platform/v1/process/instances/callback");
  // The form input is kept as the very text that was sent, not encoded again.
  EXPECT_EQ(task["cache"], body.inputs[0].taskFormInput);
  EXPECT_EQ(task["created_by"], "system");
  EXPECT_EQ(task["report_time"], task["created_time"]);
  EXPECT_EQ(task["expire_time"], services::calcExpireTime(task["created_time"], 2));
  EXPECT_EQ(task["notify_count"], "0");
  EXPECT_EQ(task["del_flag"], "0");

  auto form = env_->row("select * from form where id=" + quote(task["form"]));
  EXPECT_EQ(form["name"], "form_first");
  EXPECT_EQ(form["form_template"], "ft1");
  // Sorting by id is expected to give the order of the input, name before ip, so the ids written
  // for one form have to rise.
  auto items = env_->rows("select * from form_item where form=" + quote(task["form"]) + " order by id");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "name");
  EXPECT_EQ(items[0]["value"], "web01");
  EXPECT_EQ(items[0]["item_group"], "g_host");
  EXPECT_EQ(items[0]["row_data_id"], "host-1");
  EXPECT_EQ(items[0]["form_item_template"], "i_name");
  // The number 42 of the input is stored as text.
  EXPECT_EQ(items[1]["value"], "42");
}

// Each case sends a single input, so its message must appear both as the overall message and in
// its output, and neither a task nor a form item may be left behind.
TEST_F(TaskCreate, InputsThatFailWriteNothingOfThemselves) {
  struct Case {
    const char* what;
    models::PluginTaskCreateRequestObj in;
    std::string message;
  };
  auto noTemplate = input("101", "R_USE", "x", formInput("ft1", "nd9", {}));
  auto unknownItem = input("101", "R_USE", "x", formInput("ft1", "nd1", {{"i_gone", "gone", "h", "v"}}));
  auto listValue = input("101", "R_USE", "x", formInput("ft1", "nd1", {{"i_name", "name", "h", boost::json::array{"a"}}}));
  std::vector<Case> cases{
      {"no task template for the node", noTemplate, "Can not find any taskTemplate in request:req1 with nodeDefId:nd9 "},
      {"a value of no template item", unknownItem, "Can not find form item template with id:i_gone in form template:ft1 "},
      {"a list as value", listValue, "Form item value of name can not be a list or an object "},
  };
  // Each value breaks the rule in another way: a full URL, two leading slashes, an at sign, a
  // backslash, a blank, a tab, an empty text and a path without its leading slash.
  for (const char* bad : {"https://evil.example/cb", "//evil.example/cb", "/cb@evil.example", "/a\\b", "/a b",
                          "/a\tb", "", "cb"}) {
    // Sent without form input, so that the callback is the one thing that can be refused.
    auto in = input("101", "R_USE", "x");
    in.callbackUrl = bad;
    cases.push_back({"callback", in,
                     "Illegal callbackUrl:" + std::string(bad) +
                         " ,it must be a path on the platform core beginning with one / "});
  }
  for (const auto& c : cases) {
    models::PluginTaskCreateRequest body;
    body.inputs.push_back(c.in);
    auto resp = env_->createTasks(body);
    EXPECT_EQ(resp.resultCode, "1") << c.what;
    EXPECT_EQ(resp.resultMessage, c.message) << c.what;
    ASSERT_TRUE(resp.results.outputs) << c.what;
    EXPECT_EQ((*resp.results.outputs)[0].errorCode, "1") << c.what;
    EXPECT_EQ((*resp.results.outputs)[0].errorMessage, c.message) << c.what;
    // The tables are not cleared between the cases, so a row left by one case makes the later ones
    // fail as well.
    EXPECT_EQ(env_->count("select id from task"), 0) << c.what;
    EXPECT_EQ(env_->count("select id from form_item"), 0) << c.what;
  }
}

TEST_F(TaskCreate, UnreadableBodyAndBodyWithoutInputs) {
  auto token = env_->token("corvane", {"SUPER_ADMIN"});
  // Well-formed JSON of the wrong type: taskName is a number where text is expected. It is refused
  // as a whole body, hence null outputs and not an output with an error.
  auto bad = env_->call("POST", "/plugin/task/create", "{\"requestId\":\"r\",\"inputs\":[{\"taskName\":5}]}", token);
  EXPECT_EQ(bad.httpStatus, 200);
  EXPECT_EQ(str(bad.body.at("resultCode")), "1");
  EXPECT_NE(str(bad.body.at("resultMessage")), "");
  EXPECT_TRUE(bad.body.at("results").at("outputs").is_null());
  EXPECT_EQ(env_->count("select id from task"), 0);

  auto notJson = env_->call("POST", "/plugin/task/create/custom", "garbage", token);
  EXPECT_EQ(str(notJson.body.at("resultCode")), "1");

  auto empty = env_->call("POST", "/plugin/task/create/custom", "{\"requestId\":\"r\"}", token);
  // A body without inputs is a success. Comparing the whole text also fixes the order of the keys,
  // the null outputs and that the id "r" is not echoed.
  EXPECT_EQ(empty.text,
            R"({"resultCode":"0","resultMessage":"success","results":{"requestId":"","outputs":null}})");
}

TEST_F(TaskCreate, TaskWithoutFormInputTakesItsExpiryFromDueDate) {
  struct Case {
    std::string dueDate;
    int64_t minutes;  // -1: no expiry
  };
  // Only a positive whole number gives an expiry. "30" means 30 minutes after creation; zero, a
  // negative number, a fraction, other text and an empty text mean none, and none of them is an
  // error.
  for (const auto& c : {Case{"30", 30}, Case{"0", -1}, Case{"-5", -1}, Case{"abc", -1}, Case{"", -1},
                        Case{"1.5", -1}}) {
    // SetUp runs once per test and not per round, so the task of the round before has to go before
    // a single row is read.
    env_->sql("delete from task");
    models::PluginTaskCreateRequest body;
    body.requestId = "core-req-2";
    body.dueDate = c.dueDate;
    // The empty part between r1 and r2 is dropped: ",r1,,r2," is stored as ",r1,r2,".
    auto in = input("555", ",r1,,r2,", "plain");
    in.reporter = "";
    body.inputs.push_back(in);
    auto resp = env_->createTasks(body);
    ASSERT_EQ(resp.resultCode, "0") << resp.resultMessage;
    // The is-null columns prove a real NULL, which must not be mistaken for an empty text.
    auto task = env_->row("select *, form is null as no_form, request is null as no_request, "
                          "task_template is null as no_template, cache is null as no_cache from task");
    EXPECT_EQ(task["no_form"], "1");
    EXPECT_EQ(task["no_request"], "1");
    EXPECT_EQ(task["no_template"], "1");
    EXPECT_EQ(task["no_cache"], "1");
    EXPECT_EQ(task["name"], "plain");
    EXPECT_EQ(task["reporter"], "");
    EXPECT_EQ(task["handler"], "input-handler");
    EXPECT_EQ(task["emergency"], "0");
    EXPECT_EQ(task["node_def_id"], "");
    EXPECT_EQ(task["report_role"], ",r1,r2,");
    EXPECT_EQ(task["next_option"], "");
    if (c.minutes < 0) {
      EXPECT_EQ(task["expire_time"], "") << c.dueDate;
    } else {
      auto created = parseTimeStamp(task["created_time"]);
      ASSERT_TRUE(created);
      // Timestamps count seconds, so 30 minutes add 1800 to the created time stored in the row.
      EXPECT_EQ(task["expire_time"], formatTimeStamp(*created + c.minutes * 60)) << c.dueDate;
    }
  }
  EXPECT_EQ(env_->count("select id from form"), 1) << "only the request's own form";
}

TEST_F(TaskCreate, ReportRoleOfOnlyCommasIsEmpty) {
  models::PluginTaskCreateRequest body;
  body.inputs.push_back(input("555", ",,", "commas"));
  ASSERT_EQ(env_->createTasks(body).resultCode, "0");
  // With no role left the column is empty and does not keep a lone comma.
  EXPECT_EQ(env_->row("select report_role from task")["report_role"], "");
}

// The node nd1 is known, but without a request there is no way to its task template, so name,
// description and handler fall back to the input. This is no failure, unlike an unknown node of an
// existing request.
TEST_F(TaskCreate, FormInputOfAnInstanceWithoutRequestHasNoTaskTemplate) {
  models::PluginTaskCreateRequest body;
  body.inputs.push_back(input("999", "R_ORPHAN", "orphan", formInput("ft1", "nd1", {{"i_name", "name", "h", "x"}})));
  auto resp = env_->createTasks(body);
  ASSERT_EQ(resp.resultCode, "0") << resp.resultMessage;
  auto task = env_->row("select *, task_template is null as no_template from task");
  EXPECT_EQ(task["request"], "");
  EXPECT_EQ(task["no_template"], "1");
  EXPECT_EQ(task["emergency"], "0");
  EXPECT_EQ(task["expire_time"], "");
  EXPECT_EQ(task["name"], "orphan");
  EXPECT_EQ(task["description"], "orphan from input");
  EXPECT_EQ(task["handler"], "input-handler");
  EXPECT_EQ(task["reporter"], "vetrik");
  EXPECT_EQ(task["node_def_id"], "");
  EXPECT_EQ(env_->row("select form_template from form where id=" + quote(task["form"]))["form_template"], "");
  // The form has no form template, yet the value sent for i_name is still written.
  EXPECT_EQ(env_->count("select id from form_item where form=" + quote(task["form"])), 1);
}

// Zero days is a real expiry here, at the report time itself, whereas a dueDate of "0" in a task
// without form input means no expiry.
TEST_F(TaskCreate, ExpireDayZeroExpiresAtTheReportTime) {
  models::PluginTaskCreateRequest body;
  body.inputs.push_back(input("101", "R_USE", "zero", formInput("ft0", "nd0", {})));
  ASSERT_EQ(env_->createTasks(body).resultCode, "0");
  auto task = env_->row("select report_time, expire_time from task");
  EXPECT_EQ(task["expire_time"], task["report_time"]);
}

TEST_F(TaskCreate, CustomItemsTakeTheNewestValueOfTheRequestsForms) {
  // The request's form and an earlier task form hold the custom item "note";
  // the row with the greater id wins. Items with entity and rows of forms
  // outside the request stay behind.
  env_->sql("insert into task(id,name,request,form,status) values ('t-old','old','req1','form-old','done');"
            "insert into form_item(id,form,form_item_template,name,value,item_group,row_data_id) values "
            "('0001','form-req1','i_note','note','older note','g_host','r0'),"
            "('0009','form-old','i_note','note','newest note','g_host','r9'),"
            "('0005','form-old','i_note','note','middle note','g_host','r5'),"
            "('0008','form-old','i_zone','zone','zone A','g_other','r8'),"
            "('0010','form-old','i_name','name','not custom','g_host','r10'),"
            "('0011','form-elsewhere','i_note','note','other request','g_host','r11');");
  models::PluginTaskCreateRequest body;
  // Only i_name is sent; note and zone have to come from the earlier forms.
  body.inputs.push_back(input("101", "R_USE", "custom", formInput("ft1", "nd1", {{"i_name", "name", "h1", "web"}})));
  ASSERT_EQ(env_->createTasks(body).resultCode, "0");
  auto task = env_->row("select form from task where id<>'t-old'");
  auto items = env_->rows("select * from form_item where form=" + quote(task["form"]) + " order by name");
  // Three rows mean that the old value of i_name, row 0010, was not copied next to the one that
  // was sent.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["name"], "name");
  EXPECT_EQ(items[1]["name"], "note");
  // The rows of note within the request are 0001, 0005 and 0009, so 0009 wins. Row 0011 is greater
  // still but belongs to a form of no task of req1. The row id r9 is taken over together with the
  // value.
  EXPECT_EQ(items[1]["value"], "newest note");
  EXPECT_EQ(items[1]["row_data_id"], "r9");
  EXPECT_EQ(items[1]["form_item_template"], "i_note");
  EXPECT_EQ(items[2]["name"], "zone");
  EXPECT_EQ(items[2]["value"], "zone A");
  EXPECT_EQ(items[2]["form_item_template"], "i_zone");
}

}  // namespace
