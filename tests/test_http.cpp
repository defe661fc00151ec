// The HTTP frame: routing, redirects, middleware, token check, envelope.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <sstream>
#include <thread>

#include "api/middleware/auth.hpp"
#include "api/middleware/response.hpp"
#include "api/routes.hpp"
#include "common/log/log.hpp"
#include "models/config.hpp"
#include "support/http.hpp"
#include "support/server.hpp"

using namespace vetrik;
using vetrik::test::httpCall;

namespace {

// Middleware stores this key in the configuration and the tests sign their tokens with it. Both
// sides must use the same value, or every call meant to pass the token check is refused.
const std::string kKey = "dGVzdC1zaWduaW5nLWtleS1mb3ItdmV0cmlrLXRlc3Rz";  // no padding

api::Handler echo(const std::string& name) {
  return [name](api::Context& c) {
    std::string out = name;
    for (const auto& [k, v] : c.params) out += " " + k + "=" + v;
    c.text(200, out);
  };
}

// The group has no middleware, so these routes need no token. Several overlap: "detail" and
// "confirm" are fixed segments that a named segment in the same place would also accept. Changing
// a route here changes what the routing tests below prove.
std::unique_ptr<api::Router> routingFixture() {
  auto r = std::make_unique<api::Router>();
  auto g = r->group("/vetrik/api/v1", {});
  g.GET("/request/:requestId", echo("get-request"));
  g.GET("/request/detail/:requestId", echo("detail"));
  g.POST("/request/:requestId", echo("post-request"));
  g.POST("/request-template/confirm/:id", echo("confirm"));
  g.GET("/request-template/:id/attrs/get", echo("attrs"));
  g.GET("/task-template/:requestTemplateId/:proNodeId", echo("task-template"));
  g.POST("/plugin/task/create", echo("create"));
  g.POST("/plugin/task/create/custom", echo("create"));
  g.GET("/boom", [](api::Context&) { throw std::runtime_error("boom"); });
  return r;
}

// A file that is missing or empty gives an empty string, not an error, so a search for a message
// in it simply finds nothing.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A fixed segment wins only when the whole path fits its route. "/request/detail/r2" takes the
// detail route, but "/request/detail" is one segment short of it, so "detail" becomes the
// requestId. Escapes are decoded before a value is bound: "a%20b" arrives as "a b".
TEST(Routing, FixedSegmentsWinOverNamedOnesAndParamsAreBound) {
  test::TestServer server(routingFixture());
  struct Case { const char* method; const char* path; const char* want; };
  const Case cases[] = {
      {"GET", "/vetrik/api/v1/request/r1", "get-request requestId=r1"},
      {"GET", "/vetrik/api/v1/request/detail/r2", "detail requestId=r2"},
      {"GET", "/vetrik/api/v1/request/detail", "get-request requestId=detail"},
      {"POST", "/vetrik/api/v1/request/r3", "post-request requestId=r3"},
      {"POST", "/vetrik/api/v1/request-template/confirm/t1", "confirm id=t1"},
      {"GET", "/vetrik/api/v1/request-template/confirm/attrs/get", "attrs id=confirm"},
      {"GET", "/vetrik/api/v1/task-template/a/b", "task-template proNodeId=b requestTemplateId=a"},
      {"POST", "/vetrik/api/v1/plugin/task/create", "create"},
      {"POST", "/vetrik/api/v1/plugin/task/create/custom", "create"},
      {"GET", "/vetrik/api/v1/request/a%20b", "get-request requestId=a b"},
  };
  for (const auto& c : cases) {
    auto a = httpCall(c.method, server.url(c.path));
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.want) << c.method << " " << c.path;
  }
}

// A known path with another method gets the same 404 as an unknown path, not a 405. Empty segments
// count: if the one in "/request//x" were dropped, the path would be "/request/x" and would be
// answered 200.
TEST(Routing, UnknownPathsAndMethodsGet404Text) {
  test::TestServer server(routingFixture());
  struct Case { const char* method; const char* path; };
  const Case cases[] = {{"GET", "/nothing"},
                        {"DELETE", "/vetrik/api/v1/request/r1"},
                        {"GET", "/vetrik/api/v1/request"},
                        {"GET", "/vetrik/api/v1/request//x"},
                        {"OPTIONS", "/vetrik/api/v1/request/r1"},
                        {"GET", "/vetrik/api/v1/request/a/b/c"}};
  for (const auto& c : cases) {
    auto a = httpCall(c.method, server.url(c.path));
    EXPECT_EQ(a.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(a.body, "404 page not found") << c.path;
    EXPECT_EQ(a.header("content-type"), "text/plain");
  }
}

// Both statuses are visible because httpCall hands back the redirect instead of following it. POST
// gets 307, which obliges a client to repeat the method and body; after a 301 many clients would
// send a GET. Only the slash before the query goes, and the query is kept as it came.
TEST(Routing, TrailingSlashIsRedirectedKeepingTheQuery) {
  test::TestServer server(routingFixture());
  auto get = httpCall("GET", server.url("/vetrik/api/v1/request/r1/?a=1&b=2"));
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.header("location"), "/vetrik/api/v1/request/r1?a=1&b=2");
  auto post = httpCall("POST", server.url("/vetrik/api/v1/plugin/task/create/"), "{}");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.header("location"), "/vetrik/api/v1/plugin/task/create");
}

// The exception must be caught on the server's side and turned into a 500. If it left the thread
// that runs the handler, the process would end and the second call would have nobody to answer it.
TEST(Server, AThrowingHandlerEndsOnlyItsOwnCall) {
  test::TestServer server(routingFixture());
  auto a = httpCall("GET", server.url("/vetrik/api/v1/boom"));
  EXPECT_EQ(a.status, 500);
  auto b = httpCall("GET", server.url("/vetrik/api/v1/request/r1"));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "get-request requestId=r1");
}

// The limit is inclusive: 16 * 1024 * 1024 = 16777216 bytes are still served, and one byte more is
// refused.
TEST(Server, BodiesOverTheLimitAre413) {
  test::TestServer server(routingFixture());
  std::string big(16 * 1024 * 1024 + 1, 'x');
  auto a = httpCall("POST", server.url("/vetrik/api/v1/request/r1"), big, {"Content-Type: text/plain"});
  EXPECT_EQ(a.status, 413);
  std::string fits(16 * 1024 * 1024, 'x');
  auto b = httpCall("POST", server.url("/vetrik/api/v1/request/r1"), fits, {"Content-Type: text/plain"});
  EXPECT_EQ(b.status, 200);
}

// Each thread asks for its own number and compares the body with it, so an answer delivered to the
// wrong connection is not counted. All 16 * 20 = 320 calls must match.
TEST(Server, ConcurrentCallsAllAnswer) {
  test::TestServer server(routingFixture());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto a = httpCall("GET", server.url("/vetrik/api/v1/request/" + std::to_string(i)));
        if (a.status == 200 && a.body == "get-request requestId=" + std::to_string(i)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16 * 20);
}

// Runs each test with its own log directory, signing key and freshly set up loggers. The
// configuration and the loggers are global to the process, so TearDown has to put them back before
// another test runs.
class Middleware : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the test name separates
    // the tests within one process. The directory is emptied first because tests count log lines,
    // and leftovers of an earlier run under the same id would be counted too.
    dir_ = std::filesystem::temp_directory_path() / ("vetrik-http-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    globalConfig = models::GlobalConfig{};
    globalConfig.log.logDir = dir_.string() + "/";
    globalConfig.log.accessLogEnable = true;
    globalConfig.log.level = "debug";
    globalConfig.corvane.jwtSigningKey = kKey;
    // Comes after the settings, so that the loggers are set up with this test's directory and
    // level.
    InitLogger();
  }
  void TearDown() override {
    // The order matters: the loggers leave the test's directory before it is removed. The servers
    // are locals of the test bodies, so they are already gone and write nothing more by now.
    accessLogger.reset();
    globalConfig = models::GlobalConfig{};
    InitLogger();
    std::filesystem::remove_all(dir_);
  }

  // The cross-origin and logging handlers are added to the router itself, so they run for every
  // call, even one without a route. The token check belongs to the group alone; the entity query
  // is registered outside it and is therefore open.
  std::unique_ptr<api::Router> app(bool cross) {
    auto r = std::make_unique<api::Router>();
    if (cross) r->use(api::crossHandler());
    r->use(api::httpLogHandle());
    auto g = r->group("/vetrik/api/v1", {api::AuthCoreRequestToken()});
    g.POST("/who", [](api::Context& c) {
      std::string roles;
      for (const auto& role : api::GetRequestRoles(c)) roles += "|" + role;
      api::ReturnData(c, api::GetRequestUser(c) + roles);
    });
    r->handle("POST", "/vetrik/entities/request/query", [](api::Context& c) {
      api::ReturnData(c, api::GetRequestUser(c) + "/" + std::to_string(api::GetRequestRoles(c).size()));
    });
    return r;
  }

  std::filesystem::path dir_;
};

// The caller gets the same body whatever the cause, and only the log tells the causes apart. An
// empty user passes decoding and is refused for its content, while a token signed with another key
// already fails to decode. The blanks at the ends of the texts are part of what is compared.
TEST_F(Middleware, MissingOrBadTokenIs401WithTheFixedBody) {
  test::TestServer server(app(false));
  const std::string expected = R"({"status":"ERROR","message":"Core token validate fail ","data":null})";
  struct Case { std::vector<std::string> headers; const char* logged; };
  const Case cases[] = {
      {{}, "Can not find Request Header Authorization "},
      {{"Authorization: Bearer not.a.token"}, "Decode core token fail,"},
      {{"Authorization: " + test::makeUserToken("u", {"R"}, "b3RoZXIta2V5")}, "Decode core token fail,"},
      {{"Authorization: " + test::makeUserToken("", {"R"}, kKey)}, "Token content is illegal,main message is empty "},
      {{"Authorization: " + test::makeUserToken("u", {"R"}, kKey, -10)}, "Decode core token fail,"},
  };
  for (const auto& c : cases) {
    auto a = httpCall("POST", server.url("/vetrik/api/v1/who"), "{}", c.headers);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, expected);
    EXPECT_NE(readFile(dir_ / "vetrik.log").find(c.logged), std::string::npos) << c.logged;
  }
  std::string log = readFile(dir_ / "vetrik.log");
  EXPECT_NE(log.find("\"msg\":\"Validate core token fail\""), std::string::npos);
}

// Blanks are taken out inside the values too: "a b" becomes "ab" and "SUPER ADMIN" becomes
// "SUPERADMIN". Code that compares roles must expect the form without blanks. The "Bearer " prefix
// is optional.
TEST_F(Middleware, TokenGivesUserAndRolesWithoutBlanks) {
  test::TestServer server(app(false));
  std::string token = test::makeUserToken("a b", {"SUPER ADMIN", "R2"}, kKey);
  for (const std::string& header : {"Authorization: Bearer " + token, "Authorization: " + token}) {
    auto a = httpCall("POST", server.url("/vetrik/api/v1/who"), "{}", {header});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"statusCode":"OK","data":"ab|SUPERADMIN|R2"})");
  }
}

// The data "/0" is an empty user, the slash, and a count of zero roles. The identity getters must
// therefore work on a call that never passed the token check.
TEST_F(Middleware, OpenRouteNeedsNoTokenAndHasNoIdentity) {
  test::TestServer server(app(false));
  auto a = httpCall("POST", server.url("/vetrik/entities/request/query"), "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"statusCode":"OK","data":"/0"})");
}

// Without an Origin the header is left out altogether, not sent empty. The OPTIONS call has no
// route and gets 404, yet still carries the header, because the handler is on the router and not
// on a group.
TEST_F(Middleware, CrossOriginEchoesTheOrigin) {
  test::TestServer server(app(true));
  auto with = httpCall("POST", server.url("/vetrik/entities/request/query"), "{}", {"Origin: http://evil.example"});
  EXPECT_EQ(with.header("access-control-allow-origin"), "http://evil.example");
  auto without = httpCall("POST", server.url("/vetrik/entities/request/query"), "{}");
  EXPECT_EQ(without.headers.count("access-control-allow-origin"), 0u);
  auto notFound = httpCall("OPTIONS", server.url("/vetrik/api/v1/who"), "", {"Origin: x"});
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.header("access-control-allow-origin"), "x");
}

// The calls of one outside service queue for that service's threads alone,
// and the access log counts a call's wait for its thread in its cost.
TEST_F(Middleware, OutsideServicesHaveThreadsOfTheirOwnAndTheWaitForOneIsLogged) {
  using namespace std::chrono_literals;
  // Only the slow handler counts this down, so once wait() returns, the core's single thread is
  // certainly taken. It is declared before the server because that handler holds it by reference.
  std::latch holding(1);
  auto r = std::make_unique<api::Router>();
  r->use(api::httpLogHandle());
  auto g = r->group("/vetrik/api/v1", {api::AuthCoreRequestToken()}, api::CoreRequestTokenAccepted);
  auto answer = [](const char* text) { return [text](api::Context& c) { api::ReturnData(c, std::string(text)); }; };
  g.handle("POST", "/core/slow", [&](api::Context& c) {
    holding.count_down();
    std::this_thread::sleep_for(1500ms);
    api::ReturnData(c, std::string("slow"));
  }, api::kCoreService);
  g.handle("POST", "/core/quick", answer("quick"), api::kCoreService);
  g.handle("POST", "/store", answer("store"), api::kStoreService);
  // This route names two services and is still answered while the core's thread is held, so such a
  // call does not queue behind the calls that name the core alone.
  g.handle("POST", "/core-and-mail", answer("core and mail"), api::kCoreService | api::kMailService);
  // One thread per outside service is what makes the quick call wait: with two, it would run
  // beside the slow one and show no waiting time.
  test::TestServer server(std::move(r), api::ServerOptions{.ioThreads = 2, .outsideThreads = 1});
  const std::string auth = "Authorization: " + test::makeUserToken("alice", {"R"}, kKey);

  std::thread slow([&] { EXPECT_EQ(httpCall("POST", server.url("/vetrik/api/v1/core/slow"), "{}", {auth}).status, 200); });
  holding.wait();
  test::HttpAnswer quick;
  std::thread queued([&] { quick = httpCall("POST", server.url("/vetrik/api/v1/core/quick"), "{}", {auth}, 30); });
  // The core's only thread is held: the other services' calls are answered at once.
  for (const char* path : {"/store", "/core-and-mail"}) {
    // The limit of 1 s is shorter than the 1.5 s the slow handler sleeps, so a call that queued
    // behind it would run out of time instead of passing late.
    auto a = httpCall("POST", server.url(std::string("/vetrik/api/v1") + path), "{}", {auth}, 1);
    EXPECT_EQ(a.status, 200) << path << ": " << a.error;
  }
  // The second thread writes into quick, so it must be joined before quick is read. By then both
  // calls have been answered.
  slow.join();
  queued.join();
  EXPECT_EQ(quick.body, R"({"statusCode":"OK","data":"quick"})");

  std::istringstream lines(readFile(dir_ / "vetrik-access.log"));
  double quickCost = -1;
  for (std::string line; std::getline(lines, line);) {
    // Starting at -1, the cost fails the check below if no line for the quick call is found. The
    // bound is 1000 and not 1500 because the quick call is sent a little after the slow one has
    // begun its sleep. Without the wait, the cost would be a few milliseconds.
    auto v = boost::json::parse(line).as_object();
    if (v["url"] == "/vetrik/api/v1/core/quick") quickCost = v["cost_ms"].to_number<double>();
  }
  EXPECT_GE(quickCost, 1000) << "the quick call waited for the slow call's thread";
}

TEST_F(Middleware, AccessLogHasItsFieldsInOrder) {
  test::TestServer server(app(false));
  std::string token = test::makeUserToken("alice", {"R<&>"}, kKey);
  // Answers escape "<", ">", "&", U+2028 and U+2029; log lines write them as they are.
  const std::string body = "{\"k\":\"a=1&b=<x> \u2028\u2029\"}";
  // Three calls in turn give three entries in a known order: this one with 200, then one without a
  // token with 401, then an unknown path with 404.
  auto answered = httpCall("POST", server.url("/vetrik/api/v1/who?x=1&y=2"), body, {"Authorization: " + token});
  EXPECT_EQ(answered.body, R"({"statusCode":"OK","data":"alice|R\u003c\u0026\u003e"})");
  httpCall("POST", server.url("/vetrik/api/v1/who"), "{}");
  httpCall("GET", server.url("/nowhere"));
  std::string log = readFile(dir_ / "vetrik-access.log");
  std::vector<boost::json::object> entries;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto v = boost::json::parse(line).as_object();
    if (v["msg"] == "request") entries.push_back(v);
  }
  // An assertion, because entries 0 to 2 are indexed below and a shorter list would be read past
  // its end.
  ASSERT_EQ(entries.size(), 3u);
  std::vector<std::string> keys;
  // A boost::json object keeps its keys in the order they were parsed, so this list is the order
  // of the fields in the written line.
  for (const auto& kv : entries[0]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "time", "caller", "msg", "url", "method", "code", "operator", "ip",
                                            "cost_ms", "body"}));
  EXPECT_NE(log.find("\"url\":\"/vetrik/api/v1/who?x=1&y=2\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"body\":\"{\\\"k\\\":\\\"a=1&b=<x> \u2028\u2029\\\"}\""), std::string::npos) << log;
  EXPECT_EQ(entries[0]["url"], "/vetrik/api/v1/who?x=1&y=2");
  EXPECT_EQ(entries[0]["method"], "POST");
  EXPECT_EQ(entries[0]["code"], 200);
  EXPECT_EQ(entries[0]["operator"], "alice");
  EXPECT_EQ(entries[0]["ip"], "127.0.0.1");
  EXPECT_EQ(entries[0]["body"], boost::json::string_view(body));
  EXPECT_EQ(entries[1]["code"], 401);
  // A refused call has no known user, so its operator is empty; the field itself is still written.
  EXPECT_EQ(entries[1]["operator"], "");
  EXPECT_EQ(entries[2]["code"], 404);
  // The token never reaches a log.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(readFile(dir_ / "vetrik.log").find(token), std::string::npos);
}

// Calls that never block (an open route marked so, a refused token, an
// unknown path) are answered on the I/O thread, so they do not wait behind
// handlers that hold every worker; a call that reaches a blocking handler does.
TEST_F(Middleware, CallsThatNeverBlockAreAnsweredWhileEveryWorkerIsBusy) {
  // The handler of "/hold" waits on this until the test lets it go, so the only worker stays busy
  // for as long as the checks need, whatever the machine's speed.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> releasedOnce{false};
  auto letGo = [&] {
    // Runs twice in a normal pass, once by the call below and once by the guard. The exchange lets
    // only the first set the promise, since setting it again would throw.
    if (!releasedOnce.exchange(true)) release.set_value();
  };
  std::latch holding(1);
  auto r = std::make_unique<api::Router>();
  r->use(api::httpLogHandle());
  auto g = r->group("/vetrik/api/v1", {api::AuthCoreRequestToken()}, api::CoreRequestTokenAccepted);
  g.POST("/hold", [&](api::Context& c) {
    holding.count_down();
    released.wait();
    api::ReturnData(c, std::string("held"));
  });
  g.POST("/who", [](api::Context& c) { api::ReturnData(c, api::GetRequestUser(c)); });
  r->handle("POST", "/vetrik/entities/request/query", [](api::Context& c) { api::ReturnData(c, std::string("open")); },
            api::Blocking::no);
  test::TestServer server(std::move(r), api::ServerOptions{.ioThreads = 2, .workerThreads = 1});
  const std::string auth = "Authorization: " + test::makeUserToken("alice", {"R"}, kKey);

  std::thread holder([&] {
    auto a = httpCall("POST", server.url("/vetrik/api/v1/hold"), "{}", {auth});
    EXPECT_EQ(a.status, 200);
  });
  holding.wait();
  // Zero means that no answer has come yet. This call carries a valid token for a blocking
  // handler, so it has to wait for the worker, unlike the calls that follow.
  std::atomic<long> queuedStatus{0};
  std::thread queued([&] { queuedStatus = httpCall("POST", server.url("/vetrik/api/v1/who"), "{}", {auth}).status; });
  struct Release {
    std::function<void()> f;
    // Lets the held handler go when the scope ends, also when letGo() below was not reached.
    ~Release() { f(); }
  } guard{letGo};

  // The time limit of 10 s turns a call stuck behind the held worker into a failed check rather
  // than a test that never ends.
  auto open = httpCall("POST", server.url("/vetrik/entities/request/query"), "{}", {}, 10);
  EXPECT_EQ(open.status, 200) << open.error;
  EXPECT_EQ(open.body, R"({"statusCode":"OK","data":"open"})");
  auto refused = httpCall("POST", server.url("/vetrik/api/v1/who"), "{}", {"Authorization: Bearer x.y.z"}, 10);
  EXPECT_EQ(refused.status, 401) << refused.error;
  auto missing = httpCall("GET", server.url("/vetrik/api/v1/nowhere"), "", {}, 10);
  EXPECT_EQ(missing.status, 404) << missing.error;
  auto redirected = httpCall("POST", server.url("/vetrik/entities/request/query/"), "{}", {}, 10);
  EXPECT_EQ(redirected.status, 307) << redirected.error;
  // A refused call with a large body is answered on its head, its body never
  // read (nor logged), so it does not wait for the workers either.
  auto large = httpCall("POST", server.url("/vetrik/api/v1/who"), std::string(100 * 1024, 'x'),
                        {"Authorization: Bearer x.y.z"}, 10);
  EXPECT_EQ(large.status, 401) << large.error;
  EXPECT_EQ(queuedStatus.load(), 0);  // still waiting for the only worker

  letGo();
  holder.join();
  queued.join();
  EXPECT_EQ(queuedStatus.load(), 200);
  // The calls answered on the I/O thread passed the server-wide middleware too.
  std::string log = readFile(dir_ / "vetrik-access.log");
  // The three fields are matched as one piece of text, so they must stay next to each other and in
  // this order in the log line.
  EXPECT_NE(log.find(R"("url":"/vetrik/entities/request/query","method":"POST","code":200)"), std::string::npos);
  EXPECT_NE(log.find(R"("code":401)"), std::string::npos);
  EXPECT_NE(log.find(R"("url":"/vetrik/api/v1/nowhere","method":"GET","code":404)"), std::string::npos);
}

// Errors are answered with HTTP 200 as well; a caller learns of them from statusCode only. No data
// at all and an empty list both give [], whereas an optional without a value gives null. A page
// without contents still has an empty list.
TEST(Envelope, WritersAnswerTheirFixedShapes) {
  auto r = std::make_unique<api::Router>();
  r->handle("GET", "/success", [](api::Context& c) { api::ReturnSuccess(c); });
  r->handle("GET", "/nodata", [](api::Context& c) { api::ReturnData(c); });
  r->handle("GET", "/absent", [](api::Context& c) { api::ReturnData(c, std::optional<std::vector<int>>()); });
  r->handle("GET", "/empty", [](api::Context& c) { api::ReturnData(c, std::vector<int>{}); });
  r->handle("GET", "/page", [](api::Context& c) { api::ReturnPageData(c, models::PageInfo{}); });
  r->handle("GET", "/page2", [](api::Context& c) {
    api::ReturnPageData(c, models::PageInfo{10, 5, 42}, std::vector<std::string>{"a"});
  });
  r->handle("GET", "/error", [](api::Context& c) { api::ReturnServerHandleError(c, Error("a <b> & c ")); });
  r->handle("GET", "/perm", [](api::Context& c) { api::ReturnDataPermissionError(c, Error("Row data permission deny ")); });
  r->handle("GET", "/empty-id", [](api::Context& c) { api::ReturnError(c, api::kParamEmptyError, "id"); });
  test::TestServer server(std::move(r));
  struct Case { const char* path; const char* body; };
  const Case cases[] = {
      {"/success", R"({"statusCode":"OK","data":[]})"},
      {"/nodata", R"({"statusCode":"OK","data":[]})"},
      {"/absent", R"({"statusCode":"OK","data":null})"},
      {"/empty", R"({"statusCode":"OK","data":[]})"},
      {"/page", R"({"statusCode":"OK","data":{"pageInfo":{"startIndex":0,"pageSize":0,"totalRows":0},"contents":[]}})"},
      {"/page2", R"({"statusCode":"OK","data":{"pageInfo":{"startIndex":10,"pageSize":5,"totalRows":42},"contents":["a"]}})"},
      {"/error", R"({"statusCode":"SERVER_HANDLE_ERROR","statusMessage":"a \u003cb\u003e \u0026 c ","data":[]})"},
      {"/perm", R"({"statusCode":"DATA_PERMISSION_ERROR","statusMessage":"Row data permission deny ","data":[]})"},
      {"/empty-id", R"({"statusCode":"PARAM_EMPTY_ERROR","statusMessage":"id","data":[]})"},
  };
  for (const auto& c : cases) {
    auto a = httpCall("GET", server.url(c.path));
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
  }
}

// A server whose POST "/upload" answers the file name and data of the form's
// file "file", or the error of reading it with status 400.
static std::unique_ptr<api::Router> fileEcho() {
  auto r = std::make_unique<api::Router>();
  r->handle("POST", "/upload", [](api::Context& c) {
    auto part = c.formFile("file");
    // The return keeps the line below from using a part that is not there.
    if (!part) return c.text(400, part.error().text());
    c.text(200, part->fileName + "|" + part->data);
  });
  return r;
}

// A ";" inside quotes belongs to the file name, an escaped quote is unescaped, and name and
// filename may come in either order.
TEST(Multipart, FileNamesWithSeparatorsInQuotesAreKeptWhole) {
  test::TestServer server(fileEcho());
  struct Case { std::string disposition; std::string want; };
  const Case cases[] = {
      {R"(form-data; name="file"; filename="a;b.txt")", "a;b.txt|x;y\r\nz"},
      {R"(form-data; name="file"; filename="q\"uote.txt")", "q\"uote.txt|x;y\r\nz"},
      {R"(form-data; filename="plain.txt"; name="file")", "plain.txt|x;y\r\nz"},
  };
  for (const auto& c : cases) {
    // The data has a line break of its own, which must be kept. The one just before "--BB--"
    // belongs to the delimiter, so the data ends at "z".
    std::string body = "--BB\r\nContent-Disposition: " + c.disposition + "\r\nContent-Type: text/plain\r\n\r\nx;y\r\nz\r\n--BB--\r\n";
    auto a = httpCall("POST", server.url("/upload"), body, {"Content-Type: multipart/form-data; boundary=BB"});
    EXPECT_EQ(a.status, 200) << c.disposition;
    EXPECT_EQ(a.body, c.want) << c.disposition;
  }
  // Without a multipart content type, formFile gives an error, which the handler answers with 400.
  auto notMultipart = httpCall("POST", server.url("/upload"), "{}");
  EXPECT_EQ(notMultipart.status, 400);
}

// A boundary as long as a head may carry, of one repeated byte but its
// last, over a body of that byte: the search for it takes time in the body's
// size, not in the body's size times the boundary's (a minute of a handler
// thread per call of 16 MiB).
TEST(Multipart, ALongRepetitiveBoundaryIsSearchedInTimeOfTheBody) {
  test::TestServer server(fileEcho());
  // The worst case for comparing at each position: in a body of dashes, 60000 bytes match before
  // the "x" does not. Over 15 MiB that is about 15.7 million * 60000, or some 940 billion
  // comparisons.
  const std::string boundary = std::string(60000, '-') + "x";
  const std::vector<std::string> headers = {"Content-Type: multipart/form-data; boundary=" + boundary};
  auto start = std::chrono::steady_clock::now();
  // 15 MiB stays under the body limit, so the handler gets to search the body. The call may take
  // 120 s, far more than the 8 s allowed below, so a slow search shows up as a measured time.
  auto a = httpCall("POST", server.url("/upload"), std::string(size_t{15} << 20, '-'), headers, 120);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(a.status, 400) << a.error;
  EXPECT_EQ(a.body, "multipart: NextPart: EOF");
  EXPECT_LT(took, std::chrono::seconds(8)) << "searched in about 15 MiB times 60,000 steps";
  // Such a boundary still delimits the parts.
  std::string parts = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.txt\"\r\n\r\n" +
                      std::string(1000, '-') + "\r\n--" + boundary + "--\r\n";
  // The data is itself the start of a boundary, 1000 of its 60000 dashes. A search that skips
  // ahead must neither take it for a delimiter nor miss the real one right after it.
  auto whole = httpCall("POST", server.url("/upload"), parts, headers);
  EXPECT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, "f.txt|" + std::string(1000, '-'));
}
