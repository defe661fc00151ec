// The one outbound HTTP client of the process (libcurl).
//
// Every call borrows an easy handle from a process-wide pool and gives it back
// afterwards, so connections to the same host are reused across calls and
// threads; any number of threads may call at once. Calls carry a connect time
// limit and a total time limit, taken from globalConfig.corvane
// (connectTimeout, requestTimeout, in seconds; 0 means 5 s and 30 s) unless
// the request sets its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace vetrik::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // sent as given; no client default content type is added
  std::string body;
  // Time limits of this call; zero takes the configured ones.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds timeout{0};
  // Sent on a new connection, never on one kept open by an earlier call. When
  // a kept connection closes without an answer, libcurl sends the request
  // again on a new one by itself; a call that changes something at the peer
  // (a start, a callback) must not reach it twice.
  bool freshConnection = false;

  Request& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // in arrival order, names as the server wrote them
  std::string body;

  // First header with that name (any letter case); nullptr when absent.
  const std::string* header(std::string_view name) const;
};

// Checks method and URL (an absolute http or https URL) and makes the request.
// A URL that cannot be used fails here, before anything is sent.
Result<Request> NewRequest(std::string method, std::string url, std::string body = {});

// The most body bytes one answer may bring; a peer that sends more fails the
// call, so that a broken or hostile peer cannot fill the memory.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

// Sends the request and reads the whole answer, whatever its status. Fails
// only when no answer could be had (connection, time limit, broken transfer,
// a body past kMaxAnswerBytes).
//
// A failure is definite when nothing of the request went out (no connection
// made, a handle or header that could not be used): the peer cannot have
// acted on it. Once any of the request was written, a failure (a time limit,
// a cut connection, an answer that could not be read) leaves the outcome not
// known: the peer may have done the work and its answer was lost. When
// outcomeUnknown is given it is set to tell which, on failure and success.
Result<Response> Do(const Request& request, bool* outcomeUnknown = nullptr);

// Closes the connections that no call is using at the moment; calls in flight
// are not touched.
void CloseIdleConnections();

// The configured time limits (defaults applied).
std::chrono::milliseconds ConfiguredConnectTimeout();
std::chrono::milliseconds ConfiguredRequestTimeout();

// One path segment percent-escaped: every byte but A-Z a-z 0-9 "-" "_" "~"
// and "." is escaped, and a segment made only of dots has them escaped too,
// so that no id can add segments, a query or a fragment, or climb the path.
std::string PathSegment(std::string_view segment);

// --- JSON -----------------------------------------------------------------

// A request whose body is the JSON of a record, with "Content-Type" "application/json".
template <class T>
Result<Request> NewJsonRequest(std::string method, std::string url, const T& record) {
  auto req = NewRequest(std::move(method), std::move(url), json::encode(record));
  if (!req) return req.error();
  req->header("Content-Type", "application/json");
  return req;
}

// The answer body read as a record.
template <class T>
Result<T> DecodeJson(const Response& response) {
  T out{};
  if (Error e = json::decode(response.body, out)) return e;
  return out;
}

// GET a URL and read the answer as a record (any HTTP status).
template <class Out>
Result<Out> GetJson(std::string url, const std::vector<Header>& headers = {}) {
  auto req = NewRequest("GET", std::move(url));
  if (!req) return req.error();
  for (const auto& h : headers) req->headers.push_back(h);
  auto resp = Do(*req);
  if (!resp) return resp.error();
  return DecodeJson<Out>(*resp);
}

// POST the JSON of a record and read the answer as a record (any HTTP status).
template <class Out, class In>
Result<Out> PostJson(std::string url, const In& body, const std::vector<Header>& headers = {}) {
  auto req = NewJsonRequest("POST", std::move(url), body);
  if (!req) return req.error();
  for (const auto& h : headers) req->headers.push_back(h);
  auto resp = Do(*req);
  if (!resp) return resp.error();
  return DecodeJson<Out>(*resp);
}

}  // namespace vetrik::http
