// Memory of one call: the server binary runs as a process of its own, and the
// high-water mark of its resident set is taken around each call of a body
// just under the body limit, shaped to cost the most once parsed; and around
// many bodies parked at once by callers without a token.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <thread>

#include "support/http.hpp"
#include "support/raw_http.hpp"
#include "support/test_db.hpp"

using namespace vetrik;

namespace {

const std::string kKey = "dGVzdC1zaWduaW5nLWtleS1mb3ItdmV0cmlrLXRlc3Rz";  // no padding
constexpr size_t kBodyBytes = 15 << 20;
constexpr long kMaxGrowthKb = 256 * 1024;

unsigned short freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A line of /proc/<pid>/status in kB, -1 when missing.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// A list of n copies of element, wrapped in before and after, as one text.
std::string listBody(const std::string& before, size_t n, const std::string& element, const std::string& after) {
  std::string s = before + "[";
  s.reserve(before.size() + n * (element.size() + 1) + after.size() + 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += element;
  }
  return s + "]" + after;
}

// As many elements as fill the body size.
size_t fill(const std::string& element) { return kBodyBytes / (element.size() + 1); }

// The server binary on a port of its own, started fresh for each body so that
// no memory left from an earlier call hides what this one takes.
class ServerProcess {
 public:
  // http: settings of the http_server section beside the port.
  ServerProcess(const std::filesystem::path& dir, const models::DatabaseConfig& db, boost::json::object http = {})
      : port_(freePort()) {
    http["port"] = std::to_string(port_);
    boost::json::object conf{
        {"http_server", http},
        {"log",
         {{"log_dir", (dir / "logs").string()}, {"access_log_enable", true}, {"db_log_enable", true}, {"level", "info"}}},
        {"database",
         {{"server", db.server}, {"port", db.port}, {"user", db.user}, {"password", db.password},
          {"database", db.database}, {"maxOpen", 4}, {"maxIdle", 2}}},
        {"corvane", {{"base_url", "http://127.0.0.1:9"}, {"jwt_signing_key", kKey}}},
    };
    std::ofstream(dir / "conf.json") << boost::json::serialize(conf);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) _exit(127);
      int out = ::open("server.out", O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      // Freed memory goes back to the allocator at once, as without the sanitizer.
      ::setenv("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0:malloc_context_size=2", 1);
      ::execl(VETRIK_BINARY_DIR "/vetrik", "vetrik", "-c", "conf.json", static_cast<char*>(nullptr));
      _exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (test::httpCall("GET", url("/nowhere"), "", {}, 2).status == 404) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

  bool ready() const { return ready_; }
  unsigned short port() const { return port_; }

  // What one call adds to the server's peak: its high-water mark after the
  // call over its resident set before it.
  long growthKb(const std::function<void()>& call) const {
    std::ofstream(("/proc/" + std::to_string(pid_) + "/clear_refs").c_str()) << "5";
    long before = statusKb(pid_, "VmRSS");
    call();
    long peak = statusKb(pid_, "VmHWM");
    // A figure that cannot be read fails the measurement instead of passing it.
    if (before < 0 || peak < 0) return std::numeric_limits<long>::max();
    return peak - before;
  }

  test::HttpAnswer post(const std::string& path, const std::string& body,
                        const std::vector<std::string>& roles = {"ROLE_A", "ROLE_B"},
                        const std::string& contentType = "application/json") const {
    std::string token = test::makeUserToken("mem", roles, kKey);
    return test::httpCall("POST", url("/vetrik/api/v1" + path), body,
                          {"Authorization: " + token, "Content-Type: " + contentType}, 120);
  }

 private:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  unsigned short port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class CallMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vetrik-memory-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "logs");
    db_ = test::freshDatabase("call_memory");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  models::DatabaseConfig db_;
};

std::string field(const std::string& body, const char* key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object() || !v.as_object().contains(key)) return "<" + body.substr(0, 200) + ">";
  const auto& f = v.as_object().at(key);
  return f.is_string() ? std::string(f.get_string()) : boost::json::serialize(f);
}

}  // namespace

TEST_F(CallMemory, BodiesUnderTheLimitStayUnderTheBound) {
  const std::string in = R"({"filters":[{"name":"id","operator":"in","value":)";
  std::string bigIn = listBody(R"({"name":"id","operator":"in","value":)", 99999, R"("")", "}");
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {"millions of in values", "/task/list", listBody(in, fill("0"), "0", "}]}"), "PARAM_VALIDATE_ERROR",
       "json: list filters[0].value holds more than 100000 elements"},
      {"millions of empty filters", "/task/list", listBody(R"({"filters":)", fill("{}"), "{}", "}"),
       "PARAM_VALIDATE_ERROR", "json: list filters holds more than 100000 elements"},
      {"lists at the bound, up to the count of values", "/task/list",
       listBody(R"({"filters":)", 4, bigIn, "}"), "PARAM_VALIDATE_ERROR",
       "Filter id goes past the 65000 values a list query can bind "},
      {"lists at the bound past the count of values", "/request-template-group/query",
       listBody(R"({"filters":)", 6, bigIn, "}"), "PARAM_VALIDATE_ERROR",
       "json: the text holds more than 500000 values"},
      {"empty objects that become large records", "/request-data/save/r1/data",
       listBody(R"({"data":)", 4, listBody(R"({"title":)", 99999, "{}", "}"), "}"), "PARAM_VALIDATE_ERROR",
       "json: field data[0].title goes past the 64 MiB of records one text may fill"},
      {"records up to their bound", "/request-data/save/r1/data",
       listBody(R"({"data":)", 1, listBody(R"({"title":)", 79000, "{}", "}"), "}"), "", ""},
      {"long texts", "/task/list",
       R"({"filters":[{"name":"id","operator":"eq","value":")" + std::string(kBodyBytes, 'x') + R"("}]})", "OK", ""},
      {"control characters the access log escapes", "/task/list", std::string(kBodyBytes, '\x01'),
       "PARAM_VALIDATE_ERROR", "invalid JSON: syntax error"},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.body.size(), size_t{16} << 20) << c.what;
    ServerProcess server(dir_, db_);
    ASSERT_TRUE(server.ready()) << "the server did not start";
    test::HttpAnswer answer;
    long grown = server.growthKb([&] { answer = server.post(c.path, c.body); });
    EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.error;
    if (*c.code) EXPECT_EQ(field(answer.body, "statusCode"), c.code) << c.what;
    if (!c.message.empty()) EXPECT_EQ(field(answer.body, "statusMessage"), c.message) << c.what;
    EXPECT_LT(grown, kMaxGrowthKb) << c.what;
    std::cout << "[ memory   ] " << c.what << ": " << grown / 1024 << " MiB\n";
  }
  // An "in" list the statement can take is run.
  ServerProcess server(dir_, db_);
  ASSERT_TRUE(server.ready());
  auto taken = server.post("/task/list", listBody(in, 65000, R"("t")", "}]}"));
  EXPECT_EQ(field(taken.body, "statusCode"), "OK") << field(taken.body, "statusMessage");
}

// A caller without any role sends the template import a body of empty parts
// just under the body limit: the bound on the parts refuses it before the
// parts cost memory or time. It adds no more to the server's peak than the
// same bytes as the data of one part do (the access log's copy included),
// where each part built cost about 80 bytes.
TEST_F(CallMemory, AnImportOfMillionsOfEmptyPartsCostsNoMoreThanItsBytes) {
  const std::string empty = "--B\r\n\r\n\r\n";  // a part without headers or data
  const size_t limit = size_t{16} << 20;
  std::string parts;
  parts.reserve(limit);
  while (parts.size() + empty.size() + 7 <= limit) parts += empty;
  const std::string head = "--Z\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string boundary;
    std::string message;
  };
  const Case cases[] = {
      {"the bytes as one part", head + parts.substr(0, limit - head.size() - 9) + "\r\n--Z--\r\n", "Z",
       "Http read upload file fail:http: no such file"},
      {"the bytes as empty parts", parts + "--B--\r\n", "B",
       "Http read upload file fail:multipart: more than 1000 parts"},
  };
  long grown[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    const auto& c = cases[i];
    ASSERT_LE(c.body.size(), limit) << c.what;
    ServerProcess server(dir_, db_);
    ASSERT_TRUE(server.ready()) << "the server did not start";
    test::HttpAnswer answer;
    auto start = std::chrono::steady_clock::now();
    grown[i] = server.growthKb([&] {
      answer = server.post("/request-template/import", c.body, {}, "multipart/form-data; boundary=" + c.boundary);
    });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(answer.status, 500) << c.what << ": " << answer.error;
    EXPECT_EQ(answer.body, R"({"statusCode":"PARAM_HANDLE_ERROR","statusMessage":")" + c.message + R"(","data":null})")
        << c.what;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.what;
    std::cout << "[ memory   ] " << c.what << ": " << grown[i] / 1024 << " MiB in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  }
  EXPECT_LT(grown[1], grown[0] + 16 * 1024) << "the parts cost " << (grown[1] - grown[0]) / 1024 << " MiB";
}

namespace {

// How many of the connections get the answer within the time, all waiting
// together.
size_t answeredWithin(std::vector<std::unique_ptr<test::RawConnection>>& conns, double seconds, int status,
                      const std::string& body) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  size_t n = 0;
  for (auto& c : conns) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    auto a = c->readAnswer(false, std::max(left, 0.1));
    n += a && a->status == status && a->body == body ? 1 : 0;
  }
  return n;
}

}  // namespace

// 64 imports of 16 MiB without a token, each parked with 15 MiB sent: each is
// answered 401 before its body is read, and the server's memory stays low.
TEST_F(CallMemory, BodiesParkedWithoutATokenAreRefusedOnTheirHead) {
  ServerProcess server(dir_, db_);
  ASSERT_TRUE(server.ready()) << "the server did not start";
  const std::string head =
      "POST /vetrik/api/v1/request-template/import HTTP/1.1\r\nHost: x\r\nContent-Length: 16777216\r\n"
      "Content-Type: multipart/form-data; boundary=b\r\n\r\n";
  const std::string mib(1 << 20, 'x');
  std::vector<std::unique_ptr<test::RawConnection>> conns;
  size_t refused = 0;
  long grown = server.growthKb([&] {
    for (int i = 0; i < 64; ++i) {
      conns.push_back(std::make_unique<test::RawConnection>(server.port()));
      conns.back()->send(head + mib);
    }
    refused = answeredWithin(conns, 5, 401, R"({"status":"ERROR","message":"Core token validate fail ","data":null})");
    // The rest of the 15 MiB, as far as the server takes it.
    for (auto& c : conns) {
      for (int k = 1; k < 15 && c->send(mib); ++k) {
      }
    }
  });
  EXPECT_EQ(refused, conns.size());
  EXPECT_LT(grown, 128 * 1024);
  std::cout << "[ memory   ] 64 parked bodies without a token: " << grown / 1024 << " MiB\n";
}

// 32 bodies of 15 MiB on the open entity query, which needs no token: two fit
// the 32 MiB given to the bodies, the others wait unread and get 503.
TEST_F(CallMemory, BodiesOnTheOpenRouteStayWithinTheBodiesMemory) {
  ServerProcess server(dir_, db_, {{"max_body_memory_mb", 32}});
  ASSERT_TRUE(server.ready()) << "the server did not start";
  const std::string head =
      "POST /vetrik/entities/request/query HTTP/1.1\r\nHost: x\r\nContent-Length: 15728640\r\n\r\n";
  const std::string body((15 << 20) - 1, '{');
  std::vector<std::unique_ptr<test::RawConnection>> conns;
  size_t busy = 0;
  long grown = server.growthKb([&] {
    for (int i = 0; i < 32; ++i) conns.push_back(std::make_unique<test::RawConnection>(server.port()));
    std::vector<std::thread> senders;
    for (auto& c : conns) senders.emplace_back([&c, &head, &body] { c->send(head + body); });
    for (auto& t : senders) t.join();
    busy = answeredWithin(conns, 3, 503,
                          R"({"statusCode":"SERVER_HANDLE_ERROR","statusMessage":"The server is reading too many )"
                          R"(request bodies at once, try again later","data":[]})");
  });
  EXPECT_GE(busy, 29u);
  EXPECT_LT(grown, 128 * 1024);
  std::cout << "[ memory   ] 32 parked bodies on the open route: " << grown / 1024 << " MiB\n";
}
