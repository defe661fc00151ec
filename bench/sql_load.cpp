/*
 * Runs a list of SQL statements again and again on several MySQL connections, one thread for each,
 * and times every pass through the list. runSqlLoad connects and prepares on the calling thread,
 * then the workers draw numbers from a shared counter until the count or the time is used up. Each
 * worker writes its own CallStats, merged after the join. A Prepared owns the buffers the client
 * library reads from and writes to, and is destroyed before its connection is closed. DbSession is
 * a separate single connection for text queries and the server's counters.
 */
#include <mysql.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>

#include "load.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

namespace {

// The caller owns the handle and must close it. On failure the result is null and error holds the
// reason.
MYSQL* connect(const DbOptions& o, std::string& error) {
  MYSQL* h = mysql_init(nullptr);
  if (!h) {
    error = "mysql_init failed";
    return nullptr;
  }
  // Without this the client library on Unix would take the host name "localhost" to mean the local
  // socket.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(h, MYSQL_INIT_COMMAND, "SET NAMES utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!mysql_real_connect(h, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.database.c_str(), o.port, nullptr,
                          0)) {
    // The message lives in the handle, so it is copied before the close.
    error = mysql_error(h);
    mysql_close(h);
    return nullptr;
  }
  return h;
}

// One prepared statement with its values bound once.
class Prepared {
 public:
  // Failures are left in error_ instead of thrown; check error() before calling run().
  Prepared(MYSQL* h, const SqlStatement& s) : stmt_(mysql_stmt_init(h)) {
    if (!stmt_ || mysql_stmt_prepare(stmt_, s.sql.data(), s.sql.size()) != 0) {
      error_ = stmt_ ? mysql_stmt_error(stmt_) : "mysql_stmt_init failed";
      return;
    }
    // The binds keep pointers to elements of these vectors. Without the reserve a push_back could
    // move the elements and leave earlier binds pointing at freed memory.
    texts_.reserve(s.params.size());
    ints_.reserve(s.params.size());
    lengths_.reserve(s.params.size());
    binds_.resize(s.params.size());
    for (size_t i = 0; i < s.params.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      if (s.params[i].is_int64()) {
        ints_.push_back(s.params[i].as_int64());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints_.back();
      } else {
        // A value that is neither a signed 64-bit integer nor a string is bound as empty text.
        texts_.push_back(s.params[i].is_string() ? std::string(s.params[i].as_string()) : std::string());
        lengths_.push_back(texts_.back().size());
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = texts_.back().data();
        b.buffer_length = texts_.back().size();
        b.length = &lengths_.back();
      }
    }
    // mysql_stmt_bind_param gets no count and reads as many binds as the statement has
    // placeholders, so a shorter list must be caught first.
    if (mysql_stmt_param_count(stmt_) != binds_.size()) {
      error_ = "statement wants " + std::to_string(mysql_stmt_param_count(stmt_)) + " values, " +
               std::to_string(binds_.size()) + " given";
      return;
    }
    if (!binds_.empty() && mysql_stmt_bind_param(stmt_, binds_.data()) != 0) error_ = mysql_stmt_error(stmt_);
    bool update = true;
    // Makes mysql_stmt_store_result work out the longest value of each column, which run() needs
    // to size its buffers.
    mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
  }
  ~Prepared() {
    if (stmt_) mysql_stmt_close(stmt_);
  }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  const std::string& error() const { return error_; }

  // Executes and reads every row and column; the count of rows, -1 on failure.
  int64_t run(std::string& error) {
    // Storing the whole result on the client makes max_length known before the buffers are set up.
    if (mysql_stmt_execute(stmt_) != 0 || mysql_stmt_store_result(stmt_) != 0) {
      error = mysql_stmt_error(stmt_);
      return -1;
    }
    int64_t rows = 0;
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
    // There is no metadata for a statement that yields no result set, such as an INSERT; it counts
    // as 0 rows.
    if (meta) {
      unsigned n = mysql_num_fields(meta);
      MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      out_.resize(n);
      outBinds_.assign(n, MYSQL_BIND{});
      outLengths_.assign(n, 0);
      outNull_.assign(n, 0);
      for (unsigned i = 0; i < n; ++i) {
        // A longest value of 12 gives 13 bytes, and a column with only empty values gives 2, so no
        // buffer is ever empty.
        out_[i].resize(std::max<unsigned long>(fields[i].max_length, 1) + 1);
        // Asking for text lets the client library convert every column type, so one kind of buffer
        // serves all.
        outBinds_[i].buffer_type = MYSQL_TYPE_STRING;
        outBinds_[i].buffer = out_[i].data();
        outBinds_[i].buffer_length = out_[i].size();
        outBinds_[i].length = &outLengths_[i];
        outBinds_[i].is_null = &outNull_[i];
      }
      if (n > 0 && mysql_stmt_bind_result(stmt_, outBinds_.data()) != 0) {
        error = mysql_stmt_error(stmt_);
        mysql_free_result(meta);
        return -1;
      }
      while (true) {
        int r = mysql_stmt_fetch(stmt_);
        if (r == MYSQL_NO_DATA) break;
        // 1 is the error code. Other results, truncation included, count as a row. Each row
        // overwrites the same buffers, since only the count is used.
        if (r == 1) {
          error = mysql_stmt_error(stmt_);
          mysql_free_result(meta);
          return -1;
        }
        ++rows;
      }
      mysql_free_result(meta);
    }
    mysql_stmt_free_result(stmt_);
    return rows;
  }

 private:
  MYSQL_STMT* stmt_;
  std::string error_;
  // binds_ points into texts_, ints_ and lengths_, and outBinds_ into out_, outLengths_ and
  // outNull_. The first three must not change size after the constructor; run() sets up the output
  // side anew each time.
  std::vector<std::string> texts_;
  std::vector<int64_t> ints_;
  std::vector<unsigned long> lengths_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::vector<char>> out_;
  std::vector<MYSQL_BIND> outBinds_;
  std::vector<unsigned long> outLengths_;
  std::vector<my_bool> outNull_;
};

}  // namespace

SqlLoadResult runSqlLoad(const SqlLoadOptions& options, const std::vector<SqlStatement>& statements) {
  SqlLoadResult result;
  // Called before any thread exists because the library's first initialisation is not thread-safe.
  mysql_library_init(0, nullptr, nullptr);
  std::atomic<int64_t> tickets{0};
  std::atomic<int64_t> rowsPerCall{0};
  std::mutex mu;
  std::vector<CallStats> stats(static_cast<size_t>(options.connections));
  // Keeps the first error only. The lock is needed because the workers call this too.
  auto note = [&](const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    if (result.firstError.empty()) result.firstError = e;
  };

  // All connections and statements are ready before the clock starts.
  std::vector<MYSQL*> handles;
  // Indexed by connection number, like handles and stats, so each worker finds its own statements.
  std::vector<std::vector<std::unique_ptr<Prepared>>> prepared(static_cast<size_t>(options.connections));
  for (int c = 0; c < options.connections; ++c) {
    std::string error;
    MYSQL* h = connect(options.db, error);
    if (!h) {
      note(error);
      break;
    }
    handles.push_back(h);
    for (const auto& s : statements) {
      prepared[static_cast<size_t>(c)].push_back(std::make_unique<Prepared>(h, s));
      if (!prepared[static_cast<size_t>(c)].back()->error().empty()) note(prepared[static_cast<size_t>(c)].back()->error());
    }
  }
  // A failed connect or prepare cancels the whole run: one error, no calls and zero seconds.
  if (static_cast<int>(handles.size()) != options.connections || !result.firstError.empty()) {
    for (auto& p : prepared) p.clear();
    for (MYSQL* h : handles) mysql_close(h);
    result.errors = 1;
    return result;
  }

  auto start = Clock::now();
  auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.maxSeconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < options.connections; ++c) {
    // c is captured by value because the loop goes on changing it while the thread starts.
    threads.emplace_back([&, c] {
      // The client library keeps data for each thread, set up here and released by
      // mysql_thread_end.
      mysql_thread_init();
      CallStats& s = stats[static_cast<size_t>(c)];
      auto& mine = prepared[static_cast<size_t>(c)];
      // The time is tested first, so no number is drawn after the deadline.
      while (Clock::now() < deadline && tickets.fetch_add(1) < options.maxCalls) {
        auto t0 = Clock::now();
        bool good = true;
        int64_t rows = 0;
        // Destroyed at the end of each pass, after the latency is taken: preparing counts in the
        // sample, closing only in the run's total time.
        std::vector<std::unique_ptr<Prepared>> fresh;
        if (options.preparePerCall) {
          for (const auto& st : statements) {
            fresh.push_back(std::make_unique<Prepared>(handles[static_cast<size_t>(c)], st));
            if (!fresh.back()->error().empty()) {
              good = false;
              note(fresh.back()->error());
            }
          }
        }
        // Both choices are vectors of the same type, so this binds a reference and copies nothing.
        // After a failed prepare none of the statements is run.
        for (auto& p : options.preparePerCall ? fresh : mine) {
          if (!good) break;
          std::string error;
          int64_t r = p->run(error);
          if (r < 0) {
            good = false;
            note(error);
            break;
          }
          rows += r;
        }
        auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        ++s.calls;
        // A failed call is timed as well, so there is one sample for each call.
        s.micros.push_back(static_cast<uint32_t>(micros));
        if (!good) ++s.errors;
        // Holds the rows of all statements in one pass. The last thread to write wins, so the
        // figure fits loads whose passes return the same number of rows.
        rowsPerCall = rows;
      }
      mysql_thread_end();
    });
  }
  for (auto& t : threads) t.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& s : stats) result.add(s);
  result.rowsPerCall = rowsPerCall;
  // Statements go before their connections, as closing one uses the connection.
  for (auto& p : prepared) p.clear();
  for (MYSQL* h : handles) mysql_close(h);
  return result;
}

// A failed connect leaves handle_ null, so ok() is false and query() returns no rows.
DbSession::DbSession(const DbOptions& options) {
  mysql_library_init(0, nullptr, nullptr);
  handle_ = connect(options, error_);
}

DbSession::~DbSession() {
  if (handle_) mysql_close(static_cast<MYSQL*>(handle_));
}

// An empty result can mean no rows, no connection or a failed query. error_ keeps the last failure
// and is not cleared by a later success.
std::vector<std::vector<std::string>> DbSession::query(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  auto* h = static_cast<MYSQL*>(handle_);
  if (!h) return out;
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) {
    error_ = mysql_error(h);
    return out;
  }
  MYSQL_RES* res = mysql_store_result(h);
  if (!res) return out;
  unsigned n = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    // The lengths hold for the current row only, and they keep values with zero bytes whole.
    unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<std::string> r;
    for (unsigned i = 0; i < n; ++i) r.emplace_back(row[i] ? std::string(row[i], lengths[i]) : std::string());
    out.push_back(std::move(r));
  }
  mysql_free_result(res);
  return out;
}

// The counts cover all clients of the server, so the share of a run is the difference between two
// readings. If the query fails, all counts are 0.
DbCounters DbSession::counters() {
  DbCounters c;
  for (const auto& row : query("SHOW GLOBAL STATUS WHERE Variable_name IN "
                               "('Questions','Com_stmt_prepare','Com_stmt_execute')")) {
    if (row.size() < 2) continue;
    int64_t v = std::atoll(row[1].c_str());
    if (row[0] == "Questions") c.questions = v;
    else if (row[0] == "Com_stmt_prepare") c.prepares = v;
    else if (row[0] == "Com_stmt_execute") c.executes = v;
  }
  // With 1000 questions and 700 executions, 300 remain.
  c.queries = c.questions - c.executes;
  return c;
}

}  // namespace bench
