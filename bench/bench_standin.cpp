// The stand-in of the platform core for the benchmarks: the demo world of the
// test stand-in, with the approval callback always accepted, so that tasks that
// the load driver creates through the plugin interface can be approved.
//
//   vetrik-bench-standin --config FILE --port P
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "models/config.hpp"
#include "standin/standin.hpp"

int main(int argc, char** argv) {
  std::string configPath;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--config") configPath = argv[i + 1];
    else if (a == "--port") port = std::atoi(argv[i + 1]);
  }
  if (configPath.empty() || port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: vetrik-bench-standin --config FILE --port P\n");
    return 2;
  }
  std::ifstream in(configPath);
  std::stringstream text;
  text << in.rdbuf();
  vetrik::models::GlobalConfig config;
  if (vetrik::Error e = vetrik::json::decode(text.str(), config)) {
    std::fprintf(stderr, "cannot parse %s: %s\n", configPath.c_str(), e.c_str());
    return 1;
  }
  vetrik::standin::Options options;
  options.jwtSigningKey = config.corvane.jwtSigningKey;
  options.subSystemCode = config.corvane.subSystemCode;
  options.subSystemKey = config.corvane.subSystemKey;

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vetrik::standin::Standin standin(options);
  standin.on("POST", "/platform/v1/process/instances/callback",
             vetrik::standin::jsonAnswer(vetrik::models::CallbackResult{"OK", "Success"}));
  try {
    standin.start(static_cast<uint16_t>(port), "127.0.0.1");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, e.what());
    return 1;
  }
  std::printf("vetrik-bench-standin on %s\n", standin.baseUrl().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  standin.stop();
  return 0;
}
