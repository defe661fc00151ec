#include <gtest/gtest.h>

#include "common/json.hpp"
#include "models/config.hpp"
#include "models/request_template.hpp"

using namespace vetrik;

namespace {
// Sets an optional list beside a plain one: left unset, maybe is written as null, while an empty
// always is written as [].
struct Inner {
  std::string name;
  std::optional<std::vector<std::string>> maybe;
  std::vector<int> always;
};
// Boost.Describe sees only the members listed here, so a new field must be added to this list too.
BOOST_DESCRIBE_STRUCT(Inner, (), (name, maybe, always))

struct Outer {
  std::string id;
  std::string procDefId;
  int count = 0;
  double ratio = 0;
  bool flag = false;
  std::map<std::string, std::string> tags;
  Inner inner;
  // The tags below keep this field out of both the JSON text and the columns, so the expected text
  // of the first test lacks it.
  std::string hidden;
  boost::json::value any;
};
// procDefId keeps its JSON key but is tagged with the column proc_def, where the snake case rule
// would give proc_def_id.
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
  // Boost.JSON objects keep insertion order, b before a here, so the expected a before b shows
  // that encode sorts the keys of free values.
  o.any = boost::json::parse(R"({"b":1,"a":[1.5,true,null]})");
  EXPECT_EQ(json::encode(o),
            R"({"id":"a\u003cb\u003e\u0026c\"\n","procDefId":"","count":3,"ratio":0.5,"flag":false,)"
            R"("tags":{"a":"2","z":"1"},"inner":{"name":"n","maybe":null,"always":[]},"any":{"a":[1.5,true,null],"b":1}})");
}

TEST(JsonCodec, NumbersAreWrittenPlain) {
  struct Case { double in; const char* out; };
  // Whole doubles lose their fraction, and exponents are not padded: 1e-7 stays 1e-7, where printf
  // would give 1e-07.
  for (auto c : {Case{1.0, "1"}, Case{100, "100"}, Case{0.1, "0.1"}, Case{75.5, "75.5"}, Case{1e21, "1e+21"},
                 Case{1e-7, "1e-7"}, Case{-2.25, "-2.25"}, Case{0, "0"}}) {
    EXPECT_EQ(json::encode(c.in), c.out);
  }
}

TEST(JsonCodec, ReadsKeysWithoutCaseAndIgnoresUnknown) {
  Outer o;
  // decode returns an Error that tests true on failure, so ASSERT_FALSE means the read succeeded.
  // The null for count is accepted as well.
  ASSERT_FALSE(json::decode(R"({"ID":"x","PROCDEFID":"p","unknown":1,"inner":{"Name":"n","maybe":["q"]},"count":null})", o));
  EXPECT_EQ(o.id, "x");
  EXPECT_EQ(o.procDefId, "p");
  EXPECT_EQ(o.inner.name, "n");
  ASSERT_TRUE(o.inner.maybe.has_value());
  EXPECT_EQ(o.inner.maybe->at(0), "q");
}

TEST(JsonCodec, WrongTypesFailTheRead) {
  // Nothing is coerced: a quoted number, a fraction for an integer or a quoted boolean fails the
  // whole read.
  for (const char* text : {R"({"id":1})", R"({"count":"1"})", R"({"count":1.5})", R"({"flag":"true"})",
                           R"({"inner":[]})", R"({"tags":{"a":1}})", "not json", R"({"count":1e400})"}) {
    Outer o;
    EXPECT_TRUE(json::decode(text, o)) << text;
  }
}

namespace {
// The depth counts containers only: nested(2, "[", "]") gives [[1]], and the innermost scalar adds
// no level.
std::string nested(size_t depth, const char* open, const char* close, const char* inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// repeated(3, "0") gives [0,0,0], and a count of zero gives an empty list.
std::string repeated(size_t n, const char* element) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += element;
  }
  return s + "]";
}
}  // namespace

// Values nested to the bound are read, converted and written back whole;
// one level more is refused. The sanitizers watch the stack on the way.
TEST(JsonCodec, NestingUpToTheBoundRoundTrips) {
  const size_t bound = json::kMaxDepth;
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    std::string text = nested(bound, open, close);
    auto v = json::parse(text, json::kCallerLimits);
    ASSERT_TRUE(v.ok()) << v.error().text();
    EXPECT_EQ(json::encode(*v), text);

    auto deeper = json::parse(nested(bound + 1, open, close), json::kCallerLimits);
    ASSERT_FALSE(deeper.ok());
    EXPECT_EQ(deeper.error().text(), "json: lists and objects nest deeper than 1000 levels");
  }
  // In a record: the record is the first level, its free value the rest.
  Outer o;
  // The record's own braces use one level, so 999 brackets inside it reach the bound of 1000; the
  // extra pair in the last check makes 1001.
  std::string inner = nested(bound - 1, "[", "]");
  ASSERT_FALSE(json::decode("{\"any\":" + inner + "}", o, json::kCallerLimits));
  EXPECT_EQ(json::encode(o.any), inner);
  EXPECT_NE(json::encode(json::toValue(o)).find(inner), std::string::npos);
  EXPECT_TRUE(json::decode("{\"any\":[" + inner + "]}", o, json::kCallerLimits));
}

TEST(JsonCodec, CallerTextsAreBoundInListsAndValues) {
  struct Case {
    std::string text;
    const char* refusal;  // nullptr: read
  };
  const size_t n = json::kMaxListLength;
  std::string members = "{";
  // The loop runs through n inclusive, giving n + 1 distinct keys, one member past the bound.
  for (size_t i = 0; i <= n; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  members += "}";
  std::string manyLists = "[";
  // With bounds of 100000 and 500000 this makes 6 lists of 99999 zeros, 599994 in all. Each list
  // is within its own bound, so only the total is exceeded.
  for (size_t i = 0; i < json::kMaxValues / n + 1; ++i) manyLists += (i ? "," : "") + repeated(n - 1, "0");
  manyLists += "]";
  const Case cases[] = {
      {repeated(n, "0"), nullptr},
      {repeated(n + 1, "0"), "json: list at the top holds more than 100000 elements"},
      {"{\"a\":[{},{\"b\":" + repeated(n + 1, "{}") + "}]}", "json: list a[1].b holds more than 100000 elements"},
      {"{\"x\":" + members + "}", "json: object x holds more than 100000 members"},
      {manyLists, "json: the text holds more than 500000 values"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text, json::kCallerLimits);
    if (!c.refusal) {
      EXPECT_TRUE(v.ok()) << v.error().text();
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.refusal;
    EXPECT_EQ(v.error().text(), c.refusal);
    // Texts of our own and of peers are not bound by count.
    EXPECT_TRUE(json::parse(c.text).ok()) << c.refusal;
  }
}

// An empty object in a list becomes a whole record: the records one caller's
// text fills are bounded in bytes, whatever the count of objects.
TEST(JsonCodec, RecordsReadFromACallerTextAreBoundInBytes) {
  // The division rounds down, so fit is the largest count within the byte bound. It must also stay
  // within the list bound of 100000: a record of 671 bytes or less would make the first decode
  // fail on length instead.
  const size_t fit = json::kMaxRecordBytes / sizeof(models::FormItemTemplateTable);
  models::FormTemplateDto form;
  EXPECT_FALSE(json::decode("{\"items\":" + repeated(fit, "{}") + "}", form, json::kCallerLimits));
  EXPECT_EQ(form.items.size(), fit);
  Error err = json::decode("{\"items\":" + repeated(fit + 1, "{}") + "}", form, json::kCallerLimits);
  EXPECT_EQ(err.text(), "json: field items goes past the 64 MiB of records one text may fill");
  // Two lists share the bound.
  std::string half = repeated(fit / 2 + 1, "{}");
  std::vector<models::FormTemplateDto> forms;
  // Each half holds fit / 2 + 1 records and would pass alone; together they exceed fit, so the
  // error names the second list.
  err = json::decode("[{\"items\":" + half + "},{\"items\":" + half + "}]", forms, json::kCallerLimits);
  EXPECT_EQ(err.text(), "json: field [1].items goes past the 64 MiB of records one text may fill");
  EXPECT_FALSE(json::decode("{\"items\":" + repeated(fit + 1, "{}") + "}", form));
}

TEST(JsonCodec, NumbersOutOfRangeAreNamedAsSent) {
  // A number too large for a double is reported without a type, even for an integer field.
  // 3000000000 fits a double but not an int, so its message adds the type. List places count from
  // zero, and a bare top-level number is called value.
  struct Case { const char* text; const char* message; };
  const Case cases[] = {
      {R"({"count":1e400})", "json: cannot unmarshal number 1e400 into field count"},
      {R"({"ratio":-2.5E+999})", "json: cannot unmarshal number -2.5E+999 into field ratio"},
      {R"({"inner":{"always":[1,12e9999]}})", "json: cannot unmarshal number 12e9999 into field inner.always[1]"},
      {R"({"any":{"a":[{"b":1e309}]}})", "json: cannot unmarshal number 1e309 into field any.a[0].b"},
      {"1e400", "json: cannot unmarshal number 1e400 into field value"},
      {R"({"count":3000000000})", "json: cannot unmarshal number 3000000000 into field count of type integer"},
      {R"({"count":-1.5})", "json: cannot unmarshal number -1.5 into field count of type integer"},
  };
  for (const auto& c : cases) {
    Outer o;
    Error err = json::decode(c.text, o);
    EXPECT_EQ(err.text(), c.message) << c.text;
  }
  // A long key with escapes reaches the parser in parts; the place names it whole.
  std::string key = "a\\u0041" + std::string(9000, 'b');
  Outer o;
  Error err = json::decode(R"({"id":"x","any":{"count":1,")" + key + R"(":1e400}})", o);
  EXPECT_EQ(err.text(), "json: cannot unmarshal number 1e400 into field any.aA" + std::string(9000, 'b'));
}

TEST(JsonCodec, ColumnsFollowSnakeCaseAndTags) {
  auto m = json::jsonToColumnMap<Outer>();
  EXPECT_EQ(m.primaryKey, "id");
  EXPECT_EQ(m.keyToColumn["procDefId"], "proc_def");
  EXPECT_EQ(m.keyToColumn["count"], "count");
  EXPECT_EQ(m.keyToColumn["tags"], "");
  // A leading capital gives no leading underscore, so both spellings yield the same column.
  EXPECT_EQ(json::snakeCase("ProcDefId"), "proc_def_id");
  EXPECT_EQ(json::snakeCase("procDefId"), "proc_def_id");
}

TEST(JsonCodec, RowMapperSetsScalarsByColumn) {
  const auto& rm = json::RowMapper<Outer>::get();
  Outer o;
  // find takes a column name, ignores case and returns -1 when no field matches; the last argument
  // of set is the length of the text.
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
  // Snake case keys fill camel case members, and MAXIDLE matches despite its case. The two ssl
  // settings differ in type: text under mail, a boolean under attach_file.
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
  // A digit starts no new word: s3KeyName becomes s3_key_name.
  EXPECT_EQ(att.keyToColumn["s3KeyName"], "s3_key_name");
  auto grp = json::jsonToColumnMap<models::RequestTemplateGroupTable>();
  EXPECT_EQ(grp.keyToColumn["manageRoleObj"], "");
  EXPECT_EQ(grp.keyToColumn["manageRole"], "manage_role");
  models::TaskTable t;
  // A default task must write this list as [], not null.
  EXPECT_NE(json::encode(t).find(R"("operationOptions":[])"), std::string::npos);
}
