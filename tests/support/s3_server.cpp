/*
 * Runs the s3rver store as a child node process and learns its port from the line the child
 * prints. The constructor makes the data directory, forks, reads "ready <port>" through a pipe and
 * then probes the port until it takes a connection. stop() ends the child before removing the
 * directory, and serves both the destructor and a failed start.
 */
#include "support/s3_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace vetrik::test {

namespace {

namespace fs = std::filesystem;

// Only opens and drops a TCP connection, so true means something listens there, not that a request
// would succeed.
bool answers(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

S3Server::S3Server() {
  const fs::path source = VETRIK_SOURCE_DIR;
  const fs::path launcher = source / "tests" / "support" / "s3rver.js";
  if (!fs::exists(source / "node_modules" / "s3rver" / "package.json"))
    throw std::runtime_error("s3rver is not installed: run `npm ci` in " + source.string());

  // mkdtemp writes the chosen name over the X characters, so the string must be writable and holds
  // the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "vetrik-s3-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory for s3rver");
  dataDir_ = pattern;

  int out[2];
  // Both pipe ends close on exec; the copy that dup2 puts on stdout does not carry the flag and
  // stays open in node.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The store goes when the test process goes, however it ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the parent id has already changed and the child must leave by itself.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], STDOUT_FILENO);
    std::string script = launcher.string();
    const char* argv[] = {"node", script.c_str(), dataDir_.c_str(), nullptr};
    ::execvp("node", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out[1]);

  // Wait for "ready <port>\n".
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    // Recomputed on each pass, so the 30 seconds bound the whole wait however many pieces the line
    // comes in.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    // The parent has closed its own write end, so a child that dies early shows up here as end of
    // file.
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // "ready 4568\n" gives 4568, as atoi stops at the newline; any other text leaves port_ at 0.
  if (line.rfind("ready ", 0) == 0) port_ = static_cast<unsigned short>(std::atoi(line.c_str() + 6));
  for (int i = 0; port_ != 0 && i < 100 && !answers(port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (port_ == 0 || !answers(port_)) {
    // A constructor that throws gets no destructor call, so the child and directory are cleared
    // here.
    stop();
    throw std::runtime_error("s3rver did not start: " + line);
  }
}

S3Server::~S3Server() { stop(); }

void S3Server::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // Up to 100 checks 50 ms apart give the child about 5 seconds before SIGKILL, which also ends
    // a process paused with SIGSTOP.
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!dataDir_.empty()) {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dataDir_, ec);
    dataDir_.clear();
  }
}

std::string S3Server::address() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace vetrik::test
