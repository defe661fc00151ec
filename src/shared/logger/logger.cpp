/*
 * Turns log calls into single JSON lines and passes them to a rotating file writer, or to standard
 * error when the logger has none. The field makers tag each value with its kind, and the log
 * method uses that tag to choose the JSON form. The level given at construction filters entries
 * before any text is built. A separate console function writes plain, unfiltered lines to standard
 * error.
 */
#include "shared/logger/logger.hpp"

#include <chrono>
#include <ctime>

#include "common/json.hpp"
#include "shared/logger/rotating_writer.hpp"

namespace vetrik::logger {

namespace {

const char* levelName(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

// Local time in the given strftime form.
std::string localTime(const char* form) {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // localtime_r fills this local struct, so threads that log at the same time share no time
  // buffer.
  struct tm tmv {};
  localtime_r(&now, &tmv);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, form, &tmv);
  return std::string(buf, n);
}

// The source file's directory, "/", the file name, ":" and the line.
std::string shortCaller(const std::source_location& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  return std::string(path) + ":" + std::to_string(loc.line());
}

}  // namespace

Level parseLevel(std::string_view text) {
  std::string lower = json::lowerAscii(text);
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

namespace {
// Sets only key and kind; the caller must fill the one value member that belongs to the kind, as
// the log method reads no other.
Field keyed(std::string key, Field::Kind kind) {
  Field f;
  f.key = std::move(key);
  f.kind = kind;
  return f;
}
}  // namespace

Field String(std::string key, std::string value) {
  Field f = keyed(std::move(key), Field::Kind::String);
  f.text = std::move(value);
  return f;
}

Field Int(std::string key, int64_t value) {
  Field f = keyed(std::move(key), Field::Kind::Int);
  f.integer = value;
  return f;
}

Field Float(std::string key, double value) {
  Field f = keyed(std::move(key), Field::Kind::Float);
  f.number = value;
  return f;
}

Field Err(const vetrik::Error& err) { return String("error", err.text()); }
Field Err(std::string key, const vetrik::Error& err) { return String(std::move(key), err.text()); }
Field ErrText(std::string text) { return String("error", std::move(text)); }

Logger::Logger(Level level) : level_(level) {}

Logger::Logger(Level level, std::unique_ptr<RotatingWriter> writer) : level_(level), writer_(std::move(writer)) {}

// Defined here, not in the header, because destroying the unique_ptr needs the complete
// RotatingWriter type, which the header only declares.
Logger::~Logger() = default;

// The whole entry, line break included, is built first and handed over in one write. Level, time,
// caller and message come first, then the fields in the order given. For example, Int("n", 3) adds
// ,"n":3 while String("n", "3") adds ,"n":"3".
void Logger::log(Level level, std::string_view msg, const std::vector<Field>& fields, std::source_location loc) {
  if (!enabled(level)) return;
  std::string line;
  line.reserve(128 + msg.size());
  line += "{\"level\":\"";
  line += levelName(level);
  line += "\",\"time\":";
  json::writePlainString(line, localTime("%Y-%m-%d %H:%M:%S"));
  line += ",\"caller\":";
  json::writePlainString(line, shortCaller(loc));
  line += ",\"msg\":";
  json::writePlainString(line, msg);
  for (const Field& f : fields) {
    line += ',';
    json::writePlainString(line, f.key);
    line += ':';
    switch (f.kind) {
      case Field::Kind::String: json::writePlainString(line, f.text); break;
      case Field::Kind::Int: line += std::to_string(f.integer); break;
      case Field::Kind::Float: json::writeDouble(line, f.number); break;
    }
  }
  line += "}\n";
  if (!writer_) {
    writeStderr(line);
    return;
  }
  // A failed write is reported on standard error and not to the caller, so logging never returns a
  // failure.
  if (Error e = writer_->write(line)) {
    writeStderr(localTime("%Y-%m-%d %H:%M:%S") + " write error: " + e.text() + "\n");
  }
}

void Logger::flushBackground() {
  if (writer_) writer_->waitBackground();
}

std::shared_ptr<Logger> InitArchiveLogger(const std::string& name, const RotateSettings& settings,
                                          const std::string& level) {
  auto logger = std::make_shared<Logger>(parseLevel(level), std::make_unique<RotatingWriter>(settings));
  // This entry passes the level filter like any other, so a logger set to "warn" or "error" starts
  // without it.
  logger->info("Success init " + name + " log !!");
  return logger;
}

std::shared_ptr<Logger> InitArchiveLogger(const std::string& name, const std::string& file, const std::string& level,
                                          int64_t maxSizeMb, int64_t maxBackups, int64_t maxAgeDays, bool compress) {
  // maxSizeBytes keeps its default of 0 here, so the size in megabytes governs rotation.
  RotateSettings settings;
  settings.file = file;
  settings.maxSizeMb = maxSizeMb;
  settings.maxBackups = maxBackups;
  settings.maxAgeDays = maxAgeDays;
  settings.compress = compress;
  return InitArchiveLogger(name, settings, level);
}

void ConsoleLog(std::string_view message) {
  std::string line = localTime("%Y/%m/%d %H:%M:%S ");
  line += message;
  // The time prefix ends in a space, so even an empty message gets its line break.
  if (line.empty() || line.back() != '\n') line += '\n';
  writeStderr(line);
}

}  // namespace vetrik::logger
