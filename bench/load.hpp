// Closed-loop load: a fixed number of connections, each sending its next call
// as soon as the answer of the last one is in, until a count or a time limit
// is reached. Latencies are kept per call for the percentiles.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/json.hpp"

namespace bench {

// One measured run, as the table shows it.
// A row pairs with the reference row of the same scenario; rows with a value
// (memory, start-up, round trips) are judged against targetMax instead.
struct Measure {
  std::string scenario;           // "1a", "2-10k", ...
  std::string role = "vetrik";    // "vetrik", "reference" or "value"
  std::string name;               // what was measured
  int64_t calls = 0;
  int64_t errors = 0;
  double seconds = 0;
  double rate = 0;                // calls (or tasks) per second
  double p50Ms = 0;
  double p99Ms = 0;
  double targetRatio = 0;         // at least this share of the reference's rate
  double value = 0;               // a measured amount in unit
  std::string unit;
  double targetMax = -1;          // value at most this (negative: no target)
  std::string note;
  double ratio = 0;               // set by the report for rows merged from rounds
};
BOOST_DESCRIBE_STRUCT(Measure, (), (scenario, role, name, calls, errors, seconds, rate, p50Ms, p99Ms, targetRatio,
                                    value, unit, targetMax, note, ratio))

struct Latencies {
  std::vector<uint32_t> micros;
  void fill(Measure& m) const;  // p50Ms, p99Ms
};

// The calls of one connection or thread.
struct CallStats {
  int64_t calls = 0;
  int64_t errors = 0;
  std::vector<uint32_t> micros;
};

// What every run gives.
struct LoadResult {
  int64_t calls = 0;
  int64_t errors = 0;
  double seconds = 0;
  Latencies latencies;
  std::string firstError;

  void add(const CallStats& s);
  // The measured row: calls, errors, rate of good calls, percentiles.
  Measure measure(std::string scenario, std::string role, std::string name) const;
};

// --- HTTP -----------------------------------------------------------------------

struct HttpCall {
  std::string bytes;        // the whole request as sent
  int expectStatus = 200;   // other answers count as errors
  std::string expectText;   // when not empty, the body must contain it
};

// A request: method, path, headers, body (Content-Length is added).
std::string httpRequest(const std::string& method, const std::string& hostPort, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body);

struct HttpLoadOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int connections = 64;
  int threads = 4;
  int64_t maxCalls = 100000;
  double maxSeconds = 10;
};

struct HttpLoadResult : LoadResult {
  // firstError: the status and the start of the body of the first unexpected answer.
  std::vector<std::string> firstBodies;  // the first answer body of each call kind
};

// Call number i sends calls[i % calls.size()].
HttpLoadResult runHttpLoad(const HttpLoadOptions& options, const std::vector<HttpCall>& calls);

// One call on a fresh connection: status (0 when no answer) and body.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
HttpAnswer httpOnce(const std::string& host, uint16_t port, const std::string& bytes, double timeoutSeconds);

// --- SQL ------------------------------------------------------------------------

struct SqlStatement {
  std::string sql;
  std::vector<boost::json::value> params;  // texts and integers
};

struct DbOptions {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user, password, database;
};

struct SqlLoadOptions {
  DbOptions db;
  int connections = 16;
  int64_t maxCalls = 10000;
  double maxSeconds = 10;
  bool preparePerCall = false;  // prepare, run and close each statement per call, as the server does
};

struct SqlLoadResult : LoadResult {
  int64_t rowsPerCall = 0;
};

// One call runs every statement in order, each prepared once per connection
// and executed with its values; all rows are read.
SqlLoadResult runSqlLoad(const SqlLoadOptions& options, const std::vector<SqlStatement>& statements);

// Global status counters of the server (Questions, Com_stmt_prepare, ...).
struct DbCounters {
  int64_t questions = 0;
  int64_t prepares = 0;
  int64_t executes = 0;
  int64_t queries = 0;   // Questions less statement executions
  int64_t roundTrips() const { return questions + prepares; }
};
class DbSession {
 public:
  explicit DbSession(const DbOptions& options);
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;
  bool ok() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }
  // Rows of a text query, each column as text ("" for NULL).
  std::vector<std::vector<std::string>> query(const std::string& sql);
  DbCounters counters();

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace bench
