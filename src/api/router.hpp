// Routing by method and path: fixed segments take precedence over named ones
// (":name") at the same position, groups carry their own middleware, calls
// that match no route get "404 page not found", and a path that differs from
// a route only by a trailing "/" is redirected to it.
//
// A route says whether its handler may block, and on what: on the database
// only, or on outside services as well (the platform core with the Halvic
// plugin, the object store, the mail server), and on which. The server runs
// each kind on a pool of its own, so that callers waiting on a hung outside
// service never take the threads of the calls that do not wait on it, and
// answers every other call on the I/O thread that read it. Middleware must
// never block.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/context.hpp"

namespace vetrik::api {

// yes: may wait on the database; outside: may wait on an outside service.
enum class Blocking { yes, no, outside };

// The outside services a handler may wait on, as a set of bits.
using Services = unsigned;
inline constexpr Services kCoreService = 1;   // the platform core and the Halvic plugin behind it
inline constexpr Services kStoreService = 2;  // the object store
inline constexpr Services kMailService = 4;   // the mail server

// Where a call is served: what it may block on, and for Blocking::outside the
// services it may wait on.
struct Place {
  Blocking blocking = Blocking::yes;
  Services services = 0;
};

// Whether a group's middleware lets a call through to the route's handler;
// it must answer without blocking, and exactly as the middleware will. It may
// leave what it read in the call, for the middleware not to read it again.
using Admits = std::function<bool(Context&)>;

class Router {
 public:
  class Group {
   public:
    void handle(const std::string& method, const std::string& path, Handler h, Blocking b = Blocking::yes);
    // A route whose handler may wait on these outside services.
    void handle(const std::string& method, const std::string& path, Handler h, Services services);
    void GET(const std::string& path, Handler h) { handle("GET", path, std::move(h)); }
    void POST(const std::string& path, Handler h) { handle("POST", path, std::move(h)); }
    void PUT(const std::string& path, Handler h) { handle("PUT", path, std::move(h)); }
    void DELETE(const std::string& path, Handler h) { handle("DELETE", path, std::move(h)); }

   private:
    friend class Router;
    Group(Router& router, std::string prefix, HandlerChain middleware, Admits admits)
        : router_(&router), prefix_(std::move(prefix)), middleware_(std::move(middleware)), admits_(std::move(admits)) {}
    Router* router_;
    std::string prefix_;
    HandlerChain middleware_;
    Admits admits_;
  };

  Router();
  ~Router();

  // Server-wide middleware; runs for every call, matched or not. Add it
  // before registering routes.
  void use(Handler h);
  // A group of routes under prefix; admits, when given, tells ahead which
  // calls its middleware ends before the handler (those never block).
  Group group(const std::string& prefix, HandlerChain middleware, Admits admits = nullptr);
  // A route on the server itself (server-wide middleware only).
  void handle(const std::string& method, const std::string& path, Handler h, Blocking b = Blocking::yes);

  // What serving this call may wait on: that of the handler it reaches. Calls
  // that match no route (404, redirects), or that the group's middleware ends
  // before the handler, never block.
  Blocking blocking(Context& c) const { return place(c).blocking; }
  Place place(Context& c) const;
  // Every set of outside services that some route may wait on.
  std::vector<Services> serviceSets() const;

  // Whether the call is answered without reaching a handler: it matches no
  // route (404, redirects), or its group's middleware ends it. Such a call
  // needs no body, so it may be answered on its head alone.
  bool endsBeforeHandler(Context& c) const;

  // Runs the call through the matching chain and writes its answer.
  void serve(Context& c) const;

 public:
  struct Node;
  struct Route {
    HandlerChain chain;
    Blocking blocking = Blocking::yes;
    Admits admits;
    Services services = 0;
  };

 private:
  struct Found {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
  };
  void add(const std::string& method, const std::string& path, HandlerChain chain, Place place, Admits admits);
  bool find(const std::string& method, const std::string& path, Found& out) const;

  HandlerChain global_;
  std::unique_ptr<Node> root_;
  std::vector<Services> serviceSets_;
};

}  // namespace vetrik::api
