// Reference-data selection against the Halvic stand-in and a private database:
// mode selection, each source with the exact calls it makes, option URLs and
// the inside-data filter.
#include <gtest/gtest.h>

#include "common/log/log.hpp"
#include "models/config.hpp"
#include "services/db/ref_select.hpp"
#include "standin/standin.hpp"
#include "support/log_capture.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace vetrik::db;
using models::EntityDataObj;
using models::RefSelectParam;
using standin::Answer;

namespace {

const char kToken[] = "Bearer token-of-alice";

// A request r1 of template rt1 (form ft1, entity host) with one task t1 of
// task template tt1 (form ft2), and a second template's task template tt9
// (form ft9) that the request must never see.
const char kFixture[] = R"SQL(
INSERT INTO request_template (id, name, form_template) VALUES ('rt1','Host','ft1'),('rt9','Other','ft9x');
INSERT INTO task_template (id, name, form_template, request_template) VALUES
  ('tt1','Check','ft2','rt1'),('tt2','Unused','ft3','rt1'),('tt9','Other','ft9','rt9');
INSERT INTO request (id, name, form, request_template) VALUES ('r1','Req','f1','rt1'),('r2','Empty','f2','rt1');
INSERT INTO task (id, name, request, task_template) VALUES ('t1','Check','r1','tt1');
INSERT INTO form_item_template (id, name, form_template, entity, ref_package_name, ref_entity, data_options,
                                is_ref_inside) VALUES
  ('i-unit','unit','ft1','host','halvic','unit','',''),
  ('i-app','app_system','ft1','host','halvic','app_system','','no'),
  ('i-env','env','ft1','host','','','','no'),
  ('i-owner','owner','ft1','host','','','http://placeholder/owners','no'),
  ('i-zone','zone','ft2','host','halvic','zone','',''),
  ('i-rack','rack','ft3','host','halvic','rack','',''),
  ('i-far','far','ft9','host','halvic','far','','');
INSERT INTO form_item (id, form, name, row_data_id) VALUES
  ('fi1','f1','unit','halvic:unit:unit_0002'),('fi2','f1','name','unit_0009'),('fi3','f9','unit','unit_0001');
)SQL";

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

standin::Options halvicWorld() {
  standin::Options o;
  o.world = standin::World{};
  auto& w = o.world;
  w.attributes["host"] = {attr("host", "env", "cat-env"), attr("host", "unit", "", R"([{"f":{}}])"),
                          attr("host", "bare")};
  w.categories["cat-env"] = {{"cat-env", "prod", "Production", 2}, {"cat-env", "test", "Test", 1}};
  w.referenceData["host__unit"] = {{"unit_0001", "Unit A", false}, {"unit_0002", "Unit B", true}};
  return o;
}

std::string names(const std::vector<EntityDataObj>& options) {
  std::string out;
  for (const auto& o : options) out += o.guid + "=" + o.key_name + (o.isNew ? "*" : "") + ";";
  return out;
}

std::string names(const RefOptions& options) { return options ? names(*options) : "null"; }

class RefSelect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = test::useFreshDatabase("ref_select");
    test::adminExec(c, kFixture);
  }

  RefSelect() : stand_(halvicWorld()) {}

  void SetUp() override {
    saved_ = globalConfig;
    stand_.start();
    globalConfig.corvane.baseUrl = stand_.baseUrl();
  }
  void TearDown() override {
    stand_.stop();
    globalConfig = saved_;
  }

  static RefSelectParam param(const std::string& attrId, const FormRow& row = {}, const std::string& request = "r1") {
    RefSelectParam p;
    p.attrId = attrId;
    p.requestId = request;
    p.userToken = kToken;
    if (!row.empty()) p.param.dialect = models::QueryRequestDialect{row, ""};
    return p;
  }

  models::GlobalConfig saved_;
  standin::Standin stand_;
};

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
    if (c.mode == kModeOptions) EXPECT_TRUE(got.options.ok()) << got.options.error().text();
  }
}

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

  stand_.clearCalls();
  got = checkIfNeedAnalyze(param("host__nosuch"));
  ASSERT_TRUE(got.options.ok()) << got.options.error().text();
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
    stand_.clearScripts();
    stand_.on("GET", c.pattern, c.answer);
    auto got = checkIfNeedAnalyze(param("host__env"));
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
  auto got = getCMDBRefFilter("host__unit", kToken);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, R"([{"f":{}}])");
  EXPECT_EQ(stand_.calls().at(0).path, "/halvic/api/v1/ci-types-attr/host/attributes");

  EXPECT_EQ(getCMDBRefFilter("host__env", kToken).value(), "");
  EXPECT_EQ(getCMDBRefFilter("host__missing", kToken).value(), "");

  stand_.on("GET", "/halvic/api/v1/ci-types-attr/*/attributes", Answer{200, "not json", {}, {}});
  EXPECT_EQ(getCMDBRefFilter("host__unit", kToken).value(), "") << "an unreadable body reads as no entries";
  stand_.on("GET", "/halvic/api/v1/ci-types-attr/*/attributes", Answer{503, "{}", {}, {}});
  auto failed = getCMDBRefFilter("host__unit", kToken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Try to request cmdb ci attr fail,response code:503 ");
}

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

  stand_.on("POST", "/halvic/api/v1/ci-data/reference-data/query/*", Answer{200, "{\"data\":5}", {}, {}});
  EXPECT_TRUE(getCMDBRefData(p)->empty()) << "an unreadable body reads as no entries";
  stand_.on("POST", "/halvic/api/v1/ci-data/reference-data/query/*", Answer{500, "", {}, {}});
  auto failed = getCMDBRefData(p);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "Try to request cmdb reference data fail,statusCode:500 ");
}

TEST_F(RefSelect, ReferencedEntityOfTheFormItem) {
  EXPECT_EQ(getRefSelectEntity("r1", "host__unit").value(), "unit");
  EXPECT_EQ(getRefSelectEntity("r1", "host__rack").value(), "rack") << "any task template of the request's template";
  EXPECT_EQ(getRefSelectEntity("r1", "host__env").value(), "");
  for (const char* attrId : {"host__far", "host__nosuch"}) {
    auto got = getRefSelectEntity("r1", attrId);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), "Can not find form item template with entity:host name:" +
                                      std::string(attrId).substr(6) + " ");
  }
}

TEST_F(RefSelect, InsideDataFilterKeepsEntitiesOfTheSavedRows) {
  std::vector<EntityDataObj> options{{"unit_0001", "A", false, "", ""},
                                     {"unit_0002", "B", false, "", ""},
                                     {"unit_0009", "C", true, "", ""}};
  EXPECT_EQ(names(FilterInSideData(options, "host__unit", "r1")), "unit_0002=B;unit_0009=C*;")
      << "short ids after the last colon; another request's rows do not count";
  EXPECT_EQ(names(FilterInSideData(options, "host__unit", "r2")), "") << "a request without rows keeps nothing";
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
  FormRow row{{"unit", "a/b c"}, {"name", "x&y=z#f"}, {"host", "evil.example"}, {"q", R"(a","admin":"1)"},
              {"n", "5}],\"x\":[{"}};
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
  test::LoggerSwap swap(serverLogger, log.logger());
  stand_.on("POST", "/api/owners", Answer{200, R"({"status":"OK","data":[{"id":"o1","displayName":"Ann"},)"
                                                R"({"id":"o2","displayName":"Bob"}]})", {}, {}});
  std::string text = "post " + stand_.baseUrl() + "/api/owners?param={\"unit\":\"{{unit}}\"}";
  auto got = getRemoteEntityOptions(text, kToken, {{"unit", "u\"1"}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(names(*got), "o1=Ann;o2=Bob;");
  auto calls = stand_.calls("POST", "/api/owners");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"unit":"u\"1"})");
  EXPECT_EQ(calls[0].query, "");
  EXPECT_EQ(calls[0].header("Authorization"), kToken);
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  auto entries = log.entries("curl remote entity options");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("url").as_string(), stand_.baseUrl() + "/api/owners");
  EXPECT_EQ(entries[0].at("method").as_string(), "POST");
  EXPECT_EQ(entries[0].at("param").as_string(), R"({"unit":"u\"1"})");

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
  NewEntityData fresh{{"tmp__b", boost::json::object{{"pool", "pb"}}}, {"tmp__a", boost::json::object{{"pool", "pa"}}}};
  models::EntityQueryObj criteria{"guid", "in", boost::json::array{"u1", "tmp__a"}};
  std::vector<models::EntityQueryObj> filters{{"id", "in", boost::json::array{"tmp__b", "tmp__a"}},
                                              {"state", "eq", "on"}};
  auto got = getCiData(criteria, filters, "unit", kToken, fresh);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(json::encode(*got), R"([{"id":"u1","pool":"p1"},{"pool":"pa"},{"pool":"pb"}])");

  auto calls = stand_.calls("POST", "/halvic/entities/*/query");
  ASSERT_EQ(calls.size(), 1u);
  const std::string body = R"({"criteria":{"attrName":"guid","op":"in","condition":["u1","tmp__a"]},)"
                           R"("additionalFilters":[{"attrName":"id","op":"in","condition":["tmp__b","tmp__a"]},)"
                           R"({"attrName":"state","op":"eq","condition":"on"}]})";
  EXPECT_EQ(calls[0].body, body);
  EXPECT_EQ(calls[0].header("Authorization"), kToken);
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  ASSERT_EQ(log.entries("getCiData").size(), 1u);
  EXPECT_EQ(log.entries("getCiData")[0].at("param").as_string(), body);
  EXPECT_EQ(log.entries("getCiData")[0].at("ciType").as_string(), "unit");
  ASSERT_EQ(log.entries("getCiDataRemote").size(), 1u);
  ASSERT_EQ(log.entries("getCiDataResult").size(), 1u);
  EXPECT_EQ(log.entries("getCiDataResult")[0].at("newGuid").as_string(), R"(["u1","tmp__a","tmp__b"])");

  got = getCiData({}, std::nullopt, "unit", kToken, fresh);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(stand_.calls().back().body, R"({"criteria":{"attrName":"","op":"","condition":null},"additionalFilters":null})");

  stand_.on("POST", "/halvic/entities/unit/query", Answer{200, "garbage", {}, {}});
  got = getCiData(criteria, std::nullopt, "unit", kToken, fresh);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(json::encode(*got), R"([{"pool":"pa"}])") << "an unreadable body reads as no rows";

  stand_.on("POST", "/halvic/entities/unit/query", Answer{401, "{}", {}, {}});
  got = getCiData(criteria, std::nullopt, "unit", kToken, fresh);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "Try to request cmdb reference data fail,statusCode:401 ");
}

}  // namespace
