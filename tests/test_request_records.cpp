// Request records over HTTP: creation and update checks, soft delete, the
// list by permission with its status refresh, reading single requests, the
// caches and the form rows, the root form, root entities and the detail.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "common/log/log.hpp"
#include "models/platform.hpp"
#include "standin/standin.hpp"
#include "support/log_capture.hpp"
#include "support/request_fixture.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using namespace vetrik::test;
namespace bj = boost::json;

namespace {

// All tests of the suite share one environment with its database and its platform core. Rows and
// answers left by one test are there for the next, so each test works with its own users and ids
// and compares counts taken before and after rather than totals.
class RequestRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new TemplateEnv("request_records");
    // The common template rt1 has to be there first; the statements below add further templates
    // beside it. rt2 has a full form with roles, rt-x has no entity name, and rt-s and rt-f hold
    // process definition ids that need renewing by name.
    seedRequestTemplate(*env);
    env->sql(R"(
      insert into form_template(id,name) values ('ft-b','beta form'),('ft-x','no entity form');
      insert into request_template(id,name,form_template,status,version,package_name,entity_name,proc_def_id,
                                   proc_def_name,handler)
        values ('rt2','Beta','ft-b','created','','demo','host','pd2','Hosts process','h2'),
               ('rt-x','No entity','ft-x','created','','demo','','pd3','','h3'),
               ('rt-s','Stale','ft-x','created','','demo','host','old-9','Renamed process','h4'),
               ('rt-f','Lost','ft-x','created','','demo','host','gone','Nowhere','h5');
      insert into request_template_role(id,request_template,`role`,role_type)
        values ('rt2__MGR2__MGMT','rt2','MGR2','MGMT'),('rt2__USE2__USE','rt2','USE2','USE'),
               ('rt2__MGR3__MGMT','rt2','MGR3','MGMT'),('rt-x__USE2__USE','rt-x','USE2','USE'),
               ('rt-s__USE2__USE','rt-s','USE2','USE'),('rt-f__USE2__USE','rt-f','USE2','USE');
      insert into form_item_template(id,name,item_group,form_template,sort,package_name,entity,multiple)
        values ('fb-tags','tags','demo:host','ft-b',1,'demo','host','Y'),
               ('fb-size','size','demo:host','ft-b',2,'demo','host','N'),
               ('fb-note','note','demo:host','ft-b',3,'demo','host','N');
    )");
  }
  static void TearDownTestSuite() {
    delete env;
    // Reset after the delete, so a later use fails at once instead of reaching freed memory.
    env = nullptr;
  }
  static TemplateEnv* env;

  // A new request of template rt2 whose data cache is saved with two rows (five
  // form rows): its id, its form and the reply of that save.
  struct SavedRequest {
    std::string id, form;
    ApiReply save;
  };
  // Creates the request, reads its form id from the database, fetches the empty tables and saves
  // them with two rows. The first row gives three form rows (tags, size and a NULL note), the
  // second two (a NULL size and note), because a missing multiple item stores none. That is the
  // five the callers count.
  static SavedRequest savedRequest(const std::string& name, const std::string& token) {
    auto created =
        env->call("POST", "/request", bj::serialize(bj::object{{"name", name}, {"requestTemplate", "rt2"}}), token);
    EXPECT_EQ(created.statusCode(), "OK") << created.message();
    // An ASSERT cannot be used in a function that returns a value. A failed creation is therefore
    // handed back as the reply, and the callers assert on that.
    if (created.statusCode() != "OK") return {"", "", created};
    std::string id = str(created.data().at("id"));
    std::string form = cell(*env, "select form from request where id=" + quote(id), "form");
    // The titles must come from the server, as the save reads its items from them; only the rows
    // are filled in here.
    auto tables = env->call("GET", "/request-data/preview?requestId=" + id + "&rootEntityId=", "", token).data();
    tables.as_object()["data"].as_array()[0].as_object()["value"] =
        bj::parse(R"([{"entityData":{"tags":["a"],"size":1}},{"entityData":{"note":"n"}}])");
    return {id, form, env->call("POST", "/request-data/save/" + id + "/data", bj::serialize(tables), token)};
  }

  // Sorted, so the comparisons do not depend on the order in which the list answers.
  static std::vector<std::string> listedIds(const ApiReply& reply) {
    std::vector<std::string> ids;
    for (const auto& row : reply.data().at("contents").as_array()) ids.push_back(str(row.at("id")));
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};
TemplateEnv* RequestRecords::env = nullptr;

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(RequestRecords, CreateAndUpdateChecks) {
  std::string token = env->token("ann", {"USE_ROLE"});
  // A null message means that only the status code is compared, which suits the cases where the
  // text comes from the JSON reader.
  struct Case {
    const char* body;
    const char* code;
    const char* message;
  } creates[] = {
      {R"({"requestTemplate":"rt1"})", "PARAM_VALIDATE_ERROR", "Param name and requestTemplate can not empty "},
      {R"({"name":"x"})", "PARAM_VALIDATE_ERROR", "Param name and requestTemplate can not empty "},
      {R"({"name":5})", "PARAM_VALIDATE_ERROR", nullptr},
      {"not json", "PARAM_VALIDATE_ERROR", nullptr},
      // A number out of range is named as it was sent.
      {R"({"name":"x","requestTemplate":"rt1","emergency":1e400})", "PARAM_VALIDATE_ERROR",
       "json: cannot unmarshal number 1e400 into field emergency"},
      {R"({"name":"x","requestTemplate":"rt1","Emergency":-25E+999})", "PARAM_VALIDATE_ERROR",
       "json: cannot unmarshal number -25E+999 into field Emergency"},
  };
  for (const auto& tc : creates) {
    auto reply = env->call("POST", "/request", tc.body, token);
    EXPECT_EQ(reply.statusCode(), tc.code) << tc.body;
    // The check on null is needed: comparing the reply with a null pointer would not be a valid
    // string comparison.
    if (tc.message) EXPECT_EQ(reply.message(), tc.message) << tc.body;
  }

  auto created = env->call("POST", "/request", R"({"name":"first","requestTemplate":"rt1","emergency":3})", token);
  ASSERT_EQ(created.statusCode(), "OK") << created.message();
  std::string id = str(created.data().at("id"));
  // The row itself is stored as Draft, as the check after the update shows.
  EXPECT_EQ(created.data().at("status"), "");  // stored values are not filled into the answer

  // The name is required on every update, even when another field is the one to change.
  auto noName = env->call("PUT", "/request/" + id, R"({"handler":"h"})", token);
  EXPECT_EQ(noName.statusCode(), "PARAM_VALIDATE_ERROR");
  EXPECT_EQ(noName.message(), "Param id and name can not empty ");

  // The path names the request, whatever id the body carries.
  auto updated = env->call("PUT", "/request/" + id,
                           R"({"id":"other","name":"second","expectTime":"soon","emergency":1,"handler":"hh"})", token);
  ASSERT_EQ(updated.statusCode(), "OK") << updated.message();
  // The body says "other"; both the answer and the stored row go by the id in the path.
  EXPECT_EQ(updated.data().at("id"), bj::value(id));
  EXPECT_EQ(updated.data().at("updatedBy"), "ann");
  auto row = env->rows("select * from request where id=" + quote(id)).at(0);
  EXPECT_EQ(row["name"], "second");
  // The expected time is kept as the text that was sent; it is not checked for being a date.
  EXPECT_EQ(row["expect_time"], "soon");
  EXPECT_EQ(row["emergency"], "1");
  EXPECT_EQ(row["handler"], "hh");
  // An update of the other fields leaves the status alone.
  EXPECT_EQ(row["status"], "Draft");

  // Deleting twice succeeds twice; the rows stay, only del_flag changes.
  for (int i = 0; i < 2; ++i) {
    // The answer is compared as a whole string, so an added member or an error on the second round
    // would show.
    auto deleted = env->call("DELETE", "/request/" + id, "", token);
    EXPECT_EQ(bj::serialize(deleted.body), R"({"statusCode":"OK","data":[]})");
  }
  EXPECT_EQ(cell(*env, "select del_flag from request where id=" + quote(id), "del_flag"), "1");
  EXPECT_EQ(env->count("select * from form where id=" + quote(row["form"])), 1);
  // Each delete is logged, also the one that finds the flag already set.
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='delete'"), 2);
  // One entry, although two updates were sent: the one refused for its missing name leaves no log.
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='update'"), 1);
  // A deleted request stays readable.
  EXPECT_EQ(env->call("GET", "/request/" + id, "", token).statusCode(), "OK");
}

// Before a request is made, the template's stored process definition id is
// renewed by name from the platform core's usable definitions.
TEST_F(RequestRecords, CreateRenewsTheProcessDefinitionId) {
  std::string token = env->token("sam", {"USE2"});
  // rt-s was seeded with old-9 and the name "Renamed process". The lookup goes by that name, and
  // the id found is written back to the template, not just used for this request.
  auto renewed = env->call("POST", "/request", R"({"name":"stale","requestTemplate":"rt-s"})", token);
  ASSERT_EQ(renewed.statusCode(), "OK") << renewed.message();
  EXPECT_EQ(cell(*env, "select proc_def_id from request_template where id='rt-s'", "proc_def_id"), "new-9");

  // Counted before the call, because other tests have left requests in the table.
  int64_t before = env->count("select * from request");
  auto lost = env->call("POST", "/request", R"({"name":"lost","requestTemplate":"rt-f"})", token);
  EXPECT_EQ(lost.statusCode(), "SERVER_HANDLE_ERROR");
  // rt-f names a process that the platform core does not list. Creation stops there, before a
  // request row is written.
  EXPECT_EQ(lost.message(), "Try to sync proDefId fail,Find 0 record from process list by query proDefName:Nowhere  ");
  EXPECT_EQ(env->count("select * from request"), before);
}

TEST_F(RequestRecords, ListByPermission) {
  // The arguments after the id are creator, status, process instance and template. l-own is the
  // caller's own with a template that does not exist, l-use and l-mgmt belong to someone else and
  // are reached through roles, and l-del is the caller's own but deleted.
  insertRequest(*env, "l-own", "lea", "Draft", "", "rt-gone");
  insertRequest(*env, "l-use", "zed", "Draft", "", "rt1");
  insertRequest(*env, "l-mgmt", "zed", "Draft", "", "rt2");
  insertRequest(*env, "l-del", "lea");
  env->sql("update request set del_flag=1 where id='l-del'");
  // USE_ROLE opens the requests of rt1 for use and MGR2 those of rt2 for management, so each list
  // shows the caller's own request and one more.
  std::string token = env->token("lea", {"USE_ROLE", "MGR2"});
  // The filter narrows the answer to ids containing "l-", since the database is shared with the
  // other tests.
  const char* unpaged = R"({"filters":[{"name":"id","operator":"contains","value":"l-"}]})";

  auto use = env->call("POST", "/user/request/use", unpaged, token);
  ASSERT_EQ(use.statusCode(), "OK") << use.message();
  EXPECT_EQ(listedIds(use), (Ids{"l-own", "l-use"}));
  // The permission in the path is compared without regard to case.
  for (const char* permission : {"mgmt", "MgMt", "MGMT"}) {
    auto mgmt = env->call("POST", std::string("/user/request/") + permission, unpaged, token);
    EXPECT_EQ(listedIds(mgmt), (Ids{"l-mgmt", "l-own"})) << permission;
  }
  // An unknown permission is treated like use; it is not refused.
  EXPECT_EQ(listedIds(env->call("POST", "/user/request/other", unpaged, token)), (Ids{"l-own", "l-use"}));

  // Without roles the caller sees his own live requests.
  auto alone = env->call("POST", "/user/request/use", unpaged, env->token("lea", {}));
  // An empty role list must still give a valid query.
  ASSERT_EQ(alone.statusCode(), "OK") << alone.message();
  EXPECT_EQ(listedIds(alone), Ids{"l-own"});

  // Display names and manage roles of the templates.
  auto mgmt = env->call("POST", "/user/request/mgmt", unpaged, token);
  // Two rows are expected: l-mgmt with a template that exists, and l-own whose template does not.
  for (const auto& row : mgmt.data().at("contents").as_array()) {
    if (row.at("id") == "l-mgmt") {
      EXPECT_EQ(row.at("requestTemplateName"), "Beta(beta)");
      auto roles = row.at("handleRoles").as_array();
      // The two management roles MGR2 and MGR3; the use role of the same template is not among
      // them.
      EXPECT_EQ(roles.size(), 2u);
    } else {
      EXPECT_EQ(row.at("requestTemplateName"), "");  // template row gone
      EXPECT_EQ(row.at("handleRoles"), bj::array());
      // The list does not load attachments, hence null, whereas the single read answers an array.
      EXPECT_EQ(row.at("attachFiles"), nullptr);
      // The cache is left empty in the list; only the single read fills something into it.
      EXPECT_EQ(row.at("cache"), "");
    }
  }

  // Paging counts all rows and reads one page.
  auto page = env->call("POST", "/user/request/use",
                        R"({"filters":[{"name":"id","operator":"contains","value":"l-"}],"paging":true,
                            "pageable":{"startIndex":1,"pageSize":1},"sorting":{"asc":true,"field":"id"}})",
                        token);
  ASSERT_EQ(page.statusCode(), "OK") << page.message();
  // The start index counts from zero: sorted by id the rows are l-own and l-use, so index 1 with a
  // page size of 1 gives l-use. The total is that of the whole filtered list.
  EXPECT_EQ(bj::serialize(page.data().at("pageInfo")), R"({"startIndex":1,"pageSize":1,"totalRows":2})");
  EXPECT_EQ(listedIds(page), Ids{"l-use"});
  EXPECT_EQ(env->call("POST", "/user/request/use", "[", token).statusCode(), "PARAM_VALIDATE_ERROR");
}

// A filter of as many "in" values as one list call may bind, paged and
// unpaged: a paged list reads both its parts with the values bound once, so
// the bound holds as it does unpaged; one value more is refused.
TEST_F(RequestRecords, ListTakesTheFilterValuesOfTheBound) {
  insertRequest(*env, "bound-own", "lea", "Draft", "", "rt-gone");
  insertRequest(*env, "bound-use", "zed", "Draft", "", "rt1");
  insertRequest(*env, "bound-mgmt", "zed", "Draft", "", "rt2");
  std::string token = env->token("lea", {"USE_ROLE", "MGR2"});
  for (size_t values : {32000, 33000, 65000, 65001}) {
    bj::array in{"bound-own", "bound-use", "bound-mgmt"};
    while (in.size() < values) in.emplace_back("bound-none-" + std::to_string(in.size()));
    bj::array filters{bj::object{{"name", "id"}, {"operator", "in"}, {"value", in}}};
    // Beside it, below the bound, a filter of one value.
    if (values < 65000) filters.push_back(bj::object{{"name", "name"}, {"operator", "contains"}, {"value", ""}});
    for (bool paging : {false, true}) {
      bj::object body{{"filters", filters}, {"sorting", bj::object{{"asc", true}, {"field", "id"}}}};
      if (paging) {
        body["paging"] = true;
        body["pageable"] = bj::object{{"startIndex", 0}, {"pageSize", 10}};
      }
      for (const char* permission : {"use", "mgmt"}) {
        SCOPED_TRACE(std::to_string(values) + " values, " + permission + (paging ? ", paged" : ""));
        auto reply = env->call("POST", std::string("/user/request/") + permission, bj::serialize(body), token);
        if (values > 65000) {
          EXPECT_EQ(reply.statusCode(), "PARAM_VALIDATE_ERROR");
          EXPECT_EQ(reply.message(), "Filter id goes past the 65000 values a list query can bind ");
          continue;
        }
        ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
        Ids expected = std::string(permission) == "use" ? Ids{"bound-own", "bound-use"} : Ids{"bound-mgmt", "bound-own"};
        EXPECT_EQ(listedIds(reply), expected);
        EXPECT_EQ(reply.data().at("pageInfo").at("totalRows"), paging ? 2 : 0);
      }
    }
  }
}

// The status table of the refresh: only rows in progress with an instance
// are asked, "InternallyTerminated" is stored as "Termination", failures keep the row.
TEST_F(RequestRecords, ListRefreshesStatusFromThePlatformCore) {
  // Each case inserts one row, prepares the platform core's answer for its instance and names the
  // status that the list must both show and store. The suffix in brackets comes from the task
  // nodes: a Faulted node gives InProgress(Faulted). A stored status with a suffix still counts as
  // in progress, so s-back and s-done are asked again and lose it.
  struct Case {
    const char* id;
    const char* status;
    const char* instance;
    const char* answer;  // the platform core's answer for the instance; nullptr: never asked
    const char* shown;
  } cases[] = {
      {"s-plain", "InProgress", "101", R"({"status":"OK","data":{"status":"InProgress"}})", "InProgress"},
      {"s-fault", "InProgress", "102",
       R"({"status":"OK","data":{"status":"InProgress","taskNodeInstances":[{"status":"Completed"},{"status":"Faulted"}]}})",
       "InProgress(Faulted)"},
      {"s-time", "InProgress", "103",
       R"({"status":"OK","data":{"status":"InProgress","taskNodeInstances":[{"status":"Timeouted"},{"status":"Faulted"}]}})",
       "InProgress(Timeouted)"},
      {"s-back", "InProgress(Faulted)", "104", R"({"status":"OK","data":{"status":"InProgress"}})", "InProgress"},
      {"s-term", "InProgress", "105", R"({"status":"OK","data":{"status":"InternallyTerminated"}})", "Termination"},
      {"s-done", "InProgress(Timeouted)", "106", R"({"status":"OK","data":{"status":"Completed"}})", "Completed"},
      {"s-refused", "InProgress", "107", R"({"status":"ERROR","message":"no instance"})", "InProgress"},
      {"s-broken", "InProgress", "108", "not json", "InProgress"},
      {"s-draft", "Draft", "109", nullptr, "Draft"},
      {"s-noinst", "InProgress", "", nullptr, "InProgress"},
  };
  auto& core = env->core();
  // Drops the calls recorded by earlier tests, since the counts below are exact.
  core.clearCalls();
  for (const auto& tc : cases) {
    insertRequest(*env, tc.id, "rex", tc.status, tc.instance, "rt1");
    // No answer is prepared for a row that must not be asked; the count below checks that no call
    // was made.
    if (tc.answer) {
      core.on("GET", std::string("/platform/v1/process/instances/") + tc.instance,
              standin::textAnswer(tc.answer, 200, "application/json"));
    }
  }
  // A fixed time in the past, so that a refresh that wrote the column would be seen.
  env->sql("update request set updated_time='2000-01-01 00:00:00' where id like 's-%'");
  auto list = env->call("POST", "/user/request/use", R"({"filters":[{"name":"id","operator":"contains","value":"s-"}]})",
                        env->token("rex", {}));
  // Two of the instances answer an error or no JSON at all. The list must still succeed, since the
  // refresh of one row may not fail the others.
  ASSERT_EQ(list.statusCode(), "OK") << list.message();
  std::map<std::string, std::string> shown;
  for (const auto& row : list.data().at("contents").as_array()) shown[str(row.at("id"))] = str(row.at("status"));
  for (const auto& tc : cases) {
    // A row missing from the list shows up here as an empty status, which equals none of the
    // expected ones.
    EXPECT_EQ(shown[tc.id], tc.shown) << tc.id;
    // The new status is also written to the table, not just put into the answer.
    EXPECT_EQ(cell(*env, std::string("select status from request where id='") + tc.id + "'", "status"), tc.shown)
        << tc.id;
    // Without an instance the path would end at the bare prefix, so zero is taken without asking
    // the recorder.
    size_t asked = tc.instance[0] ? core.count("GET", std::string("/platform/v1/process/instances/") + tc.instance) : 0;
    EXPECT_EQ(asked, tc.answer ? 1u : 0u) << tc.id;
  }
  // The refresh does not touch updated_time.
  EXPECT_EQ(env->count("select * from request where id like 's-%' and updated_time<>'2000-01-01 00:00:00'"), 0);
}

TEST_F(RequestRecords, CachesAndFormRows) {
  std::string token = env->token("max", {"USE2"});
  auto created = env->call("POST", "/request", R"({"name":"hosts","requestTemplate":"rt2"})", token);
  // Creation leaves both caches empty, which the next reads rely on.
  ASSERT_EQ(created.statusCode(), "OK") << created.message();
  std::string id = str(created.data().at("id"));
  std::string form = cell(*env, "select form from request where id=" + quote(id), "form");

  // Caches never saved read as empty records.
  EXPECT_EQ(bj::serialize(env->call("GET", "/request-data/get/" + id + "/data", "", token).data()),
            R"({"rootEntityId":"","data":[]})");
  // An unsaved bind cache answers an empty array for the nodes, not null.
  auto emptyBind = env->call("GET", "/request-data/get/" + id + "/bind", "", token).data();
  EXPECT_EQ(emptyBind.at("taskNodeBindInfos"), bj::array());
  EXPECT_EQ(emptyBind.at("procDefId"), "");

  // The detail without a saved cache fails with the reader's message.
  auto detail = env->call("GET", "/request/detail/" + id, "", token);
  EXPECT_EQ(detail.statusCode(), "SERVER_HANDLE_ERROR");
  // A search backwards from position 0 tests for a prefix; the rest of the message is the JSON
  // reader's own text.
  EXPECT_EQ(detail.message().rfind("Try to json unmarshal request cache fail,", 0), 0u) << detail.message();

  auto tables = env->call("GET", "/request-data/preview?requestId=" + id + "&rootEntityId=", "", token).data();
  // The three items of rt2 share the group demo:host, so they make one table.
  ASSERT_EQ(tables.at("data").as_array().size(), 1u);
  // A reference into the tables: each assignment below changes the body that is serialised next.
  // It holds as long as tables is not replaced.
  auto& value = tables.as_object()["data"].as_array()[0].as_object()["value"];

  // A list under an item that is not multiple is refused and nothing changes.
  value = bj::parse(R"([{"entityData":{"tags":["a"],"size":["no"]}}])");
  auto refused = env->call("POST", "/request-data/save/" + id + "/data", bj::serialize(tables), token);
  // size is seeded as not multiple, so the list ["no"] cannot be stored under it.
  EXPECT_EQ(refused.statusCode(), "SERVER_HANDLE_ERROR");
  // The check comes before any write: neither the cache nor a form row of the valid tags value is
  // stored.
  EXPECT_EQ(cell(*env, "select cache from request where id=" + quote(id), "cache"), "");
  EXPECT_EQ(env->count("select * from form_item where form=" + quote(form)), 0);

  // A multiple item stores its list joined; a missing multiple item stores no row,
  // a missing other item a NULL row; numbers are stored as numbers.
  value = bj::parse(R"([{"entityData":{"tags":["a","b"],"size":7}},{"entityData":{"note":"n"}}])");
  auto saved = env->call("POST", "/request-data/save/" + id + "/data", bj::serialize(tables), token);
  ASSERT_EQ(saved.statusCode(), "OK") << saved.message();
  // The rows were sent without ids. The save assigns them and returns them in the answer, and the
  // form rows are found by them.
  auto rows = saved.data().at("data").at(0).at("value").as_array();
  std::string first = str(rows[0].at("id"));
  std::string second = str(rows[1].at("id"));
  EXPECT_NE(first, second);
  EXPECT_EQ(cell(*env, "select value from form_item where row_data_id=" + quote(first) + " and name='tags'", "value"),
            "a,b");
  EXPECT_EQ(cell(*env, "select value from form_item where row_data_id=" + quote(first) + " and name='size'", "value"), "7");
  EXPECT_EQ(env->count("select * from form_item where row_data_id=" + quote(first) + " and name='note' and value is null"),
            1);
  EXPECT_EQ(env->count("select * from form_item where row_data_id=" + quote(second) + " and name='tags'"), 0);
  // Three rows for the first data row and two for the second, whose missing tags store nothing.
  EXPECT_EQ(env->count("select * from form_item where form=" + quote(form)), 5);
  // The group is copied from the item template, since the row itself does not name it.
  EXPECT_EQ(cell(*env, "select item_group from form_item where row_data_id=" + quote(second) + " and name='note'",
                 "item_group"),
            "demo:host");

  // Saving the answer again keeps the ids and rewrites the rows whole.
  auto again = env->call("POST", "/request-data/save/" + id + "/data", bj::serialize(saved.data()), token);
  ASSERT_EQ(again.statusCode(), "OK") << again.message();
  // The rows now carry their ids, and the save keeps an id that is present instead of making a new
  // one.
  EXPECT_EQ(str(again.data().at("data").at(0).at("value").at(0).at("id")), first);
  // Still five and not ten: the old form rows are replaced, not added to.
  EXPECT_EQ(env->count("select * from form_item where form=" + quote(form)), 5);

  // The single read carries the saved root entity id in cache.
  env->sql("update request set cache=replace(cache,'\"rootEntityId\":\"\"','\"rootEntityId\":\"g42\"') where id=" +
           quote(id));
  // The statement above edits the stored JSON as text, which works because the cache is written
  // without spaces. An empty root id would leave nothing to tell apart from an unset cache member.
  auto read = env->call("GET", "/request/" + id, "", token);
  EXPECT_EQ(read.data().at("cache"), "g42");
  EXPECT_EQ(read.data().at("attachFiles"), bj::array());

  // The read and the detail carry the request's attachments with id and name.
  env->sql("insert into attach_file(id,name,s3_bucket_name,s3_key_name,request) values ('af1','plan.txt','b','k'," +
           quote(id) + ")");
  // Only the id and the name are filled in. The bucket, the key and the request of the row come
  // back empty, although the table holds them.
  EXPECT_EQ(bj::serialize(env->call("GET", "/request/" + id, "", token).data().at("attachFiles")),
            R"([{"id":"af1","name":"plan.txt","s3BucketName":"","s3KeyName":"","delFlag":0,"request":"","task":""}])");
  auto detailOk = env->call("GET", "/request/detail/" + id, "", token);
  // The same call failed earlier in this test; now a data cache has been saved for it to read.
  ASSERT_EQ(detailOk.statusCode(), "OK") << detailOk.message();
  EXPECT_EQ(detailOk.data().at("data").at(0).at("formData").as_array().size(), 1u);
  EXPECT_EQ(detailOk.data().at("data").at(0).at("attachFiles").at(0).at("id"), "af1");
}

// Saves of one request's data cache released together: they take their turns
// on the request row, none ends as a deadlock victim, and every one answers
// success; what stays is one save's rows.
TEST_F(RequestRecords, ConcurrentDataCacheSavesAllSucceed) {
  std::string token = env->token("max", {"USE2"});
  auto [id, form, first] = savedRequest("busy", token);
  // The request has been saved once, so the rows sent below already have ids and each save has
  // earlier form rows to replace.
  ASSERT_EQ(first.statusCode(), "OK") << first.message();
  const std::string body = bj::serialize(first.data());

  LogCapture log("cache_saves");
  // Sends the server's log to the capture for the length of the test. It is declared after the
  // capture and so destroyed before it, which puts the old logger back while the capture still
  // exists.
  LoggerSwap swap(serverLogger, log.logger());
  constexpr int kSaves = 10;
  // Each thread waits until all ten have arrived, so the saves start together rather than in the
  // order the threads were made.
  std::barrier start(kSaves);
  // Sized beforehand, so each thread writes its own element and no lock is needed.
  std::vector<ApiReply> replies(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    // The index is copied because the loop goes on changing it. The rest is shared by reference
    // and outlives the threads, as they are joined before the function ends.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] = env->call("POST", "/request-data/save/" + id + "/data", body, token);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.statusCode(), "OK") << r.message();
  // A success alone would not show this: a save that deadlocked and was repeated would also answer
  // OK, but would leave a log entry.
  EXPECT_EQ(log.entries("Transaction retried").size(), 0u);
  // Interleaved saves could leave rows of several; five is what one save writes.
  EXPECT_EQ(env->count("select * from form_item where form=" + quote(form)), 5);
}

// A data cache save writes one form row per item and row of a table: a short
// body of many items by many rows is refused before anything is built, and
// the stored cache and form rows stay as they were.
TEST_F(RequestRecords, DataCacheOfManyItemsByManyRowsIsRefused) {
  std::string token = env->token("max", {"USE2"});
  auto [id, form, first] = savedRequest("wide", token);
  ASSERT_EQ(first.statusCode(), "OK") << first.message();
  // Kept to show that the refused saves leave the stored cache exactly as it is.
  const std::string cache = cell(*env, "select cache from request where id=" + quote(id), "cache");

  // Titles and rows are empty objects, so a thousand of each take only a few kilobytes. What
  // counts is their product, which is what the save would have to write.
  auto table = [](const char* group, size_t items, size_t rows) {
    // Round brackets make that many copies of the empty object; curly ones would make a list of
    // two elements, the number and the object.
    bj::array title(items, bj::object()), value(rows, bj::object());
    return bj::object{{"packageName", "demo"}, {"entity", "host"}, {"itemGroup", group}, {"title", title},
                      {"value", value}};
  };
  // The products are 1,000,000 for the first case and 317 by 316, or 100,172, for the second. In
  // the third each table has 60,000, which fits alone, but together they make 120,000. The group
  // is the one at which the running total passes the bound, so demo:b there.
  struct Case {
    const char* what;
    bj::array data;
    const char* group;
  } cases[] = {
      {"a thousand items by a thousand rows", {table("demo:host", 1000, 1000)}, "demo:host"},
      {"just past the bound", {table("demo:host", 317, 316)}, "demo:host"},
      {"two tables past the bound together", {table("demo:a", 200, 300), table("demo:b", 200, 300)}, "demo:b"},
  };
  for (auto& c : cases) {
    auto body = bj::serialize(bj::object{{"rootEntityId", ""}, {"data", c.data}});
    // Shows that the bodies are short, so the refusal comes from the number of items and not from
    // the size of the request.
    ASSERT_LT(body.size(), 16384u) << c.what;
    auto refused = env->call("POST", "/request-data/save/" + id + "/data", body, token);
    EXPECT_EQ(refused.statusCode(), "PARAM_VALIDATE_ERROR") << c.what;
    EXPECT_EQ(refused.message(), std::string("Form data of ") + c.group +
                                     " goes past the 100000 item values one save can store ")
        << c.what;
    EXPECT_EQ(cell(*env, "select cache from request where id=" + quote(id), "cache"), cache) << c.what;
    EXPECT_EQ(env->count("select * from form_item where form=" + quote(form)), 5) << c.what;
  }
}

// A free value nested to the reader's bound is stored and answered unchanged;
// one level more is refused and changes nothing.
TEST_F(RequestRecords, BindCacheKeepsValuesNestedToTheBound) {
  std::string token = env->token("deep", {"USE2"});
  // Any user with the use role of rt2 will do; the form plays no part, as just the bind cache is
  // written.
  auto created = env->call("POST", "/request", R"({"name":"deep","requestTemplate":"rt2"})", token);
  ASSERT_EQ(created.statusCode(), "OK") << created.message();
  std::string id = str(created.data().at("id"));
  // Alternates objects and lists, so both kinds count towards the depth: two levels give
  // {"guid":["g1"]}. The closing loop runs backwards so that each bracket matches its opening one.
  auto nested = [](size_t levels) {
    std::string s;
    for (size_t i = 0; i < levels; ++i) s += (i % 2) ? "[" : R"({"guid":)";
    s += R"("g1")";
    // The counter is unsigned, so it is tested before it is lowered; a condition of i >= 0 would
    // hold forever.
    for (size_t i = levels; i-- > 0;) s += (i % 2) ? "]" : "}";
    return s;
  };
  // The body itself and rootEntityValue are the first two of the 1000 levels.
  const std::string deepest = nested(998);
  auto body = [&](const std::string& value) {
    return R"({"procDefId":"pd2","rootEntityValue":{"oid":"o1","fullEntityDataId":)" + value + "}}";
  };
  auto saved = env->call("POST", "/request-data/save/" + id + "/bind", body(deepest), token);
  // Compared as text, so a change in the order or the spacing of the value would be noticed too.
  // The comma behind it shows that the value ends there. Just 200 characters are printed on
  // failure, as the reply is long.
  EXPECT_NE(saved.text.find(R"("fullEntityDataId":)" + deepest + ","), std::string::npos) << saved.text.substr(0, 200);
  auto read = env->call("GET", "/request-data/get/" + id + "/bind", "", token);
  EXPECT_NE(read.text.find(R"("fullEntityDataId":)" + deepest + ","), std::string::npos) << read.text.substr(0, 200);

  // Read before the refused save, for comparison afterwards.
  std::string stored = cell(*env, "select bind_cache from request where id=" + quote(id), "bind_cache");
  // 999 levels and the two around them make 1001.
  auto refused = env->call("POST", "/request-data/save/" + id + "/bind", body(nested(999)), token);
  EXPECT_EQ(refused.statusCode(), "PARAM_VALIDATE_ERROR");
  EXPECT_EQ(refused.message(), "json: lists and objects nest deeper than 1000 levels");
  EXPECT_EQ(cell(*env, "select bind_cache from request where id=" + quote(id), "bind_cache"), stored);
}

TEST_F(RequestRecords, RootFormAndRootEntities) {
  std::string token = env->token("ivy", {"USE2"});
  // e-1 uses rt2 with its entity host, e-x uses rt-x, whose entity name is empty.
  insertRequest(*env, "e-1", "ivy", "Draft", "", "rt2");
  insertRequest(*env, "e-x", "ivy", "Draft", "", "rt-x");

  auto form = env->call("GET", "/request-root/e-1", "", token);
  ASSERT_EQ(form.statusCode(), "OK") << form.message();
  // The answer describes the template, so the id is that of rt2 and not of the request.
  EXPECT_EQ(form.data().at("id"), "rt2");
  EXPECT_EQ(form.data().at("entityName"), "host");
  EXPECT_EQ(form.data().at("formItems").as_array().size(), 3u);
  EXPECT_EQ(form.data().at("taskTemplates"), nullptr);

  auto& core = env->core();
  // Reset here so that the count below proves that neither refused request reached the platform
  // core.
  core.clearCalls();
  EXPECT_EQ(env->call("GET", "/entity/data", "", token).message(), "Param requestId can not empty ");
  auto illegal = env->call("GET", "/entity/data?requestId=e-x", "", token);
  // rt-x has a package but no entity, and one of the two missing is enough to refuse.
  EXPECT_EQ(illegal.message(), "RequestTemplate packageName or entityName illegal ");
  EXPECT_EQ(core.calls().size(), 0u);

  // A refusal of the platform core comes back inside the success envelope.
  core.on("GET", "/platform/v1/process/definitions/pd2/root-entities",
          standin::textAnswer(R"({"status":"ERROR","message":"no permission"})", 200, "application/json"));
  // e-1 leads to rt2 and from there to the definition pd2, the path for which the refusal was
  // prepared.
  auto refused = env->call("GET", "/entity/data?requestId=e-1", "", token);
  EXPECT_EQ(bj::serialize(refused.body),
            R"({"statusCode":"OK","data":{"status":"ERROR","message":"no permission","data":null}})");

  // The template id is given but the entity data id is not; both are needed.
  auto missing = env->call("GET", "/process/preview?requestTemplateId=rt2", "", token);
  EXPECT_EQ(missing.statusCode(), "PARAM_VALIDATE_ERROR");
  EXPECT_EQ(missing.message(), "Param requestTemplateId or entityDataId can not empty ");
}

// The template editors and the root form answer stored items, whose options
// are null; only the tables of the data cache carry an (empty) option list.
TEST_F(RequestRecords, StoredFormItemsAnswerNullOptions) {
  // The request belongs to ann, who reads it below; the two template paths are read by a manager
  // instead.
  insertRequest(*env, "sl-1", "ann");
  const std::string manager = env->token("mo", {"MGR"});
  const std::string owner = env->token("ann", {"USE_ROLE"});
  struct Case {
    const char* path;
    // A reference to one of the two strings above, which outlive the table.
    const std::string& token;
    const char* items;  // where the items lie in data
    bool options;       // true: selectList is an empty list
  } cases[] = {
      {"/request-form-template/rt1", manager, "/items", false},
      {"/task-template/rt1/d2", manager, "/items", false},
      {"/request-root/sl-1", owner, "/formItems", false},
      {"/request-data/preview?requestId=sl-1&rootEntityId=", owner, "/data/0/title", true},
  };
  for (const auto& tc : cases) {
    auto reply = env->call("GET", tc.path, "", tc.token);
    ASSERT_EQ(reply.statusCode(), "OK") << tc.path << ": " << reply.message();
    // The path is a JSON pointer into the data member, so /data/0/title is the title of the first
    // table.
    const bj::value& items = reply.data().at_pointer(tc.items);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(items.as_array().empty()) << tc.path;
    for (const auto& item : items.as_array()) {
      // Checked first, because reading a member that does not exist throws. It also tells a
      // missing member from one that is null.
      ASSERT_TRUE(item.as_object().contains("selectList")) << tc.path;
      if (tc.options) {
        EXPECT_EQ(bj::serialize(item.at("selectList")), "[]") << tc.path;
      } else {
        EXPECT_TRUE(item.at("selectList").is_null()) << tc.path << ": " << bj::serialize(item);
      }
    }
  }
}

// Every name that the request's own column takes makes a request, although its
// form row is named with six more characters.
TEST_F(RequestRecords, LongestRequestNamesCanBeCreated) {
  std::string token = env->token("lena", {"USE_ROLE"});
  // Repeats a piece rather than a character, since the longer pieces below are several bytes each.
  auto repeat = [](const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  // The limit is counted in characters, not bytes: 255 two-byte characters are 510 bytes and still
  // fit. The first two names lie on either side of the point where the six added characters pass
  // 255: 249 gives 255 and 250 gives 256.
  struct Case {
    std::string name;
    bool created;
  } cases[] = {
      {repeat("a", 249), true},
      {repeat("b", 250), true},
      {repeat("c", 255), true},
      {repeat("\xC3\xA9", 255), true},          // two bytes each
      {repeat("\xF0\x9F\x93\xA6", 255), true},  // four bytes each
      {repeat("d", 256), false},               // longer than the request's column
  };
  for (const auto& tc : cases) {
    // Counted anew for each case, since the earlier ones have added rows.
    int64_t requests = env->count("select * from request");
    int64_t forms = env->count("select * from form");
    auto reply = env->call("POST", "/request",
                           bj::serialize(bj::object{{"name", tc.name}, {"requestTemplate", "rt1"}}), token);
    // The first four bytes and the length in bytes are enough to name the case without printing it
    // whole.
    const std::string what = tc.name.substr(0, 4) + " x" + std::to_string(tc.name.size());
    if (!tc.created) {
      EXPECT_EQ(reply.statusCode(), "SERVER_HANDLE_ERROR") << what;
      EXPECT_EQ(env->count("select * from request"), requests) << what;
      // The form must not remain either, or a refused name would leave a form without a request.
      EXPECT_EQ(env->count("select * from form"), forms) << what;
      continue;
    }
    ASSERT_EQ(reply.statusCode(), "OK") << what << ": " << reply.message();
    std::string id = str(reply.data().at("id"));
    auto row = env->rows("select name,form from request where id=" + quote(id)).at(0);
    EXPECT_EQ(row["name"], tc.name) << what;
    // The suffix is stored in full even for the longest name, so the form's column is the wider
    // one and nothing is cut off.
    EXPECT_EQ(cell(*env, "select name from form where id=" + quote(row["form"]), "name"), tc.name + "__form") << what;
  }
}
