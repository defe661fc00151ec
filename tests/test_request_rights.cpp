// Who may read and change a request, who may make one from a template, and
// what a change addressed to a missing request answers.
#include <gtest/gtest.h>

#include "models/platform.hpp"
#include "standin/standin.hpp"
#include "support/request_fixture.hpp"
#include "support/template_env.hpp"

using namespace vetrik;
using namespace vetrik::test;

namespace {

// One environment is built for the whole suite and shared by every test, with no reset in between,
// so rows inserted by one test are still there for the next. The tests cope by giving their
// requests distinct ids (rr-, pv-, fr-) and by comparing table counts before and after a call
// instead of against fixed totals. A new test has to do the same.
class RequestRights : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env = new TemplateEnv("request_rights");
    seedRequestTemplate(*env);
    auto& core = env->core();
    // These canned platform answers let the routes that start, terminate or look up root entities
    // run to the end without a real platform. They are registered once and serve all tests of the
    // suite.
    core.on("GET", "/platform/v1/process/definitions/pd1/root-entities",
            standin::jsonAnswer(models::WorkflowEntityQuery{"OK", "", std::nullopt}));
    core.on("POST", "/platform/v1/public/process/instances",
            standin::jsonAnswer(models::StartInstanceResult{"OK", "", {5, "k5", "pd1", "pk1", "InProgress"}}));
    core.on("POST", "/platform/v1/public/process/instances/*/terminations",
            standin::jsonAnswer(models::StartInstanceResult{"OK", "", {}}));
  }
  static void TearDownTestSuite() {
    delete env;
    // The suite owns the environment through a raw pointer, so it is deleted here by hand and
    // reset so that no stale pointer remains.
    env = nullptr;
  }
  static TemplateEnv* env;
};
// A static data member that is only declared in the class needs this one definition outside it to
// link.
TemplateEnv* RequestRights::env = nullptr;

// The expected rights are written out by hand per caller rather than computed from the roles. usr
// shows that the two flags differ: USE_ROLE lets it read but not change. alice holds only OTHER,
// like stranger, so whatever she may do comes from having created the request.
struct Caller {
  const char* user;
  std::vector<std::string> roles;
  bool reads;    // creator or any role of the template
  bool changes;  // creator or a manage role of the template
};

// alice created the requests (and no longer holds a role of the template).
const Caller kCallers[] = {
    {"alice", {"OTHER"}, true, true},   {"usr", {"USE_ROLE"}, true, false}, {"mgr", {"OTHER", "MGR"}, true, true},
    {"stranger", {"OTHER"}, false, false}, {"nobody", {}, false, false},
};

struct Route {
  const char* method;
  const char* path;  // "{id}" stands for the request id
  const char* body;
  // Picks which Caller flag applies to the route, and whether a permitted call must leave a trace
  // in the database. The tests for missing requests run only the routes where it is true.
  bool change;
};

// The body of a change route must really alter something that footprint() sees, because a
// permitted change that leaves the footprint as it was fails the test. Keep that in mind when
// adding a route.
const Route kRoutes[] = {
    {"GET", "/request/{id}", "", false},
    {"GET", "/request/detail/{id}", "", false},
    {"GET", "/request-data/get/{id}/data", "", false},
    {"GET", "/request-data/get/{id}/bind", "", false},
    {"GET", "/request-root/{id}", "", false},
    {"GET", "/entity/data?requestId={id}", "", false},
    {"GET", "/request-data/preview?requestId={id}&rootEntityId=", "", false},
    {"PUT", "/request/{id}", R"({"name":"renamed","handler":"h"})", true},
    {"DELETE", "/request/{id}", "", true},
    {"POST", "/request-status/{id}/Closed", "", true},
    {"POST", "/request-data/save/{id}/data", R"({"rootEntityId":"","data":[{"itemGroup":"demo:system",
       "title":[{"id":"fi-sys-name","name":"name"}],"value":[{"entityData":{"name":"x"}}]}]})", true},
    {"POST", "/request-data/save/{id}/bind", R"({"procDefId":"p"})", true},
    {"POST", "/request/start/{id}", "{}", true},
    {"POST", "/request/terminate/{id}", "", true},
};

// Puts the id in place of the first "{id}", whose length is the 4 below: "/request/{id}" with
// "rr-7" gives "/request/rr-7". A path without the placeholder comes back unchanged. The id is
// inserted as it stands, without URL encoding, so a caller can pass an already encoded one.
std::string fill(const std::string& path, const std::string& id) {
  std::string out = path;
  auto pos = out.find("{id}");
  if (pos != std::string::npos) out.replace(pos, 4, id);
  return out;
}

// Everything a change could have written for a request.
std::string footprint(TemplateEnv& env, const std::string& id) {
  // The request row goes in column by column, so a change to any column shows. Log and form item
  // rows go in only as counts, so they show when rows are added or removed. A deleted request
  // simply loses its column part, which also makes the text differ.
  std::string out;
  for (auto& row : env.rows("select * from request where id=" + quote(id))) {
    for (auto& [k, v] : row) out += k + "=" + v + ";";
  }
  out += "|log=" + std::to_string(env.count("select * from operation_log where request=" + quote(id)));
  out += "|items=" + std::to_string(env.count("select * from form_item where form=" + quote("form-" + id)));
  return out;
}

}  // namespace

// Runs each caller against each route: 5 callers times 14 routes gives requests rr-1 to rr-70. The
// first PUT by usr, for example, is rr-22, and it must be refused.
TEST_F(RequestRights, ReadAndChangeByCreatorAndTemplateRoles) {
  int n = 0;
  for (const auto& caller : kCallers) {
    std::string token = env->token(caller.user, caller.roles);
    for (const auto& route : kRoutes) {
      std::string id = "rr-" + std::to_string(++n);
      // Each combination gets its own request, since a delete, a status change or a termination
      // would alter the starting point of the next call.
      insertRequest(*env, id, "alice");
      env->sql("update request set cache='{\"rootEntityId\":\"\",\"data\":[]}' where id=" + quote(id));
      // Taken after the cache update above, so that the test's own write is not mistaken for an
      // effect of the call.
      std::string before = footprint(*env, id);
      auto reply = env->call(route.method, fill(route.path, id), route.body, token);
      bool allowed = route.change ? caller.changes : caller.reads;
      std::string what = std::string(caller.user) + " " + route.method + " " + route.path;
      if (allowed) {
        // Only the absence of a refusal is checked here, since this test is about rights and not
        // about what each route answers. For changes, the moved footprint proves that the call got
        // past the check and did its work.
        EXPECT_NE(reply.statusCode(), "DATA_PERMISSION_ERROR") << what;
        if (route.change) EXPECT_NE(footprint(*env, id), before) << what;
      } else {
        EXPECT_EQ(reply.statusCode(), "DATA_PERMISSION_ERROR") << what;
        // The trailing space is part of the message and is compared exactly.
        EXPECT_EQ(reply.message(), "Row data permission deny ") << what;
        // A refusal travels in the status code of the reply body, while the HTTP status stays 200.
        EXPECT_EQ(reply.httpStatus, 200) << what;
        EXPECT_EQ(footprint(*env, id), before) << what;
      }
    }
  }
}

// There is no request yet and so no creator to consider: the roles on the template alone decide.
// With a template that does not exist, even USE_ROLE gets the not-found error instead of a
// refusal.
TEST_F(RequestRights, CreateNeedsARoleThatUsesOrManagesTheTemplate) {
  struct Case {
    std::vector<std::string> roles;
    const char* templateId;
    const char* code;
    const char* message;
  } cases[] = {
      {{"USE_ROLE"}, "rt1", "OK", ""},
      {{"OTHER", "MGR"}, "rt1", "OK", ""},
      {{"OTHER"}, "rt1", "DATA_PERMISSION_ERROR", "Row data permission deny "},
      {{}, "rt1", "DATA_PERMISSION_ERROR", "Row data permission deny "},
      {{"USE_ROLE"}, "missing", "SERVER_HANDLE_ERROR", "Can not find request template with id:missing "},
  };
  for (const auto& tc : cases) {
    // Read anew for each case, because earlier cases and other tests leave requests behind. Only
    // an OK may raise the count, and by exactly one.
    int64_t before = env->count("select * from request");
    auto reply = env->call("POST", "/request",
                           std::string(R"({"name":"new","requestTemplate":")") + tc.templateId + "\"}",
                           env->token("maker", tc.roles));
    EXPECT_EQ(reply.statusCode(), tc.code) << tc.roles.size();
    EXPECT_EQ(reply.message(), tc.message);
    EXPECT_EQ(env->count("select * from request"), before + (std::string(tc.code) == "OK" ? 1 : 0));
  }
}

TEST_F(RequestRights, ProcessPreviewForTemplateRolesAndRequestCreators) {
  env->core().on("GET", "/platform/v1/public/process/definitions/pd1/preview/entities/*",
                 standin::jsonAnswer(models::EntityTreeResult{"OK", "", {}}));
  // carol holds only OTHER, the same role as s, who is refused on rt1. Her OK there therefore
  // rests on this request alone.
  insertRequest(*env, "pv-own", "carol");
  // A request left behind by a template that is gone.
  insertRequest(*env, "pv-orphan", "carol", "Draft", "", "pv-gone");
  const char* deny = "DATA_PERMISSION_ERROR";
  const char* missing = "SERVER_HANDLE_ERROR";
  struct Case {
    const char* templateId;
    const char* user;
    std::vector<std::string> roles;
    const char* code;
  } cases[] = {{"rt1", "u", {"USE_ROLE"}, "OK"}, {"rt1", "m", {"MGR"}, "OK"}, {"rt1", "carol", {"OTHER"}, "OK"},
               {"rt1", "s", {"OTHER"}, deny},    {"rt1", "n", {}, deny},
               // A template that does not exist is answered as such, whoever asks.
               {"nope", "u", {"USE_ROLE"}, missing}, {"nope", "s", {"OTHER"}, missing}, {"nope", "n", {}, missing},
               {"pv-gone", "carol", {"OTHER"}, missing}, {"pv-gone", "s", {"OTHER"}, missing}};
  for (const auto& tc : cases) {
    auto reply = env->call("GET", std::string("/process/preview?requestTemplateId=") + tc.templateId +
                                      "&entityDataId=g1", "", env->token(tc.user, tc.roles));
    EXPECT_EQ(reply.statusCode(), tc.code) << tc.templateId << " " << tc.user;
    // This compares pointers, not text. It works because the rows above store the variable missing
    // itself; a row that spelled out the same code as a literal might not match and would skip the
    // message check.
    if (tc.code == missing) {
      EXPECT_EQ(reply.message(), std::string("Can not find request template with id:") + tc.templateId + " ")
          << tc.templateId << " " << tc.user;
    }
  }
}

TEST_F(RequestRights, ChangeOfAMissingRequestWritesNothing) {
  std::string token = env->token("mgr", {"MGR"});
  // Both counts are taken once and compared after the loop, so they cover all change routes
  // together.
  int64_t logs = env->count("select * from operation_log");
  int64_t items = env->count("select * from form_item");
  for (const auto& route : kRoutes) {
    if (!route.change) continue;
    auto reply = env->call(route.method, fill(route.path, "nope"), route.body, token);
    EXPECT_EQ(reply.statusCode(), "SERVER_HANDLE_ERROR") << route.path;
    EXPECT_EQ(reply.message(), "Can not find any request with id:nope ") << route.path;
  }
  EXPECT_EQ(env->count("select * from operation_log"), logs);
  EXPECT_EQ(env->count("select * from form_item"), items);
  // Guards against a save or update that creates the request it could not find.
  EXPECT_EQ(env->count("select * from request where id='nope'"), 0);
}

TEST_F(RequestRights, AMissingIdHoldingANulByteIsNamedWhole) {
  std::string token = env->token("mgr", {"MGR"});
  // The text is joined from pieces because a string built from a C literal stops at the first NUL,
  // which would lose the "b " after it.
  const std::string want = std::string("Can not find any request with id:a") + '\0' + "b ";
  for (const auto& route : kRoutes) {
    if (!route.change) continue;
    // %00 is the URL encoding of the NUL byte, so the id meant is the three characters a, NUL, b.
    // The answer must name all three and not end at the a.
    auto reply = env->call(route.method, fill(route.path, "a%00b"), route.body, token);
    EXPECT_EQ(reply.statusCode(), "SERVER_HANDLE_ERROR") << route.path;
    EXPECT_EQ(reply.message(), want) << route.path;
  }
}

// Every rights check whose read fails answers a server error with the read's
// cause, never a refusal: here the one table the check reads is away, for a
// caller the check must look further for (no creator, no role it holds).
TEST_F(RequestRights, AFailedRightsReadIsAServerErrorWithItsCause) {
  insertRequest(*env, "fr-1", "alice");
  // One file hangs on the request and the other on the task, because the cases below expect their
  // rights to be read from different tables: request_template_role for the first,
  // task_template_role for the second.
  env->sql("insert into task(id,name,request,task_template,status,del_flag) values "
           "('fr-task','t','fr-1','tt2','created',0);"
           "insert into attach_file(id,name,s3_bucket_name,s3_key_name,request) values "
           "('fr-file','a.txt','b','rt1/a.txt_fr-1','fr-1');"
           "insert into attach_file(id,name,s3_bucket_name,s3_key_name,task) values "
           "('fr-task-file','b.txt','b','rt1/b.txt_fr-task','fr-task')");
  const std::string page = R"({"paging":true,"pageable":{"startIndex":0,"pageSize":10}})";
  struct Case {
    const char* check;
    const char* table;  // the table the check cannot read
    const char* method;
    std::string path;
    std::string body;
  };
  // Some routes appear more than once with a different table away, so that each read of the same
  // check is made to fail in turn. GET /request/fr-1, for instance, runs once without request and
  // once without request_template_role.
  const Case cases[] = {
      {"request read", "request", "GET", "/request/fr-1", ""},
      {"request read, template roles", "request_template_role", "GET", "/request/fr-1", ""},
      {"request change, template roles", "request_template_role", "PUT", "/request/fr-1", R"({"name":"x"})"},
      {"request creation", "request_template_role", "POST", "/request", R"({"name":"n","requestTemplate":"rt1"})"},
      {"process preview", "request_template_role", "GET", "/process/preview?requestTemplateId=rt1&entityDataId=g1",
       ""},
      {"reference data, template roles", "request_template_role", "POST",
       "/request-data/reference/query/attr1/fr-1", "{}"},
      {"reference data, task roles", "task_template_role", "POST", "/request-data/reference/query/attr1/fr-1",
       "{}"},
      {"task work", "task", "POST", "/task/status/mark/fr-task", ""},
      {"task work, task roles", "task_template_role", "POST", "/task/save/fr-task", "{}"},
      {"task read, task roles", "task_template_role", "GET", "/task/detail/fr-task", ""},
      {"request list", "request_template_role", "POST", "/user/request/use", page},
      {"task list", "task_template_role", "POST", "/task/list", page},
      {"template list", "request_template_role", "POST", "/request-template/query", page},
      {"template group list", "request_template_group", "POST", "/request-template-group/query", page},
      {"catalogue", "request_template_role", "GET", "/user/request-template", ""},
      {"file download, row", "attach_file", "GET", "/request/attach-file/download/fr-file", ""},
      {"file download, request roles", "request_template_role", "GET", "/request/attach-file/download/fr-file", ""},
      {"file removal, creator", "request", "DELETE", "/request/attach-file/remove/fr-file", ""},
      {"file removal, request roles", "request_template_role", "DELETE", "/request/attach-file/remove/fr-file", ""},
      {"task file download, roles", "task_template_role", "GET", "/request/attach-file/download/fr-task-file", ""},
      {"task file removal, roles", "task_template_role", "DELETE", "/request/attach-file/remove/fr-task-file", ""},
  };
  const std::string token = env->token("stranger", {"OTHER"});
  for (const auto& c : cases) {
    const std::string table = c.table;
    env->sql("rename table `" + table + "` to `" + table + "_away`");
    auto reply = env->call(c.method, c.path, c.body, token);
    // The table comes back right after the call and before the checks, so the next case and the
    // final count find the schema whole.
    env->sql("rename table `" + table + "_away` to `" + table + "`");
    EXPECT_EQ(reply.statusCode(), "SERVER_HANDLE_ERROR") << c.check << ": " << reply.text;
    // The closing quote after the name pins the exact table: "request' doesn't exist" is not found
    // in an error about request_template_role. Searching from the name on also leaves out any
    // schema name in front of it.
    EXPECT_NE(reply.message().find(table + "' doesn't exist"), std::string::npos) << c.check << ": " << reply.text;
  }
  // The removal cases must have failed without deleting anything, so both file rows are still
  // present.
  EXPECT_EQ(env->count("select * from attach_file where id in ('fr-file','fr-task-file')"), 2);
}
