// The configuration record, read from the one JSON configuration file.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "common/json.hpp"

namespace vetrik::models {

// A setting in seconds as a duration. Settings are 64-bit; beyond about 68
// years a value counts as that much, so deadlines made from it stay inside
// the clocks' range.
inline std::chrono::seconds settingSeconds(int64_t seconds) {
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, INT32_MAX));
}

struct HttpServerConfig {
  std::string port;
  bool cross = false;
  int maxConnections = 0;  // open connections at most; 0: half the limit of open files
  // MiB the bodies of calls not yet answered may hold in all; 0: 256.
  int64_t maxBodyMemoryMb = 0;
  // Open connections of one client address at most; 0: no such cap.
  int64_t maxConnectionsPerAddress = 0;
};
BOOST_DESCRIBE_STRUCT(HttpServerConfig, (), (port, cross, maxConnections, maxBodyMemoryMb, maxConnectionsPerAddress))
VETRIK_TAGS(HttpServerConfig, {"maxConnections", "max_connections", ""}, {"maxBodyMemoryMb", "max_body_memory_mb", ""},
            {"maxConnectionsPerAddress", "max_connections_per_address", ""})

struct LogConfig {
  std::string level;
  std::string logDir;
  bool accessLogEnable = false;
  bool dbLogEnable = false;
  int64_t archiveMaxSize = 0;
  int64_t archiveMaxBackup = 0;
  int64_t archiveMaxDay = 0;
  bool compress = false;
};
BOOST_DESCRIBE_STRUCT(LogConfig, (), (level, logDir, accessLogEnable, dbLogEnable, archiveMaxSize, archiveMaxBackup,
                                      archiveMaxDay, compress))
VETRIK_TAGS(LogConfig, {"logDir", "log_dir", ""}, {"accessLogEnable", "access_log_enable", ""},
            {"dbLogEnable", "db_log_enable", ""}, {"archiveMaxSize", "archive_max_size", ""},
            {"archiveMaxBackup", "archive_max_backup", ""}, {"archiveMaxDay", "archive_max_day", ""})

struct DatabaseConfig {
  std::string server;
  std::string port;
  std::string user;
  std::string password;
  std::string database;
  int64_t maxOpen = 0;
  int64_t maxIdle = 0;
  int64_t timeout = 0;
  // Time limits of the connections in seconds (0: 5 s to connect, 30 s for
  // each read and each write).
  int64_t connectTimeout = 0;
  int64_t readTimeout = 0;
  int64_t writeTimeout = 0;
};
BOOST_DESCRIBE_STRUCT(DatabaseConfig, (), (server, port, user, password, database, maxOpen, maxIdle, timeout,
                                           connectTimeout, readTimeout, writeTimeout))

struct CorvaneConfig {
  std::string baseUrl;
  std::string jwtSigningKey;
  std::string subSystemCode;
  std::string subSystemKey;
  // Outbound HTTP time limits in seconds (0: the defaults, 5 s to connect, 30 s in all).
  int64_t connectTimeout = 0;
  int64_t requestTimeout = 0;

  // The time limits of one outbound call, the defaults applied.
  std::chrono::milliseconds connectLimit() const {
    return connectTimeout > 0 ? std::chrono::milliseconds(settingSeconds(connectTimeout)) : std::chrono::seconds(5);
  }
  std::chrono::milliseconds requestLimit() const {
    return requestTimeout > 0 ? std::chrono::milliseconds(settingSeconds(requestTimeout)) : std::chrono::seconds(30);
  }
};
BOOST_DESCRIBE_STRUCT(CorvaneConfig, (), (baseUrl, jwtSigningKey, subSystemCode, subSystemKey, connectTimeout,
                                          requestTimeout))
VETRIK_TAGS(CorvaneConfig, {"baseUrl", "base_url", ""}, {"jwtSigningKey", "jwt_signing_key", ""},
            {"subSystemCode", "sub_system_code", ""}, {"subSystemKey", "sub_system_key", ""},
            {"connectTimeout", "connect_timeout", ""}, {"requestTimeout", "request_timeout", ""})

struct MailConfig {
  std::string senderName;
  std::string senderMail;
  std::string authServer;
  std::string authPassword;
  std::string ssl;
};
BOOST_DESCRIBE_STRUCT(MailConfig, (), (senderName, senderMail, authServer, authPassword, ssl))
VETRIK_TAGS(MailConfig, {"senderName", "sender_name", ""}, {"senderMail", "sender_mail", ""},
            {"authServer", "auth_server", ""}, {"authPassword", "auth_password", ""})

struct AttachFileConfig {
  std::string minioAddress;
  std::string minioAccessKey;
  std::string minioSecretKey;
  std::string bucket;
  bool ssl = false;
  // Object-store time limits in seconds (0: the defaults, 5 s to connect, 30 s
  // in all for a small object, a second more for each MiB).
  int64_t connectTimeout = 0;
  int64_t requestTimeout = 0;
};
BOOST_DESCRIBE_STRUCT(AttachFileConfig, (), (minioAddress, minioAccessKey, minioSecretKey, bucket, ssl,
                                             connectTimeout, requestTimeout))
VETRIK_TAGS(AttachFileConfig, {"minioAddress", "minio_address", ""}, {"minioAccessKey", "minio_access_key", ""},
            {"minioSecretKey", "minio_secret_key", ""}, {"connectTimeout", "connect_timeout", ""},
            {"requestTimeout", "request_timeout", ""})

struct GlobalConfig {
  std::string defaultLanguage;
  HttpServerConfig httpServer;
  LogConfig log;
  DatabaseConfig database;
  std::string rsaKeyPath;
  CorvaneConfig corvane;
  MailConfig mail;
  AttachFileConfig attachFile;
  // Period of the expiry notice job in seconds (0: 3600).
  int64_t cronPeriodSeconds = 0;
};
BOOST_DESCRIBE_STRUCT(GlobalConfig, (), (defaultLanguage, httpServer, log, database, rsaKeyPath, corvane, mail,
                                         attachFile, cronPeriodSeconds))
VETRIK_TAGS(GlobalConfig, {"defaultLanguage", "default_language", ""}, {"httpServer", "http_server", ""},
            {"rsaKeyPath", "rsa_key_path", ""}, {"attachFile", "attach_file", ""},
            {"cronPeriodSeconds", "cron_period_seconds", ""})

}  // namespace vetrik::models

namespace vetrik {
// The process-wide configuration, set once at start-up and only read afterwards.
extern models::GlobalConfig globalConfig;
}  // namespace vetrik
