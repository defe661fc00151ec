// One inbound call: the request as received, the values the middleware put
// into it, and the answer being built. A call runs on one worker thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace vetrik::api {

class Context;
using Handler = std::function<void(Context&)>;
using HandlerChain = std::vector<Handler>;

// The most parts one multipart/form-data body may hold.
inline constexpr size_t kMaxFormParts = 1000;

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  std::string data;
};

class Context {
 public:
  // --- request ---
  std::string method;
  std::string target;   // path and query as received
  std::string path;     // decoded path without the query
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  std::string remoteIp;
  std::map<std::string, std::string> params;  // named path segments
  // When the call was read whole (the server makes the context then): its
  // cost counts from here, the wait for a handler thread included.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();

  // --- values set by middleware ---
  std::optional<std::string> user;
  std::optional<std::vector<std::string>> roles;
  // The token check's outcome when it ran ahead of the chain (no value when
  // it has not run; an unset error when the token passed).
  std::optional<Error> tokenCheck;

  // --- answer ---
  int status = 200;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::string responseBody;
  bool written = false;

  // Runs the rest of the chain (for wrapping middleware).
  void next();
  // Stops the chain after the current handler.
  void abort() { index_ = chain_ ? chain_->size() : 0; }
  bool aborted() const { return chain_ && index_ >= chain_->size(); }

  std::string param(const std::string& name) const;
  // First value of a query parameter, "" when absent.
  std::string query(const std::string& name) const;
  bool hasQuery(const std::string& name) const;
  // First value of a request header (name matched without case), "" when absent.
  std::string header(std::string_view name) const;
  void setHeader(std::string name, std::string value);

  // Writes a JSON answer with the given status.
  void writeJson(int httpStatus, std::string jsonText);
  template <class T>
  void json(int httpStatus, const T& value) {
    writeJson(httpStatus, vetrik::json::encode(value));
  }
  // Writes raw bytes with a content type.
  void data(int httpStatus, std::string contentType, std::string bytes);
  void text(int httpStatus, std::string body);

  // Reads the JSON body into a record; an empty or malformed body fails, and
  // so does one past the bounds of a caller's text (json::kCallerLimits).
  template <class T>
  Error bindJson(T& out) const {
    return vetrik::json::decode(body, out, vetrik::json::kCallerLimits);
  }

  // The first uploaded file of the form field `field` in a multipart/form-data
  // body; fails when the body is not one or holds more than kMaxFormParts
  // parts. Only the file's part is copied out of the body.
  Result<FormPart> formFile(const std::string& field) const;

  // Runs a chain from its start (used by the server).
  void run(const HandlerChain* chain);

 private:
  const HandlerChain* chain_ = nullptr;
  size_t index_ = 0;
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> queryCache_;
  const std::vector<std::pair<std::string, std::string>>& queryPairs() const;
};

// Percent-decoding of a URL component; "+" becomes a blank when plusAsSpace.
std::string urlDecode(std::string_view s, bool plusAsSpace);
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery);

}  // namespace vetrik::api
