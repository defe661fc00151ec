// Template groups over HTTP: create, change, list by manage role, soft delete.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>

#include "support/role_env.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using test::str;

namespace {

// Drives the template group endpoints over HTTP and checks both the JSON replies and the rows left
// in the database. The environment is shared between tests, so SetUp empties the tables first;
// that is why a test can read `[0]` and mean a row it made itself. A typical test gets a token for
// a user and roles, writes through create or a raw call, looks up the generated id by name, then
// reads back through list or SQL. Access depends on the roles in the token, so the same request is
// often repeated with different tokens.
class GroupTest : public test::SharedEnvTest<test::TemplateEnv> {
 protected:
  // Only OPS and DEV get a local role row. The test that uses NO_ROW depends on that role being
  // absent here.
  void SetUp() override {
    env().sql("delete from request_template_group; delete from request_template; delete from `role`;"
              "insert into `role`(id,display_name,core_id) values ('OPS','Operators','c1'),('DEV','Developers','c2')");
  }


  // The description is derived from the name, so "Hosts" is stored with "about Hosts" and a test
  // can check it without passing it. The reply comes back unchecked: callers assert the status
  // themselves, refusals included.
  test::ApiReply create(const std::string& name, const std::string& manageRole, const std::string& token) {
    boost::json::object body{{"name", name}, {"description", "about " + name}, {"manageRole", manageRole}};
    return env().call("POST", "/request-template-group", boost::json::serialize(body), token);
  }

  // The id of the only group with that name.
  std::string idOf(const std::string& name) {
    auto rows = env().rows("select id from request_template_group where name='" + name + "'");
    // A fatal ASSERT needs a function returning void, so this only records the failure. The next
    // line therefore guards the empty result itself and returns "" instead of indexing no rows;
    // with duplicates the first id is returned.
    EXPECT_EQ(rows.size(), 1u) << name;
    return rows.empty() ? "" : rows[0]["id"];
  }

  // The default body asks for no paging, filter or sorting. Tests that compare several names pass
  // a sorting, since no order is requested otherwise.
  test::ApiReply list(const std::string& token, const std::string& body = "{}") {
    return env().call("POST", "/request-template-group/query", body, token);
  }

  // Keeps the order of the reply, so a comparison also checks sorting. `at` and `as_array` throw
  // when the contents are missing or not an array, so check the status before calling this on a
  // reply that may have failed.
  static std::vector<std::string> names(const test::ApiReply& reply) {
    std::vector<std::string> out;
    for (const auto& row : reply.data().at("contents").as_array()) out.push_back(str(row.at("name")));
    return out;
  }

};

TEST_F(GroupTest, ManagersSeeTheirGroupsWithTheRoleDisplayName) {
  std::string ops = env().token("olga", {"OPS"});
  std::string dev = env().token("dan", {"DEV"});
  ASSERT_EQ(create("Hosts", "OPS", ops).statusCode(), "OK");
  ASSERT_EQ(create("Apps", "DEV", ops).statusCode(), "OK") << "a group may name a role the creator does not hold";
  ASSERT_EQ(create("Orphans", "NO_ROW", env().token("nina", {"NO_ROW"})).statusCode(), "OK");

  auto mine = list(ops);
  ASSERT_EQ(mine.statusCode(), "OK") << mine.message();
  EXPECT_EQ(names(mine), std::vector<std::string>{"Hosts"}) << "the creator does not see the DEV group";
  const auto& row = mine.data().at("contents").as_array()[0].as_object();
  EXPECT_EQ(str(row.at("manageRole")), "OPS");
  EXPECT_EQ(str(row.at("manageRoleObj").at("id")), "OPS");
  EXPECT_EQ(str(row.at("manageRoleObj").at("displayName")), "Operators");
  // The seeded OPS row has core_id 'c1', so an empty value here shows that it is left out and not
  // merely absent from the table.
  EXPECT_EQ(str(row.at("manageRoleObj").at("coreId")), "") << "only id and display name are filled";
  EXPECT_EQ(str(row.at("description")), "about Hosts");
  // 19 characters is the length of "YYYY-MM-DD hh:mm:ss"; the value itself is not checked.
  EXPECT_EQ(str(row.at("createdTime")).size(), 19u);
  EXPECT_EQ(row.at("createdTime"), row.at("updatedTime"));
  // Without paging all the numbers stay 0 although one row is returned, so totalRows is a count
  // only in paged replies.
  EXPECT_EQ(boost::json::serialize(mine.data().at("pageInfo")), R"({"startIndex":0,"pageSize":0,"totalRows":0})");

  EXPECT_EQ(names(list(dev)), std::vector<std::string>{"Apps"});
  auto orphan = list(env().token("nina", {"NO_ROW"}));
  ASSERT_EQ(names(orphan), std::vector<std::string>{"Orphans"});
  const auto& obj = orphan.data().at("contents").as_array()[0].at("manageRoleObj");
  EXPECT_EQ(str(obj.at("id")), "NO_ROW");
  EXPECT_EQ(str(obj.at("displayName")), "") << "a role without a local row has no display name";
}

TEST_F(GroupTest, CreatorAndChangerComeFromTheToken) {
  // Each field the server must decide for itself gets a value that differs from the expected one,
  // so accepting any of them from the body would show in the row.
  boost::json::object body{{"name", "Hosts"}, {"manageRole", "OPS"}, {"createdBy", "mallory"},
                           {"updatedBy", "mallory"}, {"id", "chosen-id"}, {"delFlag", 1}};
  ASSERT_EQ(env().call("POST", "/request-template-group", boost::json::serialize(body), env().token("olga", {"OPS"}))
                .statusCode(),
            "OK");
  std::string id = idOf("Hosts");
  EXPECT_NE(id, "chosen-id") << "the id is made anew";
  auto row = env().rows("select * from request_template_group")[0];
  EXPECT_EQ(row["created_by"], "olga");
  EXPECT_EQ(row["updated_by"], "olga");
  EXPECT_EQ(row["del_flag"], "0");

  // The body still carries "mallory" in createdBy and updatedBy. The change is sent by oscar, a
  // second holder of OPS, so that updated_by must move while created_by stays with olga.
  body["id"] = id;
  body["name"] = "Hosts and VMs";
  body["description"] = "changed";
  auto put = env().call("PUT", "/request-template-group", boost::json::serialize(body), env().token("oscar", {"OPS"}));
  ASSERT_EQ(put.statusCode(), "OK") << put.message();
  row = env().rows("select * from request_template_group")[0];
  EXPECT_EQ(row["name"], "Hosts and VMs");
  EXPECT_EQ(row["description"], "changed");
  EXPECT_EQ(row["created_by"], "olga");
  EXPECT_EQ(row["updated_by"], "oscar");
}

TEST_F(GroupTest, OnlyTheManageRoleMayChangeOrDelete) {
  ASSERT_EQ(create("Hosts", "OPS", env().token("olga", {"OPS"})).statusCode(), "OK");
  std::string id = idOf("Hosts");
  // The body names DEV as the new manage role, which dan holds. Checking the role in the request
  // instead of the stored one would let his PUT through.
  boost::json::object body{{"id", id}, {"name", "Taken over"}, {"manageRole", "DEV"}};
  struct Case {
    const char* name;
    std::string token;
  };
  const Case refused[] = {
      {"other role", env().token("dan", {"DEV"})},
      {"no role at all", env().tokenWithoutRoles("dan")},
      {"empty role name", env().token("dan", {})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto put = env().call("PUT", "/request-template-group", boost::json::serialize(body), c.token);
    EXPECT_EQ(put.statusCode(), "DATA_PERMISSION_ERROR");
    EXPECT_EQ(put.message(), "Row data permission deny ");
    auto del = env().call("DELETE", "/request-template-group?id=" + id, "", c.token);
    EXPECT_EQ(del.statusCode(), "DATA_PERMISSION_ERROR");
    EXPECT_EQ(del.message(), "Row data permission deny ");
  }
  // Read once after all six refused calls, because a change made by any of them would still be
  // visible here.
  auto row = env().rows("select name,manage_role,del_flag from request_template_group")[0];
  EXPECT_EQ(row["name"], "Hosts");
  EXPECT_EQ(row["manage_role"], "OPS");
  EXPECT_EQ(row["del_flag"], "0");

  // A caller without roles lists nothing and gets no error.
  for (const auto& token : {env().tokenWithoutRoles("dan"), env().token("dan", {})}) {
    // Paging is switched on so that the zero in totalRows is a real count; an unpaged reply shows
    // 0 even when rows are found.
    auto none = list(token, R"({"paging":true,"pageable":{"startIndex":0,"pageSize":10}})");
    ASSERT_EQ(none.statusCode(), "OK") << none.message();
    EXPECT_TRUE(names(none).empty());
    EXPECT_EQ(none.data().at("pageInfo").at("totalRows").as_int64(), 0);
  }
}

// With the database down the manage role cannot be read: a server error
// with its cause, not a refusal.
TEST_F(GroupTest, AFailedRightsReadIsAServerErrorWithItsCause) {
  std::string token = env().token("olga", {"OPS"});
  ASSERT_EQ(create("Hosts", "OPS", token).statusCode(), "OK");
  std::string id = idOf("Hosts");
  boost::json::object body{{"id", id}, {"name", "Renamed"}, {"manageRole", "OPS"}};
  // Token, group and id are prepared before this line, since create and idOf need the database.
  // Olga holds OPS, so a permission error below could not be a rightful refusal.
  test::DatabaseOutage outage;
  using Call = std::tuple<std::string, std::string, std::string>;
  for (const auto& [method, path, text] : {Call{"PUT", "/request-template-group", boost::json::serialize(body)},
                                           Call{"DELETE", "/request-template-group?id=" + id, ""}}) {
    auto r = env().call(method, path, text, token);
    EXPECT_EQ(r.statusCode(), "SERVER_HANDLE_ERROR") << method;
    const std::string prefix = "Try to query database data fail,";
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.message().rfind(prefix, 0), 0u) << method << ": " << r.message();
    // The prefix has 32 characters, so the message needs at least 34: a single trailing space or
    // full stop does not count as a cause.
    EXPECT_GT(r.message().size(), prefix.size() + 1) << method << ": the cause follows";
  }
}

TEST_F(GroupTest, DeleteFlagsTheGroupAndKeepsItsTemplates) {
  std::string ops = env().token("olga", {"OPS"});
  ASSERT_EQ(create("Hosts", "OPS", ops).statusCode(), "OK");
  std::string id = idOf("Hosts");
  env().sql("insert into request_template(id,`group`,name) values ('t1','" + id + "','Host request')");
  auto del = env().call("DELETE", "/request-template-group?id=" + id, "", ops);
  ASSERT_EQ(del.statusCode(), "OK") << del.message();
  EXPECT_EQ(boost::json::serialize(del.body), R"({"statusCode":"OK","data":[]})");
  EXPECT_TRUE(names(list(ops)).empty());
  EXPECT_EQ(env().rows("select del_flag from request_template_group")[0]["del_flag"], "1");
  // The template keeps its group id, so deleting the group neither removes nor detaches it.
  EXPECT_EQ(env().rows("select `group` from request_template")[0]["group"], id);

  // The flag does not take the group from its manager.
  boost::json::object body{{"id", id}, {"name", "Still mine"}, {"manageRole", "OPS"}};
  EXPECT_EQ(env().call("PUT", "/request-template-group", boost::json::serialize(body), ops).statusCode(), "OK");
}

TEST_F(GroupTest, BodyAndIdChecks) {
  std::string ops = env().token("olga", {"OPS"});
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    const char* code;
    const char* message;  // "" : any text
  };
  // The caller holds OPS, so these refusals come from the input checks and not from missing
  // rights. For PUT the body check comes before any lookup: id "x" matches no group, yet the
  // missing manageRole is what gets reported. A body that is otherwise valid but has a missing or
  // empty id is answered with the name of the parameter.
  const Case cases[] = {
      {"POST", "/request-template-group", R"({"manageRole":"OPS"})", "PARAM_VALIDATE_ERROR", ""},
      {"POST", "/request-template-group", R"({"name":"","manageRole":"OPS"})", "PARAM_VALIDATE_ERROR", ""},
      {"POST", "/request-template-group", R"({"name":"n"})", "PARAM_VALIDATE_ERROR", ""},
      {"POST", "/request-template-group", "not json", "PARAM_VALIDATE_ERROR", ""},
      {"PUT", "/request-template-group", R"({"id":"x","name":"n"})", "PARAM_VALIDATE_ERROR", ""},
      {"PUT", "/request-template-group", R"({"name":"n","manageRole":"OPS"})", "PARAM_EMPTY_ERROR", "id"},
      {"PUT", "/request-template-group", R"({"id":"","name":"n","manageRole":"OPS"})", "PARAM_EMPTY_ERROR", "id"},
      {"DELETE", "/request-template-group", "", "PARAM_EMPTY_ERROR", "id"},
      {"DELETE", "/request-template-group?id=", "", "PARAM_EMPTY_ERROR", "id"},
      {"POST", "/request-template-group/query", "[1]", "PARAM_VALIDATE_ERROR", ""},
  };
  for (const auto& c : cases) {
    auto reply = env().call(c.method, c.path, c.body, ops);
    EXPECT_EQ(reply.statusCode(), c.code) << c.method << " " << c.path << " " << c.body;
    // Failures also travel with HTTP 200; the outcome is in statusCode only.
    EXPECT_EQ(reply.httpStatus, 200);
    if (*c.message) {
      EXPECT_EQ(reply.message(), c.message);
    } else {
      EXPECT_FALSE(reply.message().empty());
    }
  }
  EXPECT_TRUE(env().rows("select * from request_template_group").empty());
}

TEST_F(GroupTest, ListPagesFiltersSortsAndPicksColumns) {
  std::string both = env().token("olga", {"OPS", "DEV"});
  for (const char* name : {"alpha", "bravo", "charlie", "delta"}) ASSERT_EQ(create(name, "OPS", both).statusCode(), "OK");
  ASSERT_EQ(create("echo", "DEV", both).statusCode(), "OK");
  // Flagged directly in SQL, so delta must be missing from the lists and from the totals below.
  env().sql("update request_template_group set del_flag=1 where name='delta'");

  // The visible names in order are alpha, bravo, charlie, echo. startIndex is a row offset counted
  // from 0: offset 1 with size 2 gives bravo and charlie, where a page number would give another
  // pair. totalRows is 4, counted before the page is cut and without delta.
  auto page = list(both, R"({"paging":true,"pageable":{"startIndex":1,"pageSize":2},"sorting":{"asc":true,"field":"name"}})");
  ASSERT_EQ(page.statusCode(), "OK") << page.message();
  EXPECT_EQ(names(page), (std::vector<std::string>{"bravo", "charlie"}));
  EXPECT_EQ(boost::json::serialize(page.data().at("pageInfo")), R"({"startIndex":1,"pageSize":2,"totalRows":4})");

  auto filtered = list(both, R"({"filters":[{"name":"manageRole","operator":"eq","value":"DEV"}]})");
  EXPECT_EQ(names(filtered), std::vector<std::string>{"echo"});
  // Echo has no "a", and delta has one but is flagged, which leaves three names.
  auto desc = list(both, R"({"filters":[{"name":"name","operator":"contains","value":"a"}],"sorting":{"asc":false,"field":"name"}})");
  EXPECT_EQ(names(desc), (std::vector<std::string>{"charlie", "bravo", "alpha"}));

  auto columns = list(both, R"({"resultColumns":["name","manageRole"],"sorting":{"asc":true,"field":"name"}})");
  const auto& first = columns.data().at("contents").as_array()[0].as_object();
  EXPECT_EQ(str(first.at("name")), "alpha");
  // The key is still present with an empty value; `at` would throw if it were dropped.
  EXPECT_EQ(str(first.at("id")), "") << "columns not asked for stay empty";
  EXPECT_EQ(str(first.at("manageRoleObj").at("displayName")), "Operators");

  // Names from the caller never reach the SQL text.
  auto hostile = list(both, R"({"filters":[{"name":"name; drop table role","operator":"eq","value":"x"}],)"
                            R"j("sorting":{"asc":true,"field":"name desc, (select sleep(5))"}})j");
  // Unknown filter and sort names are ignored, not refused. An applied filter for "x" would match
  // nothing, so four names show that it was skipped.
  ASSERT_EQ(hostile.statusCode(), "OK") << hostile.message();
  EXPECT_EQ(names(hostile).size(), 4u);
}

}  // namespace
