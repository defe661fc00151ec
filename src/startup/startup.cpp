/*
 * Turns the command line and a JSON file into the process-wide settings and then starts the
 * server's parts. InitConfig works on a local copy and publishes it as globalConfig only when the
 * settings have been read and decrypted; coreToken and mailSender are then filled from it. Main
 * therefore calls InitConfig ahead of the logger, the database, the job and the HTTP server. A
 * configuration, database or HTTP server failure ends Main with status 1, while a mail failure
 * only switches mail off.
 */
#include "startup/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "api/routes.hpp"
#include "clients/core_token.hpp"
#include "common/log/log.hpp"
#include "common/memory.hpp"
#include "models/config.hpp"
#include "services/jobs/cron.hpp"
#include "services/jobs/mail.hpp"
#include "shared/cipher/cipher.hpp"
#include "shared/logger/logger.hpp"
#include "shared/smtp/smtp.hpp"
#include "store/lists/list_query.hpp"

namespace vetrik {

using services::mailEnabled;
using services::mailSender;

namespace {

bool readWholeFile(const std::string& path, std::string& out, std::string& errText) {
  struct stat st {};
  // Opening a directory as a stream can succeed on Linux and fail only at the read, so it is
  // caught here with a clear text.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errText = "read " + path + ": is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    errText = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit of ss, not of in, so it counts as read and gives an empty
  // text.
  if (in.bad()) {
    errText = "read " + path + ": " + std::strerror(errno);
    return false;
  }
  out = ss.str();
  return true;
}

// Decrypts an "rsa@" setting in place; the failure text names the setting.
std::string decryptSetting(std::string& value, const std::string& keyText, const char* what) {
  auto res = cipher::DecryptRsa(value, keyText);
  if (res.error) return strf("init %s fail,%s ", what, res.error);
  value = res.text;
  return {};
}

// Keeps what stands between the first "//" and the next one: "s//h//p" becomes "h//p" and then
// "h". Text without "//" comes back unchanged, and a single "/" stays in.
std::string cutSchema(const std::string& address) {
  size_t first = address.find("//");
  if (first == std::string::npos) return address;
  std::string rest = address.substr(first + 2);
  size_t second = rest.find("//");
  return second == std::string::npos ? rest : rest.substr(0, second);
}

}  // namespace

std::string InitConfig(const std::string& path) {
  if (path.empty()) return "config file empty,use -c to specify configuration file";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return "config file not found,stat " + path + ": " + std::strerror(ENOENT);
  }
  std::string text, errText;
  if (!readWholeFile(path, text, errText)) return "read config file fail," + errText;
  models::GlobalConfig config;
  if (Error err = json::decode(text, config)) return "parse file to json fail," + err.text();

  std::string keyText;
  if (!config.rsaKeyPath.empty()) {
    std::string ignored;
    readWholeFile(config.rsaKeyPath, keyText, ignored);
  }
  if (auto e = decryptSetting(config.database.password, keyText, "database password"); !e.empty()) return e;
  if (auto e = decryptSetting(config.mail.authPassword, keyText, "mail password"); !e.empty()) return e;
  if (auto e = decryptSetting(config.corvane.jwtSigningKey, keyText, "jwt signing key"); !e.empty()) return e;

  config.attachFile.minioAddress = cutSchema(config.attachFile.minioAddress);
  if (auto e = decryptSetting(config.attachFile.minioAccessKey, keyText, "minio access key"); !e.empty()) return e;
  if (auto e = decryptSetting(config.attachFile.minioSecretKey, keyText, "minio secret key"); !e.empty()) return e;

  globalConfig = config;

  coreToken = token::CoreToken{globalConfig.corvane.baseUrl, globalConfig.corvane.jwtSigningKey,
                               globalConfig.corvane.subSystemCode, globalConfig.corvane.subSystemKey};
  coreToken.InitCoreToken();

  mailEnabled = false;
  mailSender = smtp::MailSender{};
  if (!globalConfig.mail.authServer.empty() && !globalConfig.mail.senderMail.empty()) {
    mailEnabled = true;
    mailSender.SenderName = globalConfig.mail.senderName;
    mailSender.SenderMail = globalConfig.mail.senderMail;
    mailSender.AuthServer = globalConfig.mail.authServer;
    mailSender.AuthPassword = globalConfig.mail.authPassword;
    // Only the exact text "Y" turns SSL on; "y" or "yes" leaves it off.
    mailSender.SSL = globalConfig.mail.ssl == "Y";
    // The handler captures nothing and looks up serverLogger when it runs, so it can be set here
    // although Main calls InitLogger later.
    mailSender.OnQuitError = [](const Error& err) {
      serverLogger->warn("Mail sent, the SMTP server's answer to QUIT failed", {logger::Err(err)});
    };
    // A failing Init leaves the server to start without mail; InitConfig still returns success.
    if (Error err = mailSender.Init()) {
      logger::ConsoleLog(strf("Init mail sender fail,%s \n", err));
      mailEnabled = false;
    } else {
      logger::ConsoleLog("Mail sender init success ");
    }
  } else {
    logger::ConsoleLog("Mail sender disable");
  }
  return {};
}

namespace {

void usage(const char* prog) {
  std::fprintf(stderr, "Usage of %s:\n  -c string\n    \tconfig file path (default \"conf/default.json\")\n", prog);
}

}  // namespace

// Exit status 2 stands for a wrong command line, 1 for a failed start, 0 for help or a server that
// ended without error.
int Main(int argc, char** argv) {
  memory::BoundRetainedMemory();
  std::string configPath = "conf/default.json";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The options end at the first word that is not one ("-" alone included)
    // or after "--"; whatever follows is left alone.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    if (arg == "-c" || arg == "--c") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -c\n");
        usage(argv[0]);
        return 2;
      }
      // The extra step of i takes the value along with the option. With several -c options the
      // last one wins.
      configPath = argv[++i];
    } else if (arg.rfind("-c=", 0) == 0 || arg.rfind("--c=", 0) == 0) {
      // Cut at the first "=", so "-c=a=b" gives "a=b"; "-c=" gives an empty path, which InitConfig
      // refuses.
      configPath = arg.substr(arg.find('=') + 1);
    } else if (arg == "-h" || arg == "--help" || arg == "-help") {
      usage(argv[0]);
      return 0;
    } else {
      std::fprintf(stderr, "flag provided but not defined: %s\n", arg.c_str());
      usage(argv[0]);
      return 2;
    }
  }

  if (std::string err = InitConfig(configPath); !err.empty()) {
    std::printf("Init config file error,%s \n", err.c_str());
    std::fflush(stdout);
    return 1;
  }
  InitLogger();
  if (Error err = store::InitDatabase()) return 1;

  // Detached, so Main never joins it: the job runs beside the HTTP server and ends at the latest
  // with the process.
  std::thread([] { services::StartCornJob(); }).detach();

  if (Error err = api::InitHttpServer()) {
    serverLogger->error("Init http server fail", {logger::Err(err)});
    std::fprintf(stderr, "Init http server fail,%s\n", err.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vetrik
