// The local copy of the platform core's roles, the role routes and the users
// of roles, over HTTP against the private database and the stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "clients/core_token.hpp"
#include "common/log/log.hpp"
#include "models/platform.hpp"
#include "services/templates/role.hpp"
#include "support/log_capture.hpp"
#include "support/role_env.hpp"
#include "support/server.hpp"

using namespace vetrik;
using models::CoreRoleDataObj;
using test::str;

namespace {

// The tests share one environment, so rows and core scripts outlive the test that made them until
// SetUp clears them. A test that writes to a further table needs that table added to the deletes
// there.
class RoleTest : public test::SharedEnvTest<test::RoleEnv> {
 protected:
  // Also called by hand for each case of a table-driven test below, so it must stay repeatable. It
  // does not reset process-wide values: a test that changes the core token pair or
  // coreToken.BaseUrl puts them back itself.
  void SetUp() override {
    env().sql("delete from `role`; delete from request_template_group; delete from form_template; "
              "delete from request_template_role;");
    env().core().clearScripts();
    env().core().clearCalls();
  }


  // The arguments go into the SQL text as they are, so they must not contain a single quote. The
  // fixed updated_time lies in the past, unlike that of a row stamped by the database clock.
  void localRole(const std::string& id, const std::string& display, const std::string& coreId,
                 const std::string& email = "") {
    env().sql("insert into `role`(id,display_name,core_id,email,updated_time) values ('" + id + "','" + display +
              "','" + coreId + "','" + email + "','2020-01-01 00:00:00')");
  }

  // id -> display_name|core_id|email of every local role row.
  std::map<std::string, std::string> localRoles() {
    // Comparing the whole map also catches rows that should not be there. updated_time is left out
    // because its value depends on the clock.
    std::map<std::string, std::string> out;
    for (auto& r : env().rows("select * from `role`")) {
      out[r["id"]] = r["display_name"] + "|" + r["core_id"] + "|" + r["email"];
    }
    return out;
  }

  // The ids of a list answer of role records.
  static std::set<std::string> ids(const boost::json::value& data) {
    std::set<std::string> out;
    // An answer without an array gives an empty set, so the caller's comparison fails with a
    // readable difference instead of an exception. Being a set, the result does not depend on the
    // order of the answer.
    if (!data.is_array()) return out;
    for (const auto& r : data.as_array()) out.insert(str(r.at("id")));
    return out;
  }

};

// The fields are core id, role name, email and display name. The core's name becomes the id of the
// local row, and the core's own id goes to core_id.
const std::vector<CoreRoleDataObj> kCoreRoles = {
    {"c1", "APP_ADMIN", "app@x.org", "Application admins"},
    {"c2", "HOST_OPS", "ops@x.org", "Host operators"},
};

TEST_F(RoleTest, SyncInsertsNewDeletesVanishedAndNeverUpdates) {
  // Display name, core id and email all differ from the core's HOST_OPS entry, so an update of any
  // one of them would show in the comparison below.
  localRole("HOST_OPS", "Old display name", "c2-old", "old@x.org");
  localRole("GONE", "Gone role", "c9");
  // Each table that refers to a role by name gets one row for the vanished role and one for the
  // surviving role. That tells a targeted clearing from one that empties the whole column.
  env().sql("insert into request_template_group(id,name,manage_role,del_flag) values "
            "('g-gone','g','GONE',0),('g-ops','g','HOST_OPS',0);"
            "insert into form_template(id,name,`role`) values ('f-gone','f','GONE'),('f-ops','f','HOST_OPS');"
            "insert into request_template_role(id,request_template,`role`,role_type) values "
            "('t1__GONE__MGMT','t1','GONE','MGMT')");
  env().scriptRoles(kCoreRoles);

  auto reply = env().call("GET", "/role/list", "", env().token("alice", {"APP_ADMIN"}));
  ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
  EXPECT_EQ(ids(reply.data()), (std::set<std::string>{"APP_ADMIN", "HOST_OPS"}));

  auto roles = localRoles();
  EXPECT_EQ(roles, (std::map<std::string, std::string>{
                       {"APP_ADMIN", "Application admins|c1|app@x.org"},
                       {"HOST_OPS", "Old display name|c2-old|old@x.org"},  // present on both sides: untouched
                   }));
  // Nineteen characters is the length of a full "2020-01-01 00:00:00" value: ten for the date, one
  // space and eight for the time. The value itself cannot be known beforehand.
  auto inserted = env().rows("select updated_time from `role` where id='APP_ADMIN'");
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0]["updated_time"].size(), 19u) << "set by the database clock";

  // Sorting by id puts g-gone before g-ops, and f-gone before f-ops below, so index 0 is the row
  // of the vanished role in both tables.
  auto groups = env().rows("select id,manage_role from request_template_group order by id");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0]["manage_role"], "") << "manage role of the vanished role cleared";
  EXPECT_EQ(groups[1]["manage_role"], "HOST_OPS");
  auto forms = env().rows("select id,`role` from form_template order by id");
  EXPECT_EQ(forms[0]["role"], "");
  EXPECT_EQ(forms[1]["role"], "HOST_OPS");
  EXPECT_EQ(env().rows("select * from request_template_role").size(), 1u) << "template role rows stay";

  // The list is read with the core token, not the caller's token.
  auto calls = env().core().calls("GET", "/platform/v1/roles/retrieve");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].header("Authorization"), token::CurrentCoreTokenPair().accessToken);
}

TEST_F(RoleTest, RenamedRoleIsOneVanishedAndOneNewRole) {
  localRole("APP_ADMIN", "Application admins", "c1");
  env().sql("insert into request_template_group(id,name,manage_role) values ('g1','g','APP_ADMIN')");
  // The core id stays c1 and only the name gains an "S". Roles are matched by name, so APP_ADMIN
  // counts as vanished and APP_ADMINS as new, and the group loses its manage role instead of
  // following the rename.
  env().scriptRoles({{"c1", "APP_ADMINS", "", "Application admins"}});
  ASSERT_EQ(env().call("GET", "/role/list", "", env().token("alice", {})).statusCode(), "OK");
  EXPECT_EQ(localRoles(), (std::map<std::string, std::string>{{"APP_ADMINS", "Application admins|c1|"}}));
  EXPECT_EQ(env().rows("select manage_role from request_template_group")[0]["manage_role"], "");
}

TEST_F(RoleTest, AnswersThatAreNoRoleListChangeNothing) {
  struct Case {
    const char* name;
    std::function<void(test::RoleEnv&)> script;
  };
  // The first case carries a well-formed list naming only OTHER: using it despite the error status
  // would delete both local rows. An empty list under OK is just as critical, since read as "no
  // roles are left" it would empty the table and clear the references to it.
  const Case cases[] = {
      {"error status with a list", [](test::RoleEnv& e) { e.scriptRoles({{"c1", "OTHER", "", ""}}, "ERROR", "down"); }},
      {"error status without a list",
       [](test::RoleEnv& e) { e.scriptRolesBody(R"({"status":"ERROR","message":"down","data":null})"); }},
      {"OK without a list", [](test::RoleEnv& e) { e.scriptRolesBody(R"({"status":"OK","message":""})"); }},
      {"OK with an empty list", [](test::RoleEnv& e) { e.scriptRoles({}); }},
      {"body that does not parse", [](test::RoleEnv& e) { e.scriptRolesBody("<html>bad gateway</html>", 502); }},
      {"refused core token", [](test::RoleEnv& e) {
         // The core has a good list ready, and KEEP is not in it. If the stale token were accepted
         // KEEP would be deleted, so the refusal is what keeps the rows.
         e.scriptRoles(kCoreRoles);
         token::SetCoreTokenPair({"Bearer stale", 4102444800, "Bearer stale", 4102444800});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases run inside one test, and gtest calls SetUp just once for it. Without this call the
    // rows and scripts of the case before would mix into the next.
    SetUp();
    // Read before the script runs, because the last case replaces the pair.
    auto pair = token::CurrentCoreTokenPair();
    localRole("APP_ADMIN", "Application admins", "c1");
    localRole("KEEP", "Kept", "c7");
    env().sql("insert into request_template_group(id,name,manage_role) values ('g1','g','KEEP');"
              "insert into form_template(id,name,`role`) values ('f1','f','KEEP')");
    c.script(env());
    auto reply = env().call("GET", "/role/list", "", env().token("alice", {}));
    // Put back before the first ASSERT: a failing ASSERT returns from the test at once and would
    // leave the stale token to the tests that follow.
    token::SetCoreTokenPair(pair);
    ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
    EXPECT_EQ(ids(reply.data()), (std::set<std::string>{"APP_ADMIN", "KEEP"})) << "the local rows are answered";
    EXPECT_EQ(localRoles().size(), 2u);
    EXPECT_EQ(env().rows("select manage_role from request_template_group")[0]["manage_role"], "KEEP");
    EXPECT_EQ(env().rows("select `role` from form_template")[0]["role"], "KEEP");
  }
}

TEST_F(RoleTest, FailuresOfTheSyncAreLogged) {
  // The capture is declared before the swap and therefore destroyed after it, so its logger still
  // exists when the swap ends.
  test::LogCapture log("role-sync");
  test::LoggerSwap swap(serverLogger, log.logger());
  env().scriptRolesBody("not json");
  env().call("GET", "/role/list", "", env().token("alice", {}));
  EXPECT_EQ(log.entries("Get core role key json unmarshal result").size(), 1u) << log.text();
  env().scriptRoles({});
  env().call("GET", "/role/list", "", env().token("alice", {}));
  EXPECT_EQ(log.entries("Get core role key fail with no data").size(), 1u) << log.text();
  env().scriptRolesBody(R"({"status":"ERROR","message":"core down","data":[]})");
  env().call("GET", "/role/list", "", env().token("alice", {}));
  // The entry "Get core role key fail with no data" is already in the log, yet one entry is
  // expected here, so entries() must match the whole message and not its beginning. The scripted
  // data is an empty list as well, but the error status decides which message is logged.
  auto refused = log.entries("Get core role key fail");
  ASSERT_EQ(refused.size(), 1u) << log.text();
  EXPECT_EQ(str(refused[0].at("message")), "core down");
}

// Role lists asked for at once run side by side while the platform core is
// slow: together they take about one answer of the core, not one after the
// other, and the new roles are inserted once.
TEST_F(RoleTest, RoleListsAskedAtOnceRunSideBySide) {
  // The limit below is 4 * 2 = 8 seconds, while eight calls in a row would need 16. That leaves
  // room for a slow machine without letting serial calls pass.
  constexpr auto kCoreDelay = std::chrono::seconds(2);
  env().scriptRoles(kCoreRoles, "OK", "", kCoreDelay);
  const std::string token = env().token("alice", {});
  auto started = std::chrono::steady_clock::now();
  auto replies = test::runTogether(8, [&](int) { return env().call("GET", "/role/list", "", token); });
  auto took = std::chrono::steady_clock::now() - started;
  // Each caller must see both roles, including those whose own sync found the rows already
  // inserted by another.
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.statusCode(), "OK") << reply.text;
    EXPECT_EQ(ids(reply.data()), (std::set<std::string>{"APP_ADMIN", "HOST_OPS"})) << reply.text;
  }
  EXPECT_LT(took, 4 * kCoreDelay) << "one after the other they would take 8 answers of the core";
  EXPECT_EQ(localRoles().size(), 2u);
}

TEST_F(RoleTest, DuplicateNamesInTheCoreListInsertOnce) {
  // Both entries have the same name but different core ids. The first in the core's order wins,
  // which gives "first|c1|" with an empty email after the last bar.
  env().scriptRoles({{"c1", "APP_ADMIN", "", "first"}, {"c1b", "APP_ADMIN", "", "second"}});
  ASSERT_EQ(env().call("GET", "/role/list", "", env().token("alice", {})).statusCode(), "OK");
  EXPECT_EQ(localRoles(), (std::map<std::string, std::string>{{"APP_ADMIN", "first|c1|"}}));
}

TEST_F(RoleTest, UserRolesAnswersTheCallersRolesOrEveryRoleWithoutAny) {
  // No local rows are put in first, so the roles answered here can come only from the core's list.
  // UNKNOWN is in the caller's token but not in that list and drops out of the answer.
  env().scriptRoles({{"c1", "APP_ADMIN", "", "A"}, {"c2", "HOST_OPS", "", "H"}, {"c3", "AUDIT", "", "U"}});
  auto mine = env().call("GET", "/user/roles", "", env().token("alice", {"HOST_OPS", "AUDIT", "UNKNOWN"}));
  ASSERT_EQ(mine.statusCode(), "OK");
  EXPECT_EQ(ids(mine.data()), (std::set<std::string>{"HOST_OPS", "AUDIT"}));
  const auto& first = mine.data().as_array()[0].as_object();
  for (const char* key : {"id", "displayName", "updatedTime", "coreId", "email"}) EXPECT_TRUE(first.contains(key)) << key;

  // A token without a roles entry differs from one with an empty list: here the caller gets every
  // role, further down none.
  auto none = env().call("GET", "/user/roles", "", env().tokenWithoutRoles("bob"));
  ASSERT_EQ(none.statusCode(), "OK");
  EXPECT_EQ(ids(none.data()), (std::set<std::string>{"APP_ADMIN", "HOST_OPS", "AUDIT"}));

  // "[]" names one empty role, which no row has.
  auto emptyName = env().call("GET", "/user/roles", "", env().token("bob", {}));
  ASSERT_EQ(emptyName.statusCode(), "OK");
  EXPECT_EQ(boost::json::serialize(emptyName.data()), "[]");
}

TEST_F(RoleTest, UsersOfRolesOnceEachInTheOrderMet) {
  localRole("R1", "Role one", "c1");
  localRole("R2", "Role two", "c2");
  localRole("NOCORE", "No core id", "");
  // The core names five users in all, ann and ben for c1, then ben, cat and ann for c2. Three are
  // left once the repeated ones are dropped.
  env().scriptRoleUsers("c1", {"ann", "ben"});
  env().scriptRoleUsers("c2", {"ben", "cat", "ann"});
  std::string tok = env().token("alice", {"R1"});

  auto both = env().call("GET", "/role/user/list?roles=R1,R2,NOCORE", "", tok);
  ASSERT_EQ(both.statusCode(), "OK") << both.message();
  std::vector<std::string> names;
  for (const auto& v : both.data().as_array()) names.push_back(str(v));
  // Sorted so that the comparison does not depend on which role's users come first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "ben", "cat"}));
  EXPECT_EQ(both.data().as_array().size(), 3u) << "a user shared by two roles is listed once";

  auto calls = env().core().calls("GET", "/platform/v1/roles/*/users");
  ASSERT_EQ(calls.size(), 2u) << "a role without core id makes no call";
  for (const auto& c : calls) EXPECT_EQ(c.header("Authorization"), tok) << "read with the caller's token";

  // No parameter, an empty one and an unknown role name all answer OK with an empty list, not an
  // error.
  for (const char* path : {"/role/user/list", "/role/user/list?roles=", "/role/user/list?roles=NOPE"}) {
    auto empty = env().call("GET", path, "", tok);
    ASSERT_EQ(empty.statusCode(), "OK") << path;
    EXPECT_EQ(boost::json::serialize(empty.data()), "[]") << path;
  }
}

TEST_F(RoleTest, FirstFailingRoleUsersCallIsTheAnswer) {
  localRole("R1", "Role one", "c1");
  // The core's message reaches the caller word for word, while the status is replaced by
  // SERVER_HANDLE_ERROR.
  env().scriptRoleUsers("c1", {}, "ERROR", "Role not known to the core");
  auto reply = env().call("GET", "/role/user/list?roles=R1", "", env().token("alice", {}));
  EXPECT_EQ(reply.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(reply.message(), "Role not known to the core");

  env().core().on("GET", "/platform/v1/roles/c1/users", standin::textAnswer("oops"));
  reply = env().call("GET", "/role/user/list?roles=R1", "", env().token("alice", {}));
  EXPECT_EQ(reply.statusCode(), "SERVER_HANDLE_ERROR");
  // rfind with position 0 tests for a prefix. What follows the colon is the parser's own text, so
  // it is not compared.
  EXPECT_EQ(reply.message().rfind("Get core user json unmarshal result:", 0), 0u) << reply.message();
}

TEST_F(RoleTest, RoleMailTakesTheCoresCurrentAddressOfTheFirstMatch) {
  // R1 appears twice, and the entry listed first supplies its address. R3 has no address and
  // MISSING is not listed, so neither adds anything to the result.
  env().scriptRoles({{"c1", "R1", "shared@x.org", ""},
                     {"c2", "R2", "shared@x.org", ""},
                     {"c3", "R3", "", ""},
                     {"c4", "R1", "second@x.org", ""}});
  // This address must not turn up in the result: mail goes to what the core names now, not to what
  // the local row holds.
  localRole("R1", "", "c1", "stale@x.org");
  std::vector<models::RoleTable> roles(4);
  roles[0].id = "R2";
  roles[1].id = "R1";
  roles[2].id = "R3";
  roles[3].id = "MISSING";
  EXPECT_EQ(services::getRoleMail(roles), (std::vector<std::string>{"shared@x.org", "shared@x.org"}));
  EXPECT_TRUE(services::getRoleMail({}).empty());

  env().core().clearCalls();
  std::string base = coreToken.BaseUrl;
  // coreToken is shared by the whole process, so the URL is kept and restored once both calls have
  // run. The recorded calls were cleared above because the first getRoleMail already reached the
  // core.
  coreToken.BaseUrl.clear();
  EXPECT_TRUE(services::getRoleMail(roles).empty());
  services::SyncCoreRole();
  coreToken.BaseUrl = base;
  EXPECT_EQ(env().core().calls().size(), 0u) << "no call without a base URL";

  env().scriptRolesBody("broken");
  EXPECT_TRUE(services::getRoleMail(roles).empty());
}

TEST_F(RoleTest, RoleMapAndTemplateRoleObjectsKeepSeparatorsInsideNames) {
  // The names hold a comma and "::" on purpose. Code that joined ids and display names into one
  // text and split it again at such marks would cut them in the wrong places.
  localRole("OPS,EU", "Ops, Europe :: night", "c1");
  localRole("A::B", "Display, with comma", "c2");
  localRole("PLAIN", "Plain", "c3");
  // NOROW has no row in the role table, and t3 is not among the templates asked for below. Both
  // must be missing from the result.
  env().sql("insert into request_template_role(id,request_template,`role`,role_type) values "
            "('t1__OPS,EU__MGMT','t1','OPS,EU','MGMT'),('t1__A::B__USE','t1','A::B','USE'),"
            "('t1__PLAIN__USE','t1','PLAIN','USE'),('t1__NOROW__USE','t1','NOROW','USE'),"
            "('t2__PLAIN__MGMT','t2','PLAIN','MGMT'),('t3__PLAIN__MGMT','t3','PLAIN','MGMT')");

  auto map = services::getRoleMap();
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_EQ(map->size(), 3u);
  EXPECT_EQ(map->at("OPS,EU").displayName, "Ops, Europe :: night");
  EXPECT_TRUE(map->at("OPS,EU").coreId.empty()) << "only id and display name are read";

  auto objs = services::getRequestTemplateRoleObjs({"t1", "t2"});
  ASSERT_TRUE(objs) << objs.error().text();
  ASSERT_EQ(objs->size(), 2u) << "only the asked templates";
  const auto& t1 = objs->at("t1");
  ASSERT_EQ(t1.mgmtRoles.size(), 1u);
  EXPECT_EQ(t1.mgmtRoles[0].id, "OPS,EU");
  EXPECT_EQ(t1.mgmtRoles[0].displayName, "Ops, Europe :: night");
  ASSERT_EQ(t1.useRoles.size(), 2u) << "a role without a local row is left out";
  // The positions are part of the check: A::B has to come before PLAIN.
  EXPECT_EQ(t1.useRoles[0].id, "A::B");
  EXPECT_EQ(t1.useRoles[0].displayName, "Display, with comma");
  EXPECT_EQ(t1.useRoles[1].id, "PLAIN");
  EXPECT_EQ(objs->at("t2").mgmtRoles.size(), 1u);
  // An empty list of templates is a success with an empty map, not an error.
  EXPECT_TRUE(services::getRequestTemplateRoleObjs({})->empty());
}

}  // namespace
