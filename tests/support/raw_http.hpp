// A raw HTTP/1.1 connection to a loopback port, for tests that must send bytes
// a client library would never send, or read answers exactly as they come.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vetrik::test {

struct RawAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  // The first value of a header field (name matched without case), "" when absent.
  std::string header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; receiveBuffer > 0 sets SO_RCVBUF first.
  explicit RawConnection(unsigned short port, int receiveBuffer = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the bytes could not all be sent (the server has closed).
  bool send(std::string_view bytes);
  // One answer: status line, header fields, then as many body bytes as its
  // Content-Length says (none when headOnly). No value when the connection
  // closes or the time runs out first.
  std::optional<RawAnswer> readAnswer(bool headOnly = false, double timeoutSeconds = 10);
  // Up to `most` bytes that have arrived within the time ("" when none).
  std::string readSome(size_t most, double timeoutSeconds);
  // Everything until the server closes the connection or the time runs out.
  std::string readToClose(double timeoutSeconds = 10);
  // Whether the server closed the connection within the time; bytes that
  // arrive before are dropped.
  bool closedWithin(double timeoutSeconds);
  void close();

 private:
  // Reads into pending_; false on close, error or time-out.
  bool fill(double timeoutSeconds);

  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

}  // namespace vetrik::test
