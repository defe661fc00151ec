// The connection of the SMTP client: one TCP connection, optionally carrying
// TLS, every wait on which ends at the deadline of the current step.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

struct ssl_st;

namespace vetrik::smtp {

// Time a single step of the conversation may take when the caller sets none.
inline constexpr std::chrono::milliseconds kDefaultStepTimeout = std::chrono::seconds(30);

// "host:port" or "[v6-host]:port" split into its parts.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address);

// One TCP connection, optionally carrying TLS. Every wait on the socket ends at
// the deadline set by arm().
class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to host:port within one step.
  static Result<std::unique_ptr<Conn>> dial(const std::string& host, const std::string& port,
                                            std::chrono::milliseconds stepTimeout);
  // TLS client handshake on this connection: the server's certificate must
  // chain to a trusted root (the system store; SSL_CERT_FILE and SSL_CERT_DIR
  // are honoured) and match `serverName`, which is also sent as the TLS server
  // name. Part of the current step.
  Error handshake(const std::string& serverName);

  void arm();  // starts a new step: the deadline becomes now + step timeout
  std::chrono::milliseconds stepTimeout() const { return timeout_; }
  bool isTls() const { return ssl_ != nullptr; }
  std::string tlsVersion() const;
  std::string tlsCipher() const;

  Error write(std::string_view data);
  // One line without its line end ("\r\n" or "\n").
  Result<std::string> readLine();
  void close();

 private:
  Conn(int fd, std::string peer, std::chrono::milliseconds timeout);
  Error waitFor(short events, const char* op);
  Error tlsError(const char* op, int ret);
  // After a TLS call that did not complete: waits for the socket it wants,
  // or gives its error.
  Error tlsRetry(int ret, const char* op);
  Result<size_t> readSome(char* out, size_t size);

  int fd_ = -1;
  std::string peer_;
  ssl_st* ssl_ = nullptr;
  std::chrono::milliseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
};

// Connects over TCP and runs the TLS handshake, verified against the host name.
Result<std::unique_ptr<Conn>> DialTLS(const std::string& address, std::chrono::milliseconds stepTimeout);

}  // namespace vetrik::smtp
