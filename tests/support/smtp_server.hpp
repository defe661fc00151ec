// A real SMTP server for the tests (tests/support/smtpd.py on aiosmtpd), on a
// free port of a loopback address, recording every command and message.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.hpp"

namespace vetrik::test {

struct SmtpServerOptions {
  std::string host = "127.0.0.1";  // a loopback address
  std::string tlsCert, tlsKey;             // implicit TLS when set
  std::string starttlsCert, starttlsKey;   // STARTTLS offered when set
  std::string authUser, authPassword;      // AUTH offered and required when set
  bool noEhlo = false;                     // EHLO refused: HELO only
  bool rejectData = false;                 // every message refused after its data
  bool dropAtQuit = false;                 // QUIT answered by dropping the connection
  bool silent = false;                     // connections accepted, never answered
  // Started as the local run starts its sink (tools/mail-sink.sh with this
  // configuration file), which sets AUTH from the file's mail section.
  std::string localRunConfig;
};

struct ReceivedMail {
  std::string mailFrom;
  std::vector<std::string> rcptTos;
  std::string data;  // the message bytes as received
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpServerOptions options = {});
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Starts the server and waits until it listens.
  vetrik::Error start();
  void stop();

  int port() const { return port_; }
  std::string address() const;  // "host:port"
  // The messages received so far, in order.
  std::vector<ReceivedMail> messages() const;
  // The command lines received so far, in order ("EHLO localhost").
  std::vector<std::string> commands() const;

 private:
  SmtpServerOptions options_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Certificates made once per test process.
struct TestCerts {
  std::string caFile;                          // the CA that signed the two server certificates
  std::string localhostCert, localhostKey;     // "localhost", 127.0.0.1 and 127.0.0.2
  std::string otherCert, otherKey;             // "other.example" only
  std::string selfSignedCert, selfSignedKey;   // "localhost", signed by no trusted CA
};
const TestCerts& testCerts();

}  // namespace vetrik::test
