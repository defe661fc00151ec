// The catalogue of request templates, the tags of a group and a template's
// entity attributes, over HTTP against the private database and the stand-in.
#include <gtest/gtest.h>

#include <algorithm>

#include "services/templates/request_template_catalogue.hpp"
#include "support/role_env.hpp"

using namespace vetrik;
using test::quote;
using test::str;

namespace {

// Confirm time shared by most rows. A row whose updated_time equals it counts as not edited since
// its confirm; c-edit, one second later at 10:00:01, counts as edited.
const char kConfirmed[] = "2024-03-01 10:00:00";

// One template row in the order in which add() writes it. The rows are brace-initialised by
// position, and eight of the ten members are strings of the same type, so swapping two of them
// still compiles and only shows up as a failing expectation.
struct Tpl {
  const char* id;
  const char* group;
  const char* name;
  const char* tags;
  const char* status;
  // 0 goes with a version that was never confirmed, 2 with one confirmed at least once. It stays 2
  // when an edit sets the status back to created, which is how the catalogue can tell Edited from
  // New.
  int delFlag;
  const char* version;
  const char* confirmTime;
  const char* updatedTime;
  // Id of the template this version was forked from, empty when there is none: e2-fork names
  // e1-parent here.
  const char* recordId;
};

// Fixture for the catalogue and tag routes. Its environment is shared between tests while ids such
// as t1 and g1 are used again and again, so each test has to start from emptied tables and insert
// what it needs.
class CatalogueTest : public test::SharedEnvTest<test::TemplateEnv> {
 protected:
  void SetUp() override {
    env().sql("delete from request_template; delete from request_template_role; delete from request_template_group;");
    env().core().clearScripts();
  }


  // A template managed by "M" and used by "U".
  void add(const Tpl& t) {
    // Two statements go out in one call, so a template never stands without its two role rows.
    // Their ids are built from template, role and type, such as t1__M__MGMT. Since M manages and U
    // uses each template added here, what a caller sees depends on the roles in the token alone.
    // The fixed P1 is the process id under which EntityAttrTest scripts its nodes.
    env().sql(strf("insert into request_template(id,`group`,name,tags,status,del_flag,version,confirm_time,"
                   "updated_time,record_id,proc_def_id) values (%s,%s,%s,%s,%s,%d,%s,%s,%s,%s,'P1');"
                   "insert into request_template_role(id,request_template,`role`,role_type) values "
                   "(%s,%s,'M','MGMT'),(%s,%s,'U','USE')",
                   quote(t.id), quote(t.group), quote(t.name), quote(t.tags),
                   quote(t.status), t.delFlag, quote(t.version), quote(t.confirmTime),
                   quote(t.updatedTime), quote(t.recordId), quote(std::string(t.id) + "__M__MGMT"),
                   quote(t.id), quote(std::string(t.id) + "__U__USE"), quote(t.id)));
  }

  // The fixture: one template of each kind over two groups, one of them flagged.
  void fixture() {
    // g2 carries del_flag 1, yet its templates are expected in the catalogue under the name Apps.
    env().sql("insert into request_template_group(id,name,description,manage_role,del_flag) values "
              "('g1','Hosts','Host requests','M',0),('g2','Apps','Old apps','M',1)");
    // d-stale has status created but no edit after its confirm, so it is expected in no list at
    // all. The e pair has a confirmed fork, which hides the parent; the f pair has a fork still in
    // the making, which leaves its parent visible.
    const Tpl rows[] = {
        {"a-new", "g1", "New", "vm", "created", 0, "", "", "2024-03-01 09:00:00", ""},
        {"b-conf", "g1", "Confirmed", "vm", "confirm", 2, "v1", kConfirmed, kConfirmed, ""},
        {"c-edit", "g1", "Edited", "", "created", 2, "v1", kConfirmed, "2024-03-01 10:00:01", ""},
        {"d-stale", "g1", "Stale", "", "created", 2, "v1", kConfirmed, kConfirmed, ""},
        {"e1-parent", "g2", "Parent", "db", "confirm", 2, "v1", kConfirmed, kConfirmed, ""},
        {"e2-fork", "g2", "Fork", "db", "confirm", 2, "v2", "2024-04-01 10:00:00", "2024-04-01 10:00:00",
         "e1-parent"},
        {"f1-parent", "g2", "Released", "db", "confirm", 2, "v1", kConfirmed, kConfirmed, ""},
        {"f2-fork", "g2", "Next", "db", "created", 0, "v2", "", "2024-04-01 10:00:00", "f1-parent"},
    };
    for (const auto& r : rows) add(r);
    // A template of another role only.
    env().sql("insert into request_template(id,`group`,name,status,del_flag) values ('x','g1','Foreign','confirm',2);"
              "insert into request_template_role(id,request_template,`role`,role_type) values "
              "('x__OTHER__USE','x','OTHER','USE'),('x__OTHER__MGMT','x','OTHER','MGMT')");
  }

  // "group/tag:name[version]" for every catalogue entry, in order.
  static std::vector<std::string> flatten(const test::ApiReply& reply) {
    // Nothing is sorted here, so comparing the result also checks the order of groups, tags and
    // templates. An untagged template leaves the part after the slash empty, as in
    // "Hosts/:Edited(beta)[beta]". A missing key makes at() throw, which fails the test.
    std::vector<std::string> out;
    for (const auto& g : reply.data().as_array()) {
      for (const auto& t : g.at("tags").as_array()) {
        for (const auto& tpl : t.at("templates").as_array()) {
          out.push_back(str(g.at("groupName")) + "/" + str(t.at("tag")) + ":" + str(tpl.at("name")) + "[" +
                        str(tpl.at("version")) + "]");
        }
      }
    }
    return out;
  }

  test::ApiReply catalogue(const std::string& token) { return env().call("GET", "/user/request-template", "", token); }

};

// U may use all eight templates that add() writes, and four come back. New and Next were never
// confirmed, Stale has no edit later than its confirm, and Parent has given way to Fork. Foreign
// belongs to the role OTHER and does not appear either.
TEST_F(CatalogueTest, UseOnlyCallerSeesReleasedVersionsAndEditedOnesAsBeta) {
  fixture();
  auto reply = catalogue(env().token("ulla", {"U"}));
  ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
  EXPECT_EQ(flatten(reply), (std::vector<std::string>{
                                "Hosts/:Edited(beta)[beta]",  // edited after its confirm
                                "Hosts/vm:Confirmed[v1]",
                                "Apps/db:Fork[v2]",           // the released fork replaces its parent
                                "Apps/db:Released[v1]",       // its fork is not released yet
                            }));
  const auto& first = reply.data().as_array()[0].as_object();
  EXPECT_EQ(str(first.at("groupId")), "g1");
  EXPECT_EQ(str(first.at("groupDescription")), "Host requests");
  EXPECT_FALSE(first.contains("templates")) << "the group's rows are only written by tag";
  EXPECT_EQ(str(reply.data().as_array()[1].at("groupDescription")), "Old apps") << "a flagged group still shows";
}

// Edited is missing although its status is created: its del_flag is 2, and a caller who only
// manages gets versions with del_flag 0, here New and Next.
TEST_F(CatalogueTest, MgmtOnlyCallerSeesOnlyNeverConfirmedVersionsAsBeta) {
  fixture();
  auto reply = catalogue(env().token("mads", {"M"}));
  ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
  EXPECT_EQ(flatten(reply), (std::vector<std::string>{"Hosts/vm:New(beta)[beta]", "Apps/db:Next(beta)[beta]"}));
}

// The result is the union of the two single-role lists, four entries plus two, none of them twice.
// Within a tag the confirmed versions come before the created ones, and the untagged entry leads
// its group. Hosts stands before Apps, so the groups do not follow their names.
TEST_F(CatalogueTest, CallerWhoManagesAndUsesSeesBothInTagAndStatusOrder) {
  fixture();
  auto reply = catalogue(env().token("bo", {"U", "M"}));
  ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
  EXPECT_EQ(flatten(reply), (std::vector<std::string>{
                                "Hosts/:Edited(beta)[beta]",
                                "Hosts/vm:Confirmed[v1]",
                                "Hosts/vm:New(beta)[beta]",
                                "Apps/db:Fork[v2]",
                                "Apps/db:Released[v1]",
                                "Apps/db:Next(beta)[beta]",
                            }));
}

// Three ways to match nothing: a token made without roles, one with an empty role list, and one
// with a role that no template carries. Comparing the serialized data tells an empty list from
// null, which a client would have to treat differently.
TEST_F(CatalogueTest, NoRolesOrNoTemplatesGiveAnEmptyList) {
  fixture();
  for (const auto& token : {env().tokenWithoutRoles("nobody"), env().token("nobody", {}),
                            env().token("nobody", {"UNRELATED"})}) {
    auto reply = catalogue(token);
    ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
    EXPECT_EQ(boost::json::serialize(reply.data()), "[]");
  }
}

// The group id comes from the template row, so it survives while name and description have no row
// to come from. The template must not drop out of the list because its group is gone.
TEST_F(CatalogueTest, TemplateOfAMissingGroupHasEmptyGroupTexts) {
  add({"t1", "no-such-group", "Lost", "", "confirm", 2, "v1", kConfirmed, kConfirmed, ""});
  auto reply = catalogue(env().token("ulla", {"U"}));
  // Stops the test here when the list is empty, since the next line takes element 0.
  ASSERT_EQ(reply.data().as_array().size(), 1u);
  const auto& g = reply.data().as_array()[0];
  EXPECT_EQ(str(g.at("groupId")), "no-such-group");
  EXPECT_EQ(str(g.at("groupName")), "");
  EXPECT_EQ(flatten(reply), std::vector<std::string>{"/:Lost[v1]"});
}

// The comparison is strict, so equal times are not later. A text that does not parse ranks below
// every real time: against "garbage" a valid update is later, an empty update is not later than a
// valid confirm, and two unparsed texts tie, which gives false.
TEST(CompareUpdateConfirmTime, LaterByWholeSecondsUnparsedIsEarliest) {
  struct Case {
    const char* updated;
    const char* confirm;
    bool later;
  };
  const Case cases[] = {
      {"2024-03-01 10:00:01", "2024-03-01 10:00:00", true},
      {"2024-03-01 10:00:00", "2024-03-01 10:00:00", false},
      {"2024-02-29 23:59:59", "2024-03-01 00:00:00", false},
      {"2025-01-01 00:00:00", "2024-12-31 23:59:59", true},
      {"", "2024-03-01 10:00:00", false},
      {"2024-03-01 10:00:00", "garbage", true},
      {"garbage", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::compareUpdateConfirmTime(c.updated, c.confirm), c.later) << c.updated << " vs " << c.confirm;
  }
}

// t1 and t3 share vm, which is listed once; the empty and the NULL tag are dropped, and t6 belongs
// to g2. No role rows are inserted, so the answer does not depend on the caller's roles.
TEST_F(CatalogueTest, TagsOfAGroupAreDistinctAndNonEmpty) {
  env().sql("insert into request_template(id,`group`,name,tags) values ('t1','g1','a','vm'),('t2','g1','b','db'),"
            "('t3','g1','c','vm'),('t4','g1','d',''),('t5','g1','e',NULL),('t6','g2','f','other')");
  auto reply = env().call("GET", "/request-template/tags/g1", "", env().token("ulla", {"U"}));
  ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
  std::vector<std::string> tags;
  for (const auto& t : reply.data().as_array()) tags.push_back(str(t));
  // Sorted because the order of this list is not part of what is checked.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"db", "vm"}));
  EXPECT_EQ(boost::json::serialize(env().call("GET", "/request-template/tags/none", "", env().token("u", {})).data()),
            "[]");
}

// Tags are kept apart by every byte: letter case and trailing blanks count.
TEST_F(CatalogueTest, TagsDifferingInCaseOrTrailingBlanksStayApart) {
  env().sql("insert into request_template_group(id,name,manage_role) values ('g1','Hosts','M')");
  const Tpl rows[] = {
      {"t1", "g1", "one", "beta", "confirm", 2, "v1", kConfirmed, kConfirmed, ""},
      {"t2", "g1", "two", "beta ", "confirm", 2, "v1", kConfirmed, kConfirmed, ""},
      {"t3", "g1", "three", "Beta", "confirm", 2, "v1", kConfirmed, kConfirmed, ""},
      {"t4", "g1", "four", "beta", "confirm", 2, "v1", kConfirmed, kConfirmed, ""},
      {"t5", "g1", "five", "BETA", "confirm", 2, "v1", kConfirmed, kConfirmed, ""},
  };
  for (const auto& r : rows) add(r);
  auto reply = catalogue(env().token("ulla", {"U"}));
  ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
  // The order is that of the bytes: 'E' sorts before 'e', so BETA precedes Beta, and both precede
  // beta; "beta" is a prefix of "beta " and comes first. A comparison that ignores case or
  // trailing blanks would merge some of these.
  EXPECT_EQ(flatten(reply), (std::vector<std::string>{
                                "Hosts/BETA:five[v1]",
                                "Hosts/Beta:three[v1]",
                                "Hosts/beta:one[v1]",
                                "Hosts/beta:four[v1]",
                                "Hosts/beta :two[v1]",
                            }));
  // The flattened texts would look the same if beta were split into two entries. Four tag entries
  // for five templates show that one and four share theirs.
  std::vector<std::string> groups;
  for (const auto& t : reply.data().at(0).at("tags").as_array()) groups.push_back(str(t.at("tag")));
  EXPECT_EQ(groups, (std::vector<std::string>{"BETA", "Beta", "beta", "beta "}));

  auto list = env().call("GET", "/request-template/tags/g1", "", env().token("ulla", {"U"}));
  ASSERT_EQ(list.statusCode(), "OK") << list.message();
  std::vector<std::string> tags;
  for (const auto& t : list.data().as_array()) tags.push_back(str(t));
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<std::string>{"BETA", "Beta", "beta", "beta "}));
}

// --- entity attributes -------------------------------------------------------------

models::ProcEntity entity(const std::string& id, const std::string& name,
                          const std::vector<std::pair<std::string, bool>>& attrs) {
  models::ProcEntity e;
  e.id = id;
  e.packageName = "halvic";
  e.name = name;
  e.displayName = name + " display";
  // The attribute list is optional; without this it would hold no list to push into. An entity
  // given no attributes ends up with an empty list, not an absent one.
  e.attributes.emplace();
  for (const auto& [attrName, active] : attrs) {
    models::ProcEntityAttributeObj a;
    // Differs from the id the routes answer with: core-ip here becomes halvic:host:ip there, put
    // together from package, entity and attribute name.
    a.id = "core-" + attrName;
    a.name = attrName;
    a.active = active;
    e.attributes->push_back(a);
  }
  return e;
}

// Adds one confirmed template, t1, whose process has three nodes with bound entities, for the
// routes that list, read and update its attribute choice.
class EntityAttrTest : public CatalogueTest {
 protected:
  void SetUp() override {
    // Has to run first: it empties the tables, so it would delete the group and template inserted
    // below.
    CatalogueTest::SetUp();
    env().sql("insert into request_template_group(id,name) values ('g1','Hosts')");
    add({"t1", "g1", "Host", "", "confirm", 2, "v1", kConfirmed, kConfirmed, ""});
    // The last argument is the node's ordered number. The numbers 1, 2 and 10 tell numeric from
    // textual order: as text, "10" would come before "2".
    auto n1 = test::node("n1", "d1", "2");
    n1.boundEntities = std::vector<models::ProcEntity>{entity("e-host", "host", {{"ip", false}, {"name", true}})};
    auto n0 = test::node("n0", "d0", "1");
    n0.boundEntities = std::vector<models::ProcEntity>{entity("e-app", "app", {{"code", false}})};
    // Binds e-host again, with ip only. As n1 comes earlier, its two-attribute version must win;
    // taking this one would leave host with a single attribute.
    auto n2 = test::node("n2", "d2", "10");
    n2.boundEntities = std::vector<models::ProcEntity>{entity("e-host", "host", {{"ip", false}}), entity("e-disk", "disk", {{"size", false}})};
    // The nodes are handed over out of order, so the expected order cannot come from the script
    // itself.
    env().scriptNodes("P1", {n1, n2, n0});
  }
  // M is the role that add() enters as MGMT for t1, which the update route asks for.
  std::string manager() { return env().token("mads", {"M"}); }
};

TEST_F(EntityAttrTest, ListShowsEachBoundEntityOnceInNodeOrderWithTheChoiceMarked) {
  // The first entry is stored with active false and the second names an attribute that disk does
  // not have. An id found in the choice marks its attribute active whatever the stored flag, while
  // halvic:disk:gone adds nothing to the list and leaves size inactive.
  env().sql("update request_template set entity_attrs='[{\"id\":\"halvic:host:ip\",\"active\":false},"
            "{\"id\":\"halvic:disk:gone\",\"active\":true}]' where id='t1'");
  auto reply = env().call("GET", "/request-template/t1/attrs/list", "", manager());
  ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
  const auto& list = reply.data().as_array();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(str(list[0].at("id")), "e-app") << "nodes by their ordered number";
  EXPECT_EQ(str(list[1].at("id")), "e-host");
  EXPECT_EQ(str(list[2].at("id")), "e-disk");
  const auto& hostAttrs = list[1].at("attributes").as_array();
  ASSERT_EQ(hostAttrs.size(), 2u) << "the first appearance of an entity counts";
  const auto& ip = hostAttrs[0].as_object();
  EXPECT_EQ(str(ip.at("id")), "halvic:host:ip");
  EXPECT_EQ(str(ip.at("entityId")), "e-host");
  EXPECT_EQ(str(ip.at("entityName")), "host");
  EXPECT_EQ(str(ip.at("entityDisplayName")), "host display");
  EXPECT_EQ(str(ip.at("entityPackage")), "halvic");
  EXPECT_TRUE(ip.at("active").as_bool()) << "stored, whatever its stored active flag";
  EXPECT_TRUE(hostAttrs[1].at("active").as_bool()) << "the core's own flag stays";
  EXPECT_FALSE(list[2].at("attributes").as_array()[0].at("active").as_bool());

  // A stored choice that does not parse counts as none.
  env().sql("update request_template set entity_attrs='not json' where id='t1'");
  reply = env().call("GET", "/request-template/t1/attrs/list", "", manager());
  ASSERT_EQ(reply.statusCode(), "OK") << reply.message();
  EXPECT_FALSE(reply.data().as_array()[1].at("attributes").as_array()[0].at("active").as_bool());

  auto missing = env().call("GET", "/request-template/nope/attrs/list", "", manager());
  EXPECT_EQ(missing.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(missing.message(), "Can not find request template with id:nope ");
}

TEST_F(EntityAttrTest, GetAnswersTheStoredChoiceOrAnEmptyList) {
  // add() leaves entity_attrs unset, so this is the state of a template whose choice was never
  // saved.
  auto none = env().call("GET", "/request-template/t1/attrs/get", "", manager());
  ASSERT_EQ(none.statusCode(), "OK") << none.message();
  EXPECT_EQ(boost::json::serialize(none.data()), "[]");

  env().sql("update request_template set entity_attrs='[{\"id\":\"halvic:host:ip\",\"name\":\"ip\"}]' where id='t1'");
  auto some = env().call("GET", "/request-template/t1/attrs/get", "", manager());
  ASSERT_EQ(some.data().as_array().size(), 1u);
  EXPECT_EQ(str(some.data().as_array()[0].at("name")), "ip");

  auto missing = env().call("GET", "/request-template/nope/attrs/get", "", manager());
  EXPECT_EQ(missing.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(missing.message(), "Can not find request template wit id:nope ");

  // Unlike the list route, which treats an unreadable choice as none, this one answers with an
  // error.
  env().sql("update request_template set entity_attrs='{broken' where id='t1'");
  auto broken = env().call("GET", "/request-template/t1/attrs/get", "", manager());
  EXPECT_EQ(broken.statusCode(), "SERVER_HANDLE_ERROR");
  // Only the start of the message is compared, as the rest is the parser's own text.
  EXPECT_EQ(broken.message().rfind("json unmarshal data fail:", 0), 0u) << broken.message();
}

TEST_F(EntityAttrTest, UpdateStoresTheChoiceAndSetsTheTemplateBackToCreated) {
  // The extra key "unknown" must not make the update fail.
  std::string body = R"([{"id":"halvic:host:ip","name":"ip","active":true,"entityId":"e-host","unknown":1}])";
  auto put = env().call("PUT", "/request-template/t1/attrs/update", body, manager());
  ASSERT_EQ(put.statusCode(), "OK") << put.message();
  auto row = env().rows("select * from request_template where id='t1'")[0];
  EXPECT_EQ(row["status"], "created");
  EXPECT_EQ(row["del_flag"], "2") << "still confirmed once";
  EXPECT_EQ(row["updated_by"], "mads");
  // The new updated_time matters for the catalogue: with status created and the old time, t1 would
  // look like d-stale and vanish from the users' list. Being later than the confirm time, it makes
  // t1 a beta instead.
  EXPECT_NE(row["updated_time"], kConfirmed);
  auto stored = env().call("GET", "/request-template/t1/attrs/get", "", manager());
  ASSERT_EQ(stored.data().as_array().size(), 1u);
  EXPECT_EQ(str(stored.data().as_array()[0].at("entityId")), "e-host");
  EXPECT_TRUE(stored.data().as_array()[0].at("active").as_bool());

  // The edit is now in the catalogue of the template's users as beta.
  auto listed = catalogue(env().token("ulla", {"U"}));
  EXPECT_EQ(flatten(listed), std::vector<std::string>{"Hosts/:Host(beta)[beta]"});
}

// Each case breaks one condition and keeps the others valid, so the code it gets belongs to that
// condition. An unknown id is answered as not found, not as a lack of permission.
TEST_F(EntityAttrTest, UpdateIsRefusedForNonManagersUnknownIdsAndBadBodies) {
  const std::string body = R"([{"id":"halvic:host:ip"}])";
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string token;
    const char* code;
    const char* message;  // "" : any text
  };
  const Case cases[] = {
      {"use role only", "/request-template/t1/attrs/update", body, env().token("ulla", {"U"}),
       "DATA_PERMISSION_ERROR", "Row data permission deny "},
      {"no role", "/request-template/t1/attrs/update", body, env().tokenWithoutRoles("ulla"),
       "DATA_PERMISSION_ERROR", "Row data permission deny "},
      {"unknown template", "/request-template/nope/attrs/update", body, manager(), "SERVER_HANDLE_ERROR",
       "Can not find request template wit id:nope "},
      {"body not a list", "/request-template/t1/attrs/update", R"({"id":"x"})", manager(), "PARAM_VALIDATE_ERROR",
       ""},
      {"body not JSON", "/request-template/t1/attrs/update", "[", manager(), "PARAM_VALIDATE_ERROR", ""},
  };
  for (const auto& c : cases) {
    auto reply = env().call("PUT", c.path, c.body, c.token);
    EXPECT_EQ(reply.statusCode(), c.code) << c.name;
    if (*c.message) EXPECT_EQ(reply.message(), c.message) << c.name;
  }
  // Read once after all the cases: had one of them written before being refused, the status, the
  // choice or the time would differ from what SetUp stored.
  auto row = env().rows("select status,entity_attrs,updated_time from request_template where id='t1'")[0];
  EXPECT_EQ(row["status"], "confirm");
  EXPECT_EQ(row["entity_attrs"], "");
  EXPECT_EQ(row["updated_time"], kConfirmed);
}

}  // namespace
