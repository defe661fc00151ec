/*
 * Starts the test database server when first needed, creates a database per suite and process, and
 * stages database trouble for tests. Fresh databases are made over short administrative
 * connections, outside the engine the system uses; useFreshDatabase() then points globalConfig and
 * that engine at the new one. DatabaseOutage swaps the global engine for one that reaches no
 * server, and HeldChange keeps a transaction open on a second thread, so that waitForLockWait()
 * can tell when another statement is blocked by it.
 */
#include "support/test_db.hpp"

#include <mysql.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "store/lists/list_query.hpp"

namespace vetrik::test {

namespace {

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot stand inside single quotes in the shell, so the text is closed, an
    // escaped quote added and the text reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// Names no database, so adminExec() connects without selecting one. Asking for the port starts the
// server if needed.
models::DatabaseConfig serverConfig() {
  models::DatabaseConfig c;
  c.server = "127.0.0.1";
  c.port = testDbPort();
  c.user = "vetrik";
  c.password = "vetrik";
  return c;
}

}  // namespace

std::string testDbPort() {
  static std::once_flag started;
  static std::string port;
  // If the start throws, the flag stays unset and the next call tries again. Concurrent callers
  // wait for the one start.
  std::call_once(started, [] {
    const char* env = std::getenv("VETRIK_TEST_DB_DIR");
    std::string dir = env && *env ? env : std::string(VETRIK_BINARY_DIR) + "/testdb";
    std::string cmd = "bash " + shellQuote(std::string(VETRIK_SOURCE_DIR) + "/tests/support/testdb.sh") + " start " +
                      shellQuote(dir);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the test database server did not start");
    port = trim(readFile(dir + "/port"));
  });
  if (port.empty()) throw std::runtime_error("the test database server has no port");
  return port;
}

void adminExec(const models::DatabaseConfig& config, const std::string& sql) {
  MYSQL* h = mysql_init(nullptr);
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const char* db = config.database.empty() ? nullptr : config.database.c_str();
  if (!mysql_real_connect(h, config.server.c_str(), config.user.c_str(), config.password.c_str(), db,
                          static_cast<unsigned>(std::stoul(config.port)), nullptr, CLIENT_MULTI_STATEMENTS)) {
    // The text belongs to the handle, so it is copied before the handle is closed.
    std::string err = mysql_error(h);
    mysql_close(h);
    throw std::runtime_error("test database connect: " + err);
  }
  std::string err;
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) {
    err = mysql_error(h);
  } else {
    // Each statement's result must be taken before the next one; stopping early would miss the
    // error of a later statement. mysql_next_result gives 0 for another result, -1 at the end and
    // a positive value on failure.
    while (true) {
      if (MYSQL_RES* r = mysql_store_result(h)) mysql_free_result(r);
      int next = mysql_next_result(h);
      if (next > 0) {
        err = mysql_error(h);
        break;
      }
      if (next < 0) break;
    }
  }
  mysql_close(h);
  if (!err.empty()) throw std::runtime_error("test database statement: " + err);
}

models::DatabaseConfig freshDatabase(const std::string& suite, bool schema) {
  std::string name;
  // Suite "Task-List" in process 4321 gives "t_task_list_4321". Cutting at 40 characters keeps the
  // name under MySQL's limit of 64, and the process id keeps parallel test runs apart.
  for (char c : suite) name += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
  name = "t_" + name.substr(0, 40) + "_" + std::to_string(::getpid());
  models::DatabaseConfig admin = serverConfig();
  adminExec(admin, "DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name +
                       "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  models::DatabaseConfig c = admin;
  c.database = name;
  if (schema) adminExec(c, readFile(std::string(VETRIK_SOURCE_DIR) + "/sql/schema.sql"));
  return c;
}

models::DatabaseConfig useFreshDatabase(const std::string& suite) {
  models::DatabaseConfig c = freshDatabase(suite);
  c.maxOpen = 10;
  c.maxIdle = 5;
  // Must be set before InitDatabase(), which is given no configuration of its own.
  globalConfig.database = c;
  if (Error e = store::InitDatabase()) throw std::runtime_error("InitDatabase: " + e.text());
  return c;
}

DatabaseOutage::DatabaseOutage() : saved_(store::dbEngine) {
  models::DatabaseConfig down = globalConfig.database;
  // Opening must succeed even though no server is expected on this port, so that the failure shows
  // up when the engine is used.
  down.port = "1";
  auto engine = store::Engine::open(down, nullptr);
  if (!engine) throw std::runtime_error("engine without a server: " + engine.error().text());
  store::dbEngine = *engine;
}

DatabaseOutage::~DatabaseOutage() { store::dbEngine = saved_; }
// Returns once the statements have run and their transaction is still open, holding its locks
// until commit().
HeldChange::HeldChange(const models::DatabaseConfig& config, std::vector<std::string> statements) {
  thread_ = std::thread([this, config, statements = std::move(statements)] {
    auto engine = store::Engine::open(config, nullptr);
    if (!engine) {
      error_ = engine.error().text();
      ran_.count_down();
      return;
    }
    bool ran = false;
    (*engine)->withTransaction([&](store::Tx& tx) -> Error {
      // Once only: the test waits for this run and its outcome, so a lock
      // victim is not run again.
      if (ran) return Error("a held change is not run again");
      ran = true;
      for (const auto& sql : statements) {
        auto done = tx.Exec(sql, {});
        if (!done) {
          // Set before the count down, so the constructor reads it only after it is written.
          error_ = done.error().text();
          ran_.count_down();
          return done.error();
        }
      }
      ran_.count_down();
      // Keeps the transaction open until commit() is called; returning without an error then lets
      // it end.
      release_.wait();
      return {};
    });
  });
  ran_.wait();
  if (!error_.empty()) {
    // The destructor does not run when a constructor throws, and a thread still joinable would end
    // the process.
    thread_.join();
    throw std::runtime_error("held change: " + error_);
  }
}

HeldChange::~HeldChange() { commit(); }

void HeldChange::commit() {
  // The destructor calls this too, so a second call must do nothing.
  if (committed_) return;
  committed_ = true;
  release_.count_down();
  thread_.join();
}

bool waitForLockWait(const models::DatabaseConfig& config) {
  auto engine = store::Engine::open(config, nullptr);
  if (!engine) throw std::runtime_error("lock wait: " + engine.error().text());
  // 200 rounds with 50 ms pauses give up after about 10 seconds, plus the time of the queries.
  for (int i = 0; i < 200; ++i) {
    // A statement of another connection that runs this long waits for a lock.
    auto rows = (*engine)->QueryMaps(
        "select id from information_schema.processlist where db=? and id<>connection_id() and info is not null and "
        "time_ms>300",
        {config.database});
    if (!rows) throw std::runtime_error("lock wait: " + rows.error().text());
    if (!rows->empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace vetrik::test
