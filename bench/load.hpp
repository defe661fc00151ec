// Closed-loop load: a fixed number of connections, each sending its next call
// as soon as the answer of the last one is in, until a count or a time limit
// is reached. Latencies are kept per call for the percentiles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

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

// --- attack ---------------------------------------------------------------------

struct AttackOptions {
  uint16_t port = 0;
  int drippers = 0;       // connections that send dripHead, 1 MiB of body, then a byte at a time
  int halfHeads = 0;      // connections that send halfHead, then a byte at a time
  std::string dripHead;   // a whole head announcing a large body
  std::string halfHead;   // a head without its end
  std::chrono::milliseconds dripEvery{1000};
};

struct AttackStats {
  int64_t open = 0;       // connected now
  int64_t connects = 0;   // connections opened in all
  int64_t answers = 0;    // connections that got an answer
  int64_t refusals = 0;   // of them, 401
  int64_t closes = 0;     // connections the server closed
};

// The attacker's connections on a thread of their own; each connection the
// server closes is opened again 100 ms later.
class Attack {
 public:
  explicit Attack(AttackOptions options);
  ~Attack();
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;
  void start();
  void stop();
  AttackStats stats() const;

 private:
  struct Conn;
  void loop();
  void open(Conn& c);
  void close(Conn& c, bool byServer);
  void push(Conn& c);

  AttackOptions options_;
  std::string fast_;
  std::vector<Conn> conns_;
  int epoll_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> open_{0}, connects_{0}, answers_{0}, refusals_{0}, closes_{0};
};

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
