// One connection to the database server, used by the pool and the engine of
// the store only: statements prepared with their values bound, results read as
// text, the statements without a result kept prepared, and each statement
// written to the SQL log.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "store/rows.hpp"
#include "store/value.hpp"

namespace vetrik::logger {
class Logger;
}

namespace vetrik::store {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // readLimit: the read and write time limit the handle was made with.
  Connection(MYSQL* handle, std::shared_ptr<logger::Logger> sqlLog, std::chrono::seconds readLimit);
  ~Connection();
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
  bool looksAlive() const;

  // One statement as a prepared statement with its values bound; rows read
  // into *rows when given, the affected-row count into *affected.
  Error run(const std::string& sql, const std::vector<Value>& params, Rows* rows, int64_t* affected);

  // A statement without values through the text protocol; logged as logText.
  Error control(const char* sql, const char* logText);
  Error control(const char* sql) { return control(sql, sql); }

 private:
  // A lost connection after the whole read or write limit: the server did not
  // answer in time (stopped, hung or cut off), which the client library only
  // reports as a lost connection.
  Error timedOut(Error err, Clock::time_point start) const;

  Error fail(unsigned code, const char* text);
  Error stmtFail(MYSQL_STMT* st) { return fail(mysql_stmt_errno(st), mysql_stmt_error(st)); }

  void report(const std::string& sql, const std::vector<Value>& params, Clock::duration cost);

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
  Result<Prepared> prepared(const std::string& sql);

  using StatementList = std::list<std::pair<std::string, MYSQL_STMT*>>;
  void forget(StatementList::iterator it);
  void dropStatements();

  Error execute(const std::string& sql, const std::vector<Value>& params, Rows* rows, int64_t* affected);
  Error executePrepared(MYSQL_STMT* st, const std::vector<Value>& params, Rows* rows, int64_t* affected);
  // Every column as text.
  Error fetch(MYSQL_STMT* st, MYSQL_RES* meta, Rows* rows);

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

}  // namespace vetrik::store
