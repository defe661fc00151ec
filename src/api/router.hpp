// Routing by method and path: fixed segments take precedence over named ones
// (":name") at the same position, groups carry their own middleware, calls
// that match no route get "404 page not found", and a path that differs from
// a route only by a trailing "/" is redirected to it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/context.hpp"

namespace vetrik::api {

class Router {
 public:
  class Group {
   public:
    void handle(const std::string& method, const std::string& path, Handler h);
    void GET(const std::string& path, Handler h) { handle("GET", path, std::move(h)); }
    void POST(const std::string& path, Handler h) { handle("POST", path, std::move(h)); }
    void PUT(const std::string& path, Handler h) { handle("PUT", path, std::move(h)); }
    void DELETE(const std::string& path, Handler h) { handle("DELETE", path, std::move(h)); }

   private:
    friend class Router;
    Group(Router& router, std::string prefix, HandlerChain middleware)
        : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
    Router* router_;
    std::string prefix_;
    HandlerChain middleware_;
  };

  Router();
  ~Router();

  // Server-wide middleware; runs for every call, matched or not. Add it
  // before registering routes.
  void use(Handler h);
  Group group(const std::string& prefix, HandlerChain middleware);
  // A route on the server itself (server-wide middleware only).
  void handle(const std::string& method, const std::string& path, Handler h);

  // Runs the call through the matching chain and writes its answer.
  void serve(Context& c) const;

 public:
  struct Node;

 private:
  struct Found {
    const HandlerChain* chain = nullptr;
    std::map<std::string, std::string> params;
  };
  void add(const std::string& method, const std::string& path, HandlerChain chain);
  bool find(const std::string& method, const std::string& path, Found& out) const;

  HandlerChain global_;
  std::unique_ptr<Node> root_;
};

}  // namespace vetrik::api
