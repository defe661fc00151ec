// The store: the only room of the system with SQL text. It includes nothing
// but shared/, common/ and models/; services call its named functions, and
// neither the HTTP handlers nor the clients of outside services include it.
//
// This header holds the database engine: one process-wide MySQL connection
// pool, prepared statements with "?" placeholders, the SQL log and the
// transaction runners.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "models/config.hpp"
#include "models/json.hpp"
#include "models/query.hpp"

namespace vetrik::logger {
class Logger;
}

namespace vetrik::store {

// --- values ---------------------------------------------------------------------

using ValueBase = std::variant<std::monostate, std::string, int64_t, double, bool>;

// A value bound to one "?" placeholder: NULL (monostate), text, integer,
// number or boolean. Values never become part of the SQL text.
struct Value : ValueBase {
  Value() = default;
  Value(std::monostate) {}                                       // NOLINT: implicit by design
  Value(std::nullptr_t) {}                                       // NOLINT
  Value(const std::string& s) : ValueBase(s) {}                  // NOLINT
  Value(std::string&& s) : ValueBase(std::move(s)) {}            // NOLINT
  Value(std::string_view s) : ValueBase(std::string(s)) {}       // NOLINT
  Value(const char* s) {                                         // NOLINT
    if (s) emplace<std::string>(s);
  }
  template <std::integral I>
    requires(!std::is_same_v<I, bool>)
  Value(I i) : ValueBase(static_cast<int64_t>(i)) {}  // NOLINT
  Value(bool b) : ValueBase(b) {}                     // NOLINT
  Value(double d) : ValueBase(d) {}                   // NOLINT
  Value(float d) : ValueBase(static_cast<double>(d)) {}  // NOLINT

  bool isNull() const { return index() == 0; }
  // Print form of the SQL log: texts as they are (no quotes), integers and
  // numbers in their shortest form, true/false, NULL.
  std::string text() const;
};

// The values of a statement as the SQL log prints them: "[a 1 true]", "[]".
std::string formatParams(const std::vector<Value>& params);

// A duration as text: 512ns, 830.2µs, 1.25ms, 1.5s, 1m3.5s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);
// Milliseconds of a duration text: "µs" texts divided by 1000, "ms" texts as
// they stand, "s" texts without "m" times 1000, otherwise minutes before the
// first "m" and seconds after it; a part that is not a number counts as 0.
double durationTextToMs(std::string_view text);

// --- rows -----------------------------------------------------------------------

// A result read as text: every column as the server sent it, NULL as no value.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

using TextRow = std::map<std::string, std::string>;

// Appends one record per row; columns matched to fields by column name in any
// letter case, columns without a field ignored, NULL leaves the field empty.
template <class T>
void appendRecords(const Rows& rows, std::vector<T>& out) {
  const auto& mapper = json::RowMapper<T>::get();
  std::vector<int> index;
  index.reserve(rows.columns.size());
  for (const auto& c : rows.columns) index.push_back(mapper.find(c));
  out.reserve(out.size() + rows.rows.size());
  for (const auto& row : rows.rows) {
    T rec{};
    for (size_t i = 0; i < row.size() && i < index.size(); ++i) {
      if (index[i] >= 0 && row[i]) mapper.set(index[i], rec, row[i]->data(), row[i]->size());
    }
    out.push_back(std::move(rec));
  }
}

// Rows as maps from the column name (as the server names it) to the text; NULL as "".
std::vector<TextRow> toTextRows(const Rows& rows);

// Query, QueryMaps on top of queryRows, shared by the engine and transactions.
template <class Self>
class Statements {
 public:
  template <class T>
  Error Query(std::vector<T>& out, const std::string& sql, const std::vector<Value>& params) {
    auto rows = self().queryRows(sql, params);
    if (!rows) return rows.error();
    appendRecords(*rows, out);
    return {};
  }
  Result<std::vector<TextRow>> QueryMaps(const std::string& sql, const std::vector<Value>& params) {
    auto rows = self().queryRows(sql, params);
    if (!rows) return rows.error();
    return toTextRows(*rows);
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }
};

// --- engine ---------------------------------------------------------------------

// One statement, its values in placeholder order. An empty sql is a missing
// entry.
struct Statement {
  std::string sql;
  std::vector<Value> params;
};

class Connection;
class ConnectionPool;
class Engine;

// Statements inside one transaction, all on the transaction's connection.
class Tx : public Statements<Tx> {
 public:
  Result<Rows> queryRows(const std::string& sql, const std::vector<Value>& params);
  Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params);

 private:
  friend class Engine;
  explicit Tx(Connection& conn) : conn_(conn) {}
  Connection& conn_;
};

class Engine : public Statements<Engine> {
 public:
  // Makes an engine; connections are opened on first use, so an unreachable
  // server fails the first statement. Fails only on a malformed port.
  // With sqlLog set, every statement is written to it as a "db_log" entry.
  static Result<std::shared_ptr<Engine>> open(const models::DatabaseConfig& config,
                                              std::shared_ptr<logger::Logger> sqlLog);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Result<Rows> queryRows(const std::string& sql, const std::vector<Value>& params);
  // The count of rows the statement matched (an update of a row to the values
  // it already holds counts it).
  Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params);
  // As Exec, run again like a transaction when the statement ends as a
  // deadlock victim or its lock wait runs out (a change of the database alone,
  // which may be made twice).
  Result<int64_t> ExecRetried(const std::string& sql, const std::vector<Value>& params);

  // The statements in order in one transaction on one connection, rolled back
  // at the first error.
  Error transaction(const std::vector<Statement>& actions);
  // As transaction, with foreign-key checks off for its statements.
  Error transactionWithoutForeignCheck(const std::vector<Statement>& actions);
  // Runs body in one transaction: committed when it returns no error, else
  // (or when it throws) rolled back.
  Error withTransaction(const std::function<Error(Tx&)>& body);
  // As withTransaction, with foreign-key checks off for its statements.
  Error withTransactionWithoutForeignCheck(const std::function<Error(Tx&)>& body);

  // Every transaction runner runs its transaction again from the start, up
  // to this many times in all, when the server ends it as a deadlock victim
  // or its lock wait runs out. A body may therefore run more than once: it
  // must do nothing outside its transaction that cannot be done twice.
  static constexpr int kTransactionAttempts = 4;

  struct PoolStats {
    int open = 0;  // connections open, in use or idle
    int idle = 0;
  };
  PoolStats poolStats() const;

 private:
  explicit Engine(std::unique_ptr<ConnectionPool> pool);
  Error runActions(const std::vector<Statement>& actions, bool foreignCheckOff);
  Error inTransaction(bool foreignCheckOff, const std::function<Error(Tx&)>& body);
  // One attempt; failedCode is the server's code of the error, if any.
  Error transactionOnce(bool foreignCheckOff, const std::function<Error(Tx&)>& body, unsigned& failedCode);
  std::unique_ptr<ConnectionPool> pool_;
};

// The process-wide engine, made by InitDatabase.
extern std::shared_ptr<Engine> dbEngine;

// Makes dbEngine from globalConfig.database (SQL log on when log.db_log_enable).
Error InitDatabase();

// The operations of dbEngine.
Result<Rows> queryRows(const std::string& sql, const std::vector<Value>& params);
Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& params);
Result<int64_t> ExecRetried(const std::string& sql, const std::vector<Value>& params);
Result<std::vector<TextRow>> QueryMaps(const std::string& sql, const std::vector<Value>& params);
Error transaction(const std::vector<Statement>& actions);
Error transactionWithoutForeignCheck(const std::vector<Statement>& actions);
Error withTransaction(const std::function<Error(Tx&)>& body);
Error withTransactionWithoutForeignCheck(const std::function<Error(Tx&)>& body);

template <class T>
Error Query(std::vector<T>& out, const std::string& sql, const std::vector<Value>& params) {
  auto rows = queryRows(sql, params);
  if (!rows) return rows.error();
  appendRecords(*rows, out);
  return {};
}

// The rows of a statement as records.
template <class T>
Result<std::vector<T>> queryRecords(const std::string& sql, const std::vector<Value>& params) {
  std::vector<T> out;
  if (Error err = Query(out, sql, params)) return err;
  return out;
}

// The first row of a statement as a record; nothing without row.
template <class T>
Result<std::optional<T>> queryFirst(const std::string& sql, const std::vector<Value>& params) {
  auto rows = queryRecords<T>(sql, params);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<T>();
  return std::optional<T>(std::move(rows->front()));
}

}  // namespace vetrik::store
