// The clients: the calls of this system to the platform core and to the
// Halvic plugin, one function per exchange, over the process-wide HTTP client
// (http_client.hpp). Clients include nothing but shared/, common/ and models/;
// services call them, the store and the HTTP handlers never do.
//
// Every function sends "Authorization" as given (the caller's user token as
// it came, or the core token), puts ids into the path as single escaped path
// segments, and reads the whole answer. A call that cannot be built or gets
// no answer (a time limit included) fails with the texts of its caller; the
// answer comes back with its raw body, its HTTP status and the parsed record,
// so each caller decides what an unreadable body or a status other than "OK"
// means. Platform core answers are read whatever their HTTP status; Halvic
// answers other than HTTP 200 fail with the caller's text.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "clients/http_client.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "models/config.hpp"

namespace vetrik::clients {

// Failure texts of one caller; each takes the cause as its one "%s". notOk,
// for Halvic calls, takes the HTTP status ("%d") or, with notOkWithBody, the
// answer body ("%s").
struct CallTexts {
  const char* newRequest;
  const char* doRequest;
  const char* unmarshal;
  const char* notOk = "Try to request cmdb fail,statusCode:%d ";
  bool notOkWithBody = false;
};

template <class T>
struct Reply {
  long httpStatus = 0;
  std::string body;  // the whole answer text
  T answer{};        // the parsed body; as far as it was read when it did not parse
  Error parseError;  // the caller's unmarshal text with the reason; empty when the body parsed
};

// --- the exchange shared by both clients -------------------------------------

struct Call {
  std::string method = "GET";
  std::string url;
  std::string authorization;
  std::string body;
  bool jsonBody = false;       // send "Content-Type" "application/json"
  bool only200 = false;        // Halvic: an answer counts only with HTTP 200
  bool closeIdleFirst = false; // do not reuse an idle connection for this call
  std::chrono::milliseconds timeout{0};  // 0: the configured limit
  bool* outcomeUnknown = nullptr;        // set as http::Do sets it
  bool freshConnection = false;          // a call that must reach the core at most once
};

// Sends the call and reads its answer as a T; fails with the texts of the caller.
template <class T>
Result<Reply<T>> exchange(const Call& call, const CallTexts& texts) {
  auto req = http::NewRequest(call.method, call.url, call.body);
  if (!req) return Error(strf(texts.newRequest, req.error()));
  req->header("Authorization", call.authorization);
  if (call.jsonBody) req->header("Content-Type", "application/json");
  if (call.timeout.count() > 0) req->timeout = std::min(call.timeout, http::ConfiguredRequestTimeout());
  req->freshConnection = call.freshConnection;
  if (call.closeIdleFirst) http::CloseIdleConnections();
  auto resp = http::Do(*req, call.outcomeUnknown);
  if (!resp) return Error(strf(texts.doRequest, resp.error()));
  if (call.only200 && resp->status != 200) {
    if (texts.notOkWithBody) return Error(strf(texts.notOk, resp->body));
    return Error(strf(texts.notOk, static_cast<int>(resp->status)));
  }
  Reply<T> reply;
  reply.httpStatus = resp->status;
  reply.body = std::move(resp->body);
  if (Error e = json::decode(reply.body, reply.answer)) reply.parseError = Error(strf(texts.unmarshal, e));
  return reply;
}

// A GET of url with the given "Authorization".
Call get(std::string url, const std::string& authorization);
// A POST of url with a JSON body.
Call post(std::string url, const std::string& authorization, std::string body);

}  // namespace vetrik::clients
