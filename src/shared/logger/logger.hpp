// Structured logger writing one JSON object per line into a size-rotated file.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace vetrik::logger {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// "debug", "info", "warn", "error" in any letter case; anything else is Info.
Level parseLevel(std::string_view text);

// One typed field of an entry: texts as JSON texts, integers and numbers as
// JSON numbers, errors as their text.
struct Field {
  enum class Kind { String, Int, Float };
  std::string key;
  Kind kind = Kind::String;
  std::string text;
  int64_t integer = 0;
  double number = 0;
};

Field String(std::string key, std::string value);
Field Int(std::string key, int64_t value);
Field Float(std::string key, double value);
Field Err(const vetrik::Error& err);              // key "error"
Field Err(std::string key, const vetrik::Error& err);
Field ErrText(std::string text);                  // key "error"

struct RotateSettings {
  std::string file;
  int64_t maxSizeMb = 0;   // 0 means 100
  int64_t maxBackups = 0;  // 0 keeps all
  int64_t maxAgeDays = 0;  // 0 keeps them regardless of age
  bool compress = false;
  // When above 0, the rotation size in bytes in place of maxSizeMb (tests
  // rotate at a few kilobytes with it).
  int64_t maxSizeBytes = 0;
};

class RotatingWriter;  // rotating_writer.hpp

class Logger {
 public:
  // A logger without a writer writes its lines to standard error.
  explicit Logger(Level level);
  Logger(Level level, std::unique_ptr<RotatingWriter> writer);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(Level level) const { return level >= level_; }
  void log(Level level, std::string_view msg, const std::vector<Field>& fields,
           std::source_location loc = std::source_location::current());

  void debug(std::string_view msg, const std::vector<Field>& fields = {},
             std::source_location loc = std::source_location::current()) { log(Level::Debug, msg, fields, loc); }
  void info(std::string_view msg, const std::vector<Field>& fields = {},
            std::source_location loc = std::source_location::current()) { log(Level::Info, msg, fields, loc); }
  void warn(std::string_view msg, const std::vector<Field>& fields = {},
            std::source_location loc = std::source_location::current()) { log(Level::Warn, msg, fields, loc); }
  void error(std::string_view msg, const std::vector<Field>& fields = {},
             std::source_location loc = std::source_location::current()) { log(Level::Error, msg, fields, loc); }

  // Waits until rotated files have been compressed and pruned (tests, shutdown).
  void flushBackground();

 private:
  Level level_;
  std::unique_ptr<RotatingWriter> writer_;
};

// Makes a logger on a rotating file and writes its first entry
// "Success init <name> log !!" at info level.
std::shared_ptr<Logger> InitArchiveLogger(const std::string& name, const std::string& file, const std::string& level,
                                          int64_t maxSizeMb, int64_t maxBackups, int64_t maxAgeDays, bool compress);
std::shared_ptr<Logger> InitArchiveLogger(const std::string& name, const RotateSettings& settings,
                                          const std::string& level);

// The console log: standard error, each line prefixed with the local time as
// "2024/03/05 14:07:09 "; a message without a final line break gets one.
void ConsoleLog(std::string_view message);

}  // namespace vetrik::logger
