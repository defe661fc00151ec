// The system's three loggers and the log field for whole records.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "shared/logger/logger.hpp"

namespace vetrik {

// The server log. Never null: until InitLogger runs it writes to standard error.
extern std::shared_ptr<logger::Logger> serverLogger;
// The access log and the SQL log; null unless enabled in the configuration.
extern std::shared_ptr<logger::Logger> accessLogger;
extern std::shared_ptr<logger::Logger> databaseLogger;

// Opens the log files of globalConfig.log in its log_dir: "vetrik.log" always,
// "vetrik-access.log" and "vetrik-db.log" when their switches are on.
void InitLogger();

// A text field whose value is the JSON text of value; when value cannot be
// written as JSON, an "error" field with the writer's error instead.
template <class T>
logger::Field JsonObj(std::string key, const T& value) {
  try {
    return logger::String(std::move(key), json::encode(value));
  } catch (const std::exception& e) {
    return logger::ErrText(e.what());
  }
}

}  // namespace vetrik
