// The outbound HTTP client and the calls to the platform core and the Halvic
// plugin, against the stand-in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "clients/halvic.hpp"
#include "clients/http_client.hpp"
#include "clients/platform_core.hpp"
#include "models/config.hpp"
#include "standin/crypto.hpp"
#include "standin/standin.hpp"

using namespace vetrik;
using namespace std::chrono_literals;
using standin::Answer;

namespace {

const char kUserToken[] = "Bearer user-token-of-alice";

class Outside : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = globalConfig;
    stand_.start();
    globalConfig.corvane.baseUrl = stand_.baseUrl();
  }
  void TearDown() override {
    stand_.stop();
    globalConfig = saved_;
  }

  // The last segment-escaped path a call went to, with the pattern it must have.
  std::string onlyPath(std::string_view method, std::string_view pattern) {
    // Counts the calls since the last `clearCalls()`. A test that repeats calls in a loop has to
    // clear them first, or the size check here fails on the second round.
    auto calls = stand_.calls(method, pattern);
    EXPECT_EQ(calls.size(), 1u) << pattern;
    // `EXPECT_EQ` above does not end the function, so the empty case is still reached; calling
    // `back()` on an empty vector would be undefined.
    return calls.empty() ? std::string() : calls.back().path;
  }

  models::GlobalConfig saved_;
  standin::Standin stand_;
};

TEST_F(Outside, ClientReusesConnectionsAndServesConcurrentCallers) {
  // The answer repeats the path of the request, so an answer handed to the wrong caller is visible
  // as a wrong body and not only as a wrong count.
  stand_.on("GET", "/echo/*", [](const standin::Call& c) { return standin::textAnswer(c.path); });
  std::string base = stand_.baseUrl();
  for (int i = 0; i < 20; ++i) {
    auto resp = http::Do(*http::NewRequest("GET", base + "/echo/" + std::to_string(i)));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, "/echo/" + std::to_string(i));
  }
  EXPECT_EQ(stand_.acceptedConnections(), 1) << "sequential calls reuse one connection";

  // The threads only count what went wrong; the verdict falls after the join, on the test's own
  // thread.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Unique per call, for example "3-17" for thread 3 and round 17, so no two requests in
        // flight can be satisfied by the same body.
        std::string tail = std::to_string(t) + "-" + std::to_string(i);
        auto resp = http::Do(*http::NewRequest("GET", base + "/echo/" + tail));
        if (!resp || resp->status != 200 || resp->body != "/echo/" + tail) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The limit is 1 + 200 / 2 = 101 connections, including the one from the sequential part. How
  // many are opened depends on how the threads overlap, so the test asks only that fewer than
  // about half of the 200 calls opened one.
  EXPECT_LT(stand_.acceptedConnections(), 1 + 8 * 25 / 2) << "concurrent callers reuse pooled connections";
}

TEST_F(Outside, ResponseCarriesStatusHeadersAndBody) {
  stand_.on("POST", "/thing", Answer{201, "created", {{"Content-Type", "text/plain"}, {"X-Trace", "abc"}}, {}});
  auto req = http::NewRequest("POST", stand_.baseUrl() + "/thing", "payload");
  ASSERT_TRUE(req);
  auto resp = http::Do(*req);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");
  // A missing header comes back as a null pointer, so this must be a fatal check before the
  // dereference below. The two lookups use other letter cases than the "X-Trace" that was sent,
  // because header names compare without regard to case.
  ASSERT_NE(resp->header("x-trace"), nullptr);
  EXPECT_EQ(*resp->header("X-TRACE"), "abc");
  auto sent = stand_.calls("POST", "/thing");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "payload");
  EXPECT_FALSE(sent[0].hasHeader("Content-Type")) << "no default form content type is added";
}

TEST_F(Outside, BadUrlsFailBeforeAnythingIsSent) {
  // Each entry is refused for its form alone: an empty string, a path without scheme and host,
  // schemes other than HTTP, and a blank inside the path.
  for (const char* url : {"", "/platform/v1/x", "ftp://host/x", "http://host/a b", "file:///etc/passwd"}) {
    EXPECT_FALSE(http::NewRequest("GET", url)) << url;
  }
  // With an empty base URL only a path is left, the same form as the second entry above. The
  // prefix checked below belongs to building the request, not to sending it.
  globalConfig.corvane.baseUrl = "";
  auto r = clients::GetProcessDefinitions(kUserToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Try to new http request to core fail,", 0), 0u) << r.error().text();
  EXPECT_EQ(stand_.calls().size(), 0u);
}

TEST_F(Outside, HungPeerHitsTheConfiguredTimeout) {
  // The limit is in seconds. One second against an answer held back for 20 makes it clear which of
  // the two ended the call.
  globalConfig.corvane.requestTimeout = 1;
  stand_.on("GET", "/platform/v1/public/process/definitions", Answer{200, "{}", {}, 20s});
  auto started = std::chrono::steady_clock::now();
  auto r = clients::GetProcessDefinitions(kUserToken);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Try to do request to core fail,", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
  // The upper bound lies well below the 20 s of the scripted answer, so the call did not wait for
  // it. The lower bound, a little under the limit of 1 s, shows that the call really waited and
  // did not fail at once for some other reason.
  EXPECT_LT(took, 5s);
  EXPECT_GE(took, 900ms);

  // A peer that accepts nothing at all fails the same way, with the caller's text.
  stand_.stop();
  auto down = clients::StartInstance(kUserToken, "{}");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text().rfind("Try to do http request fail,", 0), 0u) << down.error().text();
}

// A peer on a loopback port that reads one request and closes the connection
// without a word.
class CuttingPeer {
 public:
  // The zeroed port in `addr` lets the kernel choose a free one, and `getsockname` reads it back
  // for `url()`. The socket listens before the thread starts, so a client may connect as soon as
  // the constructor returns, even if the thread has not yet reached `accept`. The checks are
  // `EXPECT_` because GoogleTest's fatal ones cannot be used in a constructor.
  CuttingPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      // Reached when the destructor shuts the listener down before anybody has connected.
      if (fd < 0) return;
      std::string got;
      char buf[4096];
      // Reads up to the blank line that ends the headers, so the request has demonstrably gone out
      // before the connection is closed. The body is not waited for.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }
  // The shutdown wakes a thread still blocked in `accept`; without it the join could wait forever.
  // The descriptor is closed only after the join, so its number cannot be reused while the thread
  // may still be using it.
  ~CuttingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

// A failed call tells a definite failure (nothing reached the peer) from an
// outcome not known (the request went out and no answer came back), which a
// caller of a call that changes something at the peer must not take for a
// failure.
TEST_F(Outside, AFailedCallTellsWhetherThePeerMayHaveActed) {
  // One second against the 5 s of "/late" makes the limit run out after the request has been
  // delivered but before its answer.
  globalConfig.corvane.requestTimeout = 1;
  stand_.on("POST", "/late", Answer{200, "{}", {}, 5s});
  stand_.on("POST", "/refused", standin::textAnswer("no", 500));
  CuttingPeer cutting;
  std::string closedPort;
  {
    standin::Standin gone;
    gone.start();
    closedPort = gone.baseUrl() + "/x";
    gone.stop();
  }
  // `answered` is whether `Do` brings back a response at all, whatever its status: the 500 of
  // "/refused" counts as answered. `unknown` is the flag expected beside it, and is true only
  // where the request went out and nothing came back.
  struct Case {
    const char* name;
    std::string url;
    bool answered;
    bool unknown;
  } cases[] = {
      {"answered late", stand_.baseUrl() + "/late", false, true},
      {"cut after the request", cutting.url(), false, true},
      {"an error answer", stand_.baseUrl() + "/refused", true, false},
      {"nobody listens", closedPort, false, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so a `Do` that left the flag untouched would
    // fail in every case, including those that expect false.
    bool unknown = !c.unknown;
    auto r = http::Do(*http::NewRequest("POST", c.url, R"({"start":1})"), &unknown);
    EXPECT_EQ(static_cast<bool>(r), c.answered) << c.name;
    EXPECT_EQ(unknown, c.unknown) << c.name << ": " << (r ? "" : r.error().text());
  }
}

// A peer that answers a body without end: the call fails once the body goes
// past what one answer may bring, and the connection is dropped there rather
// than read until the time limit.
TEST_F(Outside, EndlessAnswerStopsAtTheBound) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 again leaves the choice to the kernel; the `getsockname` below fills in the real one,
  // which the base URL is built from.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<size_t> sent{0};
  // Serves a single connection. It must be joined before the first fatal check after it, because
  // leaving the test with a joinable thread would terminate the whole process.
  std::thread peer([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char request[4096];
    (void)::recv(fd, request, sizeof request, 0);
    // With neither a Content-Length nor chunked encoding, the body lasts until the connection
    // closes, so the client cannot tell its size from the headers and has to count while reading.
    // The opening bracket followed by blanks is also the start of valid JSON, so nothing in the
    // content gives a reason to stop early.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(1 << 16, ' ');
    // Stops once the client has closed, or far past any bound.
    while (sent.load() < (size_t{256} << 20)) {
      // `MSG_NOSIGNAL` turns a write to a closed connection into an error return, which ends the
      // loop. Without it, SIGPIPE would end the test process.
      ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  // Long enough that the size bound, not the time limit, is what ends the call.
  globalConfig.corvane.requestTimeout = 120;
  globalConfig.corvane.baseUrl = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto r = clients::GetProcessDefinitions(kUserToken);
  // After the join `sent` no longer changes, so the comparison at the end sees the final figure.
  peer.join();
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("Try to do request to core fail,", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().text().find("the answer goes past the 64 MiB one call may read"), std::string::npos)
      << r.error().text();
  // What the peer got to write: the bound and what the socket buffers hold.
  EXPECT_LT(sent.load(), http::kMaxAnswerBytes + (size_t{16} << 20));
}

TEST_F(Outside, IdsAreEscapedAsOnePathSegment) {
  // Put into a path unescaped, these would change it: a slash adds a segment, "?" and "#" cut the
  // path off, dot segments are resolved away, and a blank or a lone percent sign makes the URL
  // malformed.
  const std::vector<std::string> ids = {"a/b", "x?y=1", "frag#1", "..", ".", "two words", "100%", "../../auth/v1"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    stand_.clearCalls();
    ASSERT_TRUE(clients::GetProcessTaskNodes(kUserToken, id));
    // Takes the base URL as an argument, unlike its neighbours, which go by `globalConfig`.
    ASSERT_TRUE(clients::GetRoleUsers(stand_.baseUrl(), kUserToken, id));
    ASSERT_TRUE(clients::GetProcessPreview(kUserToken, id, id));
    ASSERT_TRUE(clients::TerminateInstance(kUserToken, id, {id, "key"}));
    ASSERT_TRUE(clients::GetCiTypeAttrs(kUserToken, id));
    ASSERT_TRUE(clients::QueryEntities(kUserToken, id, {}));
    // Each call reached its own route, and the one segment decodes back to the id.
    struct Want {
      const char* method;
      const char* pattern;
      size_t segment;
    };
    for (const Want& w : {Want{"GET", "/platform/v1/public/process/definitions/*/tasknodes", 5},
                          Want{"GET", "/platform/v1/roles/*/users", 3},
                          Want{"GET", "/platform/v1/public/process/definitions/*/preview/entities/*", 5},
                          Want{"POST", "/platform/v1/public/process/instances/*/terminations", 5},
                          Want{"GET", "/halvic/api/v1/ci-types-attr/*/attributes", 4},
                          Want{"POST", "/halvic/entities/*/query", 2}}) {
      std::string path = onlyPath(w.method, w.pattern);
      std::vector<std::string> parts;
      // Splits at the slashes still present in the escaped path, starting behind the leading one:
      // "/a%2Fb/x" gives "a%2Fb" and "x". An empty path, which `onlyPath` returns when no call
      // matched, skips the loop and leaves no parts, so the size check below reports it.
      for (size_t at = 1; at <= path.size();) {
        size_t slash = path.find('/', at);
        parts.push_back(path.substr(at, slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
      }
      ASSERT_GT(parts.size(), w.segment) << path;
      EXPECT_EQ(standin::percentDecode(parts[w.segment]), id) << path;
    }
    // One for each of the six client calls above. A request that missed its route would raise no
    // extra call here but would already have failed in `onlyPath`.
    EXPECT_EQ(stand_.calls().size(), 6u) << "no call went anywhere else";
  }
  // Ordinary ids stay readable.
  EXPECT_EQ(http::PathSegment("proc-def_1.v2~x"), "proc-def_1.v2~x");
  // Dots inside an ordinary id stay as they are, but a segment consisting of ".." is escaped,
  // since it would otherwise count as a step up in the path.
  EXPECT_EQ(http::PathSegment(".."), "%2E%2E");
}

TEST_F(Outside, PlatformAnswersAreReadWhateverTheirStatus) {
  stand_.on("GET", "/platform/v1/public/process/definitions",
            Answer{500, R"({"status":"OK","message":"","data":[{"procDefId":"p1","procDefKey":"k1"}]})", {}, {}});
  auto r = clients::GetProcessDefinitions(kUserToken);
  ASSERT_TRUE(r) << r.error().text();
  // The HTTP status is handed on beside the decoded answer, so judging it is left to the caller.
  EXPECT_EQ(r->httpStatus, 500);
  EXPECT_FALSE(r->parseError);
  EXPECT_EQ(r->answer.status, "OK");
  ASSERT_TRUE(r->answer.data);
  ASSERT_EQ(r->answer.data->size(), 1u);
  EXPECT_EQ((*r->answer.data)[0].procDefKey, "k1");

  // A body that is no JSON comes back with the caller's text and the raw body.
  stand_.on("POST", "/platform/v1/public/process/instances", standin::textAnswer("<html>busy</html>", 502));
  auto bad = clients::StartInstance(kUserToken, R"({"procDefId":"p1"})");
  // Two levels of failure: the outer result fails only when no answer was obtained, while
  // `parseError` inside it tells that an answer came but could not be decoded. Callers have to
  // check both before using `answer`.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->body, "<html>busy</html>");
  ASSERT_TRUE(bad->parseError);
  EXPECT_EQ(bad->parseError.text().rfind("Try to json unmarshal response body fail,", 0), 0u);

  // What was sent: the token as given, the JSON body with its content type.
  auto sent = stand_.calls("POST", "/platform/v1/public/process/instances");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), kUserToken);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].body, R"({"procDefId":"p1"})");
}

// The approval callback goes only to a path on the platform core: the path
// and the base URL are checked before anything is sent, and the call goes out
// on a connection of its own, so that it reaches the core at most once.
TEST_F(Outside, TheApprovalCallbackGoesOnlyToAPathOnThePlatformCore) {
  // Kept apart from the configuration, whose base URL each case below overwrites.
  const std::string standBase = stand_.baseUrl();
  stand_.on("POST", "/**", standin::jsonAnswer(models::CallbackResult{"OK", "Success"}));
  struct Case {
    const char* name;
    std::string baseUrl;
    std::string path;
    std::string sentTo;   // the target the stand-in got; empty: refused, nothing sent
    std::string refused;  // the start of the refusal
  } cases[] = {
      {"a path on the core", standBase, "/platform/v1/process/instances/callback?x=1",
       "/platform/v1/process/instances/callback?x=1", ""},
      {"under the base URL's path", standBase + "/core//?q#f", "/cb", "/core/cb", ""},
      {"no leading slash", standBase, "platform/cb", "",
       "Try to new http request fail,Illegal callbackUrl:platform/cb ,it must be a path on the platform core "
       "beginning with one / "},
      {"another host", standBase, "//evil.example/steal", "", "Try to new http request fail,Illegal callbackUrl:"},
      {"user info", standBase, "/@evil.example", "", "Try to new http request fail,Illegal callbackUrl:"},
      {"a backslash", standBase, "/\\evil.example", "", "Try to new http request fail,Illegal callbackUrl:"},
      {"a blank", standBase, "/cb x", "", "Try to new http request fail,Illegal callbackUrl:"},
      {"a base URL of another scheme", "ftp" + standBase.substr(4), "/cb", "",
       "Try to new http request fail,Illegal corvane base_url:ftp"},
      {"a base URL with user info", "http://user@" + standBase.substr(7), "/cb", "",
       "Try to new http request fail,Illegal corvane base_url:http://user@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_.clearCalls();
    globalConfig.corvane.baseUrl = c.baseUrl;
    // A call before it leaves a pooled connection that the callback does not take.
    ASSERT_TRUE(clients::GetCoreRoles(standBase, kUserToken));
    int connections = stand_.acceptedConnections();
    // Starts as true, so a successful callback has to clear it.
    bool unknown = true;
    auto r = clients::PostApprovalCallback(kUserToken, c.path, R"({"resultCode":"0"})", &unknown);
    if (c.sentTo.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text().rfind(c.refused, 0), 0u) << r.error().text();
      EXPECT_EQ(stand_.calls().size(), 1u) << "only the earlier call was sent";
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->answer.status, "OK");
    EXPECT_FALSE(unknown);
    auto calls = stand_.calls();
    // Index 0 is the role call made before, index 1 the callback.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].target, c.sentTo);
    EXPECT_EQ(calls[1].header("Authorization"), kUserToken);
    EXPECT_EQ(calls[1].header("Content-Type"), "application/json");
    EXPECT_EQ(calls[1].body, R"({"resultCode":"0"})");
    EXPECT_EQ(stand_.acceptedConnections(), connections + 1) << "the callback took a connection of its own";
  }
}

// The contrary rule to the platform core's answers: here the status decides before the body is
// looked at. Each call has its own error text, some quoting the status code and some the body, and
// the whole text is compared, down to the trailing blank.
TEST_F(Outside, HalvicAnswersCountOnlyWithStatus200) {
  struct Case {
    const char* name;
    const char* method;
    const char* pattern;
    std::function<Error()> call;
    const char* refused;  // the error for HTTP 503 with the body "down"
  };
  // Brings the different result types down to one `Error`, where an empty one means success. That
  // lets all calls share the `Case::call` signature.
  auto err = [](auto r) { return r ? Error() : r.error(); };
  std::vector<Case> cases = {
      {"attributes for a filter", "GET", "/halvic/api/v1/ci-types-attr/*/attributes",
       [&] { return err(clients::GetCiTypeAttrs(kUserToken, "host")); },
       "Try to request cmdb ci attr fail,response code:503 "},
      {"attributes for options", "GET", "/halvic/api/v1/ci-types-attr/*/attributes",
       [&] { return err(clients::GetEntityAttributes(kUserToken, "host")); }, "Request cmdb attribute fail,down "},
      {"reference data", "POST", "/halvic/api/v1/ci-data/reference-data/query/*",
       [&] { return err(clients::QueryReferenceData(kUserToken, "host__unit", "{}")); },
       "Try to request cmdb reference data fail,statusCode:503 "},
      {"categories", "GET", "/halvic/api/v1/base-key/categories/*",
       [&] { return err(clients::GetCategoryCodes(kUserToken, "cat-env")); }, "Request cmdb categories fail,down "},
      {"entity query", "POST", "/halvic/entities/*/query",
       [&] { return err(clients::QueryEntities(kUserToken, "host", {})); },
       "Try to request cmdb reference data fail,statusCode:503 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stand_.clearScripts();
    EXPECT_FALSE(c.call()) << "the world answers with 200";
    stand_.on(c.method, c.pattern, Answer{503, "down", {}, {}});
    Error e = c.call();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), c.refused);
    // The body is a well-formed success, so only the status can be the reason for the failure.
    stand_.on(c.method, c.pattern, Answer{201, R"({"statusCode":"OK","data":[]})", {}, {}});
    EXPECT_TRUE(c.call()) << "201 is not 200 either";
  }
}

TEST_F(Outside, HalvicRecordsReadFromTheWorld) {
  auto attrs = clients::GetEntityAttributes(kUserToken, "host");
  ASSERT_TRUE(attrs) << attrs.error().text();
  ASSERT_FALSE(attrs->parseError);
  ASSERT_TRUE(attrs->answer.data);
  bool sawRule = false;
  for (const auto& a : *attrs->answer.data) sawRule = sawRule || (a.propertyName == "ip_address" && !a.regularExpressionRule.empty());
  EXPECT_TRUE(sawRule);

  models::EntityQueryParam q;
  // The criterion names two units and the additional filter keeps those whose state is "on", which
  // leaves only unit_0001 in the answer.
  q.criteria = {"guid", "in", boost::json::array{"unit_0002", "unit_0001"}};
  q.additionalFilters = std::vector<models::EntityQueryObj>{{"state", "eq", "on"}};
  auto rows = clients::QueryEntities(kUserToken, "unit", q);
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_TRUE(rows->answer.data);
  ASSERT_EQ(rows->answer.data->size(), 1u);
  EXPECT_EQ((*rows->answer.data)[0].at("id").as_string(), "unit_0001");
  auto sent = stand_.calls("POST", "/halvic/entities/unit/query");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so the order of the fields, the absence of blanks and the order of the ids
  // within the condition all count.
  EXPECT_EQ(sent[0].body,
            R"({"criteria":{"attrName":"guid","op":"in","condition":["unit_0002","unit_0001"]},)"
            R"("additionalFilters":[{"attrName":"state","op":"eq","condition":"on"}]})");
  EXPECT_EQ(sent[0].header("Authorization"), kUserToken);
}

// The stand-in's own road: start, a task per task node posted to the plugin
// interface, approval callbacks moving the instance on, termination.
TEST(StandinRoad, InstancesCreateTasksAndFollowCallbacks) {
  standin::Standin plugin;  // plays the plugin interface of Vetrik
  plugin.on("GET", "/vetrik/api/v1/plugin/task/create/meta",
            standin::jsonAnswer(standin::TaskMeta{
                "OK", "Success", {"form-1", std::vector<standin::TaskMetaItem>{{"item-1", "halvic", "app_system", "name"}}}}));
  plugin.on("POST", "/vetrik/api/v1/plugin/task/create",
            standin::jsonAnswer(standin::TaskCreateResp{"0", "success", {}}));
  plugin.start();

  // The core needs the plugin's address to post tasks to it, so the plugin has to be running
  // before the core is built.
  standin::Options o;
  o.vetrikBaseUrl = plugin.baseUrl();
  o.jwtSigningKey = standin::base64Encode("a key for the user tokens of this test");
  standin::Standin core(o);
  core.start();
  models::GlobalConfig saved = globalConfig;
  globalConfig.corvane.baseUrl = core.baseUrl();

  // One entity with a name, bound to the node "n-review". The values can be followed through the
  // checks below: the node's definition id turns up in the query for the form's meta data, and
  // "Billing" turns up in the form, because the scripted meta data asks for the attribute "name"
  // of that entity.
  std::string body = R"({"procDefId":"proc-deploy-v1","procDefKey":"deploy_app","rootEntityOid":"o1",
    "entities":[{"oid":"o1","packageName":"halvic","entityName":"app_system","entityDataId":"app_system_0001",
                 "attrValues":[{"attrName":"name","dataValue":"Billing"}]}],
    "bindings":[{"nodeId":"n-review","nodeDefId":"def-n-review","oid":"o1","entityDataId":"app_system_0001","bindFlag":"N"}]})";
  auto started = clients::StartInstance(kUserToken, body);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_EQ(started->answer.status, "OK") << started->answer.message;
  int64_t id = started->answer.data.id;

  // Tasks need not have arrived when the client call returns, so this polls for up to about 2 s
  // (200 times 10 ms). It returns whatever is there, also after giving up; the caller's size check
  // then reports a task too few or too many.
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 200 && plugin.count("POST", "/vetrik/api/v1/plugin/task/create") < n; ++i)
      std::this_thread::sleep_for(10ms);
    return plugin.calls("POST", "/vetrik/api/v1/plugin/task/create");
  };
  auto creates = waitFor(1);
  ASSERT_EQ(creates.size(), 1u);
  standin::TaskCreateRequest first;
  ASSERT_FALSE(json::decode(creates[0].body, first));
  ASSERT_EQ(first.inputs.size(), 1u);
  EXPECT_EQ(first.inputs[0].procInstId, std::to_string(id));
  EXPECT_EQ(first.inputs[0].roleName, "APP_ADMIN");
  EXPECT_EQ(first.allowedOptions, (std::vector<std::string>{"approve", "reject"}));
  // The form travels as JSON text inside a JSON string, so it is decoded a second time, apart from
  // the request around it.
  standin::TaskForm form;
  ASSERT_FALSE(json::decode(first.inputs[0].taskFormInput, form));
  EXPECT_EQ(form.formMetaId, "form-1");
  ASSERT_EQ(form.formDataEntities.size(), 1u);
  ASSERT_EQ(form.formDataEntities[0].formItemValues.size(), 1u);
  EXPECT_EQ(form.formDataEntities[0].formItemValues[0].attrValue.as_string(), "Billing");
  EXPECT_EQ(plugin.calls("GET", "/vetrik/api/v1/plugin/task/create/meta")[0].queryValue("nodeDefId"), "def-n-review");

  // The callback of an unknown task is refused; the right one moves on to the next task node.
  auto callback = [&](const std::string& requestId) {
    standin::TaskCreateResp cb{"approve", "", {requestId, std::nullopt, std::nullopt}};
    return clients::PostApprovalCallback(kUserToken, first.inputs[0].callbackUrl, json::encode(cb));
  };
  auto unknown = callback("no-such-request");
  // The refusal arrives as an ordinary answer, so the call itself succeeds and only the message
  // tells.
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->answer.message, "None process instance found");
  auto ok = callback(first.requestId);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->answer.status, "OK");
  // The list holds all creations so far, so the new task is at index 1. Exactly two also shows
  // that the refused callback created none.
  creates = waitFor(2);
  ASSERT_EQ(creates.size(), 2u);
  standin::TaskCreateRequest second;
  ASSERT_FALSE(json::decode(creates[1].body, second));
  EXPECT_EQ(second.inputs[0].roleName, "OPS");

  auto status = clients::GetInstanceStatusQuery(kUserToken, std::to_string(id));
  ASSERT_TRUE(status);
  // The first approval has only opened the next task; the instance is not finished until that one
  // is approved too.
  EXPECT_EQ(status->answer.data.status, "InProgress");
  ASSERT_EQ(callback(second.requestId)->answer.status, "OK");
  // The last node runs without a callback, so its end can only be polled for, again for about 2 s
  // at most.
  for (int i = 0; i < 200 && core.instance(id)->status != "Completed"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(core.instance(id)->status, "Completed") << "the automated node needs no task";

  // A second instance is terminated while it waits on its first task.
  auto another = clients::StartInstance(kUserToken, body);
  ASSERT_TRUE(another);
  auto term = clients::TerminateInstance(kUserToken, std::to_string(another->answer.data.id), {});
  ASSERT_TRUE(term);
  EXPECT_EQ(term->answer.status, "OK");
  // Read without polling: the termination has to be in effect by the time its answer arrives.
  EXPECT_EQ(core.instance(another->answer.data.id)->status, "InternallyTerminated");

  // Every call to the plugin interface carried a user token signed with the configured key.
  for (const auto& c : plugin.calls()) EXPECT_EQ(c.header("Authorization").rfind("Bearer ey", 0), 0u);
  globalConfig = saved;
  // The core goes first, as it is the one that calls the plugin.
  core.stop();
  plugin.stop();
}

}  // namespace
