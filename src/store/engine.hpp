// The store (namespace vetrik::store): the only room of the system with SQL
// text. It includes nothing above shared/, common/ and models/. The rooms
// follow one way: api -> services -> store and clients -> shared, common,
// models. The store never includes a service, a client or a handler; neither
// a handler nor a client includes the store. Services call the store's named
// functions, one file per family of tables (request_rows, task_rows, ...).
//
// This header holds the database engine: one process-wide MySQL connection
// pool, prepared statements with "?" placeholders, the SQL log and the
// transaction runners. Its parts: value.hpp (bound values and their log
// forms), rows.hpp (results as text), and, inside the store only,
// connection.hpp (one connection) and pool.hpp (the pool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/config.hpp"
#include "store/rows.hpp"
#include "store/value.hpp"

namespace vetrik::logger {
class Logger;
}

namespace vetrik::store {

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

// One statement, its values in placeholder order. An empty Sql is a missing
// entry.
struct execAction {
  std::string Sql;
  std::vector<Value> Param;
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
  Error transaction(const std::vector<execAction>& actions);
  // As transaction, with foreign-key checks off for its statements.
  Error transactionWithoutForeignCheck(const std::vector<execAction>& actions);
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
  Error runActions(const std::vector<execAction>& actions, bool foreignCheckOff);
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
Error transaction(const std::vector<execAction>& actions);
Error transactionWithoutForeignCheck(const std::vector<execAction>& actions);
Error withTransaction(const std::function<Error(Tx&)>& body);
Error withTransactionWithoutForeignCheck(const std::function<Error(Tx&)>& body);

template <class T>
Error Query(std::vector<T>& out, const std::string& sql, const std::vector<Value>& params) {
  auto rows = queryRows(sql, params);
  if (!rows) return rows.error();
  appendRecords(*rows, out);
  return {};
}

}  // namespace vetrik::store
