// A private MariaDB for the tests: the server started by testdb.sh, one fresh
// database per test suite with the system's schema loaded.
#pragma once

#include <string>

#include "models/config.hpp"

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

// Runs SQL text (several statements allowed) on the settings' database
// outside the engine, as the test user. Throws std::runtime_error on failure.
void adminExec(const models::DatabaseConfig& config, const std::string& sql);

}  // namespace vetrik::test
