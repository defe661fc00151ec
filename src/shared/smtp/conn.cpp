/*
 * Opens one TCP connection to a mail server, runs TLS over it when asked, and moves bytes and
 * lines under a deadline. dial() connects a non-blocking socket and handshake() puts an SSL object
 * on top of it; write() and readSome() then choose between TLS and plain socket calls by whether
 * ssl_ is set. A call that cannot go on ends up in waitFor(), which polls until the socket is
 * ready or deadline_ has passed. After dial() the deadline moves only in arm(), so calls made
 * between two arm() calls share one time limit. Received bytes beyond the current line stay in
 * buffer_ for the next readLine().
 */
#include "shared/smtp/conn.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vetrik::smtp {

namespace {

// Bounds how much readLine() buffers while no line end arrives, so a peer that sends none cannot
// grow buffer_ without limit.
constexpr size_t kMaxReplyLine = 64 * 1024;

bool isIpAddress(const std::string& host) {
  // Sized for IPv6, 16 bytes, which also holds the 4 bytes of an IPv4 address.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  // A host with a colon is an IPv6 literal and needs brackets to keep the port apart: "::1" and
  // "25" give "[::1]:25".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string sysError(int err) { return std::strerror(err); }

// The TLS layer reads and writes the socket through this BIO, so writes never
// raise SIGPIPE and the socket stays non-blocking under our deadlines.
int bioWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  // With a retry flag set, OpenSSL reports WANT_WRITE and tlsRetry() waits; without one the same
  // -1 counts as a failed system call. errno is left as send() set it because tlsError() reads it
  // later.
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
  }
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* out, int len) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  ssize_t n = ::recv(fd, out, static_cast<size_t>(len), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
  }
  return static_cast<int>(n);
}

// OpenSSL flushes its BIO during the handshake and takes a result of 0 or less as failure, so
// flush must answer 1 although nothing is buffered here.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO whose init flag is not set.
  BIO_set_init(bio, 1);
  return 1;
}

// Leaves the descriptor open: the socket belongs to Conn, and SSL_free() must not close it before
// Conn::close() does.
int bioDestroy(BIO*) { return 1; }

BIO_METHOD* socketBioMethod() {
  // Built once, on the first handshake, and kept for the life of the process, since BIO objects
  // point to their method table.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "smtp socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

// The reason texts of the TLS error queue, which is emptied.
std::string tlsQueueText() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason ? reason : strf("error %lu", code);
  }
  return text;
}

}  // namespace

// --- host and port ---------------------------------------------------------

Result<std::pair<std::string, std::string>> splitHostPort(const std::string& address) {
  // In the bracketed form the host may hold colons: "[::1]:465" has its ']' at index 4, so the
  // host is the 3 characters from index 1, "::1", and the port starts at index 6, "465".
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos) return Error(strf("address %s: missing ']' in address", address));
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Error(strf("address %s: missing port in address", address));
    }
    return std::make_pair(address.substr(1, close - 1), address.substr(close + 2));
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Error(strf("address %s: missing port in address", address));
  std::string host = address.substr(0, colon);
  // An IPv6 address without brackets is ambiguous. "::1" splits at its last colon into ":" and
  // "1", and the colon left in the host part rejects it. An empty host or port is not an error
  // here: ":25" gives "" and "25".
  if (host.find(':') != std::string::npos) {
    return Error(strf("address %s: too many colons in address", address));
  }
  return std::make_pair(host, address.substr(colon + 1));
}

// --- connection --------------------------------------------------------------

Conn::Conn(int fd, std::string peer, std::chrono::milliseconds timeout)
    : fd_(fd), peer_(std::move(peer)), timeout_(timeout) {
  // Gives the connection a valid deadline from the start; dial() replaces it with one shared by
  // all its attempts.
  arm();
}

Conn::~Conn() { close(); }

void Conn::arm() { deadline_ = std::chrono::steady_clock::now() + timeout_; }

void Conn::close() {
  // TLS goes first, because SSL_shutdown() still writes to the socket through the BIO. Both
  // members are reset, so a second call, such as the one from the destructor, does nothing.
  if (ssl_) {
    SSL_shutdown(ssl_);  // one try at close_notify; the socket does not wait
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Error Conn::waitFor(short events, const char* op) {
  for (;;) {
    // Rounded up, so a remainder of 0.4 ms polls for 1 ms and does not count as expired.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error(strf("%s tcp %s: i/o timeout", op, peer_));
    pollfd p{fd_, events, 0};
    // The cap keeps the value within poll()'s int argument. With 90 s left the loop polls for up
    // to 60 s, finds r == 0, works out the rest and polls again; an interrupted poll also comes
    // back here with a fresh remainder.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (r > 0) return {};  // ready, or an error that the next call reports
    if (r < 0 && errno != EINTR) return Error(strf("%s tcp %s: %s", op, peer_, sysError(errno)));
  }
}

Result<std::unique_ptr<Conn>> Conn::dial(const std::string& host, const std::string& port,
                                         std::chrono::milliseconds stepTimeout) {
  std::string peer = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // AF_UNSPEC lets the lookup return both IPv4 and IPv6 addresses, which the loop below tries in
  // the order given.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    return Error(strf("dial tcp %s: lookup %s: %s", peer, host, gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, freeaddrinfo);

  std::unique_ptr<Conn> conn;
  std::string lastError = "no address";
  // One deadline for the whole list: with three addresses and a 30 s step the attempts together
  // get 30 s, not 90 s.
  auto deadline = std::chrono::steady_clock::now() + stepTimeout;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = "socket: " + sysError(errno);
      continue;
    }
    // The candidate owns the descriptor from here on, so each `continue` or early return below
    // closes the socket through its destructor.
    std::unique_ptr<Conn> candidate(new Conn(fd, peer, stepTimeout));
    candidate->deadline_ = deadline;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastError = "connect: " + sysError(errno);
        continue;
      }
      // A failed wait ends the whole dial, since the remaining addresses share the deadline that
      // has run out.
      if (Error e = candidate->waitFor(POLLOUT, "dial")) return e;
      int soError = 0;
      socklen_t len = sizeof soError;
      // A writable socket only means that the connection attempt is over; SO_ERROR tells whether
      // it succeeded.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
      if (soError != 0) {
        lastError = "connect: " + sysError(soError);
        continue;
      }
    }
    conn = std::move(candidate);
    break;
  }
  if (!conn) return Error(strf("dial tcp %s: %s", peer, lastError));
  return conn;
}

Error Conn::tlsError(const char* op, int ret) {
  int code = SSL_get_error(ssl_, ret);
  // Read after SSL_get_error(), which itself looks at the error queue that this call empties.
  std::string queue = tlsQueueText();
  if (code == SSL_ERROR_ZERO_RETURN) return Error(strf("%s tcp %s: EOF", op, peer_));
  // The failure came from the socket, so errno explains it. Callers set errno to 0 before the TLS
  // call; a value still at 0 means that the peer closed the connection without a TLS close
  // message.
  if (code == SSL_ERROR_SYSCALL && queue.empty()) {
    std::string why = errno != 0 ? sysError(errno) : "EOF";
    return Error(strf("%s tcp %s: %s", op, peer_, why));
  }
  return Error(strf("%s tcp %s: tls: %s", op, peer_, queue.empty() ? "error" : queue));
}

// An empty Error means that the socket is ready and the caller must repeat the same TLS call.
Error Conn::tlsRetry(int ret, const char* op) {
  int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_WANT_READ) return waitFor(POLLIN, op);
  if (code == SSL_ERROR_WANT_WRITE) return waitFor(POLLOUT, op);
  return tlsError(op, ret);
}

Error Conn::handshake(const std::string& serverName) {
  if (serverName.empty()) return Error("tls: no server name to verify the certificate against");
  ERR_clear_error();
  // The guard drops only this function's reference: SSL_new() takes its own, so the context lives
  // as long as the SSL object.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error("tls: " + tlsQueueText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Error("tls: cannot load the trusted roots: " + tlsQueueText());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return Error("tls: " + tlsQueueText());
  BIO* bio = BIO_new(socketBioMethod());
  if (!bio) {
    SSL_free(ssl);
    return Error("tls: " + tlsQueueText());
  }
  // The descriptor itself is stored in the data pointer, where bioWrite() and bioRead() cast it
  // back. SSL_set_bio() then takes over the BIO, so SSL_free() alone releases both.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl, bio, bio);

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill a whole label: "*.example.org" can match, "mx*.example.org" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // An IP address is compared with the addresses in the certificate and is not sent as server
  // name, because that TLS extension carries host names only.
  bool named = isIpAddress(serverName) ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1
                                       : SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
                                             SSL_set1_host(ssl, serverName.c_str()) == 1;
  if (!named) {
    SSL_free(ssl);
    return Error("tls: cannot set the server name: " + tlsQueueText());
  }

  ssl_ = ssl;
  buffer_.clear();  // nothing read before the handshake may pass for protected data
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_connect(ssl_);
    if (ret == 1) break;
    // Checked before tlsRetry(), so a rejected certificate is reported with its reason and not as
    // a general handshake failure. While the handshake is merely waiting for the socket, the
    // result is still X509_V_OK.
    long verify = SSL_get_verify_result(ssl_);
    Error err = verify != X509_V_OK ? Error(strf("tls: failed to verify certificate for %s: %s", serverName,
                                                 X509_verify_cert_error_string(verify)))
                                    : tlsRetry(ret, "tls handshake");
    if (err) {
      SSL_free(ssl_);
      ssl_ = nullptr;
      return err;
    }
  }
  // X509_V_OK is also the result when the peer presented no certificate, so its presence is tested
  // separately.
  if (SSL_get0_peer_certificate(ssl_) == nullptr || SSL_get_verify_result(ssl_) != X509_V_OK) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return Error(strf("tls: failed to verify certificate for %s", serverName));
  }
  return {};
}

std::string Conn::tlsVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::string Conn::tlsCipher() const { return ssl_ ? SSL_get_cipher_name(ssl_) : ""; }

Error Conn::write(std::string_view data) {
  if (fd_ < 0) return Error(strf("write tcp %s: use of closed connection", peer_));
  while (!data.empty()) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      size_t written = 0;
      // After a wait the loop calls again with the same pointer and length, as OpenSSL demands for
      // a repeated write; `data` moves on only after success.
      int ret = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (ret == 1) {
        data.remove_prefix(written);
      } else if (Error e = tlsRetry(ret, "write")) {
        return e;
      }
      continue;
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = waitFor(POLLOUT, "write")) return e;
    } else if (errno != EINTR) {
      return Error(strf("write tcp %s: %s", peer_, sysError(errno)));
    }
  }
  return {};
}

// Success means at least one byte. The end of the stream is an error, so callers need no check for
// 0.
Result<size_t> Conn::readSome(char* out, size_t size) {
  if (fd_ < 0) return Error(strf("read tcp %s: use of closed connection", peer_));
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      int ret = SSL_read_ex(ssl_, out, size, &n);
      if (ret == 1) return n;
      if (Error e = tlsRetry(ret, "read")) return e;
      continue;
    }
    ssize_t n = ::recv(fd_, out, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error(strf("read tcp %s: EOF", peer_));
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error e = waitFor(POLLIN, "read")) return e;
    } else if (errno != EINTR) {
      return Error(strf("read tcp %s: %s", peer_, sysError(errno)));
    }
  }
}

Result<std::string> Conn::readLine() {
  for (;;) {
    // One chunk may bring several lines. From "250-a\r\n250 b\r\n" this call returns "250-a" and
    // the next one "250 b", without touching the socket.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Tested only when no line end is buffered, so long replies made of many short lines are not
    // affected here.
    if (buffer_.size() > kMaxReplyLine) return Error("smtp: reply line too long");
    char chunk[4096];
    auto n = readSome(chunk, sizeof chunk);
    if (!n) return n.error();
    buffer_.append(chunk, *n);
  }
}

Result<std::unique_ptr<Conn>> DialTLS(const std::string& address, std::chrono::milliseconds stepTimeout) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return hostPort.error();
  auto conn = Conn::dial(hostPort->first, hostPort->second, stepTimeout);
  if (!conn) return conn.error();
  // No arm() in between: connecting and the handshake share one step. An empty host, as in ":465",
  // is refused by handshake(), and on failure the connection closes with `conn`.
  if (Error e = (*conn)->handshake(hostPort->first)) return e;
  return conn;
}

}  // namespace vetrik::smtp
