/*
 * Relays TCP connections from one loopback port to a store on another, noting the object call that
 * opens a connection and delaying it when asked. The constructor listens and starts one accepting
 * thread, which hands each connection to serve() on a thread of its own. Those threads share the
 * call list and hold settings with the test's thread, so mu_ guards the lists and the method
 * filter. Recording comes before the hold, so a test can see a call that has not yet reached the
 * store.
 */
#include "support/store_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "standin/http_server.hpp"

namespace vetrik::test {

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

bool sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into a false result; otherwise SIGPIPE could end
    // the test process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// "PUT /bucket/key HTTP/1.1" gives "PUT key"; a call of a bucket gives "".
std::string objectCall(const std::string& requestLine) {
  size_t blank = requestLine.find(' ');
  if (blank == std::string::npos || requestLine.compare(blank + 1, 1, "/") != 0) return "";
  // For "PUT /b/k?x=1 HTTP/1.1" the blanks are at 3 and 12, so the 7 characters from 5 on give
  // "b/k?x=1".
  std::string target = requestLine.substr(blank + 2, requestLine.find(' ', blank + 1) - blank - 2);
  target = target.substr(0, target.find('?'));
  size_t slash = target.find('/');
  if (slash == std::string::npos || slash + 1 == target.size()) return "";
  // Decoding comes last, so an encoded "?" or "/" in the key is not taken for a separator.
  return requestLine.substr(0, blank) + " " + standin::percentDecode(target.substr(slash + 1));
}

}  // namespace

StoreProxy::StoreProxy(unsigned short upstreamPort) : upstream_(upstreamPort) {
  listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the system pick a free port, which getsockname then reads back.
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listen_, 64) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("store proxy: no socket");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StoreProxy::~StoreProxy() {
  stop_ = true;
  ::shutdown(listen_, SHUT_RDWR);
  // Once the acceptor has ended, no connection thread can be added to the list taken below.
  acceptor_.join();
  ::close(listen_);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  // Joined without mu_, because serve() may still need that lock to finish.
  for (auto& t : connections) t.join();
}

std::string StoreProxy::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> StoreProxy::objectCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return objectCalls_;
}

void StoreProxy::acceptLoop() {
  while (!stop_) {
    int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One connection: the first request line is read, counted and held; then
// bytes go both ways as they come until either side closes.
void StoreProxy::serve(int client) {
  int store = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(upstream_);
  if (store < 0 || ::connect(store, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (store >= 0) ::close(store);
    ::close(client);
    return;
  }
  std::string head;
  char buf[64 * 1024];
  while (!stop_ && head.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string call = objectCall(head.substr(0, head.find("\r\n")));
  if (!call.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    objectCalls_.push_back(call);
  }
  if (call.rfind("PUT ", 0) == 0) ++puts_;
  bool held = !call.empty();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The blank after the method makes the filter match the whole word. An empty filter holds each
    // object call.
    held = held && (holdMethod_.empty() || call.rfind(holdMethod_ + " ", 0) == 0);
  }
  if (held) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(hold_.load());
    while (!stop_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool open = sendAll(store, head.data(), head.size());
  pollfd fds[2] = {{client, POLLIN, 0}, {store, POLLIN, 0}};
  while (open && !stop_) {
    // The 100 ms limit lets an idle connection notice stop_.
    if (::poll(fds, 2, 100) < 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      open = n > 0 && sendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
    }
  }
  ::close(store);
  ::close(client);
}

}  // namespace vetrik::test
