// vetrik-standin: the platform core and Halvic stand-in for a local run.
//
//   vetrik-standin --config conf/dev.json [--port 19090] [--host 127.0.0.1] [--vetrik http://127.0.0.1:8080]
//   vetrik-standin --config conf/dev.json --token alice     prints a user token and exits
//
// Keys come from the configuration's "corvane" section (jwt_signing_key,
// sub_system_code, sub_system_key; "rsa@" values are decrypted with the key
// named by rsa_key_path); the port defaults to that of
// corvane.base_url, Vetrik's address to 127.0.0.1 and http_server.port.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "models/config.hpp"
#include "shared/cipher/cipher.hpp"
#include "standin/standin.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: vetrik-standin --config FILE [--port P] [--host H] [--vetrik URL] [--token USER]\n");
  return 2;
}

// The port of a URL such as "http://127.0.0.1:19090/x"; 0 when it has none.
uint16_t portOf(const std::string& url) {
  size_t scheme = url.find("://");
  size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  size_t pathStart = url.find('/', hostStart);
  std::string authority = url.substr(hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return 0;
  return static_cast<uint16_t>(std::atoi(authority.c_str() + colon + 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath, host = "127.0.0.1", vetrikUrl, tokenUser;
  int port = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--config" || a == "-c") configPath = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--host") host = next();
    else if (a == "--vetrik") vetrikUrl = next();
    else if (a == "--token") tokenUser = next();
    else return usage();
  }
  if (configPath.empty()) return usage();

  std::ifstream in(configPath);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", configPath.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  vetrik::models::GlobalConfig config;
  if (vetrik::Error e = vetrik::json::decode(text.str(), config)) {
    std::fprintf(stderr, "cannot parse %s: %s\n", configPath.c_str(), e.c_str());
    return 1;
  }

  // Settings written as "rsa@" ciphertexts are decrypted with the key of rsa_key_path.
  std::string keyPem;
  if (!config.rsaKeyPath.empty()) {
    std::ifstream keyFile(config.rsaKeyPath);
    std::stringstream keyText;
    keyText << keyFile.rdbuf();
    keyPem = keyText.str();
  }
  for (std::string* value : {&config.corvane.jwtSigningKey, &config.corvane.subSystemKey}) {
    auto plain = vetrik::cipher::DecryptRsa(*value, keyPem);
    if (!plain.ok()) {
      std::fprintf(stderr, "cannot decrypt a corvane setting: %s\n", plain.error.c_str());
      return 1;
    }
    *value = plain.text;
  }

  vetrik::standin::Options options;
  options.jwtSigningKey = config.corvane.jwtSigningKey;
  options.subSystemCode = config.corvane.subSystemCode;
  options.subSystemKey = config.corvane.subSystemKey;
  if (vetrikUrl.empty()) {
    std::string p = config.httpServer.port;
    if (!p.empty() && p.front() == ':') p.erase(0, 1);
    if (!p.empty()) vetrikUrl = "http://127.0.0.1:" + p;
  }
  options.vetrikBaseUrl = vetrikUrl;

  vetrik::standin::Standin standin(options);
  if (!tokenUser.empty()) {
    std::string token = standin.userToken(tokenUser);
    if (token.empty()) {
      std::fprintf(stderr, "corvane.jwt_signing_key is not base64 text\n");
      return 1;
    }
    std::printf("%s\n", token.c_str());
    return 0;
  }

  if (port < 0) port = portOf(config.corvane.baseUrl);
  if (port <= 0 || port > 65535) port = 19090;

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread started below inherits this

  try {
    standin.start(static_cast<uint16_t>(port), host);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot listen on %s:%d: %s\n", host.c_str(), port, e.what());
    return 1;
  }
  std::printf("vetrik-standin listening on %s (plugin at %s)\n", standin.baseUrl().c_str(),
              vetrikUrl.empty() ? "(none)" : vetrikUrl.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  standin.stop();
  return 0;
}
