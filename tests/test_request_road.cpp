// The road of a request over HTTP: create, root entities, preview, data
// cache, submission with the bind cache, start with the exact start body,
// status refresh in the list, termination; the platform core stand-in records
// every call.
#include <gtest/gtest.h>

#include <thread>

#include "clients/http_client.hpp"
#include "common/log/log.hpp"
#include "models/platform.hpp"
#include "services/jobs/expire.hpp"
#include "standin/standin.hpp"
#include "support/http.hpp"
#include "support/log_capture.hpp"
#include "support/request_fixture.hpp"
#include "support/server.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using namespace vetrik::test;
namespace bj = boost::json;

namespace {

// The search resumes at pos + to.size(), past the text just inserted, so a replacement that itself
// contains from is not replaced again. For "x<A>y" with "<A>" turned into "tmp", the match is at 1
// and the next search begins at 4. The pattern from must not be empty: an empty one matches at
// every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Walks down nested objects one key at a time; an empty path gives v itself. A missing key or a
// value that is not an object throws, which gtest reports as a failure of the test. The result
// refers into v, so v has to outlive it.
const bj::value& at(const bj::value& v, std::initializer_list<const char*> path) {
  const bj::value* cur = &v;
  for (const char* key : path) cur = &cur->as_object().at(key);
  return *cur;
}

// One environment serves the whole suite, so database rows, scripted core answers, delays and
// recorded calls carry over from one test to the next. For that reason each test creates its own
// request, and delays or broken answers are put back before a test ends.
class RequestRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The template is seeded once, before the first test; the requests below name "rt1" without
    // creating it.
    env = new TemplateEnv("request_road");
    seedRequestTemplate(*env);
  }
  static void TearDownTestSuite() {
    delete env;
    env = nullptr;
  }
  static TemplateEnv* env;

  // A non-static member, so it is made anew for each test. The role order matters, as the created
  // request stores it as "USE_ROLE,OTHER", and the very same token text is expected in the
  // Authorization header of calls to the core.
  std::string alice = env->token("alice", {"USE_ROLE", "OTHER"});

  // A static member can be named inside the local Restore structs of the tests, whose destructors
  // have no access to a test's own local variables.
  static constexpr const char* kStartPath = "/platform/v1/public/process/instances";

  // A new request whose start the platform core answers with the instance
  // after the wait; the calls recorded so far are cleared.
  std::string slowlyStartedRequest(const std::string& name, int64_t instanceId, std::chrono::milliseconds wait) {
    // The name is pasted into the JSON text without escaping, so it must hold no quotes or
    // backslashes.
    auto created = env->call("POST", "/request", R"({"name":")" + name + R"(","requestTemplate":"rt1"})", alice);
    // The key follows from the id: instance 92 is answered with the key "pi-92".
    std::string key = "pi-" + std::to_string(instanceId);
    env->core().on("POST", kStartPath,
                   standin::jsonAnswer(models::StartInstanceResult{"OK", "Success",
                                                                   {instanceId, key, "pd1", "pk1", "InProgress"}}));
    // The delay stays in force after this helper returns. A test that passes a wait above zero has
    // to set it back to zero itself, or later starts in the suite would be slow too.
    env->core().delay("POST", kStartPath, wait);
    // Cleared last, so a count on the start path begins at zero when the test takes over.
    env->core().clearCalls();
    return str(at(created.data(), {"id"}));
  }

  // A start of the request by alice whose server log entries go to log.
  ApiReply startLogged(LogCapture& log, const std::string& id) {
    // The swap lives until the reply has been received, so the whole start runs while the captured
    // logger is in place.
    LoggerSwap swap(serverLogger, log.logger());
    return env->call("POST", "/request/start/" + id, "{}", alice);
  }
};
TemplateEnv* RequestRoad::env = nullptr;

// The table of a saved data cache with the given item group.
bj::object& tableOf(bj::value& dto, const std::string& group) {
  // The returned reference points into dto, so an assignment to its "value" changes the very
  // document that the test then serializes and sends back in a save.
  for (auto& t : dto.as_object().at("data").as_array()) {
    if (t.as_object().at("itemGroup").as_string() == group) return t.as_object();
  }
  // Throwing makes a missing group fail the test by name, where a default table would hide it.
  throw std::runtime_error("no table " + group);
}

}  // namespace

// The stages build on each other: the ids a and b given by the saves come back in the proposed
// bind cache, in the start body and in the stored bind cache, and the log count near the end adds
// up what create, submission and start wrote.
TEST_F(RequestRoad, NewRootFromCreateToTermination) {
  // The recorded calls are not cleared here, so the exact call counts below cover everything since
  // the suite began. This test is the first one defined, which is the order gtest runs by default.
  auto& core = env->core();
  core.on("GET", "/platform/v1/process/definitions/pd1/root-entities",
          standin::jsonAnswer(models::WorkflowEntityQuery{
              "OK", "Success", std::vector<models::WorkflowEntityDataObj>{{"g1", "System one"}}}));
  // The id 12 and the key "key-12" are followed from here into the request row, the list, the
  // termination path and the termination body.
  core.on("POST", "/platform/v1/public/process/instances",
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {12, "key-12", "pd1", "pk1", "InProgress"}}));

  // Create.
  auto created = env->call("POST", "/request",
                           R"({"name":"R1","requestTemplate":"rt1","emergency":2,"expectTime":"2030-01-01",
                               "createdBy":"mallory","status":"Done"})",
                           alice);
  // The create body also carries createdBy "mallory" and status "Done". Neither may win: the
  // checks below expect the user of the token, "alice", and the status "Draft".
  ASSERT_EQ(created.statusCode(), "OK") << created.message();
  std::string id = str(at(created.data(), {"id"}));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(str(at(created.data(), {"createdBy"})), "alice");
  // The row is a copy taken now, so it goes stale with the next change and is read again after the
  // submission and after the start. If the request is not there, at(0) throws.
  auto row = env->rows("select * from request where id=" + quote(id)).at(0);
  EXPECT_EQ(row["status"], "Draft");
  EXPECT_EQ(row["reporter"], "alice");
  EXPECT_EQ(row["report_role"], "USE_ROLE,OTHER");
  EXPECT_EQ(row["handler"], "boss");
  EXPECT_EQ(row["emergency"], "2");
  EXPECT_EQ(row["expect_time"], "2030-01-01");
  // The expire time stays empty until the start, which derives it from the confirm time, not from
  // the expectTime given here.
  EXPECT_EQ(row["expire_time"], "");
  EXPECT_EQ(row["cache"], "");
  EXPECT_EQ(row["del_flag"], "0");
  EXPECT_EQ(cell(*env, "select * from form where id=" + quote(row["form"]), "name"), "R1__form");
  EXPECT_EQ(cell(*env, "select * from form where id=" + quote(row["form"]), "form_template"), "ft1");
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='create' and "
                       "operator='alice'"),
            1);

  // Root entities: the template's package and entity on every option.
  auto roots = env->call("GET", "/entity/data?requestId=" + id, "", alice);
  ASSERT_EQ(roots.statusCode(), "OK") << roots.message();
  // Comparing serialized text checks the order of the keys as well as their values; comparing two
  // parsed objects would ignore the order.
  EXPECT_EQ(bj::serialize(roots.data()),
            R"({"status":"OK","message":"Success","data":[{"guid":"g1","key_name":"System one","isNew":false,)"
            R"("package_name":"demo","entity":"system"}]})");
  auto rootCall = core.calls("GET", "/platform/v1/process/definitions/pd1/root-entities");
  // ASSERT rather than EXPECT, because the next line indexes the vector and would read past its
  // end if no call had been recorded.
  ASSERT_EQ(rootCall.size(), 1u);
  // The core is asked with the caller's own token, passed on unchanged.
  EXPECT_EQ(rootCall[0].header("Authorization"), alice);

  // The form with no root entity: one table per item group, referred-to first, no rows.
  auto preview = env->call("GET", "/request-data/preview?requestId=" + id + "&rootEntityId=", "", alice);
  ASSERT_EQ(preview.statusCode(), "OK") << preview.message();
  // A copy that the test can edit: the previewed form is filled in and sent back as the body of
  // the save.
  bj::value dto = preview.data();
  ASSERT_EQ(dto.at("data").as_array().size(), 2u);
  EXPECT_EQ(dto.at("data").at(0).at("itemGroup"), "demo:system");
  EXPECT_EQ(dto.at("data").at(1).at("itemGroup"), "demo:unit");
  // The three titles of the unit group are name, system and cluster. They explain the later row
  // count, since a unit row stores one item for each title, filled or not.
  EXPECT_EQ(dto.at("data").at(1).at("title").as_array().size(), 3u);
  EXPECT_TRUE(dto.at("data").at(0).at("value").as_array().empty());

  // Save A, then A again with B referring to it.
  tableOf(dto, "demo:system")["value"] = bj::parse(R"([{"entityData":{"name":"sys-a"}}])");
  auto saved = env->call("POST", "/request-data/save/" + id + "/data", bj::serialize(dto), alice);
  ASSERT_EQ(saved.statusCode(), "OK") << saved.message();
  bj::value savedDto = saved.data();
  const auto& rowA = tableOf(savedDto, "demo:system")["value"].at(0);
  // rowA refers into savedDto, which is overwritten by the second save below, so the id is copied
  // into a string of its own first.
  std::string a = str(rowA.at("id"));
  // rfind with position 0 can match nowhere but at the start, so a result of 0 means that the id
  // begins with "tmp__".
  EXPECT_EQ(a.rfind("tmp__", 0), 0u) << a;
  EXPECT_EQ(rowA.at("displayName"), "sys-a");
  EXPECT_EQ(rowA.at("entityDataOp"), "create");
  EXPECT_EQ(rowA.at("entityName"), "system");
  EXPECT_EQ(rowA.at("packageName"), "demo");

  // The unit row names the temporary id of A as its system, which is the reference that later
  // orders the two entities. Its cluster is left out on purpose, to see it stored as NULL.
  tableOf(savedDto, "demo:unit")["value"] = bj::parse(R"([{"entityData":{"name":"unit-b","system":")" + a + R"("}}])");
  saved = env->call("POST", "/request-data/save/" + id + "/data", bj::serialize(savedDto), alice);
  ASSERT_EQ(saved.statusCode(), "OK") << saved.message();
  savedDto = saved.data();
  // The id has to survive a second save, because B already refers to it; a fresh id would leave
  // that reference pointing at nothing.
  EXPECT_EQ(str(tableOf(savedDto, "demo:system")["value"].at(0).at("id")), a);  // kept
  std::string b = str(tableOf(savedDto, "demo:unit")["value"].at(0).at("id"));
  EXPECT_EQ(b.rfind("tmp__", 0), 0u);
  EXPECT_NE(a, b);
  // One row per title item: A's name; B's name, system and the missing cluster as NULL.
  EXPECT_EQ(env->count("select * from form_item where form=" + quote(row["form"])), 4);
  EXPECT_EQ(cell(*env, "select * from form_item where row_data_id=" + quote(b) + " and name='system'", "value"), a);
  EXPECT_EQ(env->count("select * from form_item where row_data_id=" + quote(b) + " and name='cluster' and value is null"), 1);
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id)), 1);  // saves write no log

  // Reading the request answers the root entity id of the cache, not the cache.
  auto read = env->call("GET", "/request/" + id, "", alice);
  ASSERT_EQ(read.statusCode(), "OK") << read.message();
  EXPECT_EQ(at(read.data(), {"cache"}), "");
  // Comparing with nullptr checks for a JSON null. The list further down answers the same field as
  // ["MGR"], so the two routes differ here.
  EXPECT_EQ(at(read.data(), {"handleRoles"}), nullptr);

  // Submission: the bind cache proposed from the task nodes.
  auto pending = env->call("POST", "/request-status/" + id + "/Pending", "", alice);
  ASSERT_EQ(pending.statusCode(), "OK") << pending.message();
  // The whole reply body is compared, so it must hold an empty data array and no message key at
  // all.
  EXPECT_EQ(bj::serialize(pending.body), R"({"statusCode":"OK","data":[]})");
  row = env->rows("select * from request where id=" + quote(id)).at(0);
  EXPECT_EQ(row["status"], "Pending");
  EXPECT_EQ(row["reporter"], "alice");
  // 19 is the length of a time stamp such as "2020-01-01 00:00:00".
  EXPECT_EQ(row["report_time"].size(), 19u);
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='Pending'"), 1);
  auto bind = env->call("GET", "/request-data/get/" + id + "/bind", "", alice);
  ASSERT_EQ(bind.statusCode(), "OK") << bind.message();
  // The ids are made by the server on each run, so the expected text holds the marks <A> and <B>,
  // filled in afterwards. The unit attributes end with system, as the NULL cluster is left out.
  // Node N1 is bound to the unit and N2 to the system, which is also the root. previousOids and
  // succeedingOids are still null and the process definition is still empty; the start fills
  // these.
  const std::string expectedProposal = replaceAll(replaceAll(
      R"({"procDefId":"","procDefKey":"","rootEntityValue":)"
      R"({"attrValues":[{"attrDefId":"demo:system:name","attrName":"name","dataType":"str","dataValue":"sys-a"}],)"
      R"("bindFlag":"Y","entityDataId":"","entityDataOp":"create","entityDataState":"","entityDefId":"def-system",)"
      R"("entityName":"system","entityDisplayName":"sys-a","fullEntityDataId":null,"oid":"<A>","packageName":"demo",)"
      R"("previousOids":null,"processed":false,"succeedingOids":null},)"
      R"("taskNodeBindInfos":[{"boundEntityValues":[)"
      R"({"attrValues":[{"attrDefId":"demo:unit:name","attrName":"name","dataType":"str","dataValue":"unit-b"},)"
      R"({"attrDefId":"demo:unit:system","attrName":"system","dataType":"ref","dataValue":"<A>"}],)"
      R"("bindFlag":"Y","entityDataId":"","entityDataOp":"create","entityDataState":"","entityDefId":"def-unit",)"
      R"("entityName":"unit","entityDisplayName":"unit-b","fullEntityDataId":null,"oid":"<B>","packageName":"demo",)"
      R"("previousOids":null,"processed":false,"succeedingOids":null}],"nodeDefId":"d1","nodeId":"N1"},)"
      R"({"boundEntityValues":[)"
      R"({"attrValues":[{"attrDefId":"demo:system:name","attrName":"name","dataType":"str","dataValue":"sys-a"}],)"
      R"("bindFlag":"Y","entityDataId":"","entityDataOp":"create","entityDataState":"","entityDefId":"def-system",)"
      R"("entityName":"system","entityDisplayName":"sys-a","fullEntityDataId":null,"oid":"<A>","packageName":"demo",)"
      R"("previousOids":null,"processed":false,"succeedingOids":null}],"nodeDefId":"d2","nodeId":"N2"}]})",
      "<A>", a), "<B>", b);
  // Parsing and serializing the expected text again evens out its formatting but keeps the key
  // order, so the order is still compared.
  EXPECT_EQ(bj::serialize(bind.data()), bj::serialize(bj::parse(expectedProposal)));
  // The column is compared with the raw text, so it must hold exactly this JSON, byte for byte.
  EXPECT_EQ(row["bind_cache"], expectedProposal);

  // Start with the proposal sent back, under another process definition: the template's one is used.
  bj::value startBody = bind.data();
  // A value that differs from the template's "pd1", so that it would show up in the start body or
  // in the stored cache if it were taken over.
  startBody.as_object()["procDefId"] = "other";
  auto started = env->call("POST", "/request/start/" + id, bj::serialize(startBody), alice);
  ASSERT_EQ(started.statusCode(), "OK") << started.message();
  EXPECT_EQ(bj::serialize(started.data()),
            R"({"id":12,"procInstKey":"key-12","procDefId":"pd1","procDefKey":"pk1","status":"InProgress"})");
  auto startCalls = core.calls("POST", "/platform/v1/public/process/instances");
  ASSERT_EQ(startCalls.size(), 1u);
  EXPECT_EQ(startCalls[0].header("Authorization"), alice);
  EXPECT_EQ(startCalls[0].header("Content-Type"), "application/json");
  // Entities come in the order of the nodes that bind them, N1 with B and then N2 with A, and A
  // appears once although it is the root as well. The relations follow from the reference: B holds
  // A in its system attribute, so A is among the previous oids of B and B among the succeeding
  // oids of A. Each binding repeats just the ids and the flag of its entity.
  const std::string expectedStart = replaceAll(replaceAll(
      R"({"procDefId":"pd1","procDefKey":"pk1","rootEntityOid":"<A>","entities":[)"
      R"({"attrValues":[{"attrDefId":"demo:unit:name","attrName":"name","dataType":"str","dataValue":"unit-b"},)"
      R"({"attrDefId":"demo:unit:system","attrName":"system","dataType":"ref","dataValue":"<A>"}],)"
      R"("bindFlag":"Y","entityDataId":"","entityDataOp":"create","entityDataState":"","entityDefId":"def-unit",)"
      R"("entityName":"unit","entityDisplayName":"unit-b","fullEntityDataId":null,"oid":"<B>","packageName":"demo",)"
      R"("previousOids":["<A>"],"processed":false,"succeedingOids":[]},)"
      R"({"attrValues":[{"attrDefId":"demo:system:name","attrName":"name","dataType":"str","dataValue":"sys-a"}],)"
      R"("bindFlag":"Y","entityDataId":"","entityDataOp":"create","entityDataState":"","entityDefId":"def-system",)"
      R"("entityName":"system","entityDisplayName":"sys-a","fullEntityDataId":null,"oid":"<A>","packageName":"demo",)"
      R"("previousOids":[],"processed":false,"succeedingOids":["<B>"]}],)"
      R"("bindings":[{"nodeId":"N1","nodeDefId":"d1","oid":"<B>","entityDataId":"","bindFlag":"Y"},)"
      R"({"nodeId":"N2","nodeDefId":"d2","oid":"<A>","entityDataId":"","bindFlag":"Y"}]})",
      "<A>", a), "<B>", b);
  // Compared as text, so key order, nulls and empty arrays in the body sent to the core are all
  // fixed by this line.
  EXPECT_EQ(startCalls[0].body, expectedStart);
  EXPECT_EQ(core.count("GET", "/platform/v1/public/process/definitions/*/preview/entities/*"), 0u);  // new root

  row = env->rows("select * from request where id=" + quote(id)).at(0);
  EXPECT_EQ(row["proc_instance_id"], "12");
  EXPECT_EQ(row["proc_instance_key"], "key-12");
  EXPECT_EQ(row["status"], "InProgress");
  // Starting the request moves the handler from "boss", as set at creation, to the user who
  // started it.
  EXPECT_EQ(row["handler"], "alice");
  EXPECT_EQ(row["confirm_time"].size(), 19u);
  // The expected value is calculated from the confirm time that the server stored and the
  // emergency 2 given at creation, so the result does not hang on the clock of the test.
  EXPECT_EQ(row["expire_time"], services::calcExpireTime(row["confirm_time"], 2));
  // The start writes the completed cache back: the procDefId is "pd1" although "other" was sent,
  // and the root now has B as its successor where the proposal had null.
  auto storedBind = bj::parse(row["bind_cache"]);
  EXPECT_EQ(storedBind.at("procDefId"), "pd1");
  EXPECT_EQ(storedBind.at("rootEntityValue").at("succeedingOids"), bj::parse("[\"" + b + "\"]"));
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='start'"), 1);

  // A second start while the instance runs is refused and calls nothing.
  auto again = env->call("POST", "/request/start/" + id, bj::serialize(startBody), alice);
  EXPECT_EQ(again.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(again.message(), "Request already started with process instance:12 status:InProgress ");
  // Nothing has been cleared since the first start, so a count still at 1 means that the refused
  // start never reached the core.
  EXPECT_EQ(core.count("POST", "/platform/v1/public/process/instances"), 1u);
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='start'"), 1);

  // The list asks the platform core and stores what it says.
  core.on("GET", "/platform/v1/process/instances/12",
          standin::jsonAnswer(bj::parse(R"({"status":"OK","message":"","data":{"id":12,"status":"InProgress",
              "taskNodeInstances":[{"id":1,"status":"Completed"},{"id":2,"status":"Faulted"}]}})")));
  auto list = env->call("POST", "/user/request/use", R"({"paging":false})", alice);
  ASSERT_EQ(list.statusCode(), "OK") << list.message();
  // At this point the suite has created a single request, so the list for alice holds exactly one.
  ASSERT_EQ(at(list.data(), {"contents"}).as_array().size(), 1u);
  const auto& listed = at(list.data(), {"contents"}).at(0);
  // "InProgress" from the instance and "Faulted" from task 2 give "InProgress(Faulted)"; the
  // completed task 1 adds nothing.
  EXPECT_EQ(listed.at("status"), "InProgress(Faulted)");
  EXPECT_EQ(listed.at("requestTemplateName"), "Deploy(v3)");
  EXPECT_EQ(listed.at("handleRoles"), bj::parse(R"(["MGR"])"));
  EXPECT_EQ(bj::serialize(at(list.data(), {"pageInfo"})), R"({"startIndex":0,"pageSize":0,"totalRows":0})");
  // The refresh is not just shown in the reply: the same combined text is written to the request
  // row.
  EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "InProgress(Faulted)");
  EXPECT_EQ(core.calls("GET", "/platform/v1/process/instances/12").at(0).header("Authorization"), alice);

  // Termination.
  core.on("POST", "/platform/v1/public/process/instances/12/terminations",
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {}}));
  auto ended = env->call("POST", "/request/terminate/" + id, "", alice);
  ASSERT_EQ(ended.statusCode(), "OK") << ended.message();
  auto termCalls = core.calls("POST", "/platform/v1/public/process/instances/12/terminations");
  ASSERT_EQ(termCalls.size(), 1u);
  // The core answered the id as the number 12, but the body carries it as the string "12".
  EXPECT_EQ(termCalls[0].body, R"({"procInstId":"12","procInstKey":"key-12"})");
  EXPECT_EQ(termCalls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "Termination");
  // The saves, the refused second start, the status refresh and the termination add no entry.
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id)), 3);  // create, Pending, start

  // The detail shows the request step with its form data.
  auto detail = env->call("GET", "/request/detail/" + id, "", alice);
  ASSERT_EQ(detail.statusCode(), "OK") << detail.message();
  const auto& step = at(detail.data(), {"data"}).at(0);
  EXPECT_EQ(step.at("requestId"), bj::value(id));
  EXPECT_EQ(step.at("requestName"), "R1");
  EXPECT_EQ(step.at("reporter"), "alice");
  EXPECT_EQ(step.at("formData").as_array().size(), 2u);
  EXPECT_EQ(step.at("nextOption"), nullptr);
}

// The root g1 already exists in the core, so the start has to combine the saved form with the
// core's preview tree. That tree holds g1 and, below it, the cluster g2. No node is bound to g2,
// but the saved unit refers to it, so it must travel in the start body all the same.
TEST_F(RequestRoad, ExistingRootStartAddsUselessEntity) {
  auto& core = env->core();
  core.clearCalls();
  // This one answer serves the preview route, the filling of the form and the start. The attribute
  // "extra" has no title in the form and must be dropped there; the cluster node has no entityData
  // at all.
  core.on("GET", "/platform/v1/public/process/definitions/pd1/preview/entities/g1",
          standin::jsonAnswer(bj::parse(R"({"status":"OK","message":"","data":{"processSessionId":"s1","entityTreeNodes":[
            {"id":"demo:system:g1","dataId":"g1","packageName":"demo","entityName":"system","displayName":"S",
             "fullDataId":"demo:system:g1","entityData":{"name":"sys1","extra":5},"succeedingIds":["demo:cluster:g2"]},
            {"id":"demo:cluster:g2","dataId":"g2","packageName":"demo","entityName":"cluster","displayName":"K",
             "fullDataId":"demo:cluster:g2","previousIds":["demo:system:g1"]}]}})")));
  core.on("POST", "/platform/v1/public/process/instances",
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {13, "key-13", "pd1", "pk1", "InProgress"}}));

  auto created = env->call("POST", "/request", R"({"name":"R2","requestTemplate":"rt1"})", alice);
  std::string id = str(at(created.data(), {"id"}));

  // The preview route answers the platform core's preview as it came.
  auto pv = env->call("GET", "/process/preview?requestTemplateId=rt1&entityDataId=g1", "", alice);
  ASSERT_EQ(pv.statusCode(), "OK") << pv.message();
  // The core's whole answer sits inside the reply's data, hence the second "data" level in the
  // path.
  EXPECT_EQ(at(pv.data(), {"data", "processSessionId"}), "s1");

  // The form filled from the preview of g1: S in demo:system with exactly the title's names.
  auto preview = env->call("GET", "/request-data/preview?requestId=" + id + "&rootEntityId=g1", "", alice);
  ASSERT_EQ(preview.statusCode(), "OK") << preview.message();
  bj::value dto = preview.data();
  EXPECT_EQ(dto.at("rootEntityId"), "g1");
  const auto& s = tableOf(dto, "demo:system")["value"].at(0);
  EXPECT_EQ(s.at("id"), "demo:system:g1");
  EXPECT_EQ(bj::serialize(s.at("entityData")), R"({"name":"sys1"})");
  EXPECT_TRUE(tableOf(dto, "demo:unit")["value"].as_array().empty());
  // "g2" is the dataId of the cluster node, not its id "demo:cluster:g2". The start has to match
  // the one to the other to link the unit to the cluster.
  tableOf(dto, "demo:unit")["value"] = bj::parse(R"([{"entityData":{"name":"unit-b","cluster":"g2"}}])");
  auto saved = env->call("POST", "/request-data/save/" + id + "/data", bj::serialize(dto), alice);
  ASSERT_EQ(saved.statusCode(), "OK") << saved.message();
  bj::value savedDto = saved.data();
  std::string b = str(tableOf(savedDto, "demo:unit")["value"].at(0).at("id"));

  // The saved rows come back for the saved root entity id.
  auto again = env->call("GET", "/request-data/preview?requestId=" + id + "&rootEntityId=g1", "", alice);
  // With the same root id the saved form wins over a new one built from the preview; otherwise the
  // unit row just saved would be missing.
  EXPECT_EQ(bj::serialize(at(again.data(), {"data"})), bj::serialize(savedDto.at("data")));

  ASSERT_EQ(env->call("POST", "/request-status/" + id + "/Pending", "", alice).statusCode(), "OK");
  auto bind = env->call("GET", "/request-data/get/" + id + "/bind", "", alice);
  bj::value cache = bind.data();
  EXPECT_EQ(cache.at("rootEntityValue").at("oid"), "");  // the saved root entity id leaves the root to the front end
  // The root is named by its data id "g1". The start is expected to turn this into the id of the
  // tree node, "demo:system:g1".
  cache.as_object()["rootEntityValue"].as_object()["oid"] = "g1";

  // The preview of g1 has been fetched by the steps above. Clearing the calls makes the count of 1
  // below belong to the start alone.
  core.clearCalls();
  auto started = env->call("POST", "/request/start/" + id, bj::serialize(cache), alice);
  ASSERT_EQ(started.statusCode(), "OK") << started.message();
  ASSERT_EQ(core.count("GET", "/platform/v1/public/process/definitions/pd1/preview/entities/g1"), 1u);
  auto body = bj::parse(core.calls("POST", "/platform/v1/public/process/instances").at(0).body);
  EXPECT_EQ(body.at("rootEntityOid"), "demo:system:g1");
  std::vector<std::string> entityOids;
  for (const auto& e : body.at("entities").as_array()) entityOids.push_back(str(e.at("oid")));
  // The entities bound to nodes come first, in node order, and the unbound cluster follows. The
  // checks below rely on these positions 0, 1 and 2.
  EXPECT_EQ(entityOids, (std::vector<std::string>{b, "demo:system:g1", "demo:cluster:g2"}));
  const auto& k = body.at("entities").at(2);
  // An empty flag marks an entity that no node is bound to; the bound ones carry "Y".
  EXPECT_EQ(k.at("bindFlag"), "");
  // The cluster had no attributes of its own in the preview. This one is made from its previous id
  // "demo:system:g1": the entity name gives "system" and the data id gives "g1".
  EXPECT_EQ(bj::serialize(k.at("attrValues")),
            R"([{"attrDefId":"","attrName":"system","dataType":"ref","dataValue":"g1"}])");
  EXPECT_EQ(k.at("previousOids"), bj::parse(R"(["demo:system:g1"])"));
  // The preview knows nothing of the unit, so this link comes from the unit's cluster value "g2".
  // The full chain is g1, then g2, then b.
  EXPECT_EQ(k.at("succeedingOids"), bj::parse("[\"" + b + "\"]"));
  EXPECT_EQ(body.at("entities").at(0).at("previousOids"), bj::parse(R"(["demo:cluster:g2"])"));
  EXPECT_EQ(body.at("entities").at(1).at("succeedingOids"), bj::parse(R"(["demo:cluster:g2"])"));
  // The root exists already and brings its data id "g1" into the binding, while the new unit has
  // an empty one.
  EXPECT_EQ(bj::serialize(body.at("bindings")),
            "[{\"nodeId\":\"N1\",\"nodeDefId\":\"d1\",\"oid\":\"" + b +
                "\",\"entityDataId\":\"\",\"bindFlag\":\"Y\"},{\"nodeId\":\"N2\",\"nodeDefId\":\"d2\",\"oid\":"
                "\"demo:system:g1\",\"entityDataId\":\"g1\",\"bindFlag\":\"Y\"}]");
}

// When the request row cannot take the started instance, the instance is
// terminated again and the start answers the database error.
TEST_F(RequestRoad, StartedInstanceIsTerminatedWhenTheRowUpdateFails) {
  auto& core = env->core();
  core.clearCalls();
  // A key of 400 characters is more than the request row can take, so the core's start succeeds
  // and the update after it fails.
  std::string longKey(400, 'k');
  core.on("POST", "/platform/v1/public/process/instances",
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {77, longKey, "pd1", "pk1", "InProgress"}}));
  core.on("POST", "/platform/v1/public/process/instances/77/terminations",
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {}}));
  auto created = env->call("POST", "/request", R"({"name":"R3","requestTemplate":"rt1"})", alice);
  std::string id = str(at(created.data(), {"id"}));

  LogCapture log("request_orphan");
  // The start body is an empty object and the request has never been submitted; a start is
  // accepted from "Draft" as well.
  auto started = startLogged(log, id);
  EXPECT_EQ(started.statusCode(), "SERVER_HANDLE_ERROR");
  auto orphan = log.entries("Try to update request with started instance fail");
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].at("level"), "error");
  EXPECT_EQ(orphan[0].at("procInstanceId"), "77");
  // The termination has been scripted to succeed, so the second error entry, for an instance that
  // could not be ended, must be absent.
  EXPECT_EQ(log.entries("Try to terminate orphan instance fail").size(), 0u);
  auto terms = core.calls("POST", "/platform/v1/public/process/instances/77/terminations");
  ASSERT_EQ(terms.size(), 1u);
  // The full key of 400 characters goes out, so it is taken from the core's answer: the row never
  // received it.
  EXPECT_EQ(terms[0].body, R"({"procInstId":"77","procInstKey":")" + longKey + R"("})");
  EXPECT_EQ(cell(*env, "select proc_instance_id from request where id=" + quote(id), "proc_instance_id"), "");
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='start'"), 0);
}

// One request goes through all the failures. Each of them must leave it startable, as the next
// step starts the same request again.
TEST_F(RequestRoad, StartAndTerminationFailures) {
  auto& core = env->core();
  auto created = env->call("POST", "/request", R"({"name":"R4","requestTemplate":"rt1"})", alice);
  std::string id = str(at(created.data(), {"id"}));
  struct Case {
    const char* name;
    standin::Answer answer;
    // A prefix is enough, because the text of the JSON parser's own error follows in the second
    // case.
    const char* message;  // prefix of the answer's message
  } cases[] = {
      {"refused", standin::jsonAnswer(models::StartInstanceResult{"ERROR", "no such process", {}}),
       "Start instance fail,no such process "},
      {"no JSON", standin::textAnswer("<html>"), "Try to json unmarshal response body fail,"},
  };
  for (const auto& tc : cases) {
    // Scripting the same path again replaces the answer of the case before.
    core.on("POST", "/platform/v1/public/process/instances", tc.answer);
    auto started = env->call("POST", "/request/start/" + id, "{}", alice);
    EXPECT_EQ(started.statusCode(), "SERVER_HANDLE_ERROR") << tc.name;
    EXPECT_EQ(started.message().rfind(tc.message, 0), 0u) << tc.name << ": " << started.message();
    EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "Draft") << tc.name;
  }
  // Valid JSON, but an array where an object is needed: this is reported as a bad parameter, with
  // another status code than a failure of the core.
  auto badBody = env->call("POST", "/request/start/" + id, "[1]", alice);
  EXPECT_EQ(badBody.statusCode(), "PARAM_VALIDATE_ERROR");

  // A request that was never started asks the termination of an empty instance.
  core.clearCalls();
  // The request has no instance id, so the path segment between "instances/" and "/terminations"
  // is empty, which gives the double slash.
  core.on("POST", "/platform/v1/public/process/instances//terminations",
          standin::jsonAnswer(models::StartInstanceResult{"ERROR", "instance not found", {}}));
  auto ended = env->call("POST", "/request/terminate/" + id, "", alice);
  EXPECT_EQ(ended.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(ended.message(), "Terminate instance fail,instance not found ");
  EXPECT_EQ(core.count("POST", "/platform/v1/public/process/instances//terminations"), 1u);

  // The failed starts gave their claims back: the next start goes through.
  core.on("POST", "/platform/v1/public/process/instances",
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {91, "pi-91", "pd1", "pk1", "InProgress"}}));
  auto started = env->call("POST", "/request/start/" + id, "{}", alice);
  EXPECT_EQ(started.statusCode(), "OK") << started.text;
  EXPECT_EQ(cell(*env, "select proc_instance_id from request where id=" + quote(id), "proc_instance_id"), "91");
  // The column is tested for NULL in SQL, so a claim merely set to an empty text would not pass as
  // given back.
  EXPECT_EQ(cell(*env, "select start_claim is null as unclaimed from request where id=" + quote(id), "unclaimed"),
            "1");
}

TEST_F(RequestRoad, ConcurrentStartsOnTwoServersStartOneInstance) {
  auto& core = env->core();
  core.clearCalls();
  const char* startPath = "/platform/v1/public/process/instances";
  core.on("POST", startPath,
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {88, "pi-88", "pd1", "pk1", "InProgress"}}));
  // A slow platform core: every start arrives while the first waits for its answer.
  core.delay("POST", startPath, std::chrono::milliseconds(1500));
  auto created = env->call("POST", "/request", R"({"name":"R6","requestTemplate":"rt1"})", alice);
  std::string id = str(at(created.data(), {"id"}));
  // A second server in a process of its own shares just the database with the first. A lock in
  // memory would not stop it, so the claim has to be held in the request row.
  ServerProcess second;
  // Odd calls go to the second server and even ones to the first, five each, all for the same
  // request.
  auto replies = runTogether(10, [&](int i) {
    return env->callAt(i % 2 ? second.url("") : env->serverUrl(), "POST", "/request/start/" + id, "{}", alice);
  });
  // The core is shared with the later tests, so its delay is taken back as soon as the replies are
  // in.
  core.delay("POST", startPath, std::chrono::milliseconds(0));

  EXPECT_EQ(core.count("POST", startPath), 1u);
  // Exactly one of the ten starts may be accepted. The others may get either message: the first
  // while the winner still waits for the core, the second once its instance is stored in the row.
  EXPECT_EQ(acceptedAmong(replies, {"Request " + id + " is being started,please try again later ",
                                   "Request already started with process instance:88 status:InProgress "}),
            1);
  EXPECT_EQ(cell(*env, "select proc_instance_id from request where id=" + quote(id), "proc_instance_id"), "88");
  EXPECT_EQ(cell(*env, "select start_claim is null as unclaimed from request where id=" + quote(id), "unclaimed"),
            "1");
}

TEST_F(RequestRoad, StartClaimOfAnotherServerHoldsUntilItIsAbandoned) {
  auto& core = env->core();
  const char* startPath = "/platform/v1/public/process/instances";
  core.on("POST", startPath,
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {89, "pi-89", "pd1", "pk1", "InProgress"}}));
  auto created = env->call("POST", "/request", R"({"name":"R7","requestTemplate":"rt1"})", alice);
  std::string id = str(at(created.data(), {"id"}));
  core.clearCalls();
  // Another server claimed the request a moment ago.
  env->sql("update request set start_claim=" + quote(nowTimeStamp() + " elsewhere") + " where id=" + quote(id));
  // A claim is a time stamp followed by its owner, as in "2020-01-01 00:00:00 elsewhere". This one
  // carries the present time, so it counts as held and the start is refused before the core is
  // called.
  auto refused = env->call("POST", "/request/start/" + id, "{}", alice);
  EXPECT_EQ(refused.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(refused.message(), "Request " + id + " is being started,please try again later ");
  EXPECT_EQ(core.count("POST", startPath), 0u);

  // That server stopped long ago without giving the claim back.
  env->sql("update request set start_claim='2020-01-01 00:00:00 elsewhere' where id=" + quote(id));
  // The owner is the same, but the time in the claim now lies years back, so this start takes the
  // claim over.
  auto started = env->call("POST", "/request/start/" + id, "{}", alice);
  EXPECT_EQ(started.statusCode(), "OK") << started.text;
  EXPECT_EQ(core.count("POST", startPath), 1u);
  EXPECT_EQ(cell(*env, "select proc_instance_id from request where id=" + quote(id), "proc_instance_id"), "89");
}

// A start whose claim another server took over while the core answered (the
// claim had run out) keeps nothing of its instance: the row stays with the
// other start and the instance is terminated again.
TEST_F(RequestRoad, StartWhoseClaimWasTakenOverKeepsNoInstance) {
  auto& core = env->core();
  const char* startPath = "/platform/v1/public/process/instances";
  auto created = env->call("POST", "/request", R"({"name":"R8","requestTemplate":"rt1"})", alice);
  std::string id = str(at(created.data(), {"id"}));
  // Kept in a variable because the last check compares the claim with it letter by letter.
  const std::string other = nowTimeStamp() + " elsewhere";
  // The script runs inside the core's answer, after the server has set its own claim and before it
  // learns of the instance. That is the exact moment at which another server's claim has to appear
  // in the row.
  core.on("POST", startPath, standin::Standin::Script([&](const standin::Call&) {
            env->sql("update request set start_claim=" + quote(other) + " where id=" + quote(id));
            return standin::jsonAnswer(
                models::StartInstanceResult{"OK", "Success", {91, "pi-91", "pd1", "pk1", "InProgress"}});
          }));
  core.on("POST", "/platform/v1/public/process/instances/91/terminations",
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {}}));
  core.clearCalls();
  auto started = env->call("POST", "/request/start/" + id, "{}", alice);
  EXPECT_EQ(started.statusCode(), "SERVER_HANDLE_ERROR") << started.text;
  EXPECT_EQ(started.message(), "Request " + id + " is being started,please try again later ");
  // The instance was really started, and since the row cannot name it any more, it has to be ended
  // once by the start that lost.
  EXPECT_EQ(core.calls("POST", "/platform/v1/public/process/instances/91/terminations").size(), 1u);
  EXPECT_EQ(cell(*env, "select proc_instance_id from request where id=" + quote(id), "proc_instance_id"), "");
  // The losing start may clear no claim but its own; if it cleared this one, the other server's
  // start would lose its protection.
  EXPECT_EQ(cell(*env, "select start_claim from request where id=" + quote(id), "start_claim"), other);
}

// The platform core starts the instance but answers after the time limit: the
// start's outcome is not known, so the request stays claimed, marked so, until
// the claim's lease runs out, and no other start on any server makes a second
// instance meanwhile.
TEST_F(RequestRoad, AStartAnsweredTooLateHoldsTheRequestUntilItsLease) {
  auto& core = env->core();
  const char* startPath = kStartPath;
  // The core takes 2500 ms to answer, well beyond the limit lowered below, but it does record the
  // call.
  std::string id = slowlyStartedRequest("R9", 92, std::chrono::milliseconds(2500));
  const int64_t savedTimeout = globalConfig.corvane.requestTimeout;
  globalConfig.corvane.requestTimeout = 1;
  // A destructor puts the time limit and the delay back even if the test leaves early. The old
  // limit is handed in as a member because a local struct cannot read the test's local variables.
  struct Restore {
    int64_t timeout;
    ~Restore() {
      globalConfig.corvane.requestTimeout = timeout;
      env->core().delay("POST", kStartPath, std::chrono::milliseconds(0));
    }
  } restore{savedTimeout};
  ServerProcess second;

  LogCapture log("request_unknown_start");
  auto late = startLogged(log, id);
  EXPECT_EQ(late.statusCode(), "SERVER_HANDLE_ERROR");
  // Just the beginning is compared, since the cause in the brackets and the time the hold ends
  // differ from run to run.
  const std::string prefix = "The platform core may have started request " + id + ",its answer did not come (";
  EXPECT_EQ(late.message().rfind(prefix, 0), 0u) << late.message();
  EXPECT_NE(late.message().find("): the request is held until "), std::string::npos) << late.message();
  auto unknown = log.entries("Start instance outcome unknown");
  EXPECT_EQ(unknown.size(), 1u);
  // The count above is checked with EXPECT, which lets the test go on, so the entry is read only
  // if there is one.
  if (!unknown.empty()) EXPECT_EQ(str(unknown[0].at("request")), id);
  std::string claim = cell(*env, "select start_claim from request where id=" + quote(id), "start_claim");
  // " unknown" is 8 characters long with its space. The size is checked first, because for a
  // shorter claim size() - 8 would wrap around and substr would throw; such a claim is then
  // compared whole.
  EXPECT_EQ(claim.size() > 8 ? claim.substr(claim.size() - 8) : claim, " unknown");

  // Until the lease ends no start reaches the core, on either server.
  for (const std::string& server : {env->serverUrl(), second.url("")}) {
    auto again = env->callAt(server, "POST", "/request/start/" + id, "{}", alice);
    EXPECT_EQ(again.message(), "Request " + id + " is being started,please try again later ") << server;
  }
  EXPECT_EQ(core.count("POST", startPath), 1u);
  EXPECT_EQ(cell(*env, "select proc_instance_id from request where id=" + quote(id), "proc_instance_id"), "");

  // Once the lease has run out the request may be started again.
  core.delay("POST", startPath, std::chrono::milliseconds(0));
  globalConfig.corvane.requestTimeout = savedTimeout;
  // The claim keeps its "unknown" mark and gets an old time, which shows that the age decides and
  // that the mark does not hold the request for good.
  env->sql("update request set start_claim='2020-01-01 00:00:00 elsewhere unknown' where id=" + quote(id));
  auto started = env->call("POST", "/request/start/" + id, "{}", alice);
  EXPECT_EQ(started.statusCode(), "OK") << started.text;
  EXPECT_EQ(cell(*env, "select proc_instance_id from request where id=" + quote(id), "proc_instance_id"), "92");
}

// A termination that comes while a start waits for the platform core would
// miss the instance on its way: it is refused, calls nothing, and the started
// request can be terminated afterwards.
TEST_F(RequestRoad, ATerminationDuringAStartIsRefused) {
  auto& core = env->core();
  const char* startPath = kStartPath;
  std::string id = slowlyStartedRequest("R10", 93, std::chrono::milliseconds(1500));
  // Any termination for an instance other than 93 would be answered with an error. The same
  // pattern is used below to count that no termination at all has been sent.
  core.on("POST", "/platform/v1/public/process/instances/*/terminations",
          standin::jsonAnswer(models::StartInstanceResult{"ERROR", "None process instance found", {}}));
  core.on("POST", "/platform/v1/public/process/instances/93/terminations",
          standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {}}));
  struct Restore {
    ~Restore() { env->core().delay("POST", kStartPath, std::chrono::milliseconds(0)); }
  } restore;
  ApiReply started;
  // No ASSERT may stand between here and the join: it returns from the test when it fails, and
  // destroying a thread that has not been joined ends the whole program.
  std::thread starting([&] { started = env->call("POST", "/request/start/" + id, "{}", alice); });
  // Waits until the start has reached the core, for at most 200 times 20 ms, or 4 seconds. A
  // termination sent earlier might arrive before the claim is set and would test something else.
  for (int i = 0; i < 200 && core.count("POST", startPath) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto ended = env->call("POST", "/request/terminate/" + id, "", alice);
  // The reply in started is written by the other thread and may be read only after this join.
  starting.join();
  ASSERT_EQ(started.statusCode(), "OK") << started.text;
  EXPECT_EQ(ended.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(ended.message(), "Request " + id + " is being started,please try again later ");
  EXPECT_EQ(core.count("POST", "/platform/v1/public/process/instances/*/terminations"), 0u);
  EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "InProgress");

  // With the start finished, the row names instance 93, so the same call now finds its target and
  // succeeds.
  auto again = env->call("POST", "/request/terminate/" + id, "", alice);
  EXPECT_EQ(again.statusCode(), "OK") << again.text;
  EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "Termination");
}

// A termination of an earlier instance that the core answers late, while the
// request is started again: the answer must not mark the new instance's
// request as terminated.
TEST_F(RequestRoad, ALateTerminationOfAnEarlierInstanceLeavesTheNewStartAlone) {
  auto& core = env->core();
  // No delay on the start: in this test it is the old termination that is slow, and the start has
  // to finish while that one waits.
  std::string id = slowlyStartedRequest("R12", 95, std::chrono::milliseconds(0));
  // Makes the row look as if instance 90 had been run and ended, the state in which a new start is
  // allowed.
  env->sql("update request set proc_instance_id='90',proc_instance_key='pi-90',status='Termination' where id=" +
           quote(id));
  const std::string oldPath = "/platform/v1/public/process/instances/90/terminations";
  core.on("POST", oldPath, standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {}}));
  core.delay("POST", oldPath, std::chrono::milliseconds(1500));
  // The path is a member, as the destructor cannot use the local oldPath.
  struct Restore {
    std::string path;
    ~Restore() { env->core().delay("POST", path, std::chrono::milliseconds(0)); }
  } restore{oldPath};
  ApiReply ended;
  std::thread ending([&] { ended = env->call("POST", "/request/terminate/" + id, "", alice); });
  // The new start may begin only once the termination is waiting at the core, having already read
  // instance 90 from the row.
  for (int i = 0; i < 200 && core.count("POST", oldPath) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto started = env->call("POST", "/request/start/" + id, "{}", alice);
  ending.join();
  ASSERT_EQ(started.statusCode(), "OK") << started.text;
  // When the core's answer for 90 comes, the row belongs to 95. The termination therefore has to
  // check the row again before writing its status, and it reports a failure although the core
  // itself said "OK".
  EXPECT_EQ(ended.statusCode(), "SERVER_HANDLE_ERROR") << ended.text;
  EXPECT_EQ(ended.message(), "Request " + id + " is being started,please try again later ");
  EXPECT_EQ(cell(*env, "select proc_instance_id from request where id=" + quote(id), "proc_instance_id"), "95");
  EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "InProgress");
}

// The platform core takes the start on a connection that an earlier call left
// open and cuts it before it answers: the start went out once and its outcome
// is not known. The client must not send it again on a new connection.
TEST_F(RequestRoad, AStartCutOffBeforeItsAnswerIsSentOnce) {
  auto& core = env->core();
  // The script for a normal answer is set here and replaced on the next line; the id and the
  // cleared calls are what this test needs from the helper.
  std::string id = slowlyStartedRequest("R11", 94, std::chrono::milliseconds(0));
  // The last member, true, makes the core cut the connection in place of an answer.
  core.on("POST", kStartPath, standin::Answer{200, "", {}, {}, true});
  // Puts a normal answer back, so that no later test of the suite meets the cut connection.
  struct Restore {
    ~Restore() {
      env->core().on("POST", kStartPath,
                     standin::jsonAnswer(models::StartInstanceResult{"OK", "Success", {94, "pi-94", "pd1", "pk1",
                                                                                       "InProgress"}}));
    }
  } restore;
  // This call leaves an open connection behind for the start to use. A failure on such a reused
  // connection is the case in which an HTTP client may be tempted to repeat a request by itself.
  ASSERT_TRUE(http::Do(*http::NewRequest("GET", core.baseUrl() + "/platform/v1/roles/retrieve")));
  core.clearCalls();

  auto cut = env->call("POST", "/request/start/" + id, "{}", alice);
  // A second sending would show up as a count of 2, and with a real core it could mean two running
  // instances.
  EXPECT_EQ(core.count("POST", kStartPath), 1u);
  EXPECT_EQ(cut.message().rfind("The platform core may have started request " + id + ",", 0), 0u) << cut.text;
  std::string claim = cell(*env, "select start_claim from request where id=" + quote(id), "start_claim");
  // A cut connection is treated like a late answer: the claim stays in the row and is marked as
  // unknown.
  EXPECT_TRUE(claim.ends_with(" unknown")) << claim;
}

TEST_F(RequestRoad, SubmissionWithoutDataAndOtherStatuses) {
  auto created = env->call("POST", "/request", R"({"name":"R5","requestTemplate":"rt1"})", alice);
  std::string id = str(at(created.data(), {"id"}));
  auto pending = env->call("POST", "/request-status/" + id + "/Pending", "", alice);
  EXPECT_EQ(pending.statusCode(), "SERVER_HANDLE_ERROR");
  EXPECT_EQ(pending.message(),
            "Try to build bind data fail,Can not find request cache data with id:" + id + "  ");
  // The bind data is needed before the status may change, so a submission that fails to build it
  // leaves neither a new status nor a log entry.
  EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "Draft");
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='Pending'"), 0);

  // Any other status is written as it comes, lower-case "pending" too.
  auto lower = env->call("POST", "/request-status/" + id + "/pending", "", alice);
  ASSERT_EQ(lower.statusCode(), "OK") << lower.message();
  EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "pending");
  EXPECT_EQ(cell(*env, "select reporter from request where id=" + quote(id), "reporter"), "alice");
  EXPECT_EQ(env->count("select * from operation_log where request=" + quote(id) + " and operation='pending'"), 1);

  // Saving a bind cache puts the request back to "Draft" and answers it as received.
  auto savedBind = env->call("POST", "/request-data/save/" + id + "/bind",
                             R"({"procDefId":"x","rootEntityValue":{"oid":"g7"},"taskNodeBindInfos":[]})", alice);
  ASSERT_EQ(savedBind.statusCode(), "OK") << savedBind.message();
  EXPECT_EQ(at(savedBind.data(), {"rootEntityValue", "oid"}), "g7");
  EXPECT_EQ(cell(*env, "select status from request where id=" + quote(id), "status"), "Draft");
  // The procDefId "x" is stored as it was sent. It is the start that puts the template's own
  // definition in its place.
  auto readBind = env->call("GET", "/request-data/get/" + id + "/bind", "", alice);
  EXPECT_EQ(at(readBind.data(), {"procDefId"}), "x");
}

// A plain TEST with an environment and a server of its own, independent of the suite above.
TEST(RequestOpenRoute, EntityQueryAnswersWithoutToken) {
  // Declared before the server, so it is destroyed after it and the server never outlives its
  // environment.
  TemplateEnv env("request_open");
  TestServer server;
  // An empty body, an object and text that is no JSON must all give the same answer, so the route
  // may not depend on parsing its body.
  for (const char* body : {"", "{\"a\":1}", "not json"}) {
    auto answer = httpCall("POST", server.url("/vetrik/entities/request/query"), body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              R"({"status":"OK","message":"Success","data":[{"id":"vetrik_request_id","displayName":"request"}]})");
  }
}
