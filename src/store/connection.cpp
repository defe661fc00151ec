/*
 * Runs SQL on one MySQL handle through prepared statements and reports failures as Error values.
 * run times the call, execute gets the statement from prepared, executePrepared binds the values
 * and executes, and fetch copies a result out as text; control takes the text protocol instead.
 * Failed library calls go through fail, which records the code in lastErrno_ and sets broken_ when
 * the connection is lost; nothing here resets broken_. The list statements_ and its index must
 * change together, as the index points into the list.
 */
#include "store/connection.hpp"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "shared/logger/logger.hpp"

namespace vetrik::store {

namespace {

// Errors after which a connection cannot be trusted: every client-side error
// (server gone, lost, out of sync) and the server's own "connection killed"
// and "shutting down".
bool connectionLost(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == ER_CONNECTION_KILLED ||
         code == ER_SERVER_SHUTDOWN;
}

// Lets a unique_ptr own a MYSQL_RES, so the early returns in executePrepared free the metadata
// too.
struct ResultFreer {
  void operator()(MYSQL_RES* r) const {
    if (r) mysql_free_result(r);
  }
};

}  // namespace

// Takes over the handle, which the destructor closes. A null sqlLog turns the SQL log off.
Connection::Connection(MYSQL* handle, std::shared_ptr<logger::Logger> sqlLog, std::chrono::seconds readLimit)
    : handle_(handle), opened_(Clock::now()), sqlLog_(std::move(sqlLog)), readLimit_(readLimit) {}

Connection::~Connection() {
  // Statements belong to the handle, so they are closed while it still exists.
  for (auto& [sql, st] : statements_) mysql_stmt_close(st);
  mysql_close(handle_);
}

bool Connection::looksAlive() const {
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(handle_));
  if (p.fd < 0) return false;
  p.events = POLLIN;
  // With a zero timeout poll only looks and never waits. 0 means nothing is pending, the normal
  // state between statements; data, a hang-up or a failed poll all count as not alive.
  return ::poll(&p, 1, 0) == 0;
}

Error Connection::run(const std::string& sql, const std::vector<Value>& params, Rows* rows, int64_t* affected) {
  auto start = Clock::now();
  Error err = execute(sql, params, rows, affected);
  // Failed statements are logged too, with the time they took.
  report(sql, params, Clock::now() - start);
  return timedOut(err, start);
}

Error Connection::control(const char* sql, const char* logText) {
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

// Rewords an error only if the connection is broken and the whole limit has passed. With a limit
// of 30 s, a connection lost after 2 s keeps its own text, while one lost after 30 s gets the "did
// not answer" text in front. A limit of zero or less turns this off.
Error Connection::timedOut(Error err, Clock::time_point start) const {
  if (!err || !broken_ || readLimit_.count() <= 0 || Clock::now() - start < readLimit_) return err;
  return Error(strf("Database server did not answer within %lld s: %s",
                    static_cast<long long>(readLimit_.count()), err));
}

Error Connection::fail(unsigned code, const char* text) {
  // The code stays after later successes, so a caller that wants the code of its own statement
  // calls clearLastErrno first.
  lastErrno_ = code;
  if (connectionLost(code)) broken_ = true;
  return Error(text && *text ? text : "database error");
}

void Connection::report(const std::string& sql, const std::vector<Value>& params, Clock::duration cost) {
  if (!sqlLog_) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(cost);
  sqlLog_->info("db_log", {logger::String("sql", sql), logger::String("param", formatParams(params)),
                           logger::Float("cost_ms", durationTextToMs(formatDuration(ns)))});
}

// Looks for a kept statement first, then prepares a new one. The caller must close the statement
// itself when kept is false, and must leave it to the list when kept is true.
Result<Connection::Prepared> Connection::prepared(const std::string& sql) {
  if (auto it = statementIndex_.find(sql); it != statementIndex_.end()) {
    // Moves the entry to the front as the most recently used. splice relinks the node without
    // copying it, so the iterator and the text view in the index stay valid.
    statements_.splice(statements_.begin(), statements_, it->second);
    return Prepared{it->second->second, true};
  }
  MYSQL_STMT* st = nullptr;
  for (int attempt = 0; attempt < 2; ++attempt) {
    st = mysql_stmt_init(handle_);
    if (!st) return fail(mysql_errno(handle_), mysql_error(handle_));
    if (mysql_stmt_prepare(st, sql.data(), sql.size()) == 0) break;
    // The code and the error text are read before the close, which frees the statement that holds
    // them.
    unsigned code = mysql_stmt_errno(st);
    Error err = stmtFail(st);
    mysql_stmt_close(st);
    st = nullptr;
    // The server's limit of prepared statements is shared by every client:
    // give ours back and try once more.
    if (code != ER_MAX_PREPARED_STMT_COUNT_REACHED || statements_.empty() || attempt == 1) return err;
    // Closes only this connection's statements. With none to give back, or on the second attempt,
    // the error has already been returned above.
    dropStatements();
  }
  // A field count above zero means the statement returns rows, so it stays out of the list.
  if (mysql_stmt_field_count(st) > 0) return Prepared{st, false};
  statements_.emplace_front(sql, st);
  // The key is a view of the string inside the list node, not of the caller's sql, which may be
  // gone by the next call.
  statementIndex_.emplace(statements_.front().first, statements_.begin());
  // The new entry is at the front, so the 33rd statement pushes out the one at the back, never
  // itself.
  if (statements_.size() > kStatementsKept) forget(std::prev(statements_.end()));
  return Prepared{st, true};
}

void Connection::forget(StatementList::iterator it) {
  // The index entry goes first, because its key views the text that erasing the list node
  // destroys.
  statementIndex_.erase(it->first);
  mysql_stmt_close(it->second);
  statements_.erase(it);
}

void Connection::dropStatements() {
  while (!statements_.empty()) forget(statements_.begin());
}

// Settles the statement's fate after the run: closed if not kept, forgotten after an error,
// otherwise only its result is freed so that it can run again.
Error Connection::execute(const std::string& sql, const std::vector<Value>& params, Rows* rows, int64_t* affected) {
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

Error Connection::executePrepared(MYSQL_STMT* st, const std::vector<Value>& params, Rows* rows,
                                   int64_t* affected) {
  unsigned long want = mysql_stmt_param_count(st);
  // Checked before binding, since the library reads as many binds as the statement has
  // placeholders and a shorter array would be overrun.
  if (want != params.size()) {
    return Error(strf("sql: expected %lu arguments, got %zu", want, params.size()));
  }

  // Storage for the bound values; it must outlive the execute.
  std::vector<MYSQL_BIND> binds(params.size());
  // The vectors get their full size here and never grow, so the addresses stored in the binds stay
  // valid.
  std::vector<long long> ints(params.size());
  std::vector<double> doubles(params.size());
  std::vector<signed char> bools(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = params[i];
    // The cases follow the order of the alternatives in Value, so reordering them there means
    // changing this switch. An index without a case is bound as NULL.
    switch (v.index()) {
      case 1: {
        const auto& s = std::get<std::string>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        // The text is not copied: the bind points into params, which must stay unchanged until the
        // execute. The cast only satisfies the library's non-const field.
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
  // Null metadata means the statement produced no result set, as with an insert or update.
  if (meta) {
    if (Error e = fetch(st, meta.get(), rows)) return e;
  }
  // Further results (procedures) are read and dropped so the connection stays in step.
  while (mysql_stmt_more_results(st)) {
    int r = mysql_stmt_next_result(st);
    if (r > 0) return stmtFail(st);
    // A negative value means there are no more results, while a positive one is an error.
    if (r < 0) break;
    std::unique_ptr<MYSQL_RES, ResultFreer> more(mysql_stmt_result_metadata(st));
    if (more) {
      if (Error e = fetch(st, more.get(), nullptr)) return e;
    }
  }
  return {};
}

// Reads the result row by row into fixed buffers. With rows null, the rows are still fetched to
// the end but dropped.
Error Connection::fetch(MYSQL_STMT* st, MYSQL_RES* meta, Rows* rows) {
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
    // Asking for a string makes the library convert numbers and dates to text.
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
    // Only 1 is an error. A truncated row comes back with another code and goes on, as the length
    // check below handles it.
    if (r == 1) return stmtFail(st);
    if (!rows) continue;
    std::vector<std::optional<std::string>> row(n);
    for (unsigned i = 0; i < n; ++i) {
      if (nulls[i]) continue;
      // lengths holds the full length of the value even when the buffer was too small. A value of
      // 256 bytes fits as it is; one of 300 is read again from offset 0 into a string of 300.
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

}  // namespace vetrik::store
