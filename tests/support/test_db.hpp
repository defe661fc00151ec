// A private MariaDB for the tests: the server started by testdb.sh, one fresh
// database per test suite with the system's schema loaded.
#pragma once

#include <memory>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "models/config.hpp"
#include "store/lists/list_query.hpp"

namespace vetrik::test {

// Starts the private server when it does not run yet (directory
// $VETRIK_TEST_DB_DIR, else <build dir>/testdb) and answers its TCP port.
std::string testDbPort();

// Makes the database "<suite>_<pid>" (dropped first when it exists), loads
// sql/schema.sql into it when schema is true and answers the settings that
// reach it as the user vetrik. Throws std::runtime_error on failure.
models::DatabaseConfig freshDatabase(const std::string& suite, bool schema = true);

// freshDatabase, then globalConfig.database set to it and InitDatabase run.
models::DatabaseConfig useFreshDatabase(const std::string& suite);

// While it lives, the process-wide engine reaches no database server (a port
// where nothing listens): every statement fails as with the server down. The
// engine in use before comes back when it ends.
class DatabaseOutage {
 public:
  DatabaseOutage();
  ~DatabaseOutage();
  DatabaseOutage(const DatabaseOutage&) = delete;
  DatabaseOutage& operator=(const DatabaseOutage&) = delete;

 private:
  std::shared_ptr<store::Engine> saved_;
};

// Runs SQL text (several statements allowed) on the settings' database
// outside the engine, as the test user. Throws std::runtime_error on failure.
void adminExec(const models::DatabaseConfig& config, const std::string& sql);

// A change made in a transaction on a connection of its own and held open:
// its row locks stay taken and no other connection sees it until commit().
class HeldChange {
 public:
  // Runs the statements and returns once they ran; throws when one fails.
  HeldChange(const models::DatabaseConfig& config, std::vector<std::string> statements);
  // Commits when commit() was not called.
  ~HeldChange();
  HeldChange(const HeldChange&) = delete;
  HeldChange& operator=(const HeldChange&) = delete;
  void commit();

 private:
  std::thread thread_;
  std::latch ran_{1};
  std::latch release_{1};
  std::string error_;
  bool committed_ = false;
};

// Waits up to 10 s until a statement of another connection to the settings'
// database has run for 300 ms, so waits for a lock; false when none did.
bool waitForLockWait(const models::DatabaseConfig& config);

}  // namespace vetrik::test
