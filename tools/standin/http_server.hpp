// A small HTTP/1.1 server for the stand-ins: one thread accepts, one thread
// serves each connection (keep-alive, Content-Length or chunked request
// bodies); every call goes to one handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vetrik::standin {

using Header = std::pair<std::string, std::string>;

// One received call. path and query are the target's two parts as sent (not decoded).
struct Call {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  std::vector<Header> headers;
  std::string body;

  // The first header of that name (any letter case), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // A query parameter, percent-decoded; "" when absent.
  std::string queryValue(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<Header> headers;         // "Content-Type" defaults to "application/json"
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool cut = false;                    // then close the connection without an answer
};

// Percent-decoding; with plusAsSpace "+" reads as a blank (query values).
std::string percentDecode(std::string_view s, bool plusAsSpace = false);

class HttpServer {
 public:
  using Handler = std::function<Answer(const Call&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host:port (port 0 picks a free one) and starts serving; throws on failure.
  void start(const std::string& host, uint16_t port);
  // Stops accepting, closes every connection and waits for the serving threads.
  void stop();
  uint16_t port() const { return port_; }
  // Connections accepted since start.
  int acceptedConnections() const { return accepted_.load(); }

  // Waits for d, or less when the server stops; false when it stopped.
  bool sleepFor(std::chrono::milliseconds d);

 private:
  struct Impl;
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> open_;
  int serving_ = 0;
};

}  // namespace vetrik::standin
