// A private MariaDB for the tests: the server started by testdb.sh, one fresh
// database per test suite with the system's schema loaded.
#pragma once

#include <memory>
#include <string>

#include "models/config.hpp"
#include "services/db/db.hpp"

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
  std::shared_ptr<db::Engine> saved_;
};

// Runs SQL text (several statements allowed) on the settings' database
// outside the engine, as the test user. Throws std::runtime_error on failure.
void adminExec(const models::DatabaseConfig& config, const std::string& sql);

}  // namespace vetrik::test
