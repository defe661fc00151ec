// The HTTP server: Asio I/O threads read and write calls; route handlers that
// may block run on bounded pools of worker threads, so a handler that waits
// on the database or on an outbound call never holds an I/O thread. Handlers
// that may wait on outside services have pools of their own, one for each set
// of services their routes wait on: however many of them hang on one service,
// the calls that need only the database, or only other services, keep their
// threads.
// Calls that never block (the router tells which) are answered on the I/O
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/router.hpp"
#include "common/error.hpp"

namespace vetrik::api {

struct ServerOptions {
  size_t ioThreads = 0;  // 0: one per CPU
  size_t workerThreads = 32;   // handlers that wait on the database only
  size_t outsideThreads = 32;  // handlers that may wait on outside services, per set of services
  size_t bodyLimit = 16 * 1024 * 1024;  // larger bodies get 413 without being read whole
  int idleSeconds = 60;                 // connections on which no byte moved this long are dropped
  int headerSeconds = 60;               // a request head must be whole this long after its reading began
  // A request body must be whole this long after its reading began, plus a
  // second for each bodyBytesPerSecond it carries (a minimum rate).
  int bodySeconds = 60;
  size_t bodyBytesPerSecond = 256 * 1024;
  // Bytes the bodies of calls not yet answered may hold in all; a call that
  // would pass it waits with its reading paused, and gets 503 when no room
  // frees within bodyMemoryWaitSeconds.
  size_t bodyMemory = size_t{256} * 1024 * 1024;
  int bodyMemoryWaitSeconds = 5;
  // Open connections; 0: half the process's limit of open files. At the cap,
  // connections idle between calls or still without a whole head are closed,
  // oldest first, for new ones to come in.
  size_t maxConnections = 0;
  size_t maxConnectionsPerAddress = 0;  // open connections of one client address; 0: no cap
};

class HttpServer {
 public:
  HttpServer(const Router& router, ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on all addresses at the port ("" or "0": a free port).
  Error listen(const std::string& port);
  unsigned short port() const;

  // Serves on background threads until stop().
  void start();
  // Serves on this thread (and the other I/O threads) until stop().
  void run();
  void stop();

 struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vetrik::api
