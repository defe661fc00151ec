#include <gtest/gtest.h>

#include <algorithm>

#include "common/log/log.hpp"
#include "models/query.hpp"
#include "store/lists/list_query.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using store::Value;

namespace {

// A table record as the list functions pass it.
struct QItemTable {
  std::string id;
  std::string name;
  int64_t num = 0;
  std::string noteText;      // column "note"
  std::string secret;        // not in JSON
  std::string derived;       // not stored
  std::vector<std::string> tags;  // no column
};
BOOST_DESCRIBE_STRUCT(QItemTable, (), (id, name, num, noteText, secret, derived, tags))
VETRIK_TAGS(QItemTable, {"noteText", "", "note"}, {"secret", "-", ""}, {"derived", "derived", "-"})

models::QueryRequestParam body(const std::string& jsonText) {
  models::QueryRequestParam q;
  // ADD_FAILURE marks the test as failed without returning, so the caller goes on with whatever
  // was decoded. A fatal assertion would not compile in a function that returns a value.
  if (Error e = json::decode(jsonText, q)) ADD_FAILURE() << e.text() << " in " << jsonText;
  return q;
}

store::TransFiltersParam structParam(std::string prefix) {
  return {.IsStruct = true, .StructObj = &store::getJsonToColumnMap<QItemTable>, .Prefix = std::move(prefix)};
}

TEST(QueryLayer, ColumnMapOfARecord) {
  json::ColumnMap m = store::getJsonToColumnMap<QItemTable>();
  EXPECT_EQ(m.primaryKey, "id");
  EXPECT_EQ(m.keyToColumn.at("noteText"), "note");
  EXPECT_EQ(m.keyToColumn.at("derived"), "-");
  EXPECT_EQ(m.keyToColumn.at("tags"), "");
  EXPECT_EQ(m.keyToColumn.count("secret"), 0u);
}

TEST(QueryLayer, FiltersSortingAndColumnsBecomeSqlPieces) {
  struct Case {
    const char* what;
    std::string prefix;
    std::string body;
    std::string sql;
    std::string columns;
    std::string params;
  };
  const std::vector<Case> cases = {
      {"contains with a prefix", "t1", R"({"filters":[{"name":"name","operator":"contains","value":"ab"}]})",
       " AND t1.name LIKE ? ", " * ", "[%ab%]"},
      {"like keeps wildcards", "", R"({"filters":[{"name":"name","operator":"like","value":"a_%"}]})",
       " AND name LIKE ? ", " * ", "[%a_%%]"},
      {"operator in capitals", "t1", R"({"filters":[{"name":"name","operator":"CONTAINS","value":"ab"}]})", "", " * ",
       "[]"},
      {"unknown operator", "", R"({"filters":[{"name":"num","operator":"between","value":[1,2]}]})", "", " * ", "[]"},
      {"name that is no key", "",
       R"({"filters":[{"name":"name; DROP TABLE t","operator":"eq","value":"x"},{"name":"nosuch","operator":"eq","value":1}]})",
       "", " * ", "[]"},
      {"keys without a stored column", "",
       R"({"filters":[{"name":"secret","operator":"eq","value":"x"},{"name":"derived","operator":"eq","value":"x"},)"
       R"({"name":"tags","operator":"eq","value":"x"},{"name":"","operator":"eq","value":"x"}]})",
       "", " * ", "[]"},
      {"eq through a declared column", "t1.", R"({"filters":[{"name":"noteText","operator":"eq","value":"it's"}]})",
       " AND t1.note=? ", " * ", "[it's]"},
      {"lt and gt include the bound", "",
       R"({"filters":[{"name":"num","operator":"lt","value":5},{"name":"num","operator":"gt","value":2.5}]})",
       " AND num<=?  AND num>=? ", " * ", "[5 2.5]"},
      {"in with two texts", "t1", R"({"filters":[{"name":"name","operator":"in","value":["a","b"]}]})",
       " AND t1.name in (?,?) ", " * ", "[a b]"},
      {"in with an empty list", "", R"({"filters":[{"name":"name","operator":"in","value":[]}]})", " AND 1=0 ", " * ",
       "[]"},
      {"in with one value that is no list", "", R"({"filters":[{"name":"name","operator":"in","value":"a"}]})",
       " AND name in (?) ", " * ", "[a]"},
      {"in elements as texts", "", R"({"filters":[{"name":"num","operator":"in","value":[null,5,true]}]})",
       " AND num in (?,?,?) ", " * ", "[ 5 true]"},
      {"ne and neq", "",
       R"({"filters":[{"name":"num","operator":"ne","value":1},{"name":"num","operator":"neq","value":"2"}]})",
       " AND num!=?  AND num!=? ", " * ", "[1 2]"},
      {"null tests", "",
       R"({"filters":[{"name":"name","operator":"notNull"},{"name":"name","operator":"isnot","value":1},)"
       R"({"name":"num","operator":"null"},{"name":"num","operator":"is"}]})",
       " AND name is not null  AND name is not null  AND num is null  AND num is null ", " * ", "[]"},
      {"eq with null binds NULL", "", R"({"filters":[{"name":"name","operator":"eq","value":null}]})",
       " AND name=? ", " * ", "[NULL]"},
      {"sort on a known key", "", R"({"sorting":{"asc":false,"field":"noteText"}})", " ORDER BY note DESC ", " * ",
       "[]"},
      {"sort on an unknown key uses the primary key", "t1",
       R"({"sorting":{"asc":true,"field":"id desc; DROP TABLE t"}})", " ORDER BY t1.id ASC ", " * ", "[]"},
      {"filters then order", "t1",
       R"({"filters":[{"name":"name","operator":"eq","value":"a"}],"sorting":{"asc":true,"field":"num"}})",
       " AND t1.name=?  ORDER BY t1.num ASC ", " * ", "[a]"},
      {"result columns only unknown", "t1", R"({"resultColumns":["bogus","secret","derived","tags"]})", "", " * ",
       "[]"},
      {"result columns known and unknown", "t1", R"({"resultColumns":["id","bogus","noteText"]})", "",
       "t1.id,t1.note", "[]"},
  };
  for (const auto& c : cases) {
    store::FilterSql out = store::transFiltersToSQL(body(c.body), structParam(c.prefix));
    EXPECT_EQ(out.filterSql, c.sql) << c.what;
    EXPECT_EQ(out.columns, c.columns) << c.what;
    EXPECT_EQ(store::formatParams(out.params), c.params) << c.what;
  }
}

TEST(QueryLayer, GivenKeyMapWhenNoRecord) {
  store::TransFiltersParam p{.IsStruct = false, .Prefix = "g", .KeyMap = {{"title", "name"}}, .PrimaryKey = "gid"};
  store::FilterSql out = store::transFiltersToSQL(
      body(R"({"filters":[{"name":"title","operator":"eq","value":"x"},{"name":"id","operator":"eq","value":"y"}],)"
           R"("sorting":{"asc":true,"field":"id"},"resultColumns":["title"]})"),
      p);
  EXPECT_EQ(out.filterSql, " AND g.name=?  ORDER BY g.gid ASC ");
  EXPECT_EQ(out.columns, "g.name");
  EXPECT_EQ(store::formatParams(out.params), "[x]");
}

TEST(QueryLayer, ListParamsAndPaging) {
  auto empty = store::createListParams({}, "x");
  EXPECT_EQ(empty.placeholders, "");
  EXPECT_TRUE(empty.params.empty());
  auto two = store::createListParams({"a", "b"}, "p_");
  EXPECT_EQ(two.placeholders, "?,?");
  EXPECT_EQ(store::formatParams(two.params), "[p_a p_b]");

  EXPECT_TRUE(store::pagingRequested(body(R"({"paging":true,"pageable":{"startIndex":10,"pageSize":5}})")));
  EXPECT_FALSE(store::pagingRequested(body(R"({"paging":true})")));
  EXPECT_FALSE(store::pagingRequested(body(R"({"paging":true,"pageable":null})")));
  EXPECT_FALSE(store::pagingRequested(body(R"({"paging":false,"pageable":{"startIndex":0,"pageSize":5}})")));
}

// The values all filters of one call bind together stay within what one
// statement can take, "in" elements included; filters that bind nothing do not count.
TEST(QueryLayer, FiltersPastTheBoundOfOneStatementAreRefused) {
  auto inList = [](size_t n) {
    std::string s = R"({"name":"name","operator":"in","value":[)";
    for (size_t i = 0; i < n; ++i) s += i ? ",\"v\"" : "\"v\"";
    return s + "]}";
  };
  const std::string eq = R"({"name":"id","operator":"eq","value":"x"})";
  const std::string isNull = R"({"name":"id","operator":"null","value":"x"})";
  const size_t bound = store::kMaxFilterValues;
  struct Case {
    std::string filters;
    const char* refusedAt;  // the filter named in the refusal; nullptr: taken
  };
  const Case cases[] = {
      {inList(bound), nullptr},
      {inList(bound + 1), "name"},
      {inList(bound - 1) + "," + eq, nullptr},
      {inList(bound - 1) + "," + eq + "," + eq, "id"},
      {inList(bound) + "," + isNull + "," + R"({"name":"id","operator":"EQ","value":1})", nullptr},
      {inList(bound / 2) + "," + inList(bound / 2 + 1), "name"},
  };
  for (const auto& c : cases) {
    Error err = store::validateFilterValues(body(R"({"filters":[)" + c.filters + "]}"));
    if (!c.refusedAt) {
      EXPECT_FALSE(err) << err.text();
      continue;
    }
    EXPECT_EQ(err.text(), std::string("Filter ") + c.refusedAt + " goes past the 65000 values a list query can bind ");
  }
}

TEST(QueryLayer, BodyKeys) {
  auto q = body(R"({"filters":[{"name":"n","operator":"in","value":["a"]}],"dialect":{"associatedData":{"k":"v"},)"
                R"("queryMode":"m"},"paging":true,"pageable":{"startIndex":3,"pageSize":4,"totalRows":9},)"
                R"("sorting":{"asc":true,"field":"f"},"resultColumns":["c"]})");
  ASSERT_EQ(q.filters.size(), 1u);
  EXPECT_EQ(q.filters[0].op, "in");
  EXPECT_TRUE(q.filters[0].value.is_array());
  ASSERT_TRUE(q.dialect && q.pageable && q.sorting);
  EXPECT_EQ(q.dialect->associatedData.at("k"), "v");
  EXPECT_EQ(q.pageable->startIndex, 3);
  EXPECT_EQ(q.pageable->pageSize, 4);
  EXPECT_EQ(q.sorting->field, "f");
  EXPECT_EQ(json::encode(models::PageInfo{1, 2, 3}), R"({"startIndex":1,"pageSize":2,"totalRows":3})");
}

// --- the pieces run against the private server -------------------------------------------

class QueryDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = test::useFreshDatabase("query");
    // Names with quotes and a percent sign show that values are matched as data. Rows 2 and 5
    // share num 5 for the inclusive bounds, and row 3 is the one without a note. Doubled quotes
    // are SQL escapes, so row 1 holds O'Brien.
    test::adminExec(c,
                    "CREATE TABLE q_item (id VARCHAR(64) PRIMARY KEY, name VARCHAR(255) NULL, num BIGINT NULL, "
                    "note VARCHAR(255) NULL, secret VARCHAR(255) NULL);"
                    "INSERT INTO q_item VALUES ('1','O''Brien',1,'a',NULL),('2','x'' OR ''1''=''1',5,'b',NULL),"
                    "('3','50% off',7,NULL,NULL),('4','plain',10,'c',NULL),('5','qu\"ote',5,'d',NULL);");
  }

  static std::vector<std::string> ids(const std::string& jsonBody) {
    store::FilterSql f = store::transFiltersToSQL(body(jsonBody), structParam("t1"));
    std::vector<QItemTable> rows;
    Error err = store::Query(rows, "SELECT t1.* FROM q_item t1 WHERE 1=1" + f.filterSql, f.params);
    EXPECT_FALSE(err) << err.text() << " for " << jsonBody;
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    if (f.filterSql.find("ORDER BY") == std::string::npos) std::sort(out.begin(), out.end());
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST_F(QueryDbTest, FiltersMatchTheRightRowsWithValuesBound) {
  struct Case {
    std::string body;
    Ids want;
  };
  // lt 5 and gt 5 together leave the rows equal to 5, which are 2 and 5. A dropped filter narrows
  // nothing, so the cases with secret and EQ expect all five ids. A sort on an unknown field keeps
  // its direction and runs over id, from 5 down to 1.
  const std::vector<Case> cases = {
      {R"({"filters":[{"name":"name","operator":"eq","value":"x' OR '1'='1"}]})", {"2"}},
      {R"({"filters":[{"name":"name","operator":"eq","value":"O'Brien"}]})", {"1"}},
      {R"({"filters":[{"name":"name","operator":"contains","value":"'"}]})", {"1", "2"}},
      {R"({"filters":[{"name":"name","operator":"like","value":"\""}]})", {"5"}},
      {R"({"filters":[{"name":"name","operator":"contains","value":"') OR 1=1 -- "}]})", {}},
      {R"({"filters":[{"name":"num","operator":"lt","value":5}]})", {"1", "2", "5"}},
      {R"({"filters":[{"name":"num","operator":"gt","value":7}]})", {"3", "4"}},
      {R"({"filters":[{"name":"num","operator":"lt","value":5},{"name":"num","operator":"gt","value":5}]})",
       {"2", "5"}},
      {R"({"filters":[{"name":"name","operator":"in","value":["plain","O'Brien"]}]})", {"1", "4"}},
      {R"({"filters":[{"name":"name","operator":"in","value":[]}]})", {}},
      {R"({"filters":[{"name":"name","operator":"in","value":"plain"}]})", {"4"}},
      {R"({"filters":[{"name":"noteText","operator":"null"}]})", {"3"}},
      {R"({"filters":[{"name":"noteText","operator":"isnot"}]})", {"1", "2", "4", "5"}},
      {R"({"filters":[{"name":"num","operator":"neq","value":5}]})", {"1", "3", "4"}},
      {R"({"filters":[{"name":"secret","operator":"eq","value":"nobody"}]})", {"1", "2", "3", "4", "5"}},
      {R"({"filters":[{"name":"num","operator":"EQ","value":1}]})", {"1", "2", "3", "4", "5"}},
      {R"({"sorting":{"asc":false,"field":"num"},"filters":[{"name":"num","operator":"gt","value":7}]})",
       {"4", "3"}},
      {R"({"sorting":{"asc":false,"field":"1; DROP TABLE q_item"}})", {"5", "4", "3", "2", "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.body), c.want) << c.body;
  EXPECT_EQ(ids("{}").size(), 5u);
}

TEST_F(QueryDbTest, CountOfAListStatement) {
  store::FilterSql f = store::transFiltersToSQL(body(R"({"filters":[{"name":"num","operator":"gt","value":5}]})"),
                                          structParam(""));
  EXPECT_EQ(store::queryCount("SELECT * FROM q_item WHERE 1=1" + f.filterSql, f.params), 4);
  EXPECT_EQ(store::queryCount("SELECT * FROM q_item WHERE name=?", {"x' OR '1'='1"}), 1);

  test::LogCapture server("server");
  test::LoggerSwap swap(serverLogger, server.logger());
  EXPECT_EQ(store::queryCount("SELECT * FROM no_such_table", {}), 0);
  auto entries = server.entries("Query sql count message fail");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("level").as_string(), "error");
  EXPECT_TRUE(entries[0].contains("error"));
}

TEST_F(QueryDbTest, ChosenColumnsAreSelected) {
  store::FilterSql f = store::transFiltersToSQL(body(R"({"resultColumns":["name","bogus"]})"), structParam("t1"));
  auto rows = store::queryRows("SELECT " + f.columns + " FROM q_item t1 WHERE t1.id=?", {"1"});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->columns, (std::vector<std::string>{"name"}));
  f = store::transFiltersToSQL(body(R"({"resultColumns":["bogus"]})"), structParam("t1"));
  rows = store::queryRows("SELECT" + f.columns + "FROM q_item t1 WHERE t1.id=?", {"1"});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(rows->columns.size(), 5u);
}

}  // namespace
