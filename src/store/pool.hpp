// The store's pool of database connections: opened on demand up to a limit,
// idle ones kept up to a count and a lifetime, a caller waiting for a free
// one at most as long as a statement may take; and the lease that hands a
// connection back on every way out. Used by the engine of the store only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/error.hpp"
#include "models/config.hpp"
#include "store/connection.hpp"

namespace vetrik::logger {
class Logger;
}

namespace vetrik::store {

class ConnectionPool {
 public:
  using Clock = Connection::Clock;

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

  Result<std::unique_ptr<Connection>> connect();
  Result<std::unique_ptr<Connection>> acquire();
  void release(std::unique_ptr<Connection> c);
};

// A pool with the limits of the configuration; no connection is opened yet.
// Fails only on a malformed port.
Result<std::unique_ptr<ConnectionPool>> openPool(const models::DatabaseConfig& config,
                                                 std::shared_ptr<logger::Logger> sqlLog);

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

}  // namespace vetrik::store
