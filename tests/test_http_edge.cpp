// The HTTP frame against hostile clients: header injection, request smuggling,
// HEAD framing, 100-continue, slow connections, calls refused on their head,
// the bodies' memory, the connection caps and running out of descriptors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "api/middleware/auth.hpp"
#include "api/routes.hpp"
#include "common/log/log.hpp"
#include "models/config.hpp"
#include "support/http.hpp"
#include "support/log_capture.hpp"
#include "support/raw_http.hpp"
#include "support/server.hpp"

using namespace vetrik;
using test::RawConnection;

namespace {

// Large enough to keep a slow reader busy: at 256 KiB every 100 ms it takes 64 rounds, or about
// 6.4 seconds.
constexpr size_t kBigAnswer = 16 * 1024 * 1024;

// Echoes the id, the body or a header taken from the request, so the tests can see on the raw
// connection what the server made of their bytes.
std::unique_ptr<api::Router> edgeFixture() {
  auto r = std::make_unique<api::Router>();
  r->use(api::crossHandler());
  auto g = r->group("/vetrik/api/v1", {});
  g.GET("/request/:requestId", [](api::Context& c) { c.text(200, "get-request " + c.param("requestId")); });
  g.POST("/request/:requestId", [](api::Context& c) { c.text(200, "body=" + c.body); });
  g.GET("/big", [](api::Context& c) { c.data(200, "application/octet-stream", std::string(kBigAnswer, 'x')); });
  g.GET("/header", [](api::Context& c) {
    // A header value taken from the query as it is, the way a file name or a
    // stored name reaches a header.
    c.setHeader(c.query("name"), c.query("value"));
    c.text(200, "with header");
  });
  return r;
}

// Each line in extra must bring its own line break; the empty line added after it ends the head.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// Content-Length is counted from the body, so a test that needs a wrong or missing length writes
// its head by hand.
std::string post(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "\r\n" + body;
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace

TEST(ResponseSplitting, RedirectLocationIsThePathAsItCame) {
  test::TestServer server(edgeFixture());
  // The path holds line breaks in percent-encoded form. Written decoded into Location, they would
  // end that header and start new ones.
  const std::string attack = "/vetrik/api/v1/request/x%0d%0aSet-Cookie:%20SESSION=attacker%0d%0aX-Injected:%201";
  struct Case { std::string request; int status; std::string location; };
  // The slash is taken off the path as it was sent, without decoding the rest. In the last case
  // the slash itself is encoded: "%2F" is cut off while "%20" stays.
  const Case cases[] = {
      {get(attack + "/"), 301, attack},
      {get(attack + "/?a=1"), 301, attack + "?a=1"},
      {post(attack + "/", "{}"), 307, attack},
      {get("/vetrik/api/v1/request/a%20b%2F"), 301, "/vetrik/api/v1/request/a%20b"},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request));
    auto a = conn.readAnswer();
    ASSERT_TRUE(a) << c.request;
    EXPECT_EQ(a->status, c.status) << c.request;
    EXPECT_EQ(a->header("Location"), c.location);
    EXPECT_EQ(a->count("Set-Cookie"), 0u);
    EXPECT_EQ(a->count("X-Injected"), 0u);
  }
}

TEST(ResponseSplitting, AnswersWithLineBreaksInAHeaderAreNeverWritten) {
  // The capture and the swap are declared before the server and so outlive it; the server can log
  // until it has stopped.
  test::LogCapture log("server");
  test::LoggerSwap swap(serverLogger, log.logger());
  test::TestServer server(edgeFixture());
  const char* values[] = {"a%0d%0aX-Injected:%201", "a%0aX-Injected:%201", "a%0dX-Injected:%201", "a%00X-Injected:%201"};
  const char* names[] = {"Location", "Content-Disposition", "Access-Control-Allow-Origin"};
  for (const char* name : names) {
    for (const char* value : values) {
      RawConnection conn(server.port());
      // Reading the query decodes the value, so the handler passes real line breaks or a NUL to
      // setHeader.
      ASSERT_TRUE(conn.send(get(std::string("/vetrik/api/v1/header?name=") + name + "&value=" + value)));
      auto a = conn.readAnswer();
      ASSERT_TRUE(a) << name << " " << value;
      // The whole answer is replaced by a 500. The header is not cut or cleaned but left out, and
      // that includes the one named in the query.
      EXPECT_EQ(a->status, 500) << name << " " << value;
      EXPECT_EQ(a->count("X-Injected"), 0u);
      EXPECT_EQ(a->count(name), 0u) << name;
    }
  }
  // One entry per refused answer: 3 names times 4 values.
  EXPECT_EQ(log.entries("Refuse answer header").size(), 12u);
  // A clean value still goes out, and a folded Origin reaches the echo as one line.
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send(get("/vetrik/api/v1/header?name=Content-Disposition&value=attachment")));
  auto clean = conn.readAnswer();
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->status, 200);
  EXPECT_EQ(clean->header("Content-Disposition"), "attachment");
  // The blank at the start of the second line makes it a continuation of Origin, so "X-Injected"
  // is part of that value and not a header. The break is replaced by a single blank in the echo.
  ASSERT_TRUE(conn.send(get("/vetrik/api/v1/request/r1", "Origin: http://a\r\n X-Injected: 1\r\n")));
  auto folded = conn.readAnswer();
  ASSERT_TRUE(folded);
  EXPECT_EQ(folded->count("X-Injected"), 0u);
  EXPECT_EQ(folded->header("Access-Control-Allow-Origin"), "http://a X-Injected: 1");
}

// A body that the server does not read as a body must never run as the next
// request on the connection.
TEST(Smuggling, TransferEncodingOtherThanChunkedAloneIsRefusedAndTheConnectionClosed) {
  test::TestServer server(edgeFixture());
  const std::string smuggled = get("/vetrik/api/v1/request/smuggled");
  // The closing chunk is 5 bytes long, which is why the mixed cases below state a Content-Length
  // of 5. By either header the body would end here and the bytes after it would look like a new
  // request.
  const std::string chunk = "0\r\n\r\n";
  struct Case { std::string head; int status; };
  const Case cases[] = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked;x=1\r\n", 400},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 501},
      {"Transfer-Encoding: xchunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(chunk.size() + smuggled.size()) + "\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    // The second request goes out in the same write, so its bytes are already there when the
    // server decides about the first.
    ASSERT_TRUE(conn.send("POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + chunk + smuggled));
    auto a = conn.readAnswer();
    ASSERT_TRUE(a) << c.head;
    EXPECT_EQ(a->status, c.status) << c.head;
    EXPECT_EQ(a->header("Connection"), "close") << c.head;
    // Nothing may follow the refusal; an answer here would mean that the second request had been
    // run.
    std::string rest = conn.readToClose();
    EXPECT_EQ(rest, "") << c.head;
    EXPECT_TRUE(conn.closedWithin(5)) << c.head;
  }
  // HTTP/1.0 has no transfer codings at all.
  RawConnection old(server.port());
  // The chunked body is well formed, so the protocol version alone is the reason for the refusal.
  ASSERT_TRUE(old.send("POST /vetrik/api/v1/request/r1 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
  auto a = old.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);

  // Chunked alone is read as the body, and the connection goes on.
  RawConnection conn(server.port());
  // The capital letter is deliberate, as coding names ignore case. Here the second request is a
  // proper one that follows a complete body, so it has to be answered.
  ASSERT_TRUE(conn.send("POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n" + smuggled));
  auto first = conn.readAnswer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, "body=hello");
  auto second = conn.readAnswer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "get-request smuggled");
}

// The lines that frame a chunked body (a chunk's size with its extensions, the
// trailer) are held until they end: one that never ends is refused once it is
// long, rather than read on into memory that no limit counts.
TEST(Smuggling, EndlessChunkLinesAreRefused) {
  test::TestServer server(edgeFixture());
  const std::string endless[] = {"1;x=", "5\r\nhello\r\n0\r\nX-Trailer: "};
  const std::string piece(64 * 1024, 'a');
  for (const auto& start : endless) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                          start));
    for (size_t sent = 0; sent < (8u << 20) && conn.send(piece);) sent += piece.size();
    auto a = conn.readAnswer(false, 5);
    ASSERT_TRUE(a) << start << ": 8 MiB of one line read on";
    EXPECT_EQ(a->status, 400) << start;
    EXPECT_TRUE(conn.closedWithin(5)) << start;
  }
}

TEST(Head, AnswersCarryTheHeadOfTheGetAndNoBody) {
  test::TestServer server(edgeFixture());
  RawConnection conn(server.port());
  struct Case { std::string target; int status; std::string body; };
  const Case cases[] = {
      {"/vetrik/api/v1/request/r1", 200, "get-request r1"},
      {"/vetrik/api/v1/nowhere", 404, "404 page not found"},
      {"/vetrik/api/v1/request/r1/", 301, ""},
  };
  for (const auto& c : cases) {
    auto whole = [&](const std::string& method) { return method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
    ASSERT_TRUE(conn.send(whole("GET")));
    auto got = conn.readAnswer();
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(got->status, c.status);
    // An empty body in the table means that the text is not fixed; the length and the repeated GET
    // are still compared with what came back.
    if (!c.body.empty()) EXPECT_EQ(got->body, c.body);
    // HEAD, then GET on the same connection: the second answer starts right
    // after the first head.
    ASSERT_TRUE(conn.send(whole("HEAD") + whole("GET")));
    // The argument tells the reader that no body follows, although Content-Length states one.
    auto head = conn.readAnswer(true);
    ASSERT_TRUE(head) << c.target;
    EXPECT_EQ(head->status, c.status) << c.target;
    EXPECT_EQ(head->header("Content-Length"), std::to_string(got->body.size())) << c.target;
    EXPECT_EQ(head->header("Content-Type"), got->header("Content-Type"));
    EXPECT_EQ(head->header("Location"), got->header("Location"));
    auto after = conn.readAnswer();
    ASSERT_TRUE(after) << c.target;
    EXPECT_EQ(after->status, c.status) << c.target;
    EXPECT_EQ(after->body, got->body) << c.target;
  }
  // A large answer too: the head only.
  ASSERT_TRUE(conn.send("HEAD /vetrik/api/v1/big HTTP/1.1\r\nHost: x\r\n\r\n" + get("/vetrik/api/v1/request/r2")));
  auto big = conn.readAnswer(true);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->header("Content-Length"), std::to_string(kBigAnswer));
  auto next = conn.readAnswer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "get-request r2");
}

TEST(ExpectContinue, TheBodyIsAskedForOrRefusedAtOnce) {
  test::TestServer server(edgeFixture());
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.send("POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The body has not been sent yet, so a server that waited for it in silence would run into the 5
  // second limit.
  auto interim = conn.readAnswer(false, 5);
  ASSERT_TRUE(interim) << "no 100 Continue";
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.send("hello"));
  auto final = conn.readAnswer();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 200);
  EXPECT_EQ(final->body, "body=hello");

  // Over the body limit: the refusal comes without the body being sent.
  RawConnection big(server.port());
  // The body is announced with one byte too many and never sent, so the refusal has to come from
  // Content-Length alone.
  ASSERT_TRUE(big.send("POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       std::to_string(16 * 1024 * 1024 + 1) + "\r\nExpect: 100-continue\r\n\r\n"));
  auto refused = big.readAnswer(false, 5);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  // The connection can not be used again, since the server could not tell a late body from a new
  // request.
  EXPECT_TRUE(big.closedWithin(5));
}

// The token check as the system's router has it, on an import route and the
// open entity query.
class RefusedOnTheHead : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "dGVzdC1zaWduaW5nLWtleS1mb3ItdmV0cmlrLXRlc3Rz";
  void SetUp() override { globalConfig.corvane.jwtSigningKey = kKey; }
  void TearDown() override { globalConfig = models::GlobalConfig{}; }

  static std::unique_ptr<api::Router> fixture() {
    auto r = std::make_unique<api::Router>();
    auto g = r->group("/vetrik/api/v1", {api::AuthCoreRequestToken()}, api::CoreRequestTokenAccepted);
    g.POST("/request-template/import", [](api::Context& c) { c.text(200, "read " + std::to_string(c.body.size())); });
    r->handle("POST", "/vetrik/entities/request/query",
              [](api::Context& c) { c.text(200, "read " + std::to_string(c.body.size())); }, api::Blocking::no);
    return r;
  }
  static std::string token() { return "Authorization: " + test::makeUserToken("u", {"R"}, kKey) + "\r\n"; }

  test::LogCapture log{"server"};
  test::LoggerSwap swap{serverLogger, log.logger()};
};

// A call that will be refused is answered as soon as its head is in, without
// its body being read, and its connection is closed after a short drain.
TEST_F(RefusedOnTheHead, RefusalsComeBeforeTheBodyAndTheConnectionCloses) {
  test::TestServer server(fixture());
  const std::string refused = R"({"status":"ERROR","message":"Core token validate fail ","data":null})";
  const std::string continues = "Expect: 100-continue\r\n";
  struct Case { std::string target; std::string extra; bool sendsBody; int status; std::string body; };
  const Case cases[] = {
      {"/vetrik/api/v1/request-template/import", "", true, 401, refused},
      {"/vetrik/api/v1/request-template/import", "Authorization: Bearer x.y.z\r\n", true, 401, refused},
      {"/vetrik/api/v1/nowhere", token(), true, 404, "404 page not found"},
      {"/vetrik/api/v1/request-template/import", continues, false, 401, refused},
      {"/vetrik/api/v1/nowhere", continues, false, 404, "404 page not found"},
  };
  const std::string mib(1 << 20, 'x');
  for (const auto& c : cases) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n" + c.extra +
                          "\r\n" + (c.sendsBody ? mib : "")));
    auto a = conn.readAnswer(false, 5);
    ASSERT_TRUE(a) << c.target << " " << c.extra << ": no answer before the body";
    EXPECT_EQ(a->status, c.status) << c.extra;
    EXPECT_EQ(a->body, c.body) << c.extra;
    EXPECT_EQ(a->header("Connection"), "close") << c.extra;
    EXPECT_TRUE(conn.closedWithin(5)) << c.extra;
  }
  EXPECT_EQ(log.entries("Validate core token fail").size(), 3u);
}

// Calls that will be served still have their bodies read whole, and a small
// refused call whose body came with its head keeps its connection.
TEST_F(RefusedOnTheHead, CallsThatWillBeServedAreReadWhole) {
  test::TestServer server(fixture());
  const std::string half(512 * 1024, 'x');
  for (const std::string& target : {std::string("/vetrik/api/v1/request-template/import"),
                                    std::string("/vetrik/entities/request/query")}) {
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n" + token() +
                          "\r\n" + half));
    EXPECT_FALSE(conn.readAnswer(false, 0.5)) << target << ": answered before the body";
    ASSERT_TRUE(conn.send(half));
    auto a = conn.readAnswer();
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->body, "read 1048576");
  }
  RawConnection conn(server.port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conn.send(post("/vetrik/api/v1/request-template/import", "{}")));
    auto a = conn.readAnswer();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 401);
    EXPECT_EQ(a->header("Connection"), "");
  }
}

// The cap filled with whole heads that announce bodies and drip them, without
// a token: each is refused at once and, while it closes, gives its place to a
// caller with a token.
TEST_F(RefusedOnTheHead, AtTheCapDrippersWithoutATokenMakeRoom) {
  test::TestServer server(fixture(), api::ServerOptions{.ioThreads = 2, .maxConnections = 8});
  std::vector<std::unique_ptr<RawConnection>> drippers;
  for (int i = 0; i < 8; ++i) {
    drippers.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(drippers.back()->send(
        "POST /vetrik/api/v1/request-template/import HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nx"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawConnection caller(server.port());
  ASSERT_TRUE(caller.send(post("/vetrik/api/v1/request-template/import", "{}", token())));
  auto a = caller.readAnswer(false, 1.5);
  ASSERT_TRUE(a) << "locked out at the cap";
  EXPECT_EQ(a->body, "read 2");
}

// A body must be whole within its time limit, however steadily it trickles;
// the limit grows with the body's size.
TEST(SlowBodies, ABodyIsDroppedAtItsWholeLimit) {
  // 2 s and a second for each 5 bytes: 8 s for 30 bytes.
  test::TestServer server(edgeFixture(), api::ServerOptions{.idleSeconds = 2, .bodySeconds = 2, .bodyBytesPerSecond = 5});
  auto trickle = [&](int msPerByte) {
    RawConnection conn(server.port());
    EXPECT_TRUE(conn.send("POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n"));
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(msPerByte));
      if (!conn.send("x") || conn.closedWithin(0)) {
        return std::make_pair(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                              std::optional<test::RawAnswer>());
      }
    }
    return std::make_pair(0.0, conn.readAnswer(false, 5));
  };
  // 12 s at 400 ms a byte: dropped at 8 s, though every byte came within the idle limit.
  auto [droppedAfter, none] = trickle(400);
  EXPECT_FALSE(none);
  EXPECT_GT(droppedAfter, 7.0);
  EXPECT_LT(droppedAfter, 11.0);
  // 3 s at 100 ms a byte: past the 2 s a body of no size has, well within its 8 s.
  auto [notDropped, answer] = trickle(100);
  EXPECT_EQ(notDropped, 0.0);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "body=" + std::string(30, 'x'));
}

// The bodies of calls not yet answered hold at most so much memory together:
// a call that would pass it waits unread, and is answered 503 when no room
// frees within the wait.
TEST(BodyMemory, ACallPastItWaitsThenGets503) {
  models::GlobalConfig config;
  ASSERT_FALSE(json::decode(R"({"http_server":{"max_body_memory_mb":1}})", config));
  ASSERT_EQ(config.httpServer.maxBodyMemoryMb, 1);
  ASSERT_EQ(api::ServerOptions{}.bodyMemory, size_t{256} << 20);
  test::TestServer server(edgeFixture(), api::ServerOptions{
      .bodyMemory = static_cast<size_t>(config.httpServer.maxBodyMemoryMb) << 20, .bodyMemoryWaitSeconds = 2});
  const size_t size = 700 * 1024;
  const std::string head =
      "POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  const std::string body(size, 'b');
  RawConnection holder(server.port());
  ASSERT_TRUE(holder.send(head + body.substr(0, 1000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  RawConnection refused(server.port());
  ASSERT_TRUE(refused.send(head));
  auto start = std::chrono::steady_clock::now();
  auto busy = refused.readAnswer(false, 10);
  ASSERT_TRUE(busy) << "no answer";
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "did not wait";
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(busy->body, R"({"statusCode":"SERVER_HANDLE_ERROR","statusMessage":"The server is reading too many )"
                        R"(request bodies at once, try again later","data":[]})");
  EXPECT_TRUE(refused.closedWithin(5));

  // Room that frees within the wait lets the waiting call go on.
  RawConnection waiting(server.port());
  ASSERT_TRUE(waiting.send(head));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(holder.send(body.substr(1000)));
  auto first = holder.readAnswer();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  ASSERT_TRUE(waiting.send(body));
  auto second = waiting.readAnswer();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body.size(), size + 5);
}

// One call alone may pass the bodies' memory, however its body is framed; and
// calls that together pass it are read in turn, none left waiting on room that
// the others hold, sized or chunked.
TEST(BodyMemory, ACallAloneMayPassItAndCallsTogetherAreReadInTurn) {
  const std::string body(3 << 20, 'b');
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 64 * 1024) chunked += "10000\r\n" + body.substr(i, 64 * 1024) + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string head = "POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\n";
  const std::string calls[] = {head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                               head + "Transfer-Encoding: chunked\r\n\r\n" + chunked};
  struct Case { size_t bodyMemory; int together; };
  for (const Case c : {Case{1 << 20, 1}, Case{4 << 20, 6}}) {
    test::TestServer server(edgeFixture(), api::ServerOptions{.ioThreads = 4, .bodyMemory = c.bodyMemory});
    for (const auto& call : calls) {
      auto answers = test::runTogether(c.together, [&](int) {
        RawConnection conn(server.port());
        std::thread sender([&] { conn.send(call); });
        auto a = conn.readAnswer(false, 30);
        conn.close();
        sender.join();
        return a ? std::make_pair(a->status, a->body.size()) : std::make_pair(0, size_t{0});
      });
      for (const auto& [status, size] : answers) {
        EXPECT_EQ(status, 200) << c.together << " at once: " << call.substr(head.size(), 30);
        EXPECT_EQ(size, body.size() + 5);
      }
    }
  }
}

// Connections whose bytes keep moving live past the idle limit; one that
// stands still, or that trickles its head, is dropped.
class SlowConnections : public ::testing::Test {
 protected:
  // The two limits differ so that a test can tell them apart: 2 seconds without any bytes, and 3
  // seconds to finish a request's head.
  test::TestServer server{edgeFixture(), api::ServerOptions{.idleSeconds = 2, .headerSeconds = 3}};
};

TEST_F(SlowConnections, AMovingUploadGoesOnPastTheIdleLimit) {
  RawConnection conn(server.port());
  const std::string body = "0123456789ab";
  // The head is complete from the start. The upload then takes about 4.8 seconds, longer than the
  // head limit too, which must not apply to the body.
  ASSERT_TRUE(conn.send("POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n"));
  for (char ch : body) {  // 12 x 400 ms: twice the idle limit
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_TRUE(conn.send(std::string(1, ch)));
  }
  auto a = conn.readAnswer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "body=" + body);
}

TEST_F(SlowConnections, AMovingDownloadGoesOnPastTheIdleLimit) {
  RawConnection conn(server.port(), 16 * 1024);
  ASSERT_TRUE(conn.send(get("/vetrik/api/v1/big")));
  std::string got;
  // The total is unknown until the head has arrived; npos keeps the loop going until then.
  size_t want = std::string::npos;
  auto start = std::chrono::steady_clock::now();
  while (got.size() < want) {  // 256 KiB every 100 ms: over 5 s in all
    // One round reads at most 256 KiB, in pieces of whatever size arrives, and then pauses to hold
    // the pace down.
    for (size_t tick = 0; tick < 256 * 1024 && got.size() < want;) {
      std::string piece = conn.readSome(256 * 1024 - tick, 5);
      ASSERT_FALSE(piece.empty()) << "cut after " << got.size() << " bytes";
      got += piece;
      tick += piece.size();
      size_t headEnd = got.find("\r\n\r\n");
      // Set once: the head, its 4 byte end mark and the body. With a head of 100 bytes before the
      // mark, want is 104 + 16777216.
      if (want == std::string::npos && headEnd != std::string::npos) want = headEnd + 4 + kBigAnswer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got.size(), want);
  // Guards the test itself: a download done within the idle limit of 2 seconds would show nothing.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(SlowConnections, StillOrTricklingConnectionsAreDropped) {
  // Never sends a byte, so the limits have to run from the moment of connecting and not from the
  // first request.
  RawConnection still(server.port());
  EXPECT_TRUE(still.closedWithin(10));

  // A byte every 300 ms keeps this connection from ever being idle for 2 seconds, so only the
  // limit on the head can end it.
  RawConnection loris(server.port());
  ASSERT_TRUE(loris.send("GET /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nX-Slow: "));
  auto start = std::chrono::steady_clock::now();
  bool dropped = false;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A send can still succeed after the other side has closed, so the closing is looked for as
    // well.
    if (!loris.send("a") || loris.closedWithin(0)) {
      dropped = true;
      break;
    }
  }
  EXPECT_TRUE(dropped);
  // A second keep-alive request may wait its idle period, then gets its own head limit.
  RawConnection keep(server.port());
  ASSERT_TRUE(keep.send(get("/vetrik/api/v1/request/r1")));
  ASSERT_TRUE(keep.readAnswer());
  // Within the idle limit of 2 seconds. If the head limit ran from the first request, this pause
  // would use up half of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(keep.send(get("/vetrik/api/v1/request/r2")));
  auto again = keep.readAnswer();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "get-request r2");
}

// Connections in the middle of a call hold their place at the cap.
TEST(ConnectionCap, ConnectionsPastTheCapWaitWhileTheOpenOnesAreInACall) {
  models::GlobalConfig config;
  ASSERT_FALSE(json::decode(R"({"http_server":{"port":"0","max_connections":2}})", config));
  ASSERT_EQ(config.httpServer.maxConnections, 2);
  test::TestServer server(edgeFixture(), api::ServerOptions{
                                             .ioThreads = 2,
                                             .maxConnections = static_cast<size_t>(config.httpServer.maxConnections)});
  auto first = std::make_unique<RawConnection>(server.port());
  RawConnection second(server.port());
  const std::string half = "POST /vetrik/api/v1/request/r1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234";
  for (RawConnection* c : {first.get(), &second}) ASSERT_TRUE(c->send(half));
  RawConnection third(server.port());
  ASSERT_TRUE(third.connected());
  ASSERT_TRUE(third.send(get("/vetrik/api/v1/request/r3")));
  EXPECT_FALSE(third.readAnswer(false, 1.5)) << "answered past the cap";
  first.reset();
  auto a = third.readAnswer(false, 10);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "get-request r3");
  // The held one is still served.
  ASSERT_TRUE(second.send("56789"));
  auto b = second.readAnswer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "body=0123456789");
}

// At the cap, connections idle between calls and those still sending their
// head are closed, oldest first, so that a new caller gets in at once rather
// than after their time limits.
TEST(ConnectionCap, IdleAndHalfHeadConnectionsMakeRoomOldestFirst) {
  test::TestServer server(edgeFixture(), api::ServerOptions{.ioThreads = 2, .maxConnections = 4});
  std::vector<std::unique_ptr<RawConnection>> held;
  held.push_back(std::make_unique<RawConnection>(server.port()));
  ASSERT_TRUE(held[0]->send(get("/vetrik/api/v1/request/idle")));
  ASSERT_TRUE(held[0]->readAnswer());  // now idle between calls, kept alive
  for (int i = 1; i < 4; ++i) {
    held.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(held[i]->send("GET /vetrik/api/v1/request/h" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Each caller stays connected, idle after its call but younger than the
  // half heads, so the next one takes the place of the next oldest.
  std::vector<std::unique_ptr<RawConnection>> callers;
  for (int round = 0; round < 2; ++round) {
    callers.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(callers.back()->send(get("/vetrik/api/v1/request/new")));
    auto a = callers.back()->readAnswer(false, 5);
    ASSERT_TRUE(a) << "round " << round << ": locked out at the cap";
    EXPECT_EQ(a->body, "get-request new");
    EXPECT_TRUE(held[round]->closedWithin(5)) << "the oldest, " << round << ", is still open";
  }
  // The younger half heads were left alone and are served once whole.
  for (int i = 2; i < 4; ++i) {
    ASSERT_TRUE(held[i]->send("\r\n"));
    auto a = held[i]->readAnswer(false, 5);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->body, "get-request h" + std::to_string(i));
  }
}

// A connection closed at the cap while its head comes in is dropped with its
// call unserved: a call that runs is always answered, so a client that lost
// its connection knows that nothing was done. Callers in and out of the cap
// race the closing: idle between calls, with a head just sent, or pipelined.
TEST(ConnectionCap, ACallThatRunsIsAnswered) {
  std::atomic<int> served{0};
  auto r = std::make_unique<api::Router>();
  auto g = r->group("/vetrik/api/v1", {});
  g.GET("/c", [&](api::Context& c) {
    ++served;
    c.text(200, "ok");
  });
  g.POST("/c", [&](api::Context& c) {
    ++served;
    c.text(200, "ok");
  });
  test::TestServer server(std::move(r), api::ServerOptions{.ioThreads = 4, .maxConnections = 6});
  const std::string calls[] = {get("/vetrik/api/v1/c"), post("/vetrik/api/v1/c", "{}"),
                               post("/vetrik/api/v1/c", "{}") + get("/vetrik/api/v1/c")};
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 12; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        RawConnection conn(server.port());
        int kind = (t + i) % 4;
        if (kind == 3) {  // half a head, left to be closed
          conn.send("GET /vetrik/api/v1/c HTTP/1.1\r\nHost: x\r\n");
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        for (int round = 0; round < 3 && conn.send(calls[kind]); ++round) {
          int answers = kind == 2 ? 2 : 1;
          for (; answers > 0 && conn.readAnswer(false, 10); --answers) ++answered;
          if (answers > 0) break;
          std::this_thread::sleep_for(std::chrono::microseconds(300 * (i % 5)));
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_GT(answered.load(), 1000);
  EXPECT_EQ(served.load(), answered.load()) << "calls served whose answer never came";
}

TEST(ConnectionCap, OneAddressHoldsNoMoreThanItsCap) {
  models::GlobalConfig config;
  ASSERT_FALSE(json::decode(R"({"http_server":{"max_connections_per_address":2}})", config));
  ASSERT_EQ(config.httpServer.maxConnectionsPerAddress, 2);
  ASSERT_EQ(models::GlobalConfig{}.httpServer.maxConnectionsPerAddress, 0) << "on by default";
  test::TestServer server(edgeFixture(), api::ServerOptions{
      .maxConnectionsPerAddress = static_cast<size_t>(config.httpServer.maxConnectionsPerAddress)});
  auto first = std::make_unique<RawConnection>(server.port());
  RawConnection second(server.port());
  for (RawConnection* c : {first.get(), &second}) {
    ASSERT_TRUE(c->send(get("/vetrik/api/v1/request/r1")));
    ASSERT_TRUE(c->readAnswer());
  }
  RawConnection third(server.port());
  third.send(get("/vetrik/api/v1/request/r3"));
  EXPECT_FALSE(third.readAnswer(false, 2)) << "answered past the address's cap";
  EXPECT_TRUE(third.closedWithin(2));
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawConnection fourth(server.port());
  ASSERT_TRUE(fourth.send(get("/vetrik/api/v1/request/r4")));
  auto a = fourth.readAnswer(false, 5);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "get-request r4");
}

// With every descriptor of the process in use, the acceptor neither spins
// nor floods the log, and open connections go on being served.
TEST(Descriptors, RunningOutPausesAcceptingAndLogsOnce) {
  size_t openNow = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++openNow;
  // The limit is lowered to 256 below, and the server and the connections need some room under it.
  if (openNow > 200) GTEST_SKIP() << openNow << " descriptors open already";
  test::LogCapture log("server");
  test::LoggerSwap swap(serverLogger, log.logger());
  test::TestServer server(edgeFixture(), api::ServerOptions{.ioThreads = 2});
  // Accepted before descriptors run out, to show later that open connections are still served.
  RawConnection held(server.port());
  ASSERT_TRUE(held.send(get("/vetrik/api/v1/request/r1")));
  ASSERT_TRUE(held.readAnswer());

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered; a process may raise that again up to the hard limit, which
  // stays as it was.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens files until the limit is hit, then gives one back. Client and server share this process:
  // the client's socket takes that last descriptor, and the server has none left to accept the
  // connection with.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  auto waiting = std::make_unique<RawConnection>(server.port());  // takes the last descriptor
  bool waitingConnected = waiting->connected();

  // Lets the first failed accept and its log line pass before the measuring starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ::getrusage(RUSAGE_SELF, &after);
  // User and system time together, in seconds; the microseconds are scaled by 1e6.
  auto cpu = [](const rusage& u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double used = cpu(after) - cpu(before);

  bool heldServed = held.send(get("/vetrik/api/v1/request/r2"));
  auto heldAnswer = held.readAnswer(false, 10);

  // Descriptors and limit are put back before the first ASSERT after the shortage, since a failed
  // one leaves the function and the tests that follow would inherit the low limit.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(waitingConnected);
  // A thread retrying without a pause would use about one full second here.
  EXPECT_LT(used, 0.5) << "CPU seconds used in one second of waiting for descriptors";
  EXPECT_TRUE(heldServed);
  ASSERT_TRUE(heldAnswer);
  EXPECT_EQ(heldAnswer->body, "get-request r2");

  // Descriptors back: the waiting connection is accepted and served.
  ASSERT_TRUE(waiting->send(get("/vetrik/api/v1/request/r3")));
  auto late = waiting->readAnswer(false, 10);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "get-request r3");
  auto entries = log.entries("Accept connection fail");
  // The shortage lasted well over a second, so a line for every retry would have given more than
  // one entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(std::string(entries[0]["error"].as_string()).find("open files"), std::string::npos);
}
