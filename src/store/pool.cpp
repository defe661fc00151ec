/*
 * Opens, hands out and takes back MySQL connections under one mutex. openPool turns the
 * configuration into limits; acquire reuses an idle connection, opens one or waits; release keeps
 * or closes it and wakes a waiter. The count open covers idle, leased and still connecting ones,
 * so whoever drops a connection must lower it. Connecting and closing can be slow and are done
 * with the mutex free.
 */
#include "store/pool.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace vetrik::store {

namespace {

std::once_flag libraryInit;

// A port text of digits only, 1 to 65535; empty gives 0 (connections then fail).
Result<unsigned> parsePort(const std::string& text) {
  if (text.empty()) return 0u;
  unsigned v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes no sign or leading blank for an unsigned, and the end check refuses a tail:
  // "3306" passes, "3306x", "0" and "70000" do not. Refusing "0" leaves the value 0 to mean an
  // empty port.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v == 0 || v > 65535) {
    return Error(strf("invalid database port \"%s\"", text));
  }
  return v;
}

}  // namespace

Result<std::unique_ptr<Connection>> ConnectionPool::connect() {
  if (port == 0) return Error("database port is empty");
  MYSQL* h = mysql_init(nullptr);
  if (!h) return Error("out of memory for a database connection");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  // Off, because a silent reconnect would lose an open transaction and the session settings made
  // below.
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
  // Read limits of 30 s and 4 s give lock waits of 25 s and 1 s. This init command is added to the
  // one above; both run on connecting.
  mysql_optionsv(h, MYSQL_INIT_COMMAND, lockWait.c_str());
  const std::string host = config.server.empty() ? "127.0.0.1" : config.server;
  const char* database = config.database.empty() ? nullptr : config.database.c_str();
  auto started = Clock::now();
  // An update counts the rows its condition matched, also when a row already
  // held the values: a conditional update's count tells whether it applied.
  if (!mysql_real_connect(h, host.c_str(), config.user.c_str(), config.password.c_str(), database, port, nullptr,
                          CLIENT_FOUND_ROWS)) {
    // The text belongs to the handle, so it is taken before mysql_close frees it.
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

Result<std::unique_ptr<Connection>> ConnectionPool::acquire() {
  std::unique_lock lock(mu);
  const std::chrono::seconds wait = connectTimeout + std::max(readTimeout, writeTimeout);
  const auto giveUp = Clock::now() + wait;
  while (true) {
    while (!idle.empty()) {
      std::unique_ptr<Connection> c = std::move(idle.back());
      idle.pop_back();
      if (!expired(*c) && c->looksAlive()) return c;
      // Gives up the slot of the dropped connection. The loop then looks at idle afresh, as others
      // may have changed it while the mutex was free.
      --open;
      lock.unlock();
      c.reset();
      lock.lock();
    }
    if (maxOpen <= 0 || open < maxOpen) {
      // The slot is taken before unlocking: with maxOpen 10 and open at 9, a second caller sees 10
      // and waits instead of opening an eleventh. A failed connect gives it back.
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

void ConnectionPool::release(std::unique_ptr<Connection> c) {
  if (!c) return;
  std::unique_lock lock(mu);
  bool keep = !c->broken() && !expired(*c) && maxIdle > 0 && static_cast<int>(idle.size()) < maxIdle;
  if (keep) {
    idle.push_back(std::move(c));
  } else {
    --open;
  }
  // Wakes a waiter in both cases: it finds either an idle connection or a slot to open one.
  freed.notify_one();
  lock.unlock();
  // Closes a connection that was not kept; a kept one was moved into idle, so this does nothing.
  c.reset();
}

Result<std::unique_ptr<ConnectionPool>> openPool(const models::DatabaseConfig& config,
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
  // An open limit of 10 cuts 50 idle to 10; without an open limit the idle count stands.
  if (pool->maxOpen > 0 && pool->maxIdle > pool->maxOpen) pool->maxIdle = pool->maxOpen;
  pool->lifetime = models::settingSeconds(config.timeout);
  auto limit = [](int64_t seconds, int64_t fallback) { return models::settingSeconds(seconds > 0 ? seconds : fallback); };
  pool->connectTimeout = limit(config.connectTimeout, 5);
  pool->readTimeout = limit(config.readTimeout, 30);
  pool->writeTimeout = limit(config.writeTimeout, 30);
  return pool;
}

}  // namespace vetrik::store
