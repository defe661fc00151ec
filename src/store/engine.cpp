/*
 * Runs statements and transactions on pooled connections, and keeps the process-wide engine that
 * the free functions at the end pass their calls to. A single statement leases a connection for
 * its own duration; a transaction leases one for its whole attempt and hands it to the body as a
 * Tx. Deadlocks and lock wait timeouts are recognised by the connection's lastErrno, not by the
 * error text, which is why that code is cleared before the work and read straight after it.
 * InitDatabase must succeed before the free functions can do anything but return an error.
 */
#include "store/engine.hpp"

#include <mysqld_error.h>

#include <cstdlib>
#include <thread>

#include "common/log/log.hpp"
#include "shared/logger/logger.hpp"
#include "store/connection.hpp"
#include "store/pool.hpp"

namespace vetrik::store {

// Null until InitDatabase succeeds.
std::shared_ptr<Engine> dbEngine;

// --- the engine -------------------------------------------------------------------

Result<std::shared_ptr<Engine>> Engine::open(const models::DatabaseConfig& config,
                                             std::shared_ptr<logger::Logger> sqlLog) {
  auto pool = openPool(config, std::move(sqlLog));
  if (!pool) return pool.error();
  return std::shared_ptr<Engine>(new Engine(std::move(*pool)));
}

Engine::Engine(std::unique_ptr<ConnectionPool> pool) : pool_(std::move(pool)) {}

Engine::~Engine() {
  std::lock_guard lock(pool_->mu);
  // Only the idle connections are taken off the count: with 5 open and 3 idle, 2 remain for those
  // still in use. The lock is released at the end of the body, before the pool that owns the mutex
  // is destroyed.
  pool_->open -= static_cast<int>(pool_->idle.size());
  pool_->idle.clear();
}

Engine::PoolStats Engine::poolStats() const {
  // Both numbers are read under one lock, so they describe the same moment.
  std::lock_guard lock(pool_->mu);
  return {pool_->open, static_cast<int>(pool_->idle.size())};
}

Result<Rows> Engine::queryRows(const std::string& sql, const std::vector<Value>& params) {
  auto got = pool_->acquire();
  if (!got) return got.error();
  // The lease lasts until the function returns, so the connection is held while the rows are read.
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
  // Uses the transaction's own connection. A statement sent through the engine instead would run
  // on another one, outside the transaction.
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

// Repeats transactionOnce while its code is retryable. A failure to get a connection leaves the
// code at 0 and is returned at once, as is an error the body makes without a failed statement.
// After the last attempt the caller gets that attempt's error.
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
    // A pooled connection may still carry the code of an earlier user's failure, which could
    // otherwise cause a wrong retry.
    conn->clearLastErrno();
    int64_t affected = 0;
    Error err = conn->run(sql, params, nullptr, &affected);
    if (!err) return affected;
    if (!transactionRetryable(conn->lastErrno()) || attempt >= kTransactionAttempts) return err;
    pauseBeforeRetry(attempt, err);
  }
}

// Makes one attempt: begins, switches the checks off if asked, runs the body, then commits or
// rolls back. failedCode is set only once the body has run, so a failure to begin is not retried.
Error Engine::transactionOnce(bool foreignCheckOff, const std::function<Error(Tx&)>& body, unsigned& failedCode) {
  auto got = pool_->acquire();
  if (!got) return got.error();
  Lease conn(*pool_, std::move(*got));
  if (Error e = conn->control("START TRANSACTION", "BEGIN TRANSACTION")) return e;
  if (foreignCheckOff) {
    if (Error e = conn->control("SET FOREIGN_KEY_CHECKS=0")) {
      // The transaction is already open and Finish does not exist yet to end it, so the connection
      // must not be used again.
      conn->markBroken();
      return e;
    }
  }

  // Ends the transaction on every way out, the body's exceptions included.
  struct Finish {
    // Declared after the lease and so destroyed before it: the rollback is sent while the
    // connection is still held.
    Connection& c;
    bool foreignCheckOff;
    bool done = false;
    Error end(bool commit) {
      // Set first, so the destructor does not end the transaction a second time.
      done = true;
      Error err;
      if (commit) {
        err = c.control("COMMIT");
      } else if (c.control("ROLLBACK")) {
        // Possibly still inside the transaction: never pooled again.
        c.markBroken();
      }
      // After a failed commit the state of the transaction is unknown, so the connection is given
      // up.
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
  // Read before the rollback, whose own failure would overwrite it. The code counts even if the
  // body returned an error with a text of its own.
  failedCode = conn->lastErrno();
  if (err) {
    finish.end(false);
    return err;
  }
  err = finish.end(true);
  // The commit itself can end in a retryable error, and then the whole body runs again.
  if (err) failedCode = conn->lastErrno();
  return err;
}

Error Engine::runActions(const std::vector<execAction>& actions, bool foreignCheckOff) {
  if (actions.empty()) {
    serverLogger->warn("Transaction is empty,nothing to do");
    return Error("SQL exec transaction is empty,nothing to do,please check server log ");
  }
  // All entries are checked before a connection is taken, so a missing one means that none of the
  // statements run. The index in the message counts from 0.
  for (size_t i = 0; i < actions.size(); ++i) {
    if (actions[i].Sql.empty()) {
      return Error(strf("SQL exec transaction index%zu is nill error,please check server log", i));
    }
  }
  return inTransaction(foreignCheckOff, [&](Tx& tx) -> Error {
    for (const auto& a : actions) {
      auto r = tx.Exec(a.Sql, a.Param);
      // Returning the error skips the remaining statements and makes transactionOnce roll back
      // those already done.
      if (!r) return r.error();
    }
    return {};
  });
}

Error Engine::transaction(const std::vector<execAction>& actions) { return runActions(actions, false); }

Error Engine::transactionWithoutForeignCheck(const std::vector<execAction>& actions) {
  return runActions(actions, true);
}

Error Engine::withTransaction(const std::function<Error(Tx&)>& body) { return inTransaction(false, body); }

Error Engine::withTransactionWithoutForeignCheck(const std::function<Error(Tx&)>& body) {
  return inTransaction(true, body);
}

// --- the process-wide engine ------------------------------------------------------

Error InitDatabase() {
  // A null logger turns the SQL log off for the connections.
  std::shared_ptr<logger::Logger> sqlLog = globalConfig.log.dbLogEnable ? databaseLogger : nullptr;
  auto made = Engine::open(globalConfig.database, sqlLog);
  if (!made) {
    serverLogger->error("Init database connect fail", {logger::Err(made.error())});
    return made.error();
  }
  // Assigned only on success, so a failed call leaves an earlier engine in place.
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
  // The local copy keeps the engine alive for the whole call, even if dbEngine is replaced
  // meanwhile. The functions below do the same.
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

Error transaction(const std::vector<execAction>& actions) {
  auto e = dbEngine;
  if (!e) return notInitialised();
  return e->transaction(actions);
}

Error transactionWithoutForeignCheck(const std::vector<execAction>& actions) {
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
