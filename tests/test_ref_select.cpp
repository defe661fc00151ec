// Reference-data selection against the Halvic stand-in and a private database:
// mode selection, each source with the exact calls it makes, option URLs and
// the inside-data filter.
#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "services/references/ref_select.hpp"
#include "standin/standin.hpp"
#include "store/lists/list_query.hpp"
#include "support/http.hpp"
#include "support/log_capture.hpp"
#include "support/server.hpp"
#include "support/standin_fixture.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace vetrik::services;
using namespace vetrik::store;
using models::EntityDataObj;
using models::RefSelectParam;
using standin::Answer;

namespace {

// The tests compare this whole text with the Authorization header, so the token must be passed on
// unchanged, with its Bearer prefix.
const char kToken[] = "Bearer token-of-alice";

// A request r1 of template rt1 (form ft1, entity host) with one task t1 of
// task template tt1 (form ft2), and a second template's task template tt9
// (form ft9) that the request must never see.
const char kFixture[] = R"SQL(
INSERT INTO request_template (id, name, form_template) VALUES ('rt1','Host','ft1'),('rt9','Other','ft9x');
INSERT INTO task_template (id, name, form_template, request_template) VALUES
  ('tt1','Check','ft2','rt1'),('tt2','Unused','ft3','rt1'),('tt9','Other','ft9','rt9');
INSERT INTO request (id, name, form, request_template, cache) VALUES ('r1','Req','f1','rt1',NULL),
  ('r2','Empty','f2','rt1',NULL),('r3','Foreign task','f3','rt1',NULL),('r4','Broken cache','f4','rt1','{bad');
INSERT INTO task (id, name, request, task_template) VALUES ('t1','Check','r1','tt1'),('t3','Foreign','r3','tt9');
INSERT INTO request (id, name, form, request_template, cache) VALUES ('r5','Reported','f5','rt1',NULL);
INSERT INTO task (id, name, request, task_template, report_role) VALUES ('t5','Reported','r5',NULL,',APPXADMIN,');
INSERT INTO request_template_role (id, request_template, `role`, role_type) VALUES ('rt1__USER__USE','rt1','USER','USE');
INSERT INTO task_template_role (id, task_template, `role`, role_type) VALUES ('tt1__CHECKER__USE','tt1','CHECKER','USE');
INSERT INTO form_item_template (id, name, form_template, entity, ref_package_name, ref_entity, data_options,
                                is_ref_inside) VALUES
  ('i-unit','unit','ft1','host','halvic','unit','',''),
  ('i-app','app_system','ft1','host','halvic','app_system','','no'),
  ('i-env','env','ft1','host','','','','no'),
  ('i-owner','owner','ft1','host','','','/api/http-owners?unit={{unit}}','no'),
  ('i-zone','zone','ft2','host','halvic','zone','',''),
  ('i-rack','rack','ft3','host','halvic','rack','',''),
  ('i-far','far','ft9','host','halvic','far','','');
INSERT INTO form_item (id, form, name, row_data_id) VALUES
  ('fi1','f1','unit','halvic:unit:unit_0002'),('fi2','f1','name','unit_0009'),('fi3','f9','unit','unit_0001'),
  ('fi4','f1','unit','tmp__u1');
)SQL";

// The data cache of r1: new units in two tables (one of another package), a
// new app system and a new host.
const char kCache[] = R"({"rootEntityId":"","data":[
  {"packageName":"halvic","entity":"unit","itemGroup":"unit","itemGroupName":"Unit","title":[],"value":[
    {"id":"unit_0001","displayName":"Unit A","entityData":{"name":"Unit A"}},
    {"id":"tmp__u1","displayName":"New unit","entityData":{"name":"New unit","pool":"pool-new","state":"on"}}]},
  {"packageName":"halvic","entity":"app_system","itemGroup":"app","itemGroupName":"App","title":[],"value":[
    {"id":"tmp__a1","displayName":"New app","entityData":{"name":"New app"}}]},
  {"packageName":"other","entity":"unit","itemGroup":"unit2","itemGroupName":"Unit 2","title":[],"value":[
    {"id":"tmp__u2","displayName":"Other unit","entityData":{"name":"Other unit"}}]},
  {"packageName":"halvic","entity":"host","itemGroup":"host","itemGroupName":"Host","title":[],"value":[
    {"id":"tmp__h1","displayName":"New host","entityData":{"unit":"tmp__u1","app_system":null}}]}]})";

// The id joins type and name with two underscores, as in host__env, which is the form the
// selection calls take. selectList holds the id of a category and referenceFilter the filter text;
// both stay empty for a plain attribute.
models::SysCiTypeAttrTable attr(const std::string& ciType, const std::string& name, const std::string& selectList = "",
                                const std::string& referenceFilter = "") {
  models::SysCiTypeAttrTable a;
  a.ciTypeAttrId = ciType + "__" + name;
  a.ciTypeId = ciType;
  a.propertyName = name;
  a.name = name;
  a.selectList = selectList;
  a.referenceFilter = referenceFilter;
  return a;
}

// The reference filter of host__app_system: the app systems whose pool is
// the pool of the row's unit, if that unit is on.
const char kPoolFilter[] =
    R"([{"pool":{"left":"host[pool]","operator":"in",)"
    R"("right":{"type":"expression","value":"host[{state eq 'on'}].unit>unit:[pool]"}}}])";

boost::json::object entity(std::string_view jsonText) { return boost::json::parse(jsonText).as_object(); }

standin::Options halvicWorld() {
  standin::Options o;
  o.world = standin::World{};
  auto& w = o.world;
  // The attributes differ in what they offer: env has a category, app_system has a filter, and
  // unit has neither, so a filter lookup for unit comes back empty.
  w.attributes["host"] = {attr("host", "env", "cat-env"), attr("host", "unit"),
                          attr("host", "app_system", "", kPoolFilter), attr("host", "bare")};
  w.entities["unit"] = {entity(R"({"id":"unit_0001","guid":"unit_0001","displayName":"Unit A","state":"on",)"
                               R"("pool":"pool-a"})")};
  // The two pools tell the paths apart: pool-new belongs to the cached new unit tmp__u1 and leads
  // to app1, pool-a belongs to unit_0001 and leads to app2.
  w.entities["app_system"] = {entity(R"({"id":"app1","displayName":"Billing","pool":"pool-new"})"),
                              entity(R"({"id":"app2","displayName":"Payroll","pool":"pool-a"})")};
  // The sequence numbers run against the list order, so a sorted result would show test before
  // prod.
  w.categories["cat-env"] = {{"cat-env", "prod", "Production", 2}, {"cat-env", "test", "Test", 1}};
  w.referenceData["host__unit"] = {{"unit_0001", "Unit A", false}, {"unit_0002", "Unit B", true}};
  return o;
}

// Writes options as guid=name; with a star for a new one, so that a whole list, its order and its
// flags fit in one comparison.
std::string names(const std::vector<EntityDataObj>& options) {
  std::string out;
  for (const auto& o : options) out += o.guid + "=" + o.key_name + (o.isNew ? "*" : "") + ";";
  return out;
}

// Keeps the two empty answers apart: no list at all reads null, an empty list reads as an empty
// text.
std::string names(const RefOptions& options) { return options ? names(*options) : "null"; }

class RefSelect : public test::StandinTest {
 protected:
  // gtest runs this once per test suite, and RefSelectRoute inherits it, so each of the two suites
  // gets its own fresh database. Within a suite the tests share the rows and must not change them.
  static void SetUpTestSuite() {
    auto c = test::useFreshDatabase("ref_select");
    test::adminExec(c, kFixture);
    // The cache goes in as a bound value, so its JSON needs no SQL quoting. It must follow the
    // fixture, which creates r1 with a NULL cache.
    ASSERT_TRUE(Exec("update request set cache=? where id='r1'", {std::string(kCache)}).ok());
  }

  RefSelect() : StandinTest(halvicWorld()) {}

  static RefSelectParam param(const std::string& attrId, const FormRow& row = {}, const std::string& request = "r1") {
    RefSelectParam p;
    p.attrId = attrId;
    p.requestId = request;
    p.userToken = kToken;
    // An empty row leaves the dialect unset, as in a request body without one, instead of sending
    // an empty dialect.
    if (!row.empty()) p.param.dialect = models::QueryRequestDialect{row, ""};
    return p;
  }
};

// The id is cut at the two underscores, so host__unit means the attribute unit of host. A
// reference item gets kModeRefFilter when a reference field of the row holds a value that begins
// with tmp: app_system=tmp__1 does it, env=tmp__1 does not, because env is no reference, nor does
// x_tmp. Items are looked up in the template's form and in the forms of tasks that the request
// really has: zone counts through task t1, while rack, whose task template has no task in r1, is
// treated as an option list.
TEST_F(RefSelect, ModeFromFormItemsAndRow) {
  struct Case {
    const char* name;
    std::string attrId;
    FormRow row;
    int mode;
  } cases[] = {
      {"no __ in the id", "hostunit", {}, kModeIllegal},
      {"reference item, empty row", "host__unit", {}, kModeRefData},
      {"reference item, another reference field names a new entity", "host__unit", {{"app_system", "tmp__1"}},
       kModeRefFilter},
      {"reference item, its own field names a new entity", "host__unit", {{"unit", "tmp__1"}}, kModeRefFilter},
      {"reference item, a select field holds tmp", "host__unit", {{"env", "tmp__1"}}, kModeRefData},
      {"reference item, tmp not at the start", "host__unit", {{"app_system", "x_tmp"}}, kModeRefData},
      {"select item stays an option list beside a new entity", "host__env", {{"unit", "tmp__1"}}, kModeOptions},
      {"item of a task form of the request", "host__zone", {{"unit", "tmp__1"}}, kModeRefFilter},
      {"item of a task template without a task", "host__rack", {}, kModeOptions},
      {"item of another template's task form", "host__far", {}, kModeOptions},
      {"attribute no item has", "host__nosuch", {}, kModeOptions},
      {"CI type no item has", "disk__unit", {}, kModeOptions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = checkIfNeedAnalyze(param(c.attrId, c.row));
    EXPECT_EQ(got.mode, c.mode);
    // In this mode the options are already fetched as part of the answer, so a failed fetch would
    // show here and not in the mode.
    if (c.mode == kModeOptions) EXPECT_TRUE(got.options.ok()) << got.options.error().text();
  }
}

// Options need two calls: the attributes of the CI type give the category id cat-env, and the
// category then gives the codes.
TEST_F(RefSelect, CategoryOptionsFromTheHalvicAttribute) {
  auto got = checkIfNeedAnalyze(param("host__env"));
  ASSERT_EQ(got.mode, kModeOptions);
  ASSERT_TRUE(got.options.ok()) << got.options.error().text();
  EXPECT_EQ(names(*got.options), "prod=Production;test=Test;") << "codes in the order received, seqNo unused";

  auto calls = stand_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].path, "/halvic/api/v1/ci-types-attr/host/attributes");
  EXPECT_EQ(calls[1].path, "/halvic/api/v1/base-key/categories/cat-env");
  for (const auto& call : calls) EXPECT_EQ(call.header("Authorization"), kToken);

  // Forgets the calls of the first lookup, so the count below covers the second one alone.
  stand_.clearCalls();
  got = checkIfNeedAnalyze(param("host__nosuch"));
  ASSERT_TRUE(got.options.ok()) << got.options.error().text();
  // The Result holds an optional list, so success alone does not tell whether there is a list.
  // This check must come before the list is read.
  ASSERT_TRUE(got.options->has_value()) << "an empty list, not null";
  EXPECT_TRUE((*got.options)->empty());
  EXPECT_EQ(stand_.count("GET", "/halvic/api/v1/base-key/categories/**"), 0u)
      << "an attribute Halvic does not list makes no category call";
}

TEST_F(RefSelect, CategoryOptionFailures) {
  struct Case {
    const char* name;
    std::string pattern;
    Answer answer;
    std::string error;
  } cases[] = {
      {"attribute query not 200", "/halvic/api/v1/ci-types-attr/*/attributes", Answer{500, "boom", {}, {}},
       "Request cmdb attribute fail,boom "},
      {"attribute answer not JSON", "/halvic/api/v1/ci-types-attr/*/attributes", Answer{200, "<html>", {}, {}},
       "Json unmarshal attr response fail,"},
      {"category query not 200", "/halvic/api/v1/base-key/categories/*", Answer{404, "gone", {}, {}},
       "Request cmdb categories fail,gone "},
      {"category answer not JSON", "/halvic/api/v1/base-key/categories/*", Answer{200, "[", {}, {}},
       "Json unmarshal categories response fail,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts of the earlier cases must go: a failing attribute answer left in place would end the
    // lookup before the category call that the later cases script.
    stand_.clearScripts();
    stand_.on("GET", c.pattern, c.answer);
    auto got = checkIfNeedAnalyze(param("host__env"));
    // The mode is still kModeOptions when the fetch fails; the error travels in options.
    EXPECT_EQ(got.mode, kModeOptions);
    ASSERT_FALSE(got.options.ok());
    EXPECT_EQ(got.options.error().text().rfind(c.error, 0), 0u) << got.options.error().text();
  }
  stand_.stop();
  auto got = checkIfNeedAnalyze(param("host__env"));
  ASSERT_FALSE(got.options.ok());
  EXPECT_EQ(got.options.error().text().rfind("Try to do http request fail,", 0), 0u) << got.options.error().text();
}

TEST_F(RefSelect, ReferenceFilterTextOfTheAttribute) {
  auto got = getCMDBRefFilter("host__app_system", kToken);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, kPoolFilter);
  EXPECT_EQ(stand_.calls().at(0).path, "/halvic/api/v1/ci-types-attr/host/attributes");

  // An attribute without a filter and an attribute that is not listed both give an empty text and
  // no error, so a caller cannot tell them apart.
  EXPECT_EQ(getCMDBRefFilter("host__unit", kToken).value(), "");
  EXPECT_EQ(getCMDBRefFilter("host__missing", kToken).value(), "");

  // The filter lookup reads this body as an empty list, unlike the category lookup, which reports
  // an attribute answer that is not JSON as an error. The status code is what makes it fail, as
  // the 503 below shows.
  stand_.on("GET", "/halvic/api/v1/ci-types-attr/*/attributes", Answer{200, "not json", {}, {}});
  EXPECT_EQ(getCMDBRefFilter("host__unit", kToken).value(), "") << "an unreadable body reads as no entries";
  stand_.on("GET", "/halvic/api/v1/ci-types-attr/*/attributes", Answer{503, "{}", {}, {}});
  auto failed = getCMDBRefFilter("host__unit", kToken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Try to request cmdb ci attr fail,response code:503 ");
}

// The body is compared as exact text: the row goes out as associatedData, and the fields the
// caller did not set are written too, paging as false, pageable and sorting as null and
// resultColumns as an empty list.
TEST_F(RefSelect, ReferenceDataQuerySendsTheCallersBody) {
  auto p = param("host__unit", {{"name", "web 1"}, {"unit", "u"}});
  p.param.filters = {{"key_name", "contains", "Unit"}};
  auto got = getCMDBRefData(p);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[1].guid, "unit_0002");
  EXPECT_TRUE((*got)[1].is_new);

  auto calls = stand_.calls("POST", "/halvic/api/v1/ci-data/reference-data/query/*");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/halvic/api/v1/ci-data/reference-data/query/host__unit");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].header("Authorization"), kToken);
  EXPECT_EQ(calls[0].body,
            R"({"filters":[{"name":"key_name","operator":"contains","value":"Unit"}],)"
            R"("dialect":{"associatedData":{"name":"web 1","unit":"u"},"queryMode":""},"paging":false,)"
            R"("pageable":null,"sorting":null,"resultColumns":[]})");

  // The body is valid JSON, but data is a number where a list is expected; that still counts as no
  // entries, not as an error.
  stand_.on("POST", "/halvic/api/v1/ci-data/reference-data/query/*", Answer{200, "{\"data\":5}", {}, {}});
  EXPECT_TRUE(getCMDBRefData(p)->empty()) << "an unreadable body reads as no entries";
  stand_.on("POST", "/halvic/api/v1/ci-data/reference-data/query/*", Answer{500, "", {}, {}});
  auto failed = getCMDBRefData(p);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Try to request cmdb reference data fail,statusCode:500 ");
}

// The item is looked up in the request template's own form and in the forms of all its task
// templates, with or without a task. So rack is found here although the mode check passes it over.
// far belongs to a task template of rt9 and is not found. env is found but refers to nothing, so
// its answer is an empty text.
TEST_F(RefSelect, ReferencedEntityOfTheFormItem) {
  EXPECT_EQ(getRefSelectEntity("r1", "host__unit").value(), "unit");
  EXPECT_EQ(getRefSelectEntity("r1", "host__rack").value(), "rack") << "any task template of the request's template";
  EXPECT_EQ(getRefSelectEntity("r1", "host__env").value(), "");
  for (const char* attrId : {"host__far", "host__nosuch"}) {
    auto got = getRefSelectEntity("r1", attrId);
    ASSERT_FALSE(got.ok());
    // substr(6) drops the six characters of host__, leaving the attribute name that the message
    // carries.
    EXPECT_EQ(got.error().text(), "Can not find form item template with entity:host name:" +
                                      std::string(attrId).substr(6) + " ");
  }
}

// The ids kept are those saved in the request's form f1. unit_0002 is stored as
// halvic:unit:unit_0002 and matches by its last part. unit_0009 is saved under the item name, not
// unit, and still counts, so the whole form is searched. unit_0001 is saved only in f9 and is
// dropped.
TEST_F(RefSelect, InsideDataFilterKeepsEntitiesOfTheSavedRows) {
  std::vector<EntityDataObj> options{{"unit_0001", "A", false, "", ""},
                                     {"unit_0002", "B", false, "", ""},
                                     {"unit_0009", "C", true, "", ""}};
  EXPECT_EQ(names(FilterInSideData(options, "host__unit", "r1")), "unit_0002=B;unit_0009=C*;")
      << "short ids after the last colon; another request's rows do not count";
  EXPECT_EQ(names(FilterInSideData(options, "host__unit", "r2")), "") << "a request without rows keeps nothing";
  // Filtering turns a missing list into an empty one, while an item marked no hands its input back
  // untouched, so env keeps null. This difference decides whether the route answers [] or null.
  EXPECT_EQ(names(FilterInSideData(RefOptions{}, "host__unit", "r1")), "") << "null becomes an empty list";
  EXPECT_EQ(names(FilterInSideData(options, "host__app_system", "r1")), names(options)) << "is_ref_inside no";
  EXPECT_EQ(names(FilterInSideData(RefOptions{}, "host__env", "r1")), "null");
  EXPECT_EQ(names(FilterInSideData(options, "host__zone", "r1")), names(options))
      << "only the request template's own form counts";
  EXPECT_EQ(names(FilterInSideData(options, "host__nosuch", "r1")), names(options));
}

// --- option URLs ------------------------------------------------------------------

TEST_F(RefSelect, OptionCallsStayUnderTheBaseUrlWithEscapedValues) {
  const std::string base = stand_.baseUrl();
  const std::string port = std::to_string(stand_.port());
  // Each value holds characters with a meaning in a URL or in JSON, so a value inserted raw would
  // change the structure around it.
  FormRow row{{"unit", "a/b c"}, {"name", "x&y=z#f"}, {"host", "evil.example"}, {"q", R"(a","admin":"1)"},
              {"n", "5}],\"x\":[{"}};
  // In a URL the row's values are percent-encoded, a/b c becoming a%2Fb%20c, and a placeholder
  // without a row value stays as it is. In a POST the URL ends before the first ? and the body
  // starts after the first =; there values are escaped as JSON, and {{n}}, which stands without
  // quotes, becomes a quoted text. The method may be followed by a blank or a colon, in either
  // case of letters. Scheme, host and port must be those of the base URL.
  struct Case {
    const char* name;
    std::string text;
    std::string method, url, body;  // url empty: refused
    std::string error = {};
  } cases[] = {
      {"relative GET with escaped values", "/options/{{unit}}?name={{name}}&miss={{nope}}", "GET",
       base + "/options/a%2Fb%20c?name=x%26y%3Dz%23f&miss={{nope}}", ""},
      {"absolute GET under the base", base + "/http-list?u={{unit}}", "GET", base + "/http-list?u=a%2Fb%20c", ""},
      {"scheme in upper case", "HTTP://127.0.0.1:" + port + "/x", "GET", base + "/x", ""},
      {"POST body after the first =, URL before the first ?",
       "POST " + base + "/api/list?param={\"q\":\"{{q}}\",\"n\":{{n}},\"u\":[\"{{unit}}\"]}", "POST",
       base + "/api/list", R"({"q":"a\",\"admin\":\"1","n":"5}],\"x\":[{","u":["a/b c"]})"},
      {"POST without a body", "post:" + base + "/api/{{unit}}", "POST", base + "/api/a%2Fb%20c", ""},
      {"POST with = but no ?", "post " + base + "/api/a=b", "", "", "", "a post body must follow"},
      {"another host", "http://evil.example:" + port + "/x", "", "", "", "does not lie under the platform base url"},
      {"another port", "http://127.0.0.1:1/x", "", "", "", "does not lie under"},
      {"another scheme", "https://127.0.0.1:" + port + "/x", "", "", "", "does not lie under"},
      {"scheme-relative URL", "//evil.example/x?http", "", "", "", "does not lie under"},
      {"host behind user info", "http://127.0.0.1:" + port + "@evil.example/", "", "", "", "does not lie under"},
      {"a value cannot name the host", "http://{{host}}:" + port + "/x", "", "", "", "does not lie under"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildOptionCall(c.text, row);
    if (c.url.empty()) {
      // If the call is accepted by mistake, the URL it would have used is printed.
      ASSERT_FALSE(got.ok()) << got->url;
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->body, c.body);
  }
}

TEST_F(RefSelect, OptionUrlCallAndItsAnswers) {
  test::LogCapture log("ref_select_options");
  // swap uses the logger of log, so log must be declared first: locals are destroyed in reverse
  // order, and swap ends before the logger goes.
  test::LoggerSwap swap(serverLogger, log.logger());
  stand_.on("POST", "/api/owners", Answer{200, R"({"status":"OK","data":[{"id":"o1","displayName":"Ann"},)"
                                                R"({"id":"o2","displayName":"Bob"}]})", {}, {}});
  std::string text = "post " + stand_.baseUrl() + "/api/owners?param={\"unit\":\"{{unit}}\"}";
  // The value u"1 holds a quote, which must reach the body as \" so that the JSON text stays
  // whole.
  auto got = getRemoteEntityOptions(text, kToken, {{"unit", "u\"1"}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(names(*got), "o1=Ann;o2=Bob;");
  auto calls = stand_.calls("POST", "/api/owners");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"unit":"u\"1"})");
  // What follows the ? is sent as the body alone, so the query string is empty; the log entry
  // likewise keeps URL and param apart.
  EXPECT_EQ(calls[0].query, "");
  EXPECT_EQ(calls[0].header("Authorization"), kToken);
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  auto entries = log.entries("curl remote entity options");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("url").as_string(), stand_.baseUrl() + "/api/owners");
  EXPECT_EQ(entries[0].at("method").as_string(), "POST");
  EXPECT_EQ(entries[0].at("param").as_string(), R"({"unit":"u\"1"})");

  // The answer's own status field does not decide: ERROR with empty data is a success that gives
  // null, just like OK without data. Only the HTTP status and an unreadable body lead to an error
  // here.
  struct Case {
    const char* name;
    Answer answer;
    std::string result;  // names(), or the start of the error
    bool ok;
  } cases[] = {
      {"empty data answers null", Answer{200, R"({"status":"ERROR","data":[]})", {}, {}}, "null", true},
      {"no data answers null", Answer{200, R"({"status":"OK"})", {}, {}}, "null", true},
      {"status not 200", Answer{502, "bad gateway", {}, {}},
       "Do request fail,response statusCode:502 resp:bad gateway ", false},
      {"body not JSON", Answer{200, "<html>", {}, {}}, "Json unmarshal response body fail,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_.on("GET", "/options", c.answer);
    auto r = getRemoteEntityOptions("/options", kToken, {});
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(names(*r), c.result);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text().rfind(c.result, 0), 0u) << r.error().text();
    }
  }
}

TEST_F(RefSelect, RefusedOptionUrlSendsNothingAnywhere) {
  standin::Standin other(halvicWorld());
  other.start();
  stand_.clearCalls();
  auto got = getRemoteEntityOptions(other.baseUrl() + "/steal", kToken, {});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("refused"), std::string::npos) << got.error().text();
  EXPECT_TRUE(other.calls().empty());
  EXPECT_TRUE(stand_.calls().empty());
  other.stop();
}

// --- entity query with new entities ---------------------------------------------------

TEST_F(RefSelect, EntityQueryAppendsNewEntitiesItNames) {
  test::LogCapture log("ref_select_entities");
  test::LoggerSwap swap(serverLogger, log.logger());
  stand_.on("POST", "/halvic/entities/unit/query",
            Answer{200, R"({"status":"OK","message":"","data":[{"id":"u1","pool":"p1"}]})", {}, {}});
  // tmp__b is written before tmp__a, yet pa comes first in the result: the order follows the
  // query's ids, criteria before additional filters, which gives u1, tmp__a, tmp__b. u1 has no
  // entry here and adds nothing, and tmp__a is named twice but added once.
  NewEntityData fresh{{"tmp__b", boost::json::object{{"pool", "pb"}}}, {"tmp__a", boost::json::object{{"pool", "pa"}}}};
  models::EntityQueryObj criteria{"guid", "in", boost::json::array{"u1", "tmp__a"}};
  std::vector<models::EntityQueryObj> filters{{"id", "in", boost::json::array{"tmp__b", "tmp__a"}},
                                              {"state", "eq", "on"}};
  auto got = getCiData(criteria, filters, "unit", kToken, fresh);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // The new rows are appended as stored. They have no state, yet the condition state eq on does
  // not keep them out.
  EXPECT_EQ(json::encode(*got), R"([{"id":"u1","pool":"p1"},{"pool":"pa"},{"pool":"pb"}])");

  auto calls = stand_.calls("POST", "/halvic/entities/*/query");
  ASSERT_EQ(calls.size(), 1u);
  const std::string body = R"({"criteria":{"attrName":"guid","op":"in","condition":["u1","tmp__a"]},)"
                           R"("additionalFilters":[{"attrName":"id","op":"in","condition":["tmp__b","tmp__a"]},)"
                           R"({"attrName":"state","op":"eq","condition":"on"}]})";
  // The ids of new entities are sent to Halvic along with the others; they are not taken out of
  // the query first.
  EXPECT_EQ(calls[0].body, body);
  EXPECT_EQ(calls[0].header("Authorization"), kToken);
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  ASSERT_EQ(log.entries("getCiData").size(), 1u);
  EXPECT_EQ(log.entries("getCiData")[0].at("param").as_string(), body);
  EXPECT_EQ(log.entries("getCiData")[0].at("ciType").as_string(), "unit");
  ASSERT_EQ(log.entries("getCiDataRemote").size(), 1u);
  ASSERT_EQ(log.entries("getCiDataResult").size(), 1u);
  // newGuid lists all the ids collected from the conditions, including u1, which is not a new
  // entity.
  EXPECT_EQ(log.entries("getCiDataResult")[0].at("newGuid").as_string(), R"(["u1","tmp__a","tmp__b"])");

  got = getCiData({}, std::nullopt, "unit", kToken, fresh);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(stand_.calls().back().body, R"({"criteria":{"attrName":"","op":"","condition":null},"additionalFilters":null})");

  stand_.on("POST", "/halvic/entities/unit/query", Answer{200, "garbage", {}, {}});
  got = getCiData(criteria, std::nullopt, "unit", kToken, fresh);
  ASSERT_TRUE(got.ok());
  // An unreadable answer removes only the remote rows; the new entity named in the criteria is
  // still added.
  EXPECT_EQ(json::encode(*got), R"([{"pool":"pa"}])") << "an unreadable body reads as no rows";

  stand_.on("POST", "/halvic/entities/unit/query", Answer{401, "{}", {}, {}});
  got = getCiData(criteria, std::nullopt, "unit", kToken, fresh);
  ASSERT_FALSE(got.ok());
  // A status other than 200 ends the call with an error, so the new entity is not returned either.
  EXPECT_EQ(got.error().text(), "Try to request cmdb reference data fail,statusCode:401 ");
}

// --- the request's new entities ------------------------------------------------------

TEST_F(RefSelect, NewEntitiesOfTheDataCache) {
  // The attribute leads to the entity unit, and both cache tables of that entity are read.
  // unit_0001 lies in one of them but its id does not begin with tmp, so two entities remain, in
  // table order.
  auto units = getRequestCacheNewData("r1", "host__unit");
  ASSERT_TRUE(units.ok()) << units.error().text();
  ASSERT_EQ(units->size(), 2u) << "tables of the referenced entity, whatever their package";
  EXPECT_EQ((*units)[0].id, "tmp__u1");
  EXPECT_EQ((*units)[0].displayName, "New unit");
  EXPECT_EQ((*units)[1].id, "tmp__u2");
  EXPECT_TRUE(getRequestCacheNewData("r2", "host__unit")->empty()) << "a request never saved has none";

  auto failed = getRequestCacheNewData("r1", "host__nosuch");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Can not find form item template with entity:host name:nosuch ");
  // A cache that cannot be parsed is an error, while a NULL cache, as in r2, counts as no new
  // entities.
  EXPECT_FALSE(getRequestCacheNewData("r4", "host__unit").ok()) << "an unreadable cache fails";

  test::LogCapture log("ref_select_new");
  test::LoggerSwap swap(serverLogger, log.logger());
  // Unlike the call above, this one takes the new entities of all tables, whatever the attribute.
  // The result is keyed by id and written in sorted order, and so are the fields: app_system comes
  // before unit in tmp__h1, though the cache has them the other way round.
  auto all = getRequestNewData("r1");
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(json::encode(*all),
            R"({"tmp__a1":{"name":"New app"},"tmp__h1":{"app_system":null,"unit":"tmp__u1"},)"
            R"("tmp__u1":{"name":"New unit","pool":"pool-new","state":"on"},"tmp__u2":{"name":"Other unit"}})");
  EXPECT_EQ(log.entries("getRequestNewData").size(), 4u);
  auto missing = getRequestNewData("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "Can not find any request with id:nope ");
}

// --- the route, end to end ------------------------------------------------------------

const char kKey[] = "cmVmZXJlbmNlLWRhdGEtdGVzdC1rZXkx";

class RefSelectRoute : public RefSelect {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    globalConfig.corvane.jwtSigningKey = kKey;
    server_ = std::make_unique<test::TestServer>();
    token_ = test::makeUserToken("alice", {"USER"}, kKey);
  }
  void TearDown() override {
    server_.reset();
    StandinTest::TearDown();
  }

  test::HttpAnswer post(const std::string& attrId, const std::string& requestId, const std::string& body) {
    return test::httpCall("POST", server_->url("/vetrik/api/v1/request-data/reference/query/" + attrId + "/" +
                                               requestId),
                          body, {"Authorization: " + token_, "Content-Type: application/json"});
  }

  // The answer's data as the JSON text written; the status code must be OK.
  std::string data(const test::HttpAnswer& a) {
    EXPECT_EQ(a.status, 200);
    const std::string head = R"({"statusCode":"OK","data":)";
    // The order of the two checks matters: an empty body already fails the first, so back() is not
    // called on an empty text.
    if (a.body.rfind(head, 0) != 0 || a.body.back() != '}') {
      ADD_FAILURE() << a.body;
      return a.body;
    }
    // Cuts off the envelope's head and its closing brace: {"statusCode":"OK","data":[]} leaves [].
    // The rest stays raw text, so tests also see key order and escapes.
    return a.body.substr(head.size(), a.body.size() - head.size() - 1);
  }

  // The error envelope's code and message.
  std::pair<std::string, std::string> error(const test::HttpAnswer& a) {
    // Failures answer with HTTP 200 as well; only statusCode inside the body tells them from a
    // success.
    EXPECT_EQ(a.status, 200);
    auto v = boost::json::parse(a.body).as_object();
    return {std::string(v.at("statusCode").as_string()), std::string(v.at("statusMessage").as_string())};
  }

  std::unique_ptr<test::TestServer> server_;
  std::string token_;
};

std::string option(const std::string& guid, const std::string& name, bool isNew) {
  return R"({"guid":")" + guid + R"(","key_name":")" + name + R"(","isNew":)" + (isNew ? "true" : "false") +
         R"(,"package_name":"","entity":""})";
}

TEST_F(RefSelectRoute, ModeZeroHalvicDataThenNewEntitiesThroughTheInsideFilter) {
  test::LogCapture log("ref_select_mode0");
  test::LoggerSwap swap(serverLogger, log.logger());
  // unit_0001 is no new entity, so the row keeps the request in mode 0. The body also leaves
  // queryMode out, and the call to Halvic below shows it filled in as an empty text.
  const std::string body = R"({"filters":[],"dialect":{"associatedData":{"name":"web","unit":"unit_0001"}}})";
  auto a = post("host__unit", "r1", body);
  // Halvic answers unit_0001 and unit_0002, the cache adds tmp__u1 and tmp__u2;
  // r1's saved rows hold unit_0002 and tmp__u1.
  EXPECT_EQ(data(a), "[" + option("unit_0002", "Unit B", true) + "," + option("tmp__u1", "New unit", true) + "]");

  auto calls = stand_.calls("POST", "/halvic/api/v1/ci-data/reference-data/query/*");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/halvic/api/v1/ci-data/reference-data/query/host__unit");
  EXPECT_EQ(calls[0].header("Authorization"), token_);
  EXPECT_EQ(calls[0].body, R"({"filters":[],"dialect":{"associatedData":{"name":"web","unit":"unit_0001"},)"
                           R"("queryMode":""},"paging":false,"pageable":null,"sorting":null,"resultColumns":[]})");
  ASSERT_EQ(log.entries("isContainNewMap").size(), 1u);
  EXPECT_EQ(log.entries("isContainNewMap")[0].at("isContainNewMap").as_string(), "0");
  ASSERT_EQ(log.entries("getRefDataWithoutFilter").size(), 1u);
  // The text is copied, because entries() returns a temporary here and a view into it would not
  // outlive this statement.
  std::string input(log.entries("getRefDataWithoutFilter")[0].at("input").as_string());
  EXPECT_EQ(input.rfind(R"({"attrId":"host__unit","requestId":"r1","filter":"","param":{"filters":[])", 0), 0u)
      << input;
  EXPECT_EQ(log.text().find(token_), std::string::npos) << "the user token is never logged";

  // Without inside filtering every option passes: none from Halvic, the new app system.
  EXPECT_EQ(data(post("host__app_system", "r2", "{}")), "[]");
  EXPECT_EQ(data(post("host__app_system", "r1", R"({"dialect":{"associatedData":{"unit":"unit_0001"}}})")),
            "[" + option("tmp__a1", "New app", true) + "]")
      << "the filter of app_system is not used in mode 0";
  // Mode 0 makes no entity queries at all, which shows that the filter was not evaluated.
  EXPECT_EQ(stand_.count("POST", "/halvic/entities/*/query"), 0u);
}

TEST_F(RefSelectRoute, ModeOneEvaluatesTheFilterWithTheNewEntity) {
  test::LogCapture log("ref_select_mode1");
  test::LoggerSwap swap(serverLogger, log.logger());
  // The unit tmp__u1 puts the request in mode 1. The filter's expression asks for that unit, the
  // cache supplies it with pool-new, and the app systems with that pool are app1 alone. The row's
  // own pool value, own, is not used, because the expression has a result.
  auto a = post("host__app_system", "r1",
                R"({"dialect":{"associatedData":{"unit":"tmp__u1","app_system":"old","host":"h0","pool":"own"}}})");
  EXPECT_EQ(data(a), "[" + option("app1", "Billing", false) + "]");
  EXPECT_EQ(log.entries("isContainNewMap").at(0).at("isContainNewMap").as_string(), "1");

  auto queries = stand_.calls("POST", "/halvic/entities/*/query");
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].path, "/halvic/entities/unit/query");
  EXPECT_EQ(queries[0].body, R"({"criteria":{"attrName":"guid","op":"in","condition":["tmp__u1"]},)"
                             R"("additionalFilters":[{"attrName":"state","op":"eq","condition":"on"}]})");
  EXPECT_EQ(queries[1].path, "/halvic/entities/app_system/query");
  EXPECT_EQ(queries[1].body, R"({"criteria":{"attrName":"","op":"","condition":null},)"
                             R"("additionalFilters":[{"attrName":"pool","op":"in","condition":["pool-new"]}]})");
  for (const auto& q : queries) EXPECT_EQ(q.header("Authorization"), token_);
  EXPECT_EQ(stand_.count("POST", "/halvic/api/v1/ci-data/reference-data/query/*"), 0u);
  EXPECT_EQ(log.entries("getCiData").size(), 2u);

  // A unit that gives no pool: the row's own pool value is the fallback.
  stand_.clearCalls();
  // tmp__u2 has no pool, so the expression yields nothing and pool-a from the row takes its place,
  // which leads to app2.
  a = post("host__app_system", "r1", R"({"dialect":{"associatedData":{"unit":"tmp__u2","pool":"pool-a"}}})");
  EXPECT_EQ(data(a), "[" + option("app2", "Payroll", false) + "]");
  // Nothing found, and app_system is not filtered by inside data: null.
  a = post("host__app_system", "r1", R"({"dialect":{"associatedData":{"unit":"tmp__u2"}}})");
  // Without a pool in the row as well, the condition is an empty list and matches no app system.
  EXPECT_EQ(data(a), "null");
}

// The new app system in the row selects mode 1, but host__unit has no reference filter, so the
// reference data query is used as in mode 0. The options are the same as there: Halvic's rows, the
// cached new units, then the inside filter.
TEST_F(RefSelectRoute, ModeOneWithoutFilterIsModeZero) {
  auto a = post("host__unit", "r1", R"({"dialect":{"associatedData":{"app_system":"tmp__a1"}}})");
  EXPECT_EQ(data(a), "[" + option("unit_0002", "Unit B", true) + "," + option("tmp__u1", "New unit", true) + "]");
  EXPECT_EQ(stand_.count("POST", "/halvic/api/v1/ci-data/reference-data/query/host__unit"), 1u);
  EXPECT_EQ(stand_.count("POST", "/halvic/entities/*/query"), 0u);
}

TEST_F(RefSelectRoute, ModeTwoOptionLists) {
  EXPECT_EQ(data(post("host__env", "r1", "{}")),
            "[" + option("prod", "Production", false) + "," + option("test", "Test", false) + "]");

  // The handler puts the decoded unit into the id, so the answer itself shows whether the value
  // arrived whole.
  stand_.on("GET", "/api/http-owners", [](const standin::Call& c) {
    return Answer{200, R"({"status":"OK","data":[{"id":"o-)" + c.queryValue("unit") + R"(","displayName":"Owner"}]})",
                  {}, {}};
  });
  EXPECT_EQ(data(post("host__owner", "r1", R"({"dialect":{"associatedData":{"unit":"u 1&x=y"}}})")),
            "[" + option(R"(o-u 1\u0026x=y)", "Owner", false) + "]");
  auto calls = stand_.calls("GET", "/api/http-owners");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query, "unit=u%201%26x%3Dy");
  EXPECT_EQ(calls[0].header("Authorization"), token_);

  stand_.on("GET", "/api/http-owners", Answer{200, R"({"status":"OK","data":[]})", {}, {}});
  // An option URL without entries gives null, while a category without entries gives an empty
  // list.
  EXPECT_EQ(data(post("host__owner", "r1", "{}")), "null");
}

// far needs request r3, whose task belongs to a task template of rt9: the mode check finds the
// item through that task, but the lookup of its entity covers only the request's own template and
// fails. r4 has a broken cache, which fails in both modes; mode 1 puts its own words before the
// cause.
TEST_F(RefSelectRoute, Failures) {
  struct Case {
    const char* name;
    std::string attrId, requestId, body;
    std::string code, message;  // message: the start of the text
  } cases[] = {
      {"body not JSON", "host__unit", "r1", "{", "PARAM_VALIDATE_ERROR", ""},
      {"attribute id without __", "hostunit", "r1", "{}", "SERVER_HANDLE_ERROR", "AttrId:hostunit illegal "},
      {"item of a task form but not of the template's", "host__far", "r3", "{}", "SERVER_HANDLE_ERROR",
       "Can not find form item template with entity:host name:far "},
      {"data cache unreadable in mode 0", "host__unit", "r4", "{}", "SERVER_HANDLE_ERROR", ""},
      {"data cache unreadable in mode 1", "host__app_system", "r4",
       R"({"dialect":{"associatedData":{"unit":"tmp__u1"}}})", "SERVER_HANDLE_ERROR",
       "Try to get request new data fail,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, message] = error(post(c.attrId, c.requestId, c.body));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    // Cases with an empty expected message match any start, so this line is what makes sure that
    // some text was given.
    EXPECT_FALSE(message.empty());
  }

  struct FilterCase {
    std::string filter, message;
  } filters[] = {
      {"not json", "Json unmarshal filters string fail,"},
      {"[]", "Get ci reference data fail,filters string illgeal "},
      {R"([{"a":{"left":"host[pool]","operator":"in","right":{"type":"expression","value":">x"}}}])",
       "Expression:>x illegal,"},
  };
  for (const auto& f : filters) {
    SCOPED_TRACE(f.filter);
    // The attribute answer is replaced for each filter text, since the filter is read from Halvic
    // in the course of the request.
    models::CiTypeAttrQueryResponse attrs{"OK", std::vector<models::SysCiTypeAttrTable>{
                                                    attr("host", "app_system", "", f.filter)}};
    stand_.on("GET", "/halvic/api/v1/ci-types-attr/host/attributes", standin::jsonAnswer(attrs));
    stand_.clearCalls();
    // The new unit is needed here: in mode 0 the filter would not be read, and its errors would
    // not appear.
    auto [code, message] = error(post("host__app_system", "r1", R"({"dialect":{"associatedData":{"unit":"tmp__u1"}}})"));
    EXPECT_EQ(code, "SERVER_HANDLE_ERROR");
    EXPECT_EQ(message.rfind(f.message, 0), 0u) << message;
    // All three texts fail before an entity query goes out, the last one because >x begins with a
    // separator.
    EXPECT_EQ(stand_.count("POST", "/halvic/entities/*/query"), 0u);
  }

  stand_.stop();
  auto [code, message] = error(post("host__unit", "r1", "{}"));
  EXPECT_EQ(code, "SERVER_HANDLE_ERROR");
  EXPECT_EQ(message.rfind("Try to do http request fail,", 0), 0u) << message;
}

}  // namespace

TEST_F(RefSelectRoute, OpenToReadersOfTheRequestAndRolesOfItsTasks) {
  // USER may use template rt1, so it reaches requests of that template. CHECKER comes from task
  // template tt1 and helps only where the request has such a task: r1 has t1, r2 has none. r5 has
  // a task without a template whose report roles are the text ,APPXADMIN, and the role must match
  // an entry exactly. In SQL LIKE an _ stands for any one character and % for any run, so
  // APP_ADMIN and % would both match if roles were used as patterns.
  struct Case { const char* who; std::vector<std::string> roles; const char* request; bool allowed; };
  const Case cases[] = {
      {"a role of the template", {"USER"}, "r1", true},
      {"a role of a task of the request", {"CHECKER"}, "r1", true},
      {"a task role, request without that task", {"CHECKER"}, "r2", false},
      {"an unrelated role", {"OTHER"}, "r1", false},
      {"no role", {}, "r1", false},
      {"a report role of a template-less task of the request", {"APPXADMIN"}, "r5", true},
      {"a role that differs from that report role where it has a wildcard", {"APP_ADMIN"}, "r5", false},
      {"the role %", {"%"}, "r5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // Only the roles differ between the cases; the user name stays the same.
    token_ = test::makeUserToken("mallory", c.roles, kKey);
    stand_.clearCalls();
    auto a = post("host__env", c.request, "{}");
    if (c.allowed) {
      // The category of env gives a list, so an opening bracket is enough to show that the call
      // went through.
      EXPECT_EQ(data(a).front(), '[');
    } else {
      // The check is on the row, so a refusal has its own code and not the SERVER_HANDLE_ERROR of
      // the failures above.
      EXPECT_EQ(error(a), std::make_pair(std::string("DATA_PERMISSION_ERROR"), std::string("Row data permission deny ")));
      EXPECT_EQ(stand_.calls().size(), 0u) << "a refused call reaches no outside service";
    }
  }
}
