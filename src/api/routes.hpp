// api: the HTTP frame (server, router, context, envelope, the token check)
// and, in api/v1, the handlers. A handler binds its input, checks the
// caller's right (services/rights), calls one service function and answers
// through the envelope; the frame and the handlers include the services and
// the floors below, never the store or a client.
//
// The route table and the building of the HTTP server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/router.hpp"
#include "api/server.hpp"
#include "common/error.hpp"

namespace vetrik::api {

inline constexpr const char* kUrlPrefix = "/vetrik";
inline constexpr const char* kApiVersion = "/api/v1";

// One route: its handler, method and path, and the outside services its
// handler may wait on (none: the database only), which choose its workers.
struct handlerFuncObj {
  Handler HandlerFunc;
  std::string Method;
  std::string Url;
  Services Outside = 0;
};

// The routes of the authenticated group, in table order.
const std::vector<handlerFuncObj>& handlerList();

Handler crossHandler();
Handler httpLogHandle();
std::string GetRemoteIp(const Context& c);

// The router with the server-wide middleware the configuration turns on, the
// authenticated group and the open route.
std::unique_ptr<Router> BuildRouter();

// Builds the server from the route table and serves until it cannot listen.
Error InitHttpServer();

}  // namespace vetrik::api
