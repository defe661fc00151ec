// Validation of form data against item patterns and Halvic attribute rules,
// with the Halvic stand-in and a private database.
#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "services/requests/validate.hpp"
#include "standin/standin.hpp"
#include "support/log_capture.hpp"
#include "support/standin_fixture.hpp"
#include "support/task_env.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace vetrik::services;
using namespace vetrik::store;
using models::RequestPreDataTableObj;
using standin::Answer;

namespace {

// Handed to ValidateRequestForm as the caller's token. attributeCalls() expects it unchanged in
// the Authorization header, so the attribute queries run under the caller's own token.
const char kToken[] = "Bearer token-of-bob";

// Form items: host name (digits somewhere), host code (no pattern), host
// serial (anchored digits), host bad (a pattern RE2 does not take), and a unit
// name without pattern.
const char kFixture[] = R"SQL(
INSERT INTO form_item_template (id, name, form_template, entity, regular) VALUES
  ('i-name','name','ft1','host','[0-9]+'),
  ('i-code','code','ft1','host',''),
  ('i-serial','serial','ft1','host','^[0-9]+$'),
  ('i-bad','bad','ft1','host','(?=x)'),
  ('i-unit-name','name','ft1','unit','');
)SQL";

// Builds one attribute rule; its id joins CI type and property, so host and code give
// "host__code".
models::SysCiTypeAttrTable rule(const std::string& ciType, const std::string& name, const std::string& regular) {
  models::SysCiTypeAttrTable a;
  a.ciTypeAttrId = ciType + "__" + name;
  a.ciTypeId = ciType;
  a.propertyName = name;
  a.regularExpressionRule = regular;
  return a;
}

standin::Options halvic() {
  standin::Options o;
  o.world = standin::World{};
  // The rule for "other" refuses a value such as "x", yet no form item is called "other". A row
  // with that key therefore passes just when rules are applied through title items and not through
  // the keys of the row.
  o.world.attributes["host"] = {rule("host", "code", "^c-[0-9]+$"), rule("host", "name", "^[a-z0-9]+$"),
                                rule("host", "other", "^never$")};
  o.world.attributes["unit"] = {rule("unit", "name", "^U")};
  return o;
}

// A table whose rows are given as the JSON of their entityData.
RequestPreDataTableObj table(const std::string& packageName, const std::string& entity,
                             const std::vector<std::string>& itemIds, const std::vector<std::string>& rows) {
  // Builds the table in memory. Title items carry nothing but their id, so the patterns quoted in
  // the expected texts have to come from the form_item_template rows with those ids.
  RequestPreDataTableObj t;
  t.packageName = packageName;
  t.entity = entity;
  for (const auto& id : itemIds) {
    models::FormItemTemplateTable item;
    item.id = id;
    t.title.push_back(item);
  }
  for (const auto& r : rows) {
    models::EntityTreeObj row;
    // emplace() creates the optional entityData before the decoder fills it; later tests
    // dereference it without asking. A row that is not valid JSON is reported with its text.
    // EXPECT is used because the fatal ASSERT macros do not compile in a function that returns a
    // value.
    EXPECT_FALSE(json::decode(r, row.entityData.emplace())) << r;
    t.value.push_back(std::move(row));
  }
  return t;
}

// The rows below mostly leave out some of these keys. A missing key is skipped, whereas a null one
// is checked as empty text: {"name":"a1"} passes although serial's pattern would refuse "".
const std::vector<std::string> kHostItems{"i-name", "i-code", "i-serial", "i-bad"};

class Validate : public test::StandinTest {
 protected:
  // Runs once for the suite. The tests share these rows and change none of them.
  static void SetUpTestSuite() {
    auto c = test::useFreshDatabase("validate");
    test::adminExec(c, kFixture);
  }

  // GoogleTest constructs the fixture anew for each test, so each one hands over freshly built
  // options.
  Validate() : StandinTest(halvic()) {}

  // The CI types of the attribute queries made, in order.
  std::vector<std::string> attributeCalls() const {
    // Cuts the CI type out of the path between head and tail:
    // "/halvic/api/v1/ci-types-attr/host/attributes" gives "host". A type that occurs twice in the
    // result was queried twice.
    const std::string head = "/halvic/api/v1/ci-types-attr/", tail = "/attributes";
    std::vector<std::string> out;
    for (const auto& c : stand_.calls("GET", "/halvic/api/v1/ci-types-attr/*/attributes")) {
      EXPECT_EQ(c.header("Authorization"), kToken);
      out.push_back(c.path.substr(head.size(), c.path.size() - head.size() - tail.size()));
    }
    return out;
  }
};

// A pattern may match any part of the value: "ab12" satisfies [0-9]+ but not ^[0-9]+$. The
// two-line value shows that ^ and $ stand for the ends of the whole text and not of a line, and
// "Straße" that values are read as UTF-8 characters and not as bytes.
TEST(ValidateRegular, SearchedAnywhereUnlessAnchored) {
  struct Case {
    std::string value, pattern;
    bool match;
  } cases[] = {
      {"ab12", "[0-9]+", true},
      {"ab12", "^[0-9]+$", false},
      {"12", "^[0-9]+$", true},
      {"", "[0-9]+", false},
      {"", ".+", false},
      {"", "^$", true},
      {"line1\nline2", "^line2$", false},
      {"a.b", R"(a\.b)", true},
      {"axb", R"(a\.b)", false},
      {"Straße", R"(^\p{L}+$)", true},
      {"host-01", R"(^[a-z]+-\d{2}$)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " ~ " + c.pattern);
    EXPECT_EQ(validateRegular(c.value, c.pattern), c.match);
  }
}

// A pattern that cannot be compiled counts as no match, so it refuses the value. The three samples
// are a lookahead, which RE2 does not support, an unfinished character class and an unclosed
// group.
TEST(ValidateRegular, PatternThatDoesNotCompileFailsAndIsLogged) {
  test::LogCapture log("validate_compile");
  // Declared after log, whose logger it borrows, and therefore destroyed before it.
  test::LoggerSwap swap(serverLogger, log.logger());
  for (const char* pattern : {"(?=x)", "[a-", "(a"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(validateRegular("x", pattern));
  }
  auto entries = log.entries("validate regular regexp compile fail");
  // Fatal on a wrong count, because the lines below index into the list.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("level").as_string(), "error");
  EXPECT_EQ(entries[0].at("regular").as_string(), "(?=x)");
  EXPECT_FALSE(entries[0].at("error").as_string().empty());
}

// Each case sends one row through both checks. The item pattern comes first: "ABC" breaks both
// [0-9]+ and ^[a-z0-9]+$, but the text names the item pattern alone. Values are compared as text,
// so the number 12 is matched as "12" and the list as ["1"], whose brackets break ^[0-9]+$. The
// blank that ends each failure text is part of it.
TEST_F(Validate, PassAndFailTexts) {
  struct Case {
    const char* name;
    std::string row;      // entityData of one host row
    std::string failure;  // empty: passes
  } cases[] = {
      {"item pattern and attribute rule both hold", R"({"name":"ab12","code":"c-7","serial":"42"})", ""},
      {"item pattern fails first", R"({"name":"ABC"})",
       "Entity:host key:name value:ABC item form regular validate fail regular:[0-9]+ "},
      {"item pattern holds, attribute rule fails", R"({"name":"AB12"})",
       "Entity:host key:name value:AB12 cmdb attribute regular validate fail regular:^[a-z0-9]+$ "},
      {"only the attribute rule", R"({"code":"x-1"})",
       "Entity:host key:code value:x-1 cmdb attribute regular validate fail regular:^c-[0-9]+$ "},
      {"anchored item pattern refuses a value that merely holds digits", R"({"serial":"ab12"})",
       "Entity:host key:serial value:ab12 item form regular validate fail regular:^[0-9]+$ "},
      {"empty text against a pattern that needs a character", R"({"serial":""})",
       "Entity:host key:serial value: item form regular validate fail regular:^[0-9]+$ "},
      {"null is the empty text", R"({"serial":null})",
       "Entity:host key:serial value: item form regular validate fail regular:^[0-9]+$ "},
      {"numbers in their JSON form", R"({"serial":12,"name":7})", ""},
      {"a list in its JSON form", R"({"serial":["1"]})",
       R"(Entity:host key:serial value:["1"] item form regular validate fail regular:^[0-9]+$ )"},
      {"pattern that does not compile fails the item", R"({"bad":"x"})",
       "Entity:host key:bad value:x item form regular validate fail regular:(?=x) "},
      {"a key of no title item is not validated", R"({"other":"x","code2":"y"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = ValidateRequestForm({table("halvic", "host", kHostItems, {c.row})}, kToken);
    EXPECT_EQ(e.text(), c.failure);
    // Ties the error's truth value to the text: a passing row has to yield no error, not just one
    // with an empty text.
    EXPECT_EQ(static_cast<bool>(e), !c.failure.empty());
  }
}

// Every table but the one without rows holds a name that would fail if it were checked, so a pass
// means the table was skipped. "xhalvic" is skipped while "halvicExtra" is queried in the next
// test: containing the word is not enough, and a suffix does no harm.
TEST_F(Validate, OnlyHalvicTablesWithEntityAndRowsAreChecked) {
  const std::string failing = R"({"name":"ABC"})";
  std::vector<RequestPreDataTableObj> tables{
      table("other", "host", kHostItems, {failing}),
      table("", "host", kHostItems, {failing}),
      table("halvic", "", kHostItems, {failing}),
      table("halvic", "host", kHostItems, {}),
      table("xhalvic", "host", kHostItems, {failing}),
  };
  EXPECT_FALSE(ValidateRequestForm(tables, kToken));
  EXPECT_TRUE(attributeCalls().empty()) << "a form without tables to validate makes no call";

  // Stopped after the calls were counted. A query made now would fail and turn up as an error, so
  // passing confirms by a second route that none is attempted.
  stand_.stop();
  EXPECT_FALSE(ValidateRequestForm(tables, kToken)) << "and passes without Halvic";
  EXPECT_FALSE(ValidateRequestForm({}, kToken));
}

// The third table has the same entity as the first, which shows that rules are fetched again for
// each table and not kept by CI type.
TEST_F(Validate, OneCallPerTableInOrderUntilTheFirstFailure) {
  std::vector<RequestPreDataTableObj> tables{
      table("halvic", "host", kHostItems, {R"({"name":"a1"})", R"({"serial":"1"})"}),
      table("halvicExtra", "unit", {"i-unit-name"}, {R"({"name":"Unit 1"})"}),
      table("halvic", "host", kHostItems, {R"({"name":"b2"})"}),
  };
  EXPECT_FALSE(ValidateRequestForm(tables, kToken));
  EXPECT_EQ(attributeCalls(), (std::vector<std::string>{"host", "unit", "host"}));

  // Forgets the calls of the passing run, so that the next list holds those of the failing run
  // alone.
  stand_.clearCalls();
  // Now two tables are wrong: the first in its second row, the unit table in the copied one. The
  // error has to name the first, and the unit rules must not be fetched.
  tables[1].value.push_back(tables[1].value.front());
  // The unit item has an empty pattern, so the attribute rule ^U decides: "Unit 1" passes and
  // "unit 2" fails, as case counts.
  tables[1].value.back().entityData->at("name") = "unit 2";
  tables[0].value[1].entityData->at("serial") = "x";
  Error e = ValidateRequestForm(tables, kToken);
  EXPECT_EQ(e.text(), "Entity:host key:serial value:x item form regular validate fail regular:^[0-9]+$ ")
      << "the second row of the first table fails";
  EXPECT_EQ(attributeCalls(), std::vector<std::string>{"host"});

  stand_.clearCalls();
  // With the first table repaired, the failure moves on to the unit table, and the third is not
  // queried any more.
  tables[0].value[1].entityData->at("serial") = "2";
  e = ValidateRequestForm(tables, kToken);
  EXPECT_EQ(e.text(), "Entity:unit key:name value:unit 2 cmdb attribute regular validate fail regular:^U ");
  EXPECT_EQ(attributeCalls(), (std::vector<std::string>{"host", "unit"}));
}

// Each level puts its own text and a comma before the error from below and adds a blank at the
// end, so "boom" is followed by three blanks.
TEST_F(Validate, HalvicFailuresNest) {
  auto tables = std::vector<RequestPreDataTableObj>{table("halvic", "host", kHostItems, {R"({"name":"a1"})"})};
  struct Case {
    const char* name;
    Answer answer;
    // A full comparison would tie the test to the wording of the JSON library.
    std::string failure;  // the start of the text
  } cases[] = {
      {"status not 200", Answer{500, "boom", {}, {}},
       "Entity:host Try to get CMDB attributes fail,Request cmdb attribute fail,boom   "},
      {"body not JSON", Answer{200, "<html>", {}, {}},
       "Entity:host Try to get CMDB attributes fail,Json unmarshal attr response fail,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts the same route again in each round; the newest answer has to be the one in force.
    stand_.on("GET", "/halvic/api/v1/ci-types-attr/*/attributes", c.answer);
    Error e = ValidateRequestForm(tables, kToken);
    ASSERT_TRUE(e);
    // rfind with position 0 looks at the start alone, so this is a test for a prefix.
    EXPECT_EQ(e.text().rfind(c.failure, 0), 0u) << e.text();
  }

  // The name "a1" satisfies the item pattern, and an answer without data brings no rule that could
  // refuse it.
  stand_.on("GET", "/halvic/api/v1/ci-types-attr/*/attributes", Answer{200, R"({"statusCode":"ERROR"})", {}, {}});
  EXPECT_FALSE(ValidateRequestForm(tables, kToken)) << "the answer's statusCode is not looked at; no rules";

  stand_.stop();
  Error e = ValidateRequestForm(tables, kToken);
  const std::string head = "Entity:host Try to get CMDB attributes fail,Try to do http request fail,";
  // Fatal, because on an empty text size() - 3 below would wrap around and substr would throw.
  ASSERT_EQ(e.text().rfind(head, 0), 0u) << e.text();
  EXPECT_EQ(e.text().substr(e.text().size() - 3), "   ") << "each level keeps its trailing blank";
}

// --- the saves that validate first --------------------------------------------------

// Request req1 of template rt1 (form ft1) by alice, and its task tk1 of task
// template tt1 (form ft2, role R_A); both forms have a host name item whose
// pattern wants lower-case letters and digits.
class ValidateBeforeSave : public ::testing::Test {
 protected:
  // One environment serves both tests. The first works on req1 and its form, the second on tk1 and
  // form-tk1, so neither relies on rows the other has saved.
  static void SetUpTestSuite() {
    env_ = new test::task::TaskEnv("validate_save");
    env_->requestTemplate("rt1", "Hosts", {{"tt1", "nd1", "Check", "ft2", 1, "", {"R_A"}}});
    env_->item({"i_name", "ft1", "g_host", "name", "host", "halvic", "no", "N", 1});
    env_->item({"t_name", "ft2", "g_host", "name", "host", "halvic", "no", "N", 1});
    env_->request("req1", "rt1", "101", "alice", 1, "");
    // Has to follow the helper calls above, since an update of rows that do not exist yet changes
    // nothing. Status 'marked' is the value the task test later expects to find untouched.
    env_->sql(R"(
      update request_template set form_template='ft1' where id='rt1';
      update form_item_template set regular='^[a-z0-9]+$' where id in ('i_name','t_name');
      update request set created_by='alice' where id='req1';
      insert into form(id,name) values ('form-tk1','task form');
      insert into task(id,name,request,task_template,form,status) values ('tk1','Check','req1','tt1','form-tk1','marked');
    )");
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }

  // Builds the form data as JSON text by plain joining. Both arguments go in unescaped, so they
  // must not contain quotes or backslashes.
  static std::string form(const std::string& itemId, const std::string& name) {
    return R"([{"packageName":"halvic","entity":"host","itemGroup":"g_host","title":[{"id":")" + itemId +
           R"(","name":"name"}],"value":[{"id":"h1","packageName":"halvic","entityName":"host",)"
           R"("entityData":{"name":")" +
           name + R"("}}]}])";
  }

  // Static, because GoogleTest makes a new fixture object for each test while the environment has
  // to outlive them; inline allows the definition inside the class.
  static inline test::task::TaskEnv* env_ = nullptr;
};

// A valid save comes first, so that the refused ones have stored data they could damage.
TEST_F(ValidateBeforeSave, FailedRequestDataValidationLeavesTheStoredDataUnchanged) {
  std::string token = env_->token("alice", {"R_X"});
  auto saved = env_->call("POST", "/request-data/save/req1/data",
                          R"({"rootEntityId":"","data":)" + form("i_name", "web01") + "}", token);
  ASSERT_EQ(saved.statusCode(), "OK") << saved.message();
  // Kept to compare the cache as a whole after each refused save.
  std::string cache = env_->row("select cache from request where id='req1'")["cache"];
  ASSERT_NE(cache.find("web01"), std::string::npos);
  ASSERT_EQ(env_->count("select * from form_item where form='form-req1' and value='web01'"), 1);
  auto before = env_->core().count("GET", "/halvic/api/v1/ci-types-attr/host/attributes");
  EXPECT_EQ(before, 1u);

  // "Web 01" breaks the pattern with its capital letter and its blank. The two counts together
  // show that no row was added and that the old value was not replaced.
  auto refused = env_->call("POST", "/request-data/save/req1/data",
                            R"({"rootEntityId":"","data":)" + form("i_name", "Web 01") + "}", token);
  EXPECT_EQ(refused.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(refused.message(), "Entity:host key:name value:Web 01 item form regular validate fail regular:^[a-z0-9]+$ ");
  EXPECT_EQ(env_->row("select cache from request where id='req1'")["cache"], cache);
  EXPECT_EQ(env_->count("select * from form_item where form='form-req1'"), 1);
  EXPECT_EQ(env_->count("select * from form_item where form='form-req1' and value='web01'"), 1);

  // "web02" satisfies the item pattern, so this refusal can come from the failed attribute query
  // alone.
  env_->core().on("GET", "/halvic/api/v1/ci-types-attr/*/attributes", Answer{502, "down", {}, {}});
  auto unreachable = env_->call("POST", "/request-data/save/req1/data",
                                R"({"rootEntityId":"","data":)" + form("i_name", "web02") + "}", token);
  EXPECT_EQ(unreachable.message(), "Entity:host Try to get CMDB attributes fail,Request cmdb attribute fail,down   ");
  EXPECT_EQ(env_->row("select cache from request where id='req1'")["cache"], cache);
  // The environment is shared, so a scripted 502 left in place would reach the next test as well.
  env_->core().clearScripts();
}

// The validation text is built as for request data, but the task routes answer
// PARAM_VALIDATE_ERROR where the request route answers SERVER_HANDLE_ERROR.
TEST_F(ValidateBeforeSave, FailedTaskFormValidationIsAParameterErrorAndSavesNothing) {
  std::string token = env_->token("bob", {"R_A"});
  // Continues the object opened in front of form(), hence the leading comma and the closing brace.
  const std::string tail = R"(,"comment":"c","choseOption":"approve"})";
  auto saved = env_->call("POST", "/task/save/tk1", R"({"formData":)" + form("t_name", "web01") + tail, token);
  ASSERT_EQ(saved.statusCode(), "OK") << saved.message();
  ASSERT_EQ(env_->count("select * from form_item where form='form-tk1' and value='web01'"), 1);

  // Approving has to validate before it changes anything as well: after both routes the task is
  // still 'marked' and holds the one saved value.
  for (const char* route : {"/task/save/tk1", "/task/approve/tk1"}) {
    SCOPED_TRACE(route);
    // Lets the call count below cover this one request.
    env_->core().clearCalls();
    auto refused = env_->call("POST", route, R"({"formData":)" + form("t_name", "WEB") + tail, token);
    EXPECT_EQ(refused.statusCode(), "PARAM_VALIDATE_ERROR");
    EXPECT_EQ(refused.message(), "Entity:host key:name value:WEB item form regular validate fail regular:^[a-z0-9]+$ ");
    EXPECT_EQ(env_->count("select * from form_item where form='form-tk1'"), 1);
    EXPECT_EQ(env_->count("select * from form_item where form='form-tk1' and value='web01'"), 1);
    EXPECT_EQ(env_->row("select status from task where id='tk1'")["status"], "marked");
    auto calls = env_->core().calls();
    ASSERT_EQ(calls.size(), 1u) << "only the attribute query, no callback";
    EXPECT_EQ(calls[0].path, "/halvic/api/v1/ci-types-attr/host/attributes");
    EXPECT_EQ(calls[0].header("Authorization"), token);
  }
}

}  // namespace
