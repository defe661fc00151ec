#include "support/server.hpp"

#include <stdexcept>

#include "api/routes.hpp"

namespace vetrik::test {

TestServer::TestServer(std::unique_ptr<api::Router> router, api::ServerOptions options) : router_(std::move(router)) {
  server_ = std::make_unique<api::HttpServer>(*router_, options);
  if (Error err = server_->listen("0")) throw std::runtime_error(err.text());
  port_ = server_->port();
  server_->start();
}

TestServer::TestServer() : TestServer(api::BuildRouter()) {}

TestServer::~TestServer() { server_->stop(); }

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace vetrik::test
