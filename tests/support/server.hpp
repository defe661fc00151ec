// Runs a router on a loopback port for the length of a test, or the server
// binary as a process of its own; releases concurrent calls together.
#pragma once

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/router.hpp"
#include "api/server.hpp"

namespace vetrik::test {

class TestServer {
 public:
  // Serves the given router (kept alive by the server).
  explicit TestServer(std::unique_ptr<api::Router> router, api::ServerOptions options = {});
  // Serves the system's own router built from the current configuration.
  TestServer();
  ~TestServer();

  std::string url(const std::string& path) const;
  unsigned short port() const { return port_; }

 private:
  std::unique_ptr<api::Router> router_;
  std::unique_ptr<api::HttpServer> server_;
  unsigned short port_ = 0;
};

// The server binary run as a process of its own, with the current
// configuration (database, platform core, signing key): a second server on
// the test's database, as behind a load balancer. Nothing of this process's
// memory is shared with it.
class ServerProcess {
 public:
  // Starts it on a free port and waits until it takes connections; throws on failure.
  ServerProcess();
  // Stops it (SIGTERM, then SIGKILL after a few seconds) and removes its files.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::string url(const std::string& path) const;

 private:
  std::string dir_;
  int pid_ = -1;
  unsigned short port_ = 0;
};

// Runs n calls at once: each on its own thread, all released together once
// every thread is ready; answers their results in call order.
template <class F>
auto runTogether(int n, F call) -> std::vector<decltype(call(0))> {
  std::vector<decltype(call(0))> out(n);
  std::latch ready(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      out[i] = call(i);
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace vetrik::test
