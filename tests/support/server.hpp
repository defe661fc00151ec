// Runs a router on a loopback port for the length of a test.
#pragma once

#include <memory>
#include <string>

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

}  // namespace vetrik::test
