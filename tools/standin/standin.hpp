// Stand-in of the platform core and of the Halvic plugin (reached under
// "/halvic" on the same base URL), for tests and for a local run.
//
// Tests start one on a loopback port, script what single routes answer and
// read back every call that Vetrik made. Without scripts every exchange gets
// an answer from the stand-in's world: log-in and refresh (the credential is
// checked with the public half of the configured key), process definitions,
// task nodes, roles and users, root entities, previews, process instances
// (start, status, termination, approval callback) and the Halvic queries.
// When Vetrik's base URL is set, an instance that reaches a task node asks
// Vetrik's plugin interface for the node's form and creates the task there;
// the approval callback moves the instance on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "standin/http_server.hpp"
#include "standin/records.hpp"
#include "standin/world.hpp"

namespace vetrik::standin {

struct Options {
  std::string jwtSigningKey;  // base64 HMAC key of user tokens (and of the core tokens it issues)
  std::string subSystemCode;  // the log-in user name accepted; empty accepts any
  std::string subSystemKey;   // base64 PKCS #8 key whose public half checks log-in credentials
  std::string vetrikBaseUrl;  // e.g. "http://127.0.0.1:8080"; empty: no task is created
  int64_t accessTtlSeconds = 1800;
  int64_t refreshTtlSeconds = 7200;
  World world = World::demo();
};

// A JSON answer from a record.
template <class T>
Answer jsonAnswer(const T& record, int status = 200) {
  return Answer{status, json::encode(record), {}, {}};
}
// A text answer with its own content type.
Answer textAnswer(std::string body, int status = 200, std::string contentType = "text/plain; charset=utf-8");

// Matches a path against a pattern: "*" stands for any text within one
// segment, "**" for any text across segments.
bool matchPath(std::string_view pattern, std::string_view path);

class Standin {
 public:
  using Script = std::function<Answer(const Call&)>;

  explicit Standin(Options options = {});
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  void start(uint16_t port = 0, const std::string& host = "127.0.0.1");
  void stop();
  uint16_t port() const;
  std::string baseUrl() const;  // "http://host:port"
  int acceptedConnections() const { return server_.acceptedConnections(); }

  // Scripts: the latest script whose method ("*" for any) and path pattern
  // match answers; the world answers the rest.
  void on(std::string method, std::string pattern, Answer answer);
  void on(std::string method, std::string pattern, Script script);
  // The answers to matching calls, scripted or from the world, are sent after
  // this wait (a slow platform core); the latest matching delay counts.
  void delay(std::string method, std::string pattern, std::chrono::milliseconds wait);
  // Removes the scripts and the delays.
  void clearScripts();

  // Every call received, in arrival order.
  std::vector<Call> calls() const;
  std::vector<Call> calls(std::string_view method, std::string_view pattern) const;
  size_t count(std::string_view method, std::string_view pattern) const;
  void clearCalls();

  // A user token for a user of the world (its roles from the world, unless given).
  std::string userToken(const std::string& user, std::optional<std::vector<std::string>> roles = std::nullopt,
                        int64_t ttlSeconds = 3600) const;

  // Registers a core token pair as if a log-in had issued it; expiry times in
  // seconds since 1970. Answers the two token texts (without "Bearer ").
  std::pair<std::string, std::string> issueCoreTokens(int64_t accessExpiry, int64_t refreshExpiry);
  bool isLiveAccessToken(const std::string& authorization) const;

  // The instance as the status query answers it.
  std::optional<models::InstanceStatusQueryObj> instance(int64_t id) const;

  World& world() { return options_.world; }  // change only before start()

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Script script;
  };
  struct Instance {
    models::InstanceStatusQueryObj state;
    std::string procDefKey;
    StartBody body;
    size_t current = 0;            // the node the instance stands at
    std::string pendingRequestId;  // task creation waiting for its callback
  };

  Answer dispatch(const Call& call);
  Answer fallback(const Call& call);
  void post(std::function<void()> job);
  void workLoop();
  void advance(int64_t id);
  void createTask(int64_t id, size_t nodeIndex);

  // Default answers.
  Answer login(const Call& call);
  Answer refresh(const Call& call);
  Answer startInstance(const Call& call);
  Answer terminateInstance(const Call& call, const std::string& id);
  Answer instanceStatus(const std::string& id);
  Answer approvalCallback(const Call& call);
  Answer entityQuery(const Call& call, const std::string& ciType);
  std::pair<std::string, std::string> issueLocked(int64_t accessExpiry, int64_t refreshExpiry);

  Options options_;
  HttpServer server_;
  std::string host_ = "127.0.0.1";

  mutable std::mutex mu_;
  std::vector<Route> scripts_;
  struct Delay {
    std::string method;
    std::string pattern;
    std::chrono::milliseconds wait;
  };
  std::vector<Delay> delays_;
  std::vector<Call> calls_;
  std::map<std::string, int64_t> accessTokens_;
  std::map<std::string, int64_t> refreshTokens_;
  std::map<int64_t, Instance> instances_;
  int64_t nextInstanceId_ = 1;
  int64_t nextNodeInstanceId_ = 1;
  int64_t tokenSerial_ = 0;

  std::mutex workMu_;
  std::condition_variable workCv_;
  std::deque<std::function<void()>> jobs_;
  bool workStop_ = false;
  std::thread worker_;
};

}  // namespace vetrik::standin
