#include <gtest/gtest.h>

#include "models/config.hpp"
#include "models/json.hpp"

using namespace vetrik;

namespace {
struct Inner {
  std::string name;
  std::optional<std::vector<std::string>> maybe;
  std::vector<int> always;
};
BOOST_DESCRIBE_STRUCT(Inner, (), (name, maybe, always))

struct Outer {
  std::string id;
  std::string procDefId;
  int count = 0;
  double ratio = 0;
  bool flag = false;
  std::map<std::string, std::string> tags;
  Inner inner;
  std::string hidden;
  boost::json::value any;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (id, procDefId, count, ratio, flag, tags, inner, hidden, any))
VETRIK_TAGS(Outer, {"hidden", "-", "-"}, {"procDefId", "", "proc_def"})
}  // namespace

TEST(JsonCodec, WritesDeclarationOrderSortedMapsAndEscapes) {
  Outer o;
  o.id = "a<b>&c\"\n";
  o.count = 3;
  o.ratio = 0.5;
  o.tags = {{"z", "1"}, {"a", "2"}};
  o.inner.name = "n";
  o.any = boost::json::parse(R"({"b":1,"a":[1.5,true,null]})");
  EXPECT_EQ(json::encode(o),
            R"({"id":"a\u003cb\u003e\u0026c\"\n","procDefId":"","count":3,"ratio":0.5,"flag":false,)"
            R"("tags":{"a":"2","z":"1"},"inner":{"name":"n","maybe":null,"always":[]},"any":{"a":[1.5,true,null],"b":1}})");
}

TEST(JsonCodec, NumbersAreWrittenPlain) {
  struct Case { double in; const char* out; };
  for (auto c : {Case{1.0, "1"}, Case{100, "100"}, Case{0.1, "0.1"}, Case{75.5, "75.5"}, Case{1e21, "1e+21"},
                 Case{1e-7, "1e-7"}, Case{-2.25, "-2.25"}, Case{0, "0"}}) {
    EXPECT_EQ(json::encode(c.in), c.out);
  }
}

TEST(JsonCodec, ReadsKeysWithoutCaseAndIgnoresUnknown) {
  Outer o;
  ASSERT_FALSE(json::decode(R"({"ID":"x","PROCDEFID":"p","unknown":1,"inner":{"Name":"n","maybe":["q"]},"count":null})", o));
  EXPECT_EQ(o.id, "x");
  EXPECT_EQ(o.procDefId, "p");
  EXPECT_EQ(o.inner.name, "n");
  ASSERT_TRUE(o.inner.maybe.has_value());
  EXPECT_EQ(o.inner.maybe->at(0), "q");
}

TEST(JsonCodec, WrongTypesFailTheRead) {
  for (const char* text : {R"({"id":1})", R"({"count":"1"})", R"({"count":1.5})", R"({"flag":"true"})",
                           R"({"inner":[]})", R"({"tags":{"a":1}})", "not json", R"({"count":1e400})"}) {
    Outer o;
    EXPECT_TRUE(json::decode(text, o)) << text;
  }
}

TEST(JsonCodec, ColumnsFollowSnakeCaseAndTags) {
  auto m = json::jsonToColumnMap<Outer>();
  EXPECT_EQ(m.primaryKey, "id");
  EXPECT_EQ(m.keyToColumn["procDefId"], "proc_def");
  EXPECT_EQ(m.keyToColumn["count"], "count");
  EXPECT_EQ(m.keyToColumn["tags"], "");
  EXPECT_EQ(json::snakeCase("ProcDefId"), "proc_def_id");
  EXPECT_EQ(json::snakeCase("procDefId"), "proc_def_id");
}

TEST(JsonCodec, RowMapperSetsScalarsByColumn) {
  const auto& rm = json::RowMapper<Outer>::get();
  Outer o;
  rm.set(rm.find("ID"), o, "7", 1);
  rm.set(rm.find("count"), o, "42", 2);
  rm.set(rm.find("proc_def"), o, "pd", 2);
  EXPECT_EQ(rm.find("hidden"), -1);
  EXPECT_EQ(rm.find("tags"), -1);
  EXPECT_EQ(o.id, "7");
  EXPECT_EQ(o.count, 42);
  EXPECT_EQ(o.procDefId, "pd");
}

TEST(JsonCodec, ConfigurationKeys) {
  models::GlobalConfig c;
  ASSERT_FALSE(json::decode(R"({"http_server":{"port":"8080","cross":true},"database":{"maxOpen":5,"MAXIDLE":2},
      "log":{"log_dir":"/tmp/x"},"mail":{"ssl":"Y"},"attach_file":{"ssl":true}})", c));
  EXPECT_EQ(c.httpServer.port, "8080");
  EXPECT_TRUE(c.httpServer.cross);
  EXPECT_EQ(c.database.maxOpen, 5);
  EXPECT_EQ(c.database.maxIdle, 2);
  EXPECT_EQ(c.log.logDir, "/tmp/x");
  EXPECT_EQ(c.mail.ssl, "Y");
  EXPECT_TRUE(c.attachFile.ssl);
  models::GlobalConfig bad;
  EXPECT_TRUE(json::decode(R"({"http_server":{"cross":"yes"}})", bad));
}

#include "models/tables.hpp"

TEST(TableRecords, NotStoredFieldsHaveNoColumn) {
  auto req = json::jsonToColumnMap<models::RequestTable>();
  EXPECT_EQ(req.primaryKey, "id");
  EXPECT_EQ(req.keyToColumn["requestTemplateName"], "-");
  EXPECT_EQ(req.keyToColumn["handleRoles"], "");
  EXPECT_EQ(req.keyToColumn["procInstanceId"], "proc_instance_id");
  auto att = json::jsonToColumnMap<models::AttachFileTable>();
  EXPECT_EQ(att.keyToColumn["s3KeyName"], "s3_key_name");
  auto grp = json::jsonToColumnMap<models::RequestTemplateGroupTable>();
  EXPECT_EQ(grp.keyToColumn["manageRoleObj"], "");
  EXPECT_EQ(grp.keyToColumn["manageRole"], "manage_role");
  models::TaskTable t;
  EXPECT_NE(json::encode(t).find(R"("operationOptions":[])"), std::string::npos);
}
