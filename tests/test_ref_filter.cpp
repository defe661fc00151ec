/*
 * Checks the reference filter code from expression text to option list. The parse tests turn
 * expressions into segments and compare them as short texts. The evaluation tests run expressions
 * against FakeHalvic, which hands out canned rows and records each call, so both the results and
 * the exact queries can be compared. An expression is resolved segment by segment, the texts found
 * in one step going into the next query, and the final list becomes a condition on the referenced
 * type. The remaining tests cover the filter text itself, the ids of new entities and the turning
 * of row values into texts.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "services/references/ref_filter.hpp"

using namespace vetrik;
using namespace vetrik::services;
using models::CiDataRefFilterObj;
using models::EntityQueryObj;
using models::EntityQueryParam;

namespace {

// One segment in a short text form: kind, table, then the parts that are set.
std::string render(const ExprSegment& s) {
  const auto& q = s.sql;
  std::string out = s.kind == SegmentKind::First ? "first" : s.kind == SegmentKind::Follow ? "follow" : "reverse";
  out += " " + q.table;
  // Empty columns are left out, so an expected text also proves that the columns it does not name
  // are empty. E.>U:[p] relies on this: its second segment has no left part.
  if (!q.leftJoinColumn.empty()) out += " left=" + q.leftJoinColumn;
  if (!q.rightJoinColumn.empty()) out += " join=" + q.rightJoinColumn;
  if (!q.refColumn.empty()) out += " ref=" + q.refColumn;
  if (!q.resultColumn.empty()) out += " result=" + q.resultColumn;
  for (const auto& f : q.filters) out += " {" + f.attrName + " " + f.op + " " + boost::json::serialize(f.condition) + "}";
  return out;
}

// An accepted case lists its segments in order, a refused one leaves the list empty and gives part
// of the message. A refused case without error text would match any message, because find("")
// returns 0.
struct ParseCase {
  const char* name;
  std::string express;
  std::vector<std::string> segments;  // empty: the expression is refused
  std::string error = {};             // part of the error text
};

const std::vector<ParseCase>& parseCases() {
  // In the worked example the > cuts the text in two. E keeps its condition and the reference
  // attribute unit; U takes unit over as its left join column and has pool as its result. In a
  // reverse step such as ~(host)H the name in parentheses becomes the join column, and also the
  // reference attribute unless the segment names its own, as .pool does in the longer case.
  // Separators within single quotes belong to the value.
  static const std::vector<ParseCase> cases = {
      {"worked example", "E[{state eq 'on'}].unit>U:[pool]",
       {R"(first E ref=unit {state eq "on"})", "follow U left=unit result=pool"}},
      {"literal with special characters", "E[{name eq 'a>b~c.d:e f[{x}],{y}'}].unit>U:[pool]",
       {R"(first E ref=unit {name eq "a>b~c.d:e f[{x}],{y}"})", "follow U left=unit result=pool"}},
      {"literal holding a placeholder is not replaced again", "E[{a eq '$1'},{b eq 'z'}].r>U:[p]",
       {R"(first E ref=r {a eq "$1"} {b eq "z"})", "follow U left=r result=p"}},
      {"twelve literals: $1 is not the start of $10 or $11",
       "E[{id in ('a','b','c','d','e','f','g','h','i','j','k','l')},{x eq 'm'}].r>U:[p]",
       {R"(first E ref=r {id in ["a","b","c","d","e","f","g","h","i","j","k","l"]} {x eq "m"})",
        "follow U left=r result=p"}},
      {"in list with parentheses and quoted items", "E[{kind in ('x','y z')}].r>U:[p]",
       {R"(first E ref=r {kind in ["x","y z"]})", "follow U left=r result=p"}},
      {"in list of bare items", "E[{kind in [x,y]}].r>U:[p]",
       {R"(first E ref=r {kind in ["x","y"]})", "follow U left=r result=p"}},
      {"other operators lose every quote", "E[{a eq x'y'z}].r>U:[p]",
       {R"(first E ref=r {a eq "xyz"})", "follow U left=r result=p"}},
      {"dollar without a literal of that number stays", "E[{a eq $5}].r>U:[p]",
       {R"(first E ref=r {a eq "$5"})", "follow U left=r result=p"}},
      {"two words give a null value", "E[{a notNull}].r>U:[p]",
       {R"(first E ref=r {a notNull null})", "follow U left=r result=p"}},
      {"words after the value are ignored", "E[{a eq b c}].r>U:[p]",
       {R"(first E ref=r {a eq "b"})", "follow U left=r result=p"}},
      {"conditions at the end of the text", "E.r>U[{a eq b}]", {"first E ref=r", R"(follow U left=r {a eq "b"})"}},
      {"single segment with a result attribute", "E:[pool]", {"first E result=pool"}},
      {"single bare table", "E", {"first E"}},
      {"follow after a segment without a dot joins on its whole text", "E>U:[p]",
       {"first E", "follow U left=E result=p"}},
      {"follow after an empty reference attribute has no join column", "E.>U:[p]",
       {"first E", "follow U result=p"}},
      {"reverse segment", "E:[a]~(host)H:[name]", {"first E result=a", "reverse H join=host ref=host result=name"}},
      {"reverse segment with its own reference attribute and a follow", "E.u>U~(unit)H[{s eq 'on'}].pool>P:[n]",
       {"first E ref=u", "follow U left=u", R"(reverse H join=unit ref=pool {s eq "on"})",
        "follow P left=pool result=n"}},

      {"empty expression", "", {}, "it is empty"},
      {"begins with >", ">U:[p]", {}, "begins with"},
      {"begins with ~", "~(a)H", {}, "begins with"},
      {"empty follow segment", "E>>U", {}, "segment 1 is empty"},
      {"empty follow segment at the end", "E.a>", {}, "segment 1 is empty"},
      {"reverse without )", "E~(aH", {}, "no \")\""},
      {"reverse with ) right after ~", "E~)H", {}, "right after"},
      {"reverse with nothing after the join", "E~(a)", {}, "segment 1 is empty"},
      {"segment without a table", "E>[{a eq b}].x", {}, "has no table"},
      {"brackets too short", "E[]", {}, "too short"},
      {"brackets cut by a dot", "E[{.x", {}, "too short"},
      {"empty conditions", "E[{}]", {}, "has one word"},
      {"condition of one word", "E[{a}].r>U:[p]", {}, "has one word"},
      {"in value shorter than two characters", "E[{a in x}]", {}, "too short"},
      {"id in without a value", "E[{id in}].r>U:[p]", {}, "has no value"},
      {"guid in without a value", "E[{guid in}].r>U:[p]", {}, "has no value"},
      {"result attribute too short", "E:[", {}, "too short"},
      {"literal not closed", "E[{a eq 'b}].r", {}, "not closed"},
  };
  return cases;
}

}  // namespace

TEST(RefFilterParse, Table) {
  for (const auto& c : parseCases()) {
    SCOPED_TRACE(c.name);
    auto got = parseExpression(c.express);
    // ASSERT leaves the whole test, so after a wrongly accepted expression the later cases do not
    // run. It must come before error() is read.
    if (c.segments.empty()) {
      ASSERT_FALSE(got.ok()) << "accepted: " << c.express;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      // rfind with start 0 can match only at the front, so 0 means that the message begins with
      // this text.
      EXPECT_EQ(got.error().text().rfind("Expression:", 0), 0u) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    std::vector<std::string> rendered;
    for (size_t i = 0; i < got->size(); ++i) {
      rendered.push_back(render((*got)[i]));
      // The index name follows the position, t0 then t1, whatever the tables are called.
      EXPECT_EQ((*got)[i].sql.indexTableName, "t" + std::to_string(i));
    }
    EXPECT_EQ(rendered, c.segments);
  }
}

// The JSON is compared as exact text, so key names, key order and the empty fields that are still
// written all count.
TEST(RefFilterParse, SegmentLogsWithItsOwnKeys) {
  auto got = parseExpression("E[{state eq 'on'}].unit>U:[pool]");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::encode((*got)[1].sql),
            R"({"table":"U","index_table_name":"t1","left_join_column":"unit","right_join_column":"","where_sql":"",)"
            R"("filters":[],"result_column":"pool","ref_column":"","multi_ref_table":""})");
}

// With the operator in, the outer two characters are dropped and the rest is cut at the commas:
// (a,,b) gives a, an empty text and b, and () gives one empty text, not an empty list. A value
// shorter than two characters is refused. Other operators keep one text without its single quotes.
// Operators are compared by case, so IN counts as another one and ('a','b') becomes the text
// (a,b).
TEST(RefFilterParse, ConditionValues) {
  struct Case {
    std::string value, op;
    std::string json;  // empty: refused
  } cases[] = {
      {"('a','b')", "in", R"(["a","b"])"},
      {"()", "in", R"([""])"},
      {"(a,,b)", "in", R"(["a","","b"])"},
      {"x", "in", ""},
      {"", "in", ""},
      {"'x'", "eq", R"("x")"},
      {"", "eq", R"("")"},
      {"('a','b')", "IN", "\"(a,b)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " " + c.op);
    auto got = transConditionValue(c.value, c.op);
    if (c.json.empty()) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(json::encode(*got), c.json);
    }
  }
}

namespace {

// Canned answers of the Halvic entity query per CI type; records every query
// as CI type and JSON body. New entities take part as the real query does.
struct FakeHalvic {
  // Rows are handed out as they stand, without applying the query's conditions. A type without an
  // entry gives no rows, and an entry in failures takes precedence.
  std::map<std::string, EntityRows> answers;
  std::map<std::string, std::string> failures;
  NewEntityData newData;
  std::vector<std::pair<std::string, std::string>> calls;

  // The returned function keeps a pointer to this object, which must stay alive and in place while
  // the function is used.
  EntityQueryFunc func() {
    return [this](const std::string& ciType, const EntityQueryParam& p) -> Result<EntityRows> {
      // Recorded before a failure is looked up, so failed queries count too;
      // FailingQueryEndsEvaluation relies on that.
      calls.emplace_back(ciType, json::encode(p));
      if (auto f = failures.find(ciType); f != failures.end()) return Error(f->second);
      return addNewDataRows(answers[ciType], p, newData);
    };
  }
};

EntityRows rows(std::string_view jsonText) {
  EntityRows out;
  // The parsed value needs a name: a loop directly over parse(...).as_array() could read a
  // temporary that is already destroyed.
  boost::json::value all = boost::json::parse(jsonText);
  for (const auto& v : all.as_array()) out.push_back(v.as_object());
  return out;
}

std::vector<CiDataRefFilterObj> filters(std::string_view text) {
  auto got = parseRefFilterText(text);
  // ASSERT macros do not compile in a function that returns a value, hence EXPECT and an empty
  // list on failure.
  EXPECT_TRUE(got.ok()) << got.error().text();
  return got.ok() ? *got : std::vector<CiDataRefFilterObj>{};
}

}  // namespace

// The row's unit is tmp_u1, so U is queried for that guid. The canned row u0 gives pool p0, and
// the new entity tmp_u1, appended after it, gives p1. H is then queried with pool in [p0, p1], and
// its rows become the options.
TEST(RefFilterEval, WorkedExampleReachesNewEntityAndQueriesReferencedType) {
  FakeHalvic halvic;
  halvic.answers["U"] = rows(R"([{"guid":"u0","pool":"p0"}])");
  halvic.answers["H"] = rows(R"([{"id":"h1","displayName":"Host one"},{"id":7,"displayName":null}])");
  halvic.newData["tmp_u1"] = boost::json::parse(R"({"guid":"tmp_u1","pool":"p1"})").as_object();

  auto fs = filters(R"([{"f":{"left":"E[pool]","operator":"in",
      "right":{"type":"expression","value":"E[{state eq 'on'}].unit>U:[pool]"}}}])");
  FormRow row{{"host", "h9"}, {"E", "e1"}, {"unit", "tmp_u1"}};
  auto got = evalRefFilters(fs, "host", "H", row, halvic.func());
  ASSERT_TRUE(got.ok()) << got.error().text();

  ASSERT_EQ(halvic.calls.size(), 2u);
  EXPECT_EQ(halvic.calls[0].first, "U");
  // The condition written on E is sent with the query for U: the first segment is read from the
  // form row and makes no query of its own.
  EXPECT_EQ(halvic.calls[0].second,
            R"({"criteria":{"attrName":"guid","op":"in","condition":["tmp_u1"]},)"
            R"("additionalFilters":[{"attrName":"state","op":"eq","condition":"on"}]})");
  EXPECT_EQ(halvic.calls[1].first, "H");
  EXPECT_EQ(halvic.calls[1].second,
            R"({"criteria":{"attrName":"","op":"","condition":null},)"
            R"("additionalFilters":[{"attrName":"pool","op":"in","condition":["p0","p1"]}]})");
  ASSERT_EQ(got->size(), 2u);
  // Neither row has a guid, so id is used and the number 7 becomes a text. A null displayName
  // becomes an empty name.
  EXPECT_EQ((*got)[0].guid, "h1");
  EXPECT_EQ((*got)[0].key_name, "Host one");
  EXPECT_FALSE((*got)[0].isNew);
  EXPECT_EQ((*got)[1].guid, "7");
  EXPECT_EQ((*got)[1].key_name, "");
}

// E.u gives u1, and the U rows give u1 and u2. ~(unit)H asks for the H rows whose unit is one of
// these, and their pool values, an object and a list, give p1, p2 and p3. The last query carries
// on what earlier steps collected: u1 and u2 stand before the pools, and the unit condition goes
// along.
TEST(RefFilterEval, ReverseThenFollowCarriesJoinConditionAndGuids) {
  FakeHalvic halvic;
  halvic.answers["U"] = rows(R"([{"guid":"u1"},{"guid":"u2"}])");
  halvic.answers["H"] = rows(R"([{"guid":"h1","pool":{"guid":"p1","key_name":"P"}},{"guid":"h2","pool":["p2","p3"]}])");
  halvic.answers["P"] = rows(R"([{"n":"n1"},{"n":5},{"n":null},{}])");

  auto got = getExpressResultList("E.u>U~(unit)H[{s eq 'on'}].pool>P:[n]", FormRow{{"u", "u1"}}, halvic.func());
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The null and the missing n add nothing, and the number 5 becomes a text.
  EXPECT_EQ(*got, (std::vector<std::string>{"n1", "5"}));

  ASSERT_EQ(halvic.calls.size(), 3u);
  EXPECT_EQ(halvic.calls[0], (std::pair<std::string, std::string>{
                                 "U", R"({"criteria":{"attrName":"guid","op":"in","condition":["u1"]},)"
                                      R"("additionalFilters":null})"}));
  EXPECT_EQ(halvic.calls[1], (std::pair<std::string, std::string>{
                                 "H", R"({"criteria":{"attrName":"","op":"","condition":null},)"
                                      R"("additionalFilters":[{"attrName":"unit","op":"in","condition":["u1","u2"]}]})"}));
  EXPECT_EQ(halvic.calls[2],
            (std::pair<std::string, std::string>{
                "P", R"({"criteria":{"attrName":"guid","op":"in","condition":["u1","u2","p1","p2","p3"]},)"
                     R"("additionalFilters":[{"attrName":"unit","op":"in","condition":["u1","u2"]}]})"}));
}

TEST(RefFilterEval, SingleSegmentMakesNoQueryAndDuplicatesStay) {
  FakeHalvic halvic;
  // One segment takes its result straight from the form row. The condition {a eq b} does not hold
  // it back, though the row has no a.
  auto got = getExpressResultList("E[{a eq b}]:[pool]", FormRow{{"pool", "p"}}, halvic.func());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::vector<std::string>{"p"});
  EXPECT_TRUE(halvic.calls.empty());

  halvic.answers["U"] = rows(R"([{"x":"a"},{"x":"a"}])");
  got = getExpressResultList("E.r>U:[x]", FormRow{{"r", "1"}}, halvic.func());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "a"}));
}

TEST(RefFilterEval, FailingQueryEndsEvaluation) {
  FakeHalvic halvic;
  halvic.failures["U"] = "Try to request cmdb reference data fail,statusCode:500 ";
  auto got = getExpressResultList("E.r>U:[x]>V:[y]", FormRow{{"r", "1"}}, halvic.func());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "Try to request cmdb reference data fail,statusCode:500 ");
  // The failure on U stops the chain, so V is not asked.
  EXPECT_EQ(halvic.calls.size(), 1u);

  auto fs = filters(R"([{"f":{"left":"E[p]","operator":"in","right":{"type":"expression","value":"E.r>U:[x]"}}}])");
  auto opts = evalRefFilters(fs, "a", "H", FormRow{{"r", "1"}}, halvic.func());
  ASSERT_FALSE(opts.ok());
  EXPECT_EQ(halvic.calls.size(), 2u);  // the referenced type is never queried
}

// The filters of one object are handled in the order of the text: the first
// filter's left side removes K from the row before the second one reads it.
TEST(RefFilterEval, FiltersApplyInTextOrderEveryTime) {
  // The keys run z, a, m, so filters read in sorted key order would put M[m] first and fail the
  // checks below.
  const std::string text = R"([{"z":{"left":"K[k]","operator":"in","right":{"type":"array","value":["k1","k2"]}},
      "a":{"left":"M[m]","operator":"eq","right":{"type":"expression","value":"E:[K]"}},
      "m":{"left":"N[n]","operator":"in","right":{"type":"other","value":"E:[K]"}}}])";
  auto fs = filters(text);
  ASSERT_EQ(fs.size(), 3u);
  EXPECT_EQ(fs[0].left, "K[k]");
  EXPECT_EQ(fs[1].left, "M[m]");
  EXPECT_EQ(fs[2].left, "N[n]");

  for (int round = 0; round < 3; ++round) {
    FakeHalvic halvic;
    // The row is built anew in each round because evaluation removes names from it; a reused row
    // would start without K.
    FormRow row{{"K", "from-row"}, {"m", "m-own"}, {"k", "k-own"}};
    auto conds = getRefFilterConditions(fs, row, halvic.func());
    ASSERT_TRUE(conds.ok()) << conds.error().text();
    // The first filter gives k1 and k2 and takes K out of the row. E:[K] then finds nothing, so
    // the second condition falls back to the row's own m. The third filter's type is neither array
    // nor expression and yields an empty list.
    EXPECT_EQ(json::encode(*conds),
              R"([{"attrName":"k","op":"in","condition":["k1","k2"]},)"
              R"({"attrName":"m","op":"eq","condition":["m-own"]},)"
              R"({"attrName":"n","op":"in","condition":[]}])");
    // The row is changed in place, so the caller sees the removal.
    EXPECT_EQ(row.count("K"), 0u);
  }
}

// The last brackets of the left side name the attribute: A[b][c] gives c. The name before the
// brackets leaves the row first, so p[pool] with the expression E:[p] finds no p and ends empty.
// An expression without a result falls back to the row's value of the attribute unless that value
// is empty; an array does not fall back, even when it is empty.
TEST(RefFilterEval, FilterSidesAndFallbacks) {
  struct Case {
    const char* name;
    std::string filter;  // one CiDataRefFilterObj as JSON
    FormRow row;
    std::string condition;  // JSON of the condition, or a part of the error text
    bool ok = true;
  } cases[] = {
      {"expression result", R"({"left":"H[pool]","operator":"in","right":{"type":"expression","value":"E:[p]"}})",
       {{"p", "x"}, {"pool", "own"}}, R"({"attrName":"pool","op":"in","condition":["x"]})"},
      {"empty expression result falls back to the row's value",
       R"({"left":"H[pool]","operator":"in","right":{"type":"expression","value":"E:[p]"}})",
       {{"pool", "own"}}, R"({"attrName":"pool","op":"in","condition":["own"]})"},
      {"no fallback to an empty value",
       R"({"left":"H[pool]","operator":"in","right":{"type":"expression","value":"E:[p]"}})",
       {{"pool", ""}}, R"({"attrName":"pool","op":"in","condition":[]})"},
      {"array never falls back", R"({"left":"H[pool]","operator":"in","right":{"type":"array","value":[]}})",
       {{"pool", "own"}}, R"({"attrName":"pool","op":"in","condition":[]})"},
      {"left name removed before the expression",
       R"({"left":"p[pool]","operator":"in","right":{"type":"expression","value":"E:[p]"}})",
       {{"p", "x"}}, R"({"attrName":"pool","op":"in","condition":[]})"},
      {"last brackets of the left side count",
       R"({"left":"A[b][c]","operator":"eq","right":{"type":"array","value":["v"]}})", {},
       R"({"attrName":"c","op":"eq","condition":["v"]})"},
      {"other type gives an empty list", R"({"left":"H[pool]","operator":"in","right":{"type":"x","value":5}})",
       {}, R"({"attrName":"pool","op":"in","condition":[]})"},
      {"left without [", R"({"left":"Hpool]","operator":"in","right":{"type":"array","value":[]}})", {},
       "Filter left:Hpool] illegal", false},
      {"left with ] before [", R"({"left":"H]pool[","operator":"in","right":{"type":"array","value":[]}})", {},
       "illegal", false},
      {"left without ]", R"({"left":"H[pool","operator":"in","right":{"type":"array","value":[]}})", {}, "illegal",
       false},
      {"array of numbers", R"({"left":"H[pool]","operator":"in","right":{"type":"array","value":[1]}})", {},
       "not a list of texts", false},
      {"array that is a text", R"({"left":"H[pool]","operator":"in","right":{"type":"array","value":"a"}})", {},
       "not a list of texts", false},
      {"expression that is not a text",
       R"({"left":"H[pool]","operator":"in","right":{"type":"expression","value":["E"]}})", {}, "not a text",
       false},
      {"malformed expression", R"({"left":"H[pool]","operator":"in","right":{"type":"expression","value":">E"}})",
       {}, "Expression:>E illegal", false},
  };
  // Not const, so that the row can be passed to code that takes names out of it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CiDataRefFilterObj f;
    ASSERT_FALSE(json::decode(c.filter, f));
    FakeHalvic halvic;
    auto got = getRefFilterParam(f, c.row, halvic.func());
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(json::encode(*got), c.condition);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().text().find(c.condition), std::string::npos) << got.error().text();
    }
  }
}

TEST(RefFilterText, ParseAndErrors) {
  // Only the first object of the list yields filters, so the first case counts 1. The later
  // objects are still decoded, which is why [{},{"b":5}] is refused. [{}] and [null] are accepted
  // without filters, while [] and null are refused.
  struct Case {
    std::string text;
    size_t filters;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"([{"a":{"left":"E[x]","operator":"in","right":{"type":"array","value":[]}}},
           {"b":{"left":"F[y]","operator":"in","right":{"type":"array","value":[]}}}])", 1, ""},
      {"[{}]", 0, ""},
      {"[null]", 0, ""},
      {"[]", 0, "Get ci reference data fail,filters string illgeal "},
      {"null", 0, "Get ci reference data fail,filters string illgeal "},
      {"", 0, "Json unmarshal filters string fail,"},
      {"[{", 0, "Json unmarshal filters string fail,"},
      {R"({"a":{}})", 0, "Json unmarshal filters string fail,"},
      {R"([{"a":"text"}])", 0, "Json unmarshal filters string fail,"},
      {R"([{"a":{"left":1}}])", 0, "Json unmarshal filters string fail,"},
      {R"([{},{"b":5}])", 0, "Json unmarshal filters string fail,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseRefFilterText(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->size(), c.filters);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text().rfind(c.error, 0), 0u) << got.error().text();
    }
  }
  // The key OPERATOR is still read into oper, so the case of the letters does not matter here.
  auto got = parseRefFilterText(R"([{"a":{"left":"E[x]","OPERATOR":"eq","right":{"type":"expression","value":"E"}}}])");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)[0].oper, "eq");
  EXPECT_EQ((*got)[0].right.type, "expression");
}

TEST(RefFilterNewData, IdsAndAppendedRows) {
  EntityQueryParam p;
  p.criteria = EntityQueryObj{"guid", "in", boost::json::parse(R"(["tmp_b","x","tmp_a"])")};
  p.additionalFilters = std::vector<EntityQueryObj>{
      {"id", "in", boost::json::parse(R"(["tmp_a","tmp_c"])")},
      {"id", "eq", boost::json::value("tmp_d")},
      {"name", "in", boost::json::parse(R"(["tmp_e"])")},
  };
  // Ids come from conditions on guid or id with the operator in, criteria first, each id once in
  // the order of first sight. tmp_d stands under eq and tmp_e under name, so both are passed over.
  auto ids = checkQueryParamContainNewData(p.criteria, p.additionalFilters);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"tmp_b", "x", "tmp_a", "tmp_c"}));

  NewEntityData data;
  // x and tmp_c have no entry here and add no row; tmp_d and tmp_e have one but are not among the
  // ids. New rows follow the remote row in the order of the ids, tmp_b before tmp_a.
  for (const char* id : {"tmp_a", "tmp_b", "tmp_d", "tmp_e"}) data[id] = boost::json::object{{"k", id}};
  auto got = addNewDataRows(rows(R"([{"k":"remote"}])"), p, data);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::encode(*got), R"([{"k":"remote"},{"k":"tmp_b"},{"k":"tmp_a"}])");

  // An in condition on an id must hold a list of texts; null, a single text and a list of numbers
  // each fail.
  for (const char* bad : {"null", R"("tmp_a")", "[1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(checkQueryParamContainNewData(EntityQueryObj{"id", "in", boost::json::parse(bad)}, std::nullopt).ok());
  }
  EXPECT_TRUE(checkQueryParamContainNewData(EntityQueryObj{}, std::nullopt)->empty());
}

TEST(RefFilterNewData, RowValuesAsTexts) {
  // Nested lists are flattened and nulls dropped, so ["a",["b",3],null] gives a, b and 3. For an
  // object guid is preferred to id, and an object with neither is written out whole as JSON. An
  // empty text still counts as one text.
  struct Case {
    std::string value;
    std::vector<std::string> texts;
  } cases[] = {
      {R"("a")", {"a"}},
      {R"("")", {""}},
      {"12", {"12"}},
      {"1.5", {"1.5"}},
      {"true", {"true"}},
      {"null", {}},
      {R"(["a",["b",3],null])", {"a", "b", "3"}},
      {R"({"guid":"g","id":"i"})", {"g"}},
      {R"({"id":"i"})", {"i"}},
      {R"({"x":1})", {R"({"x":1})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> out;
    auto v = boost::json::parse(c.value);
    appendValueTexts(out, &v);
    EXPECT_EQ(out, c.texts);
  }
  std::vector<std::string> out;
  // A null pointer adds nothing, like a JSON null.
  appendValueTexts(out, nullptr);
  EXPECT_TRUE(out.empty());
}
