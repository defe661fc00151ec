#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "common/json.hpp"

namespace vetrik::test {

// Gives the first match, ignoring case; count() tells whether a name was repeated.
std::string RawAnswer::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (json::equalsFold(k, name)) return v;
  }
  return {};
}

size_t RawAnswer::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += json::equalsFold(h.first, name) ? 1 : 0;
  return n;
}

RawConnection::RawConnection(unsigned short port, int receiveBuffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  // Set before connect, because the receive window is negotiated during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect leaves fd_ at -1, after which send and fill return false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawConnection::~RawConnection() { close(); }

void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

// One wait and one receive at most. False means timeout, end or error; only the last two of a
// receive set eof_.
bool RawConnection::fill(double timeoutSeconds) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeoutSeconds * 1000));
  if (ready <= 0) return false;
  char buf[64 * 1024];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<RawAnswer> RawConnection::readAnswer(bool headOnly, double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // One deadline covers head and body together, so a slow trickle of bytes can't extend the wait.
  auto left = [&] { return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count(); };
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (left() <= 0 || !fill(left())) return std::nullopt;
  }
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  RawAnswer answer;
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" has 12 characters, and the code starts at offset 9.
  if (statusLine.size() < 12) return std::nullopt;
  answer.status = std::atoi(statusLine.c_str() + 9);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(value.begin());
    answer.headers.emplace_back(line.substr(0, colon), value);
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  // These have no body, whatever Content-Length says. After a 1xx, the next call reads the answer
  // that follows it.
  if (headOnly || answer.status / 100 == 1) return answer;
  // Without Content-Length this is 0: the body comes back empty and its bytes stay in pending_ for
  // readSome or readToClose.
  size_t length = static_cast<size_t>(std::atoll(answer.header("Content-Length").c_str()));
  while (pending_.size() < length) {
    if (left() <= 0 || !fill(left())) return std::nullopt;
  }
  answer.body = pending_.substr(0, length);
  pending_.erase(0, length);
  return answer;
}

// Waits only when nothing is pending, and may return less than most; an empty result means timeout
// or end.
std::string RawConnection::readSome(size_t most, double timeoutSeconds) {
  if (pending_.empty()) fill(timeoutSeconds);
  std::string out = pending_.substr(0, most);
  pending_.erase(0, out.size());
  return out;
}

std::string RawConnection::readToClose(double timeoutSeconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  // The first pass runs even with a timeout of 0, so data that has already arrived is still picked
  // up.
  for (bool first = true;; first = false) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if ((!first && left <= 0) || !fill(left > 0 ? left : 0)) break;
  }
  std::string out = std::move(pending_);
  pending_.clear();
  return out;
}

bool RawConnection::closedWithin(double timeoutSeconds) {
  // Reads and discards everything on the way, so use it after the answers of interest have been
  // taken.
  readToClose(timeoutSeconds);
  return eof_;
}

}  // namespace vetrik::test
