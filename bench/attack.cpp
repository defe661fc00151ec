// The attacker of the attack scenario: many connections on one thread, each
// either dripping a large body without a token or holding half a head, and
// each opened again as soon as the server closes it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "load.hpp"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFastBytes = 1 << 20;  // body sent at once by a dripper, before it drips

}  // namespace

struct Attack::Conn {
  int fd = -1;
  bool dripper = false;
  bool connected = false;
  bool answered = false;
  size_t sent = 0;  // of head and fast body
  Clock::time_point nextByte;
  Clock::time_point reopenAt;
};

Attack::Attack(AttackOptions options) : options_(std::move(options)), fast_(kFastBytes, 'x') {}

Attack::~Attack() { stop(); }

void Attack::start() {
  epoll_ = ::epoll_create1(0);
  conns_.resize(static_cast<size_t>(options_.drippers + options_.halfHeads));
  for (size_t i = 0; i < conns_.size(); ++i) conns_[i].dripper = static_cast<int>(i) < options_.drippers;
  thread_ = std::thread([this] { loop(); });
}

void Attack::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  thread_.join();
  for (auto& c : conns_) close(c, false);
  if (epoll_ >= 0) ::close(epoll_);
  epoll_ = -1;
}

AttackStats Attack::stats() const {
  AttackStats s;
  s.open = open_.load();
  s.connects = connects_.load();
  s.answers = answers_.load();
  s.refusals = refusals_.load();
  s.closes = closes_.load();
  return s;
}

void Attack::open(Conn& c) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (c.fd < 0) {
    c.reopenAt = Clock::now() + std::chrono::milliseconds(200);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  c.connected = false;
  c.answered = false;
  c.sent = 0;
  int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(c.fd);
    c.fd = -1;
    c.reopenAt = Clock::now() + std::chrono::milliseconds(200);
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
  ev.data.ptr = &c;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  ++connects_;
}

void Attack::close(Conn& c, bool byServer) {
  if (c.fd < 0) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
  ::close(c.fd);
  c.fd = -1;
  if (c.connected) --open_;
  c.connected = false;
  if (byServer) ++closes_;
  c.reopenAt = Clock::now() + std::chrono::milliseconds(100);
}

// Sends the head and, for a dripper, the fast part of its body, as far as the
// socket takes them now; then only single bytes go out.
void Attack::push(Conn& c) {
  const std::string& head = c.dripper ? options_.dripHead : options_.halfHead;
  size_t total = head.size() + (c.dripper ? fast_.size() : 0);
  while (c.sent < total) {
    const char* from = c.sent < head.size() ? head.data() + c.sent : fast_.data() + (c.sent - head.size());
    size_t n = c.sent < head.size() ? head.size() - c.sent : total - c.sent;
    ssize_t w = ::send(c.fd, from, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      close(c, true);
      return;
    }
    c.sent += static_cast<size_t>(w);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &c;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
}

void Attack::loop() {
  auto now = Clock::now();
  // All open at once, as the attack does.
  for (auto& c : conns_) open(c);
  std::vector<epoll_event> events(1024);
  char sink[64 * 1024];
  auto nextTick = now;
  while (!stopping_) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 20);
    now = Clock::now();
    for (int i = 0; i < n; ++i) {
      Conn& c = *static_cast<Conn*>(events[i].data.ptr);
      if (c.fd < 0) continue;
      if (!c.connected && (events[i].events & EPOLLOUT)) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          close(c, false);
          continue;
        }
        c.connected = true;
        ++open_;
        c.nextByte = now + options_.dripEvery;
      }
      if (events[i].events & EPOLLIN) {
        ssize_t r = ::recv(c.fd, sink, sizeof sink, 0);
        if (r > 0 && !c.answered) {
          c.answered = true;
          ++answers_;
          if (r >= 12 && std::memcmp(sink, "HTTP/1.1 401", 12) == 0) ++refusals_;
        }
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          close(c, true);
          continue;
        }
      }
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        close(c, true);
        continue;
      }
      if (c.connected && (events[i].events & EPOLLOUT)) push(c);
    }
    if (now < nextTick) continue;
    nextTick = now + std::chrono::milliseconds(100);
    for (auto& c : conns_) {
      if (c.fd < 0) {
        if (now >= c.reopenAt && !stopping_) open(c);
        continue;
      }
      const std::string& head = c.dripper ? options_.dripHead : options_.halfHead;
      size_t total = head.size() + (c.dripper ? fast_.size() : 0);
      if (!c.connected || c.sent < total || now < c.nextByte) continue;
      c.nextByte = now + options_.dripEvery;
      if (::send(c.fd, "x", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN) close(c, true);
    }
  }
}

}  // namespace bench
