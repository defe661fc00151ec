// A stopped or hung dependency (the object store, the platform core, MariaDB)
// costs the calls that use it a bounded wait and a clear error, and costs the
// calls that do not use it nothing: the server answers them all the same.
//
// Every limit here is a generous "answered at all" bound: the calls of a
// hung dependency would otherwise wait for minutes or forever.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "clients/core_token.hpp"
#include "models/config.hpp"
#include "shared/file_server/minio.hpp"
#include "store/lists/list_query.hpp"
#include "support/http.hpp"
#include "support/request_fixture.hpp"
#include "support/s3_server.hpp"
#include "support/template_env.hpp"
#include "support/test_db.hpp"

using namespace vetrik;
using namespace std::chrono_literals;
using test::httpCall;

namespace {

const std::string kBoundary = "outageBoundary7MA4YWxkTrZu0gW";

std::string multipart(const std::string& fileName, const std::string& content) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

// SIGSTOP of a process for one scope; SIGCONT on every way out.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) { EXPECT_EQ(::kill(pid_, SIGSTOP), 0); }
  ~Paused() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// Runs calls on threads of their own and joins them on every way out.
class Crowd {
 public:
  ~Crowd() { join(); }
  void add(std::function<void()> f) { threads_.emplace_back(std::move(f)); }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::vector<std::thread> threads_;
};

std::string statusCodeOf(const test::HttpAnswer& a) {
  auto v = boost::json::parse(a.body);
  return test::str(v.as_object()["statusCode"]);
}

std::string messageOf(const test::HttpAnswer& a) {
  auto v = boost::json::parse(a.body);
  return test::str(v.as_object()["statusMessage"]);
}

// A store on a raw socket that answers every request with an object of `size`
// bytes, sent at about `bytesPerSecond`, and stops sending for good after
// `stallAfter` bytes.
class TricklingStore {
 public:
  TricklingStore(size_t size, size_t bytesPerSecond, size_t stallAfter)
      : size_(size), rate_(bytesPerSecond), stallAfter_(stallAfter) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("trickling store: no socket");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingStore() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                           "\r\nContent-Type: application/octet-stream\r\n\r\n";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      const std::string chunk(16 * 1024, 'z');
      size_t sent = 0;
      while (!stop_ && sent < size_) {
        if (sent >= stallAfter_) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        size_t n = std::min(chunk.size(), size_ - sent);
        if (::send(fd, chunk.data(), n, MSG_NOSIGNAL) <= 0) break;
        sent += n;
        std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / rate_));
      }
      ::close(fd);
    }
  }

  size_t size_, rate_, stallAfter_;
  int listen_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The total limit of a store call grows with the size of the object: a large
// object that moves steadily comes down whole although it takes longer than
// the limit of a small one, and one that stops moving still fails in time.
TEST(StoreLimits, TheTotalLimitScalesWithTheObjectSize) {
  constexpr size_t kSize = 4 * 1024 * 1024;
  auto download = [](const std::string& address) {
    file_server::MinioServer server{address, "key", "secret", false, nullptr};
    EXPECT_FALSE(server.Init());
    file_server::CallContext ctx;
    ctx.connectTimeout = 1s;
    ctx.timeout = 1s;  // plus a second per MiB
    auto started = std::chrono::steady_clock::now();
    auto got = server.Download({ctx, "bucket", "large-object", {}});
    return std::make_pair(std::move(got), std::chrono::steady_clock::now() - started);
  };
  {
    TricklingStore steady(kSize, 2 * 1024 * 1024, kSize);
    auto [got, took] = download(steady.address());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->size(), kSize);
    EXPECT_GT(took, 1s) << "it took longer than the limit of a small object";
  }
  {
    TricklingStore stalled(kSize, 2 * 1024 * 1024, 256 * 1024);
    auto [got, took] = download(stalled.address());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().rfind("Read file content fail,Timeout was reached", 0), 0u) << got.error().text();
    EXPECT_LT(took, 30s);
  }
}

class Outage : public test::TemplateSuite<Outage> {
 public:
  static constexpr const char* kSuite = "outage";
  static void seed() { test::seedRequestTemplate(*env); }

 protected:
  std::vector<std::string> auth(const std::string& user, const std::vector<std::string>& roles = {}) const {
    return {"Authorization: " + env->token(user, roles), "Content-Type: application/json"};
  }
  test::HttpAnswer taskList(long timeoutSeconds) const {
    return httpCall("POST", env->apiUrl("/task/list"), "{}", auth("alice"), timeoutSeconds);
  }
  // A new request of alice's with a file "a.txt" holding "content": the URL of its download.
  std::string uploadedFileUrl(const std::string& requestId) const {
    test::insertRequest(*env, requestId, "alice");
    std::vector<std::string> headers = {"Authorization: " + env->token("alice", {}),
                                        "Content-Type: multipart/form-data; boundary=" + kBoundary};
    auto up = httpCall("POST", env->apiUrl("/request/attach-file/upload/" + requestId),
                       multipart("a.txt", "content"), headers, 60);
    EXPECT_EQ(up.status, 200) << up.error;
    EXPECT_EQ(statusCodeOf(up), "OK") << up.body;
    std::string fileId =
        test::cell(*env, "select id from attach_file where request=" + test::quote(requestId), "id");
    EXPECT_FALSE(fileId.empty());
    return env->apiUrl("/request/attach-file/download/" + fileId);
  }
};

// The settings of a store for one test, given back on every way out.
class UseStore {
 public:
  explicit UseStore(const test::S3Server& store) : saved_(globalConfig.attachFile) {
    globalConfig.attachFile = {store.address(), test::S3Server::kAccessKey, test::S3Server::kSecretKey,
                               "outage-attach", false};
    globalConfig.attachFile.connectTimeout = 2;
    globalConfig.attachFile.requestTimeout = 2;
  }
  ~UseStore() { globalConfig.attachFile = saved_; }

 private:
  models::AttachFileConfig saved_;
};

// With the store stopped, every attachment call fails within the store's time
// limit with the store's message, and the calls that never reach the store go
// on being answered meanwhile.
TEST_F(Outage, AStoppedObjectStoreFailsItsCallsInTimeAndHoldsNoOtherCall) {
  test::S3Server store;
  UseStore use(store);
  std::vector<std::string> uploadHeaders = {"Authorization: " + env->token("alice", {}),
                                            "Content-Type: multipart/form-data; boundary=" + kBoundary};
  const std::string downloadUrl = uploadedFileUrl("R-store");

  {
    Paused stopped(store.pid());
    // More downloads than the server has handler threads.
    std::atomic<int> failedInTime{0};
    Crowd crowd;
    for (int i = 0; i < 40; ++i) {
      crowd.add([&] {
        auto a = httpCall("GET", downloadUrl, "", auth("alice", {"USE_ROLE"}), 60);
        if (a.status == 200 && a.body.find("Read file content fail,") != std::string::npos) ++failedInTime;
      });
    }
    auto list = taskList(20);
    EXPECT_EQ(list.status, 200) << "a call that never reaches the store is answered: " << list.error;

    auto again = httpCall("POST", env->apiUrl("/request/attach-file/upload/R-store"), multipart("b.txt", "more"),
                          uploadHeaders, 60);
    EXPECT_EQ(again.status, 200) << again.error;
    if (again.status == 200) {
      EXPECT_EQ(statusCodeOf(again), "SERVER_HANDLE_ERROR");
      EXPECT_NE(messageOf(again).find("Timeout was reached"), std::string::npos) << again.body;
    }
    crowd.join();
    EXPECT_EQ(failedInTime.load(), 40) << "every download answered the store's message within a minute";
  }

  // Once the store is back, the same file comes down whole.
  auto down = httpCall("GET", downloadUrl, "", auth("alice", {"USE_ROLE"}), 60);
  EXPECT_EQ(down.status, 200) << down.error;
  EXPECT_EQ(down.body, "content");
}

// A hung platform core holds the calls that wait on it, never those that need
// only the database.
TEST_F(Outage, AHungPlatformCoreLeavesTheThreadsOfDatabaseCalls) {
  env->core().on("GET", "/platform/v1/public/process/definitions", standin::Answer{200, "{}", {}, 15s});
  std::atomic<int> answered{0};
  Crowd crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.add([&] {
      if (httpCall("GET", env->apiUrl("/process/list"), "", auth("alice"), 120).status != 0) ++answered;
    });
  }
  // Until every thread that may wait on the core waits there.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (env->core().count("GET", "/platform/v1/public/process/definitions") < 32 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(env->core().count("GET", "/platform/v1/public/process/definitions"), 32u);

  auto list = taskList(10);
  EXPECT_EQ(list.status, 200) << "the task list is answered while the core hangs: " << list.error;
  if (list.status == 200) EXPECT_EQ(statusCodeOf(list), "OK") << list.body;
  auto request = httpCall("GET", env->apiUrl("/request/none-such"), "", auth("alice"), 10);
  EXPECT_EQ(request.status, 200) << request.error;

  env->core().clearScripts();
  crowd.join();
  EXPECT_EQ(answered.load(), 100);
}

// A hung platform core holds only the calls that wait on it: role lists
// stuck behind it, more of them than the threads of the calls that wait on
// the core, do not delay a download from a healthy store.
TEST_F(Outage, AHungPlatformCoreHoldsNoCallOfTheObjectStore) {
  test::S3Server store;
  UseStore use(store);
  const std::string downloadUrl = uploadedFileUrl("R-hung-core");

  auto savedTimeout = globalConfig.corvane.requestTimeout;
  globalConfig.corvane.requestTimeout = 5;
  int64_t later = static_cast<int64_t>(std::time(nullptr)) + 3600;
  auto [access, refresh] = env->core().issueCoreTokens(later, later);
  auto savedToken = coreToken;
  coreToken = token::CoreToken{env->core().baseUrl(), globalConfig.corvane.jwtSigningKey, "", ""};
  token::SetCoreTokenPair({"Bearer " + access, later, "Bearer " + refresh, later});
  struct Restore {
    int64_t timeout;
    token::CoreToken token;
    ~Restore() {
      env->core().clearScripts();
      globalConfig.corvane.requestTimeout = timeout;
      token::SetCoreTokenPair({});
      coreToken = token;
    }
  } restore{savedTimeout, savedToken};
  env->core().on("GET", "/platform/v1/roles/retrieve", standin::Answer{200, R"({"status":"OK","data":[]})", {}, 60s});

  Crowd crowd;
  std::atomic<int> answered{0};
  for (int i = 0; i < 40; ++i) {
    crowd.add([&] {
      if (httpCall("GET", env->apiUrl("/role/list"), "", auth("alice"), 300).status == 200) ++answered;
    });
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (env->core().count("GET", "/platform/v1/roles/retrieve") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(env->core().count("GET", "/platform/v1/roles/retrieve"), 1u);
  std::this_thread::sleep_for(500ms);  // the other role lists take their threads or queue

  auto down = httpCall("GET", downloadUrl, "", auth("alice", {"USE_ROLE"}), 4);
  EXPECT_EQ(down.status, 200) << "the download is answered while role lists wait on the core: " << down.error;
  EXPECT_EQ(down.body, "content");
  env->core().clearScripts();
  crowd.join();
  EXPECT_EQ(answered.load(), 40);
}

// The status refresh of the request list asks about the page's rows at once and
// stops at one deadline: rows the core answered in time get their new status,
// the rest keep the stored one, and the list answers.
TEST_F(Outage, TheRequestListAnswersWhileStatusQueriesHang) {
  env->sql("delete from request");
  for (int i = 1; i <= 10; ++i) {
    test::insertRequest(*env, "R-run-" + std::to_string(i), "bob", "InProgress", std::to_string(1000 + i));
  }
  env->core().on("GET", "/platform/v1/process/instances/*", [](const standin::Call& c) {
    std::string id = c.path.substr(c.path.rfind('/') + 1);
    if (id == "1001" || id == "1002") {
      return standin::Answer{200, R"({"status":"OK","message":"","data":{"id":1,"status":"InternallyTerminated"}})",
                             {}, {}};
    }
    return standin::Answer{200, R"({"status":"OK","message":"","data":{"id":1,"status":"Completed"}})", {}, 120s};
  });
  struct Clear {
    ~Clear() { env->core().clearScripts(); }
  } clear;

  const std::string body = R"({"paging":true,"pageable":{"startIndex":0,"pageSize":10},"sorting":{"asc":true,"field":"id"}})";
  auto a = httpCall("POST", env->apiUrl("/user/request/use"), body, auth("bob"), 60);
  ASSERT_EQ(a.status, 200) << "the list answers within a minute: " << a.error;
  auto v = boost::json::parse(a.body);
  ASSERT_EQ(test::str(v.as_object()["statusCode"]), "OK") << a.body;
  auto contents = v.as_object()["data"].as_object()["contents"].as_array();
  ASSERT_EQ(contents.size(), 10u);
  for (const auto& row : contents) {
    std::string id = test::str(row.as_object().at("id"));
    std::string status = test::str(row.as_object().at("status"));
    bool answered = id == "R-run-1" || id == "R-run-2";
    EXPECT_EQ(status, answered ? "Termination" : "InProgress") << id;
    EXPECT_EQ(test::cell(*env, "select status from request where id=" + test::quote(id), "status"), status) << id;
  }
  EXPECT_EQ(env->core().count("GET", "/platform/v1/process/instances/*"), 10u) << "every row was asked for";
}

// A status answered late for an instance the request no longer holds (it was
// terminated and started again meanwhile) does not overwrite the new one's.
TEST_F(Outage, ALateStatusOfAnEarlierInstanceLeavesTheNewOneAlone) {
  env->sql("delete from request");
  test::insertRequest(*env, "R-again", "bob", "InProgress", "3001");
  env->core().on("GET", "/platform/v1/process/instances/3001", [](const standin::Call&) {
    return standin::Answer{200, R"({"status":"OK","message":"","data":{"id":1,"status":"InternallyTerminated"}})", {},
                           1500ms};
  });
  struct Clear {
    ~Clear() { env->core().clearScripts(); }
  } clear;
  std::thread restart([] {
    std::this_thread::sleep_for(500ms);
    env->sql("update request set proc_instance_id='3002',status='InProgress' where id='R-again'");
  });
  const std::string body = R"({"paging":true,"pageable":{"startIndex":0,"pageSize":10}})";
  auto a = httpCall("POST", env->apiUrl("/user/request/use"), body, auth("bob"), 60);
  restart.join();
  ASSERT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(env->core().count("GET", "/platform/v1/process/instances/3001"), 1u);
  auto row = env->rows("select status,proc_instance_id from request where id='R-again'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["proc_instance_id"], "3002");
  EXPECT_EQ(row[0]["status"], "InProgress");
}

// A MariaDB of this test alone, paused with SIGSTOP: the shared one serves the
// other suites.
class PrivateMariaDb {
 public:
  PrivateMariaDb() {
    dir_ = std::string(VETRIK_BINARY_DIR) + "/testdb-outage-" + std::to_string(::getpid());
    if (std::system(command("start").c_str()) != 0) throw std::runtime_error("the private MariaDB did not start");
    std::ifstream port(dir_ + "/port");
    std::ifstream pid(dir_ + "/mariadbd.pid");
    port >> config.port;
    pid >> pid_;
    config.server = "127.0.0.1";
    config.user = "vetrik";
    config.password = "vetrik";
    config.database = "mysql";
  }
  ~PrivateMariaDb() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    std::system(command("stop").c_str());
  }
  pid_t pid() const { return pid_; }
  models::DatabaseConfig config;

 private:
  std::string command(const std::string& what) const {
    return "bash '" + std::string(VETRIK_SOURCE_DIR) + "/tests/support/testdb.sh' " + what + " '" + dir_ + "'";
  }
  std::string dir_;
  pid_t pid_ = -1;
};

// A stopped database fails each statement within the connection's limits with
// a message that says so, and the server answers it as a server error.
TEST_F(Outage, AStoppedDatabaseFailsStatementsWithinTheConnectionLimits) {
  PrivateMariaDb maria;
  ASSERT_GT(maria.pid(), 0);
  models::DatabaseConfig config = maria.config;
  config.maxOpen = 2;
  config.maxIdle = 2;
  config.connectTimeout = 2;
  config.readTimeout = 2;
  config.writeTimeout = 2;
  auto engine = store::Engine::open(config, nullptr);
  ASSERT_TRUE(engine) << engine.error().text();
  auto first = (*engine)->queryRows("select 1", {});
  ASSERT_TRUE(first) << first.error().text();

  // A row lock held longer than a read may take ends the waiting statement
  // with the server's lock-wait error, not with a cut connection.
  test::adminExec(config, "CREATE DATABASE outage; CREATE TABLE outage.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB; "
                          "INSERT INTO outage.t VALUES (1, 0)");
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    Error held = (*engine)->withTransaction([&](store::Tx& tx) -> Error {
      auto r = tx.Exec("update outage.t set v=1 where id=1", {});
      locked = true;
      std::this_thread::sleep_for(3s);
      return r ? Error() : r.error();
    });
    EXPECT_FALSE(held) << held.text();
  });
  while (!locked) std::this_thread::sleep_for(10ms);
  auto waiting = (*engine)->Exec("update outage.t set v=2 where id=1", {});
  holder.join();
  ASSERT_FALSE(waiting);
  EXPECT_NE(waiting.error().text().find("Lock wait timeout exceeded"), std::string::npos) << waiting.error().text();

  {
    Paused stopped(maria.pid());
    // The pooled connections meet the read limit, new ones the connect limit.
    auto started = std::chrono::steady_clock::now();
    bool sawRead = false, sawConnect = false;
    for (int i = 0; i < 4; ++i) {
      auto r = (*engine)->queryRows("select 1", {});
      ASSERT_FALSE(r);
      const std::string& text = r.error().text();
      bool read = text.find("Database server did not answer within 2 s") != std::string::npos;
      bool connect = text.find("Database server did not accept a connection within 2 s") != std::string::npos;
      EXPECT_TRUE(read || connect) << text;
      sawRead = sawRead || read;
      sawConnect = sawConnect || connect;
    }
    EXPECT_TRUE(sawRead);
    EXPECT_TRUE(sawConnect);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

    // Through the server: a server error with that cause, answered in time.
    auto shared = store::dbEngine;
    store::dbEngine = *engine;
    struct Restore {
      std::shared_ptr<store::Engine> shared;
      ~Restore() { store::dbEngine = shared; }
    } restore{shared};
    auto list = taskList(60);
    ASSERT_EQ(list.status, 200) << list.error;
    EXPECT_EQ(statusCodeOf(list), "SERVER_HANDLE_ERROR") << list.body;
    EXPECT_NE(messageOf(list).find("Database server did not"), std::string::npos) << list.body;
  }

  // Resumed, the engine opens a new connection and goes on.
  auto later = (*engine)->queryRows("select 1", {});
  EXPECT_TRUE(later) << later.error().text();
}

}  // namespace
