// Plain-text mail over SMTP: the mail sender and the small SMTP client below it.
//
// The client speaks RFC 5321 over plain TCP or over TLS (implicit TLS, or
// STARTTLS on request), authenticates by SMTP AUTH, and gives every step of the
// conversation (connecting with the TLS handshake, each command with its reply,
// the message data, the reply to its end) its own deadline, so a server that
// stops answering cannot hold the caller.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "shared/smtp/conn.hpp"

namespace vetrik::smtp {

// What an authentication mechanism learns about the connection.
struct ServerInfo {
  std::string Name;               // the server's host name as the client knows it
  bool TLS = false;               // the connection is encrypted
  std::vector<std::string> Auth;  // the mechanisms the server offered
};

// An SMTP AUTH mechanism.
class Auth {
 public:
  struct Initial {
    std::string mechanism;
    std::string response;  // may be empty
  };
  virtual ~Auth() = default;
  // An error stops the authentication before anything is sent.
  virtual Result<Initial> Start(const ServerInfo& server) = 0;
  // Answers a challenge; `more` is true while the server continues the
  // exchange. No value means there is nothing to send.
  virtual Result<std::optional<std::string>> Next(const std::string& challenge, bool more) = 0;
};

// The PLAIN mechanism. It refuses to send the credentials unencrypted to any
// server but one on the local machine, and to a server other than `host`.
class plainAuth : public Auth {
 public:
  plainAuth(std::string identityText, std::string user, std::string secret, std::string serverHost)
      : identity(std::move(identityText)), username(std::move(user)), password(std::move(secret)),
        host(std::move(serverHost)) {}
  Result<Initial> Start(const ServerInfo& server) override;
  Result<std::optional<std::string>> Next(const std::string& challenge, bool more) override;

 private:
  std::string identity;
  std::string username;
  std::string password;
  std::string host;
};

std::shared_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host);

class Client;

// Told the error of a QUIT that failed after the server had accepted the mail.
using QuitErrorHandler = std::function<void(const Error&)>;

// Sends one message over plain TCP (no STARTTLS): the greeting, AUTH with the
// mechanism when one is given and the server answered EHLO, then the mail.
// Once the server has accepted the data the mail counts as sent: a failing
// QUIT is only handed to onQuitError.
Error SendMail(const std::string& address, smtp::Auth* mechanism, const std::string& from,
               const std::vector<std::string>& to, const std::string& message,
               std::chrono::milliseconds stepTimeout = kDefaultStepTimeout,
               const QuitErrorHandler& onQuitError = {});

// Writes the message of a DATA command: line ends become CR LF, a line that
// begins with "." gets the dot doubled, Close ends the data with "." and reads
// the server's verdict.
class DataWriter {
 public:
  explicit DataWriter(Client* client) : client_(client) {}
  Error Write(std::string_view text);
  Error Close();

 private:
  enum class State { Begin, BeginLine, CR, Data };
  Client* client_;
  State state_ = State::Begin;
  bool closed_ = false;
};

struct TLSState {
  bool handshakeComplete = false;
  std::string version;
  std::string cipher;
  std::string serverName;
};

// An SMTP conversation. Every operation sends the greeting first when it has
// not been sent yet; the greeting's error is returned by every later operation.
class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sets the local name used in the greeting; only before any other operation.
  Error Hello(const std::string& localName);
  Error Auth(smtp::Auth& mechanism);
  Error Mail(const std::string& from);
  Error Rcpt(const std::string& to);
  Result<DataWriter> Data();
  Error Quit();
  Error Close();
  Error Verify(const std::string& address);
  Error Reset();
  Error Noop();
  // Upgrades the connection to TLS (verified against `serverName`, or the
  // server's host name when empty) and greets again.
  Error StartTLS(const std::string& serverName = "");
  TLSState TLSConnectionState() const;
  // Whether the server offered the extension (name compared in upper case),
  // and its parameters.
  std::pair<bool, std::string> Extension(const std::string& name);

 private:
  friend class DataWriter;
  friend Result<std::unique_ptr<Client>> NewClient(std::unique_ptr<Conn> conn, const std::string& host);
  friend Error SendMail(const std::string& address, smtp::Auth* mechanism, const std::string& from,
                        const std::vector<std::string>& to, const std::string& message,
                        std::chrono::milliseconds stepTimeout, const QuitErrorHandler& onQuitError);
  Client(std::unique_ptr<Conn> conn, std::string host);

  struct Reply {
    int code = 0;
    std::string message;
  };
  Result<Reply> readReply(int expectCode);
  Result<Reply> cmd(int expectCode, const std::string& line);
  Error hello();
  Error ehlo();
  Error helo();

  std::unique_ptr<Conn> conn_;
  bool tls_ = false;
  std::string serverName_;
  std::optional<std::map<std::string, std::string>> ext_;  // no value: HELO only
  std::vector<std::string> auth_;
  std::string localName_ = "localhost";
  bool didHello_ = false;
  Error helloError_;
};

// Starts a conversation on an open connection: reads the server's 220 greeting.
Result<std::unique_ptr<Client>> NewClient(std::unique_ptr<Conn> conn, const std::string& host);
// Connects over plain TCP to "host:port" and starts a conversation.
Result<std::unique_ptr<Client>> Dial(const std::string& address,
                                     std::chrono::milliseconds stepTimeout = kDefaultStepTimeout);

// The message text with its four header lines. Carriage returns and line feeds
// in the header values become blanks, so no value can start a header of its own.
std::string mailQQMessage(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                          const std::string& senderName, const std::string& senderMail);

// True when the text contains a mail address anywhere in it.
bool verifyMailAddress(const std::string& address);

// Sends plain-text UTF-8 mails through one SMTP server, as the sender's own
// address. Set up once with Init, then only read; each Send has its own
// connection.
struct MailSender {
  std::string SenderName;
  std::string SenderMail;
  std::string AuthServer;
  std::string AuthPassword;  // a secret: never printed or logged
  bool SSL = false;
  std::shared_ptr<smtp::Auth> Auth;
  // Deadline of each step of the conversation.
  std::chrono::milliseconds StepTimeout = kDefaultStepTimeout;
  // Told when QUIT fails after the server accepted the mail; Send still
  // reports success, since the mail is on its way.
  QuitErrorHandler OnQuitError;

  Error Init();
  Error Send(const std::string& subject, const std::string& content, const std::vector<std::string>& to) const;

 private:
  Error sendTLSMail(const std::string& subject, const std::string& content,
                    const std::vector<std::string>& to) const;
};

}  // namespace vetrik::smtp
