#include "store/engine.hpp"

#include <mysql.h>
#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log/log.hpp"
#include "shared/logger/logger.hpp"

namespace vetrik::store {

std::shared_ptr<Engine> dbEngine;

// --- values and log forms -----------------------------------------------------

namespace {

std::string shortestDouble(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// The digits of v / 10^prec with the fraction's trailing zeros dropped.
std::string decimal(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// A number that reads whole, else 0.
double numberOr0(std::string_view s) {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return d;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string removeAll(std::string_view s, std::string_view what) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(what, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    pos = at + what.size();
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

std::string Value::text() const {
  switch (index()) {
    case 1: return std::get<std::string>(*this);
    case 2: return std::to_string(std::get<int64_t>(*this));
    case 3: return shortestDouble(std::get<double>(*this));
    case 4: return std::get<bool>(*this) ? "true" : "false";
    default: return "NULL";
  }
}

std::string formatParams(const std::vector<Value>& params) {
  std::string out = "[";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += ' ';
    out += params[i].text();
  }
  out += ']';
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u == 0) return "0s";
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + decimal(u, 3) + "\xC2\xB5s";
  if (u < 1000000000) return sign + decimal(u, 6) + "ms";
  uint64_t secs = u / 1000000000;
  std::string out = decimal((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
  if (secs >= 60) out = std::to_string((secs / 60) % 60) + "m" + out;
  if (secs >= 3600) out = std::to_string(secs / 3600) + "h" + out;
  return sign + out;
}

double durationTextToMs(std::string_view text) {
  constexpr std::string_view micro = "\xC2\xB5s";
  if (text.find(micro) != std::string_view::npos) return numberOr0(removeAll(text, micro)) / 1000;
  if (endsWith(text, "ms")) return numberOr0(text.substr(0, text.size() - 2));
  bool hasM = text.find('m') != std::string_view::npos;
  if (text.find('s') != std::string_view::npos && !hasM) return numberOr0(removeAll(text, "s")) * 1000;
  if (!hasM) return numberOr0(text) * 60 * 1000;
  size_t m = text.find('m');
  std::string_view seconds = text.substr(m + 1);
  if (endsWith(seconds, "s")) seconds.remove_suffix(1);
  return (60 * numberOr0(text.substr(0, m)) + numberOr0(seconds)) * 1000;
}

std::vector<TextRow> toTextRows(const Rows& rows) {
  std::vector<TextRow> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    TextRow m;
    for (size_t i = 0; i < row.size() && i < rows.columns.size(); ++i) m[rows.columns[i]] = row[i].value_or("");
    out.push_back(std::move(m));
  }
  return out;
}

// --- connections ----------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

// Errors after which a connection cannot be trusted: every client-side error
// (server gone, lost, out of sync) and the server's own "connection killed"
// and "shutting down".
bool connectionLost(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN;
}

struct ResultFreer {
  void operator()(MYSQL_RES* r) const {
    if (r) mysql_free_result(r);
  }
};

}  // namespace

class Connection {
 public:
  // readLimit: the read and write time limit the handle was made with.
  Connection(MYSQL* handle, std::shared_ptr<logger::Logger> sqlLog, std::chrono::seconds readLimit)
      : handle_(handle), opened_(Clock::now()), sqlLog_(std::move(sqlLog)), readLimit_(readLimit) {}
  ~Connection() {
    for (auto& [sql, st] : statements_) mysql_stmt_close(st);
    mysql_close(handle_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Clock::time_point opened() const { return opened_; }
  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }
  // The server's code of the last failed statement on this connection (0: none
  // since clearLastErrno).
  unsigned lastErrno() const { return lastErrno_; }
  void clearLastErrno() { lastErrno_ = 0; }

  // An idle connection whose socket is readable has been closed by the server
  // (or holds data nobody asked for): not usable.
  bool looksAlive() const {
    pollfd p{};
    p.fd = static_cast<int>(mysql_get_socket(handle_));
    if (p.fd < 0) return false;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

  // One statement as a prepared statement with its values bound; rows read
  // into *rows when given, the affected-row count into *affected.
  Error run(const std::string& sql, const std::vector<Value>& params, Rows* rows, int64_t* affected) {
    auto start = Clock::now();
    Error err = execute(sql, params, rows, affected);
    report(sql, params, Clock::now() - start);
    return timedOut(err, start);
  }

  // A statement without values through the text protocol; logged as logText.
  Error control(const char* sql, const char* logText) {
    auto start = Clock::now();
    Error err;
    if (mysql_real_query(handle_, sql, std::strlen(sql)) != 0) {
      err = fail(mysql_errno(handle_), mysql_error(handle_));
    } else {
      // None of the control statements has a result; drop one defensively.
      std::unique_ptr<MYSQL_RES, ResultFreer> res(mysql_store_result(handle_));
    }
    report(logText, {}, Clock::now() - start);
    return timedOut(err, start);
  }
  Error control(const char* sql) { return control(sql, sql); }

 private:
  // A lost connection after the whole read or write limit: the server did not
  // answer in time (stopped, hung or cut off), which the client library only
  // reports as a lost connection.
  Error timedOut(Error err, Clock::time_point start) const {
    if (!err || !broken_ || readLimit_.count() <= 0 || Clock::now() - start < readLimit_) return err;
    return Error(strf("Database server did not answer within %lld s: %s",
                      static_cast<long long>(readLimit_.count()), err));
  }

  Error fail(unsigned code, const char* text) {
    lastErrno_ = code;
    if (connectionLost(code)) broken_ = true;
    return Error(text && *text ? text : "database error");
  }
  Error stmtFail(MYSQL_STMT* st) { return fail(mysql_stmt_errno(st), mysql_stmt_error(st)); }

  void report(const std::string& sql, const std::vector<Value>& params, Clock::duration cost) {
    if (!sqlLog_) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cost);
    sqlLog_->info("db_log", {logger::String("sql", sql), logger::String("param", formatParams(params)),
                             logger::Float("cost_ms", durationTextToMs(formatDuration(ns)))});
  }

  // A prepared statement and whether this connection keeps it for the next call.
  struct Prepared {
    MYSQL_STMT* st = nullptr;
    bool kept = false;
  };

  // The statement of this SQL text. Statements without a result (inserts,
  // updates, deletes) are kept once prepared, so running one again costs one
  // round trip instead of two. Statements with a result are prepared anew each
  // time: the client library keeps the column names of the first prepare even
  // when the table's columns change under a kept statement.
  Result<Prepared> prepared(const std::string& sql) {
    if (auto it = statementIndex_.find(sql); it != statementIndex_.end()) {
      statements_.splice(statements_.begin(), statements_, it->second);
      return Prepared{it->second->second, true};
    }
    MYSQL_STMT* st = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
      st = mysql_stmt_init(handle_);
      if (!st) return fail(mysql_errno(handle_), mysql_error(handle_));
      if (mysql_stmt_prepare(st, sql.data(), sql.size()) == 0) break;
      unsigned code = mysql_stmt_errno(st);
      Error err = stmtFail(st);
      mysql_stmt_close(st);
      st = nullptr;
      // The server's limit of prepared statements is shared by every client:
      // give ours back and try once more.
      if (code != ER_MAX_PREPARED_STMT_COUNT_REACHED || statements_.empty() || attempt == 1) return err;
      dropStatements();
    }
    if (mysql_stmt_field_count(st) > 0) return Prepared{st, false};
    statements_.emplace_front(sql, st);
    statementIndex_.emplace(statements_.front().first, statements_.begin());
    if (statements_.size() > kStatementsKept) forget(std::prev(statements_.end()));
    return Prepared{st, true};
  }

  using StatementList = std::list<std::pair<std::string, MYSQL_STMT*>>;
  void forget(StatementList::iterator it) {
    statementIndex_.erase(it->first);
    mysql_stmt_close(it->second);
    statements_.erase(it);
  }

  void dropStatements() {
    while (!statements_.empty()) forget(statements_.begin());
  }

  Error execute(const std::string& sql, const std::vector<Value>& params, Rows* rows, int64_t* affected) {
    auto p = prepared(sql);
    if (!p) return p.error();
    Error err = executePrepared(p->st, params, rows, affected);
    if (!p->kept) {
      mysql_stmt_close(p->st);
    } else if (err) {
      // After a failure the statement is not trusted again.
      forget(statementIndex_.at(sql));
    } else {
      mysql_stmt_free_result(p->st);
    }
    return err;
  }

  Error executePrepared(MYSQL_STMT* st, const std::vector<Value>& params, Rows* rows, int64_t* affected) {
    unsigned long want = mysql_stmt_param_count(st);
    if (want != params.size()) {
      return Error(strf("sql: expected %lu arguments, got %zu", want, params.size()));
    }

    // Storage for the bound values; it must outlive the execute.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<long long> ints(params.size());
    std::vector<double> doubles(params.size());
    std::vector<signed char> bools(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const Value& v = params[i];
      switch (v.index()) {
        case 1: {
          const auto& s = std::get<std::string>(v);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = const_cast<char*>(s.data());
          b.buffer_length = s.size();
          lengths[i] = s.size();
          b.length = &lengths[i];
          break;
        }
        case 2:
          ints[i] = std::get<int64_t>(v);
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &ints[i];
          break;
        case 3:
          doubles[i] = std::get<double>(v);
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &doubles[i];
          break;
        case 4:
          bools[i] = std::get<bool>(v) ? 1 : 0;
          b.buffer_type = MYSQL_TYPE_TINY;
          b.buffer = &bools[i];
          break;
        default:
          b.buffer_type = MYSQL_TYPE_NULL;
          break;
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return stmtFail(st);
    if (mysql_stmt_execute(st) != 0) return stmtFail(st);
    if (affected) *affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));

    std::unique_ptr<MYSQL_RES, ResultFreer> meta(mysql_stmt_result_metadata(st));
    if (meta) {
      if (Error e = fetch(st, meta.get(), rows)) return e;
    }
    // Further results (procedures) are read and dropped so the connection stays in step.
    while (mysql_stmt_more_results(st)) {
      int r = mysql_stmt_next_result(st);
      if (r > 0) return stmtFail(st);
      if (r < 0) break;
      std::unique_ptr<MYSQL_RES, ResultFreer> more(mysql_stmt_result_metadata(st));
      if (more) {
        if (Error e = fetch(st, more.get(), nullptr)) return e;
      }
    }
    return {};
  }

  // Every column as text.
  Error fetch(MYSQL_STMT* st, MYSQL_RES* meta, Rows* rows) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    if (rows) {
      rows->columns.clear();
      for (unsigned i = 0; i < n; ++i) rows->columns.emplace_back(fields[i].name, fields[i].name_length);
    }
    constexpr unsigned long kInitial = 256;
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::vector<char>> buffers(n, std::vector<char>(kInitial));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n), errors(n);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = buffers[i].data();
      b.buffer_length = kInitial;
      b.length = &lengths[i];
      b.is_null = &nulls[i];
      b.error = &errors[i];
    }
    if (n > 0 && mysql_stmt_bind_result(st, binds.data()) != 0) return stmtFail(st);
    while (true) {
      int r = mysql_stmt_fetch(st);
      if (r == MYSQL_NO_DATA) break;
      if (r == 1) return stmtFail(st);
      if (!rows) continue;
      std::vector<std::optional<std::string>> row(n);
      for (unsigned i = 0; i < n; ++i) {
        if (nulls[i]) continue;
        if (lengths[i] <= kInitial) {
          row[i].emplace(buffers[i].data(), lengths[i]);
          continue;
        }
        // Longer than the buffer: read the whole column again.
        std::string big(lengths[i], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long got = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = big.data();
        b.buffer_length = big.size();
        b.length = &got;
        if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return stmtFail(st);
        big.resize(std::min<unsigned long>(got, big.size()));
        row[i] = std::move(big);
      }
      rows->rows.push_back(std::move(row));
    }
    return {};
  }

  // Statements kept prepared per connection, the least recently used closed first.
  static constexpr size_t kStatementsKept = 32;

  MYSQL* handle_;
  Clock::time_point opened_;
  std::shared_ptr<logger::Logger> sqlLog_;
  std::chrono::seconds readLimit_;
  bool broken_ = false;
  unsigned lastErrno_ = 0;
  StatementList statements_;  // the most recently used first
  std::unordered_map<std::string_view, StatementList::iterator> statementIndex_;
};

// --- pool -------------------------------------------------------------------------

namespace {

std::once_flag libraryInit;

// A port text of digits only, 1 to 65535; empty gives 0 (connections then fail).
Result<unsigned> parsePort(const std::string& text) {
  if (text.empty()) return 0u;
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v == 0 || v > 65535) {
    return Error(strf("invalid database port \"%s\"", text));
  }
  return v;
}

}  // namespace

class ConnectionPool {
 public:
  models::DatabaseConfig config;
  unsigned port = 0;
  std::shared_ptr<logger::Logger> sqlLog;
  int64_t maxOpen = 0;  // 0: no limit
  int64_t maxIdle = 0;
  std::chrono::seconds lifetime{0};  // 0: no limit
  // Time limits of each connection; a caller waits for a free connection at
  // most as long as a statement may take.
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};

  mutable std::mutex mu;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;  // the most recently used last
  int open = 0;

  bool expired(const Connection& c) const {
    return lifetime.count() > 0 && Clock::now() - c.opened() >= lifetime;
  }

  Result<std::unique_ptr<Connection>> connect() {
    if (port == 0) return Error("database port is empty");
    MYSQL* h = mysql_init(nullptr);
    if (!h) return Error("out of memory for a database connection");
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    my_bool reconnect = 0;
    mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(h, MYSQL_OPT_RECONNECT, &reconnect);
    mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(h, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci");
    unsigned connectSeconds = static_cast<unsigned>(connectTimeout.count());
    unsigned readSeconds = static_cast<unsigned>(readTimeout.count());
    unsigned writeSeconds = static_cast<unsigned>(writeTimeout.count());
    mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &connectSeconds);
    mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &readSeconds);
    mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &writeSeconds);
    // A row lock is waited for a little less than a read may take, so that a
    // long lock wait ends as the server's lock-wait error, not a lost connection.
    std::string lockWait = strf("SET SESSION innodb_lock_wait_timeout=%u", readSeconds > 6 ? readSeconds - 5 : 1);
    mysql_optionsv(h, MYSQL_INIT_COMMAND, lockWait.c_str());
    const std::string host = config.server.empty() ? "127.0.0.1" : config.server;
    const char* database = config.database.empty() ? nullptr : config.database.c_str();
    auto started = Clock::now();
    // An update counts the rows its condition matched, also when a row already
    // held the values: a conditional update's count tells whether it applied.
    if (!mysql_real_connect(h, host.c_str(), config.user.c_str(), config.password.c_str(), database, port, nullptr,
                            CLIENT_FOUND_ROWS)) {
      Error err(mysql_error(h));
      mysql_close(h);
      if (Clock::now() - started >= connectTimeout) {
        return Error(strf("Database server did not accept a connection within %lld s: %s",
                          static_cast<long long>(connectTimeout.count()), err));
      }
      return err;
    }
    return std::make_unique<Connection>(h, sqlLog, std::max(readTimeout, writeTimeout));
  }

  Result<std::unique_ptr<Connection>> acquire() {
    std::unique_lock lock(mu);
    const std::chrono::seconds wait = connectTimeout + std::max(readTimeout, writeTimeout);
    const auto giveUp = Clock::now() + wait;
    while (true) {
      while (!idle.empty()) {
        std::unique_ptr<Connection> c = std::move(idle.back());
        idle.pop_back();
        if (!expired(*c) && c->looksAlive()) return c;
        --open;
        lock.unlock();
        c.reset();
        lock.lock();
      }
      if (maxOpen <= 0 || open < maxOpen) {
        ++open;
        lock.unlock();
        auto made = connect();
        if (!made) {
          lock.lock();
          --open;
          freed.notify_one();
        }
        return made;
      }
      if (freed.wait_until(lock, giveUp) == std::cv_status::timeout && Clock::now() >= giveUp) {
        return Error(strf("No database connection came free within %lld s: all %d are in use",
                          static_cast<long long>(wait.count()), open));
      }
    }
  }

  void release(std::unique_ptr<Connection> c) {
    if (!c) return;
    std::unique_lock lock(mu);
    bool keep = !c->broken() && !expired(*c) && maxIdle > 0 && static_cast<int>(idle.size()) < maxIdle;
    if (keep) {
      idle.push_back(std::move(c));
    } else {
      --open;
    }
    freed.notify_one();
    lock.unlock();
    c.reset();
  }
};

// Hands a connection back to the pool on every way out.
class Lease {
 public:
  Lease(ConnectionPool& pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
  ~Lease() { pool_.release(std::move(conn_)); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  ConnectionPool& pool_;
  std::unique_ptr<Connection> conn_;
};

Result<std::shared_ptr<Engine>> Engine::open(const models::DatabaseConfig& config,
                                             std::shared_ptr<logger::Logger> sqlLog) {
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });
  auto port = parsePort(config.port);
  if (!port) return port.error();
  auto pool = std::make_unique<ConnectionPool>();
  pool->config = config;
  pool->port = *port;
  pool->sqlLog = std::move(sqlLog);
  // Idle count first, then the open limit (which also caps the idle count), then the lifetime.
  pool->maxIdle = config.maxIdle > 0 ? config.maxIdle : 0;
  pool->maxOpen = config.maxOpen > 0 ? config.maxOpen : 0;
  if (pool->maxOpen > 0 && pool->maxIdle > pool->maxOpen) pool->maxIdle = pool->maxOpen;
  pool->lifetime = models::settingSeconds(config.timeout);
  auto limit = [](int64_t seconds, int64_t fallback) { return models::settingSeconds(seconds > 0 ? seconds : fallback); };
  pool->connectTimeout = limit(config.connectTimeout, 5);
  pool->readTimeout = limit(config.readTimeout, 30);
  pool->writeTimeout = limit(config.writeTimeout, 30);
  return std::shared_ptr<Engine>(new Engine(std::move(pool)));
}

Engine::Engine(std::unique_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

Engine::~Engine() {
  std::lock_guard lock(pool_->mu);
  pool_->open -= static_cast<int>(pool_->idle.size());
  pool_->idle.clear();
}

Engine::PoolStats Engine::poolStats() const {
  std::lock_guard lock(pool_->mu);
  return {pool_->open, static_cast<int>(pool_->idle.size())};
}

Result<Rows> Engine::queryRows(const std::string& sql, const std::vector<Value>& params) {
  auto got = pool_->acquire();
  if (!got) return got.error();
  Lease conn(*pool_, std::move(*got));
  Rows rows;
  if (Error e = conn->run(sql, params, &rows, nullptr)) return e;
  return rows;
}

Result<int64_t> Engine::Exec(const std::string& sql, const std::vector<Value>& params) {
  auto got = pool_->acquire();
  if (!got) return got.error();
  Lease conn(*pool_, std::move(*got));
  int64_t affected = 0;
  if (Error e = conn->run(sql, params, nullptr, &affected)) return e;
  return affected;
}

Result<Rows> Tx::queryRows(const std::string& sql, const std::vector<Value>& params) {
  Rows rows;
  if (Error e = conn_.run(sql, params, &rows, nullptr)) return e;
  return rows;
}

Result<int64_t> Tx::Exec(const std::string& sql, const std::vector<Value>& params) {
  int64_t affected = 0;
  if (Error e = conn_.run(sql, params, nullptr, &affected)) return e;
  return affected;
}

namespace {

// A transaction the server chose to end (deadlock victim) or whose lock wait
// ran out: running it again from the start usually succeeds.
bool transactionRetryable(unsigned code) { return code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT; }

void pauseBeforeRetry(int attempt, const Error& err) {
  serverLogger->warn("Transaction retried", {logger::Int("attempt", attempt), logger::Err(err)});
  // A short pause that grows, with jitter, so two victims do not meet again in step.
  std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt + std::rand() % 20));
}

}  // namespace

Error Engine::inTransaction(bool foreignCheckOff, const std::function<Error(Tx&)>& body) {
  for (int attempt = 1;; ++attempt) {
    unsigned code = 0;
    Error err = transactionOnce(foreignCheckOff, body, code);
    if (!err || !transactionRetryable(code) || attempt >= kTransactionAttempts) return err;
    pauseBeforeRetry(attempt, err);
  }
}

Result<int64_t> Engine::ExecRetried(const std::string& sql, const std::vector<Value>& params) {
  for (int attempt = 1;; ++attempt) {
    auto got = pool_->acquire();
    if (!got) return got.error();
    Lease conn(*pool_, std::move(*got));
    conn->clearLastErrno();
    int64_t affected = 0;
    Error err = conn->run(sql, params, nullptr, &affected);
    if (!err) return affected;
    if (!transactionRetryable(conn->lastErrno()) || attempt >= kTransactionAttempts) return err;
    pauseBeforeRetry(attempt, err);
  }
}

Error Engine::transactionOnce(bool foreignCheckOff, const std::function<Error(Tx&)>& body, unsigned& failedCode) {
  auto got = pool_->acquire();
  if (!got) return got.error();
  Lease conn(*pool_, std::move(*got));
  if (Error e = conn->control("START TRANSACTION", "BEGIN TRANSACTION")) return e;
  if (foreignCheckOff) {
    if (Error e = conn->control("SET FOREIGN_KEY_CHECKS=0")) {
      conn->markBroken();
      return e;
    }
  }

  // Ends the transaction on every way out, the body's exceptions included.
  struct Finish {
    Connection& c;
    bool foreignCheckOff;
    bool done = false;
    Error end(bool commit) {
      done = true;
      Error err;
      if (commit) {
        err = c.control("COMMIT");
      } else if (c.control("ROLLBACK")) {
        // Possibly still inside the transaction: never pooled again.
        c.markBroken();
      }
      if (err) c.markBroken();
      // No pooled connection keeps the checks off.
      if (foreignCheckOff && c.control("SET FOREIGN_KEY_CHECKS=1")) c.markBroken();
      return err;
    }
    ~Finish() {
      if (!done) end(false);
    }
  } finish{*conn, foreignCheckOff};

  Tx tx(*conn);
  conn->clearLastErrno();
  Error err = body(tx);
  failedCode = conn->lastErrno();
  if (err) {
    finish.end(false);
    return err;
  }
  err = finish.end(true);
  if (err) failedCode = conn->lastErrno();
  return err;
}

Error Engine::runActions(const std::vector<Statement>& actions, bool foreignCheckOff) {
  if (actions.empty()) {
    serverLogger->warn("Transaction is empty,nothing to do");
    return Error("SQL exec transaction is empty,nothing to do,please check server log ");
  }
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].sql.empty()) {
      return Error(strf("SQL exec transaction index%zu is nill error,please check server log", i));
    }
  }
  return inTransaction(foreignCheckOff, [&](Tx& tx) -> Error {
    for (const auto& a : actions) {
      auto r = tx.Exec(a.sql, a.params);
      if (!r) return r.error();
    }
    return {};
  });
}

Error Engine::transaction(const std::vector<Statement>& actions) { return runActions(actions, false); }

Error Engine::transactionWithoutForeignCheck(const std::vector<Statement>& actions) {
  return runActions(actions, true);
}

Error Engine::withTransaction(const std::function<Error(Tx&)>& body) { return inTransaction(false, body); }

Error Engine::withTransactionWithoutForeignCheck(const std::function<Error(Tx&)>& body) {
  return inTransaction(true, body);
}

// --- the process-wide engine ------------------------------------------------------

Error InitDatabase() {
  std::shared_ptr<logger::Logger> sqlLog = globalConfig.log.dbLogEnable ? databaseLogger : nullptr;
  auto made = Engine::open(globalConfig.database, sqlLog);
  if (!made) {
    serverLogger->error("Init database connect fail", {logger::Err(made.error())});
    return made.error();
  }
  dbEngine = *made;
  serverLogger->info("Success init database connect !!");
  return {};
}

namespace {
const Error& notInitialised() {
  static const Error err("database engine is not initialised");
  return err;
}
}  // namespace

Result<Rows> queryRows(const std::string& sql, const std::vector<Value>& params) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->queryRows(sql, params);
}

Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->Exec(sql, params);
}

Result<int64_t> ExecRetried(const std::string& sql, const std::vector<Value>& params) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->ExecRetried(sql, params);
}

Result<std::vector<TextRow>> QueryMaps(const std::string& sql, const std::vector<Value>& params) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->QueryMaps(sql, params);
}

Error transaction(const std::vector<Statement>& actions) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->transaction(actions);
}

Error transactionWithoutForeignCheck(const std::vector<Statement>& actions) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->transactionWithoutForeignCheck(actions);
}

Error withTransaction(const std::function<Error(Tx&)>& body) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->withTransaction(body);
}

Error withTransactionWithoutForeignCheck(const std::function<Error(Tx&)>& body) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->withTransactionWithoutForeignCheck(body);
}

}  // namespace vetrik::store
