/*
 * Holds the process's loggers and replaces them according to the configuration; InitLogger reads
 * globalConfig.log, so that must be filled before it runs.
 */
#include "common/log/log.hpp"

#include "models/config.hpp"

namespace vetrik {

std::shared_ptr<logger::Logger> serverLogger = std::make_shared<logger::Logger>(logger::Level::Info);
std::shared_ptr<logger::Logger> accessLogger;
std::shared_ptr<logger::Logger> databaseLogger;

void InitLogger() {
  const models::LogConfig& cfg = globalConfig.log;
  std::string dir = cfg.logDir;
  // Drops one trailing slash, so "logs/" gives "logs/vetrik.log" without a double slash.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  auto open = [&](const char* name, const char* form) {
    return logger::InitArchiveLogger(name, strf(form, dir), cfg.level, cfg.archiveMaxSize,
                                     cfg.archiveMaxBackup, cfg.archiveMaxDay, cfg.compress);
  };
  serverLogger = open("server", "%s/vetrik.log");
  // With the switch off the pointer is set to null, even if an earlier call had opened the log.
  accessLogger = cfg.accessLogEnable ? open("access", "%s/vetrik-access.log") : nullptr;
  databaseLogger = cfg.dbLogEnable ? open("database", "%s/vetrik-db.log") : nullptr;
}

}  // namespace vetrik
