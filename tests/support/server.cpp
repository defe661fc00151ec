#include "support/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "api/routes.hpp"
#include "common/json.hpp"
#include "models/config.hpp"
#include "support/process.hpp"

extern char** environ;

namespace vetrik::test {

TestServer::TestServer(std::unique_ptr<api::Router> router, api::ServerOptions options) : router_(std::move(router)) {
  server_ = std::make_unique<api::HttpServer>(*router_, options);
  // Port "0" asks for any free port, so the real number can be read only after listen has
  // succeeded.
  if (Error err = server_->listen("0")) throw std::runtime_error(err.text());
  port_ = server_->port();
  server_->start();
}

TestServer::TestServer() : TestServer(api::BuildRouter()) {}

// Stopped while the router still exists, since the server was built on a reference to it.
TestServer::~TestServer() { server_->stop(); }

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

namespace {

// A port that nothing listens on right now.
unsigned short freePort() {
  // With sin_port left at 0 the kernel picks the port at bind, and getsockname reads it back.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

ServerProcess::ServerProcess() {
  // The counter keeps several servers of one test process apart: process 4711 gets
  // "vetrik-server-4711-1", then "vetrik-server-4711-2".
  static int serial = 0;
  dir_ = (std::filesystem::temp_directory_path() /
          ("vetrik-server-" + std::to_string(::getpid()) + "-" + std::to_string(++serial)))
             .string();
  std::filesystem::create_directories(dir_);
  port_ = freePort();

  // A copy, so the changes below leave the test's own configuration as it is.
  models::GlobalConfig config = globalConfig;
  config.httpServer.port = std::to_string(port_);
  config.log.logDir = dir_;
  config.mail = {};
  // One day, far longer than a test normally lasts.
  config.cronPeriodSeconds = 86400;
  std::string configPath = dir_ + "/config.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the process starts.
  std::ofstream(configPath) << json::encode(config);

  std::string binary = VETRIK_BINARY_DIR "/vetrik";
  std::string out = dir_ + "/out.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Standard error follows standard output into out.log, so this must come after the open.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv{binary.data(), const_cast<char*>("-c"), configPath.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + binary);
  pid_ = pid;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!accepts(port_)) {
    int status = 0;
    // Checked on every pass so that a process that dies at start is reported at once, not after 30
    // seconds. When the constructor throws, the destructor does not run, so the directory stays
    // and the out.log named in the message can still be read.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the server process ended at start-up, see " + out);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stopProcess(pid_);
      pid_ = -1;
      throw std::runtime_error("the server process does not listen, see " + out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ServerProcess::~ServerProcess() {
  // The process goes first because it keeps its log in the directory removed next.
  stopProcess(pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string ServerProcess::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace vetrik::test
