/*
 * Speaks the client side of SMTP over a Conn and builds the sending of a plain-text mail on it.
 * Commands first go through hello(), which greets the server once, then through cmd(), which
 * writes one line and lets readReply() collect and check the answer. A mail takes the order Auth,
 * Mail, Rcpt for each recipient, Data, DataWriter::Write, DataWriter::Close, Quit; SendMail() runs
 * it on a plain connection and MailSender::sendTLSMail() on a TLS one. MailSender::Init() has to
 * run before Send(), as it completes the server address and creates the credentials.
 */
#include "shared/smtp/smtp.hpp"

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
#include <re2/re2.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vetrik::smtp {

namespace {

// Limit for one reply over all its lines; Conn::readLine() bounds a single line only.
constexpr size_t kMaxReply = 1024 * 1024;

// Guards text that is put into a command: a line break inside an address would end the command
// early, and the server would read the rest as another one.
Error validateLine(const std::string& line) {
  if (line.find_first_of("\r\n") != std::string::npos) return Error("smtp: A line must not contain CR or LF");
  return {};
}

// Compares the text only, without a lookup, so other names or addresses of this machine do not
// count as local.
bool isLocalhost(const std::string& host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// Changes ASCII letters only and does not depend on the locale, so keyword lookups give the same
// result everywhere.
std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string trimSpace(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// A header value on one line: CR and LF become blanks.
std::string headerText(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return s;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  // Each started group of 3 bytes gives 4 characters: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, which would wrap around for inputs shorter than
  // 2 bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += kBase64[v & 63];
  }
  // One byte left over gives two characters and "==", so "M" becomes "TQ==". Two bytes give three
  // characters and "=", so "Ma" becomes "TWE=".
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += '=';
  }
  return out;
}

// Strict standard base64 with padding; line breaks are ignored.
Result<std::string> base64Decode(std::string_view in) {
  std::string clean;
  for (char c : in) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Positions in these errors count the input without its line breaks.
  if (clean.size() % 4 != 0) return Error(strf("illegal base64 data at input byte %zu", clean.size()));
  std::string out;
  for (size_t i = 0; i < clean.size(); i += 4) {
    size_t pad = 0;
    // Padding is accepted only at the end of the last group. An '=' anywhere else reaches value(),
    // gives -1 and is an error.
    if (i + 4 == clean.size()) {
      if (clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    }
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding places count as 0 and their bytes are not written. For "TQ==" pad is 2, the values
      // 19, 16, 0, 0 make n = 0x4D0000, and only the top byte 0x4D, "M", is kept.
      int v = k < 4 - pad ? value(clean[i + k]) : 0;
      if (v < 0) return Error(strf("illegal base64 data at input byte %zu", i + k));
      n = n << 6 | static_cast<uint32_t>(v);
    }
    out += static_cast<char>(n >> 16 & 0xff);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

// --- PLAIN -------------------------------------------------------------------

Result<Auth::Initial> plainAuth::Start(const ServerInfo& server) {
  // Without TLS nothing the server says can be trusted, so the credentials go
  // in the clear only to this machine.
  if (!server.TLS && !isLocalhost(server.Name)) return Error("unencrypted connection");
  // The credentials are meant for one host. The name compared is the one given to NewClient(), so
  // both sides must spell it the same way.
  if (server.Name != host) return Error("wrong host name");
  // The PLAIN response is identity, username and password separated by NUL bytes. An empty
  // identity, "u" and "p" give "\0u\0p", which Client::Auth sends as "AHUAcA==".
  std::string response = identity;
  response += '\0';
  response += username;
  response += '\0';
  response += password;
  return Initial{"PLAIN", std::move(response)};
}

Result<std::optional<std::string>> plainAuth::Next(const std::string&, bool more) {
  // PLAIN says everything in its first response, so a further challenge is an error. No value,
  // returned once the server has accepted, tells Client::Auth to stop.
  if (more) return Error("unexpected server challenge");
  return std::optional<std::string>();
}

std::shared_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host) {
  return std::make_shared<plainAuth>(std::move(identity), std::move(username), std::move(password),
                                     std::move(host));
}

// --- message data ------------------------------------------------------------

Error DataWriter::Write(std::string_view text) {
  if (closed_) return Error("smtp: data already ended");
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 8);
  for (char c : text) {
    switch (state_) {
      case State::Begin:
      case State::BeginLine:
        state_ = State::Data;
        // The extra dot goes out here and the character itself after the switch, so ".x" becomes
        // "..x". The fall-through is needed because the first character of a line may itself be a
        // line end.
        if (c == '.') out += '.';
        [[fallthrough]];
      case State::Data:
        if (c == '\r') {
          // The '\r' is sent at once; whether it belongs to a CRLF is settled by the next
          // character, possibly in the next call.
          state_ = State::CR;
        } else if (c == '\n') {
          // A lone '\n' gets its '\r' here, so "a\nb" is sent as "a\r\nb".
          out += '\r';
          state_ = State::BeginLine;
        }
        break;
      case State::CR:
        if (c == '\n') {
          state_ = State::BeginLine;
          break;
        }
        // A carriage return on its own ends the line as well: some servers
        // take it for one, so the next line is dot-stuffed like any other.
        out += '\n';
        state_ = State::Data;
        if (c == '.') out += '.';
        // This character is a '\r' too, so it may start a CRLF of its own: "\r\r\n" is sent as two
        // line ends, "\r\n\r\n".
        if (c == '\r') state_ = State::CR;
        break;
    }
    out += c;
  }
  return client_->conn_->write(out);
}

Error DataWriter::Close() {
  if (closed_) return Error("smtp: data already ended");
  // Set before anything is sent, so a Close() that fails cannot be repeated and send a second end
  // mark.
  closed_ = true;
  std::string tail;
  // The end mark is a dot on a line of its own, so the tail first completes whatever line end is
  // missing: all of it after ordinary text or an empty message, only '\n' after a '\r', nothing at
  // the start of a line.
  switch (state_) {
    case State::Begin:
    case State::Data:
      tail = "\r\n.\r\n";
      break;
    case State::CR:
      tail = "\n.\r\n";
      break;
    case State::BeginLine:
      tail = ".\r\n";
      break;
  }
  // A new step, so the server's time to take the mail is not cut short by a long write. Only the
  // 250 read below means that it was accepted.
  client_->conn_->arm();
  if (Error e = client_->conn_->write(tail)) return e;
  auto reply = client_->readReply(250);
  return reply ? Error() : reply.error();
}

// --- client ------------------------------------------------------------------

Client::Client(std::unique_ptr<Conn> conn, std::string host) : conn_(std::move(conn)), serverName_(std::move(host)) {
  tls_ = conn_->isTls();
}

Client::~Client() = default;

// Collects a whole reply, joining the text of its lines with '\n', and then checks its code
// against expectCode: 0 or less takes any code, one digit the class, two digits the first two
// digits, three the exact code. So 25 accepts 250 and 251, while 250 accepts only 250. With a
// mismatch the Error holds the code and the text.
Result<Client::Reply> Client::readReply(int expectCode) {
  auto parse = [](const std::string& line, Reply& reply, bool& continued) -> Error {
    // A bare code such as "250" is valid and has an empty message. Otherwise the fourth character
    // must be a blank, for the last line, or '-', for more to come.
    if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return Error("short response: " + line);
    }
    for (int i = 0; i < 3; ++i) {
      if (line[static_cast<size_t>(i)] < '0' || line[static_cast<size_t>(i)] > '9') {
        return Error("invalid response code: " + line);
      }
    }
    reply.code = std::stoi(line.substr(0, 3));
    if (reply.code < 100) return Error("invalid response code: " + line);
    continued = line.size() > 3 && line[3] == '-';
    reply.message = line.size() > 4 ? line.substr(4) : "";
    return {};
  };

  auto first = conn_->readLine();
  if (!first) return first.error();
  Reply reply;
  bool continued = false;
  if (Error e = parse(*first, reply, continued)) return e;
  size_t total = first->size();
  while (continued) {
    auto line = conn_->readLine();
    if (!line) return line.error();
    total += line->size();
    if (total > kMaxReply) return Error("smtp: reply too long");
    Reply more;
    // A line that is no reply line, or has another code, is kept whole as text and does not end
    // the reply. `continued` is set back to true because parse() may have cleared it: within a 250
    // reply, "550 x" is text and reading goes on.
    if (parse(*line, more, continued) || more.code != reply.code) {
      reply.message += "\n" + *line;
      continued = true;
      continue;
    }
    reply.message += "\n" + more.message;
  }
  bool matches = expectCode <= 0 || (expectCode < 10 && reply.code / 100 == expectCode) ||
                 (expectCode >= 10 && expectCode < 100 && reply.code / 10 == expectCode) ||
                 (expectCode >= 100 && reply.code == expectCode);
  // Reached only after the last line was read, so a refused command leaves no part of its reply
  // behind for the next one.
  if (!matches) return Error(strf("%03d %s", reply.code, reply.message));
  return reply;
}

Result<Client::Reply> Client::cmd(int expectCode, const std::string& line) {
  // Sending the command and reading its whole reply share one step. The line must not contain CR
  // or LF; callers check caller-supplied text with validateLine().
  conn_->arm();
  if (Error e = conn_->write(line + "\r\n")) return e;
  return readReply(expectCode);
}

Error Client::hello() {
  // The flag is set before the exchange and the result kept, so the greeting runs once even when
  // it fails, and later methods get the same error without asking the server again.
  if (!didHello_) {
    didHello_ = true;
    Error err = ehlo();
    if (err) err = helo();
    helloError_ = err;
  }
  return helloError_;
}

Error Client::ehlo() {
  auto reply = cmd(250, "EHLO " + localName_);
  if (!reply) return reply.error();
  std::map<std::string, std::string> ext;
  const std::string& msg = reply->message;
  // The first line of the reply is the server's greeting, so the search starts at the first '\n'.
  // A reply "mx\nSIZE 1000\nAUTH PLAIN LOGIN" gives SIZE with "1000" and AUTH with "PLAIN LOGIN".
  size_t start = msg.find('\n');
  while (start != std::string::npos) {
    size_t end = msg.find('\n', start + 1);
    std::string line = msg.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    size_t blank = line.find(' ');
    ext[upperAscii(line.substr(0, blank))] = blank == std::string::npos ? "" : line.substr(blank + 1);
    start = end;
  }
  // Also runs after StartTLS(), so mechanisms from the earlier list must not stay.
  auth_.clear();
  if (auto it = ext.find("AUTH"); it != ext.end()) {
    size_t pos = 0;
    const std::string& mechs = it->second;
    // After the last name pos becomes size + 1 and ends the loop. Repeated blanks give an empty
    // range, which is skipped.
    while (pos <= mechs.size()) {
      size_t blank = mechs.find(' ', pos);
      if (blank == std::string::npos) blank = mechs.size();
      if (blank > pos) auth_.push_back(mechs.substr(pos, blank - pos));
      pos = blank + 1;
    }
  }
  ext_ = std::move(ext);
  return {};
}

Error Client::helo() {
  // An unset ext_ marks a server that took no EHLO: Extension() then finds nothing and Mail() adds
  // no BODY parameter.
  ext_.reset();
  auto reply = cmd(250, "HELO " + localName_);
  return reply ? Error() : reply.error();
}

Error Client::Hello(const std::string& localName) {
  if (Error e = validateLine(localName)) return e;
  // The name is used in the greeting, and the greeting is sent once, so a change after it would
  // have no effect.
  if (didHello_) return Error("smtp: Hello called after other methods");
  localName_ = localName;
  return hello();
}

Error Client::Auth(smtp::Auth& mechanism) {
  if (Error e = hello()) return e;
  auto start = mechanism.Start(ServerInfo{serverName_, tls_, auth_});
  if (!start) {
    Quit();
    return start.error();
  }
  // trimSpace() drops the blank left at the end when the mechanism has no initial response. Code 0
  // accepts any reply, because the loop has to tell 334, 235 and refusals apart.
  auto reply = cmd(0, trimSpace("AUTH " + start->mechanism + " " + base64Encode(start->response)));
  for (;;) {
    if (!reply) return reply.error();
    Error err;
    std::string challenge;
    if (reply->code == 334) {
      auto decoded = base64Decode(reply->message);
      if (decoded) {
        challenge = std::move(*decoded);
      } else {
        err = decoded.error();
      }
    } else if (reply->code == 235) {
      challenge = reply->message;  // the last message is no challenge and not encoded
    } else {
      err = Error(strf("%03d %s", reply->code, reply->message));
    }
    std::optional<std::string> response;
    if (!err) {
      // The mechanism also sees the final 235, with false for `more`, and can still reject the
      // outcome. PLAIN returns no value there, which ends the loop with success.
      auto next = mechanism.Next(challenge, reply->code == 334);
      if (next) {
        response = std::move(*next);
      } else {
        err = next.error();
      }
    }
    if (err) {
      // The results of both calls are dropped, as `err` holds the cause the caller needs. Quit()
      // closes the connection, so the client cannot be used after a failed exchange.
      cmd(501, "*");  // abort the exchange
      Quit();
      return err;
    }
    if (!response) return {};
    reply = cmd(0, base64Encode(*response));
  }
}

Error Client::Mail(const std::string& from) {
  if (Error e = validateLine(from)) return e;
  if (Error e = hello()) return e;
  std::string line = "MAIL FROM:<" + from + ">";
  // Announces that the body may hold bytes above 127, as UTF-8 text does; sent only to servers
  // that list the extension.
  if (ext_ && ext_->count("8BITMIME")) line += " BODY=8BITMIME";
  auto reply = cmd(250, line);
  return reply ? Error() : reply.error();
}

Error Client::Rcpt(const std::string& to) {
  if (Error e = validateLine(to)) return e;
  if (Error e = hello()) return e;
  // Two digits, so 251, which promises to forward the mail, is accepted as well as 250.
  auto reply = cmd(25, "RCPT TO:<" + to + ">");
  return reply ? Error() : reply.error();
}

Result<DataWriter> Client::Data() {
  if (Error e = hello()) return e;
  auto reply = cmd(354, "DATA");
  if (!reply) return reply.error();
  conn_->arm();  // writing the message is a step of its own
  // The writer keeps a pointer to this client, so it must not outlive it. No other command may be
  // sent before its Close(), as the server would take it for message text.
  return DataWriter(this);
}

Error Client::Quit() {
  if (Error e = hello()) return e;
  auto reply = cmd(221, "QUIT");
  // Closes whatever the answer was; commands sent later fail with "use of closed connection".
  conn_->close();
  return reply ? Error() : reply.error();
}

Error Client::Close() {
  conn_->close();
  return {};
}

Error Client::Verify(const std::string& address) {
  if (Error e = validateLine(address)) return e;
  if (Error e = hello()) return e;
  // Needs exactly 250, unlike Rcpt(), which takes any 25x.
  auto reply = cmd(250, "VRFY " + address);
  return reply ? Error() : reply.error();
}

Error Client::Reset() {
  if (Error e = hello()) return e;
  auto reply = cmd(250, "RSET");
  return reply ? Error() : reply.error();
}

Error Client::Noop() {
  if (Error e = hello()) return e;
  auto reply = cmd(250, "NOOP");
  return reply ? Error() : reply.error();
}

Error Client::StartTLS(const std::string& serverName) {
  if (Error e = hello()) return e;
  auto reply = cmd(220, "STARTTLS");
  if (!reply) return reply.error();
  conn_->arm();
  // The certificate is checked against the given name, or against the client's host name when none
  // is given.
  if (Error e = conn_->handshake(serverName.empty() ? serverName_ : serverName)) return e;
  tls_ = true;
  // Called directly because hello() would not greet twice. The extensions learned before TLS were
  // unprotected and may differ now, so the list is fetched again.
  return ehlo();
}

TLSState Client::TLSConnectionState() const {
  if (!tls_) return {};
  return TLSState{true, conn_->tlsVersion(), conn_->tlsCipher(), serverName_};
}

std::pair<bool, std::string> Client::Extension(const std::string& name) {
  // Greets the server if that has not happened yet. A failed greeting looks like a missing
  // extension here; the next command returns the stored error.
  if (hello() || !ext_) return {false, ""};
  auto it = ext_->find(upperAscii(name));
  if (it == ext_->end()) return {false, ""};
  return {true, it->second};
}

Result<std::unique_ptr<Client>> NewClient(std::unique_ptr<Conn> conn, const std::string& host) {
  // The greeting gets a step of its own, apart from the time spent on connecting. `conn` must not
  // be null.
  conn->arm();
  std::unique_ptr<Client> client(new Client(std::move(conn), host));
  auto greeting = client->readReply(220);
  if (!greeting) {
    client->conn_->close();
    return greeting.error();
  }
  return client;
}

Result<std::unique_ptr<Client>> Dial(const std::string& address, std::chrono::milliseconds stepTimeout) {
  auto hostPort = splitHostPort(address);
  if (!hostPort) return hostPort.error();
  auto conn = Conn::dial(hostPort->first, hostPort->second, stepTimeout);
  if (!conn) return conn.error();
  return NewClient(std::move(*conn), hostPort->first);
}

Error SendMail(const std::string& address, smtp::Auth* mechanism, const std::string& from,
               const std::vector<std::string>& to, const std::string& message,
               std::chrono::milliseconds stepTimeout, const QuitErrorHandler& onQuitError) {
  if (Error e = validateLine(from)) return e;
  // All addresses are checked before connecting, so a bad one cannot stop a mail half way through
  // the conversation.
  for (const auto& rcpt : to) {
    if (Error e = validateLine(rcpt)) return e;
  }
  auto dialed = Dial(address, stepTimeout);
  if (!dialed) return dialed.error();
  Client& client = **dialed;
  if (Error e = client.hello()) return e;
  // With a mechanism given and EHLO answered, a server that lists no AUTH is an error here, while
  // sendTLSMail() goes on without authentication in that case.
  if (mechanism && client.ext_) {
    if (!client.ext_->count("AUTH")) return Error("smtp: server doesn't support AUTH");
    if (Error e = client.Auth(*mechanism)) return e;
  }
  if (Error e = client.Mail(from)) return e;
  for (const auto& rcpt : to) {
    // One refused recipient ends the sending before Data(), so no recipient gets the mail.
    if (Error e = client.Rcpt(rcpt)) return e;
  }
  auto data = client.Data();
  if (!data) return data.error();
  if (Error e = data->Write(message)) return e;
  if (Error e = data->Close()) return e;
  // The server has taken the mail: a QUIT that fails now cannot unsend it.
  if (Error e = client.Quit(); e && onQuitError) onQuitError(e);
  return {};
}

// --- the sender ----------------------------------------------------------------

std::string mailQQMessage(const std::vector<std::string>& to, const std::string& subject, const std::string& body,
                          const std::string& senderName, const std::string& senderMail) {
  std::string message = "To:";
  for (size_t i = 0; i < to.size(); ++i) {
    if (i) message += ',';
    // Line breaks are taken out of each header value, so an address, name or subject cannot start
    // a header of its own.
    message += headerText(to[i]);
  }
  message += "\r\nFrom:" + headerText(senderName) + "<" + headerText(senderMail) + ">";
  message += "\r\nSubject:" + headerText(subject);
  message += "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";
  // The body is added unchanged; DataWriter::Write() later corrects its line ends and leading
  // dots.
  message += body;
  return message;
}

bool verifyMailAddress(const std::string& address) {
  // Static, so the pattern is compiled once, on the first call.
  static const RE2 pattern(R"(\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)");
  return RE2::PartialMatch(address, pattern);
}

Error MailSender::Init() {
  if (AuthServer.empty() || SenderMail.empty()) return Error("Mail server and sender can not empty ");
  if (!verifyMailAddress(SenderMail)) return Error(strf("Sender mail:%s validate fail ", SenderMail));
  // Adds the default port only when there is no colon: "mail.example.org" becomes
  // "mail.example.org:465" with SSL. A second Init() finds the colon and adds nothing.
  if (AuthServer.find(':') == std::string::npos) AuthServer += SSL ? ":465" : ":25";
  auto hostPort = splitHostPort(AuthServer);
  // An address that cannot be split is not reported here; sending splits it again and returns the
  // error.
  std::string host = hostPort ? hostPort->first : AuthServer.substr(0, AuthServer.find(':'));
  // The same host part later becomes the client's server name, which plainAuth::Start compares.
  // The credentials are fixed at this point, so a changed SenderMail or AuthPassword takes effect
  // only after another Init().
  Auth = PlainAuth("", SenderMail, AuthPassword, host);
  return {};
}

Error MailSender::Send(const std::string& subject, const std::string& content,
                       const std::vector<std::string>& to) const {
  if (subject.empty()) return Error("Mail subject can not empty ");
  if (to.empty()) return Error("Mail addressee can not empty ");
  for (const auto& address : to) {
    if (!verifyMailAddress(address)) return Error(strf("Mail:%s validate fail ", address));
  }
  if (SSL) return sendTLSMail(subject, content, to);
  std::string message = mailQQMessage(to, subject, content, SenderName, SenderMail);
  return SendMail(AuthServer, Auth.get(), SenderMail, to, message, StepTimeout, OnQuitError);
}

Error MailSender::sendTLSMail(const std::string& subject, const std::string& content,
                              const std::vector<std::string>& to) const {
  auto conn = DialTLS(AuthServer, StepTimeout);
  if (!conn) return Error(strf("tls dial error: %s", conn.error()));
  // Used without a check because DialTLS() has already split the same address successfully.
  auto host = splitHostPort(AuthServer)->first;
  auto created = NewClient(std::move(*conn), host);
  if (!created) return Error(strf("smtp new client error: %s", created.error()));
  Client& client = **created;  // closes the connection on every way out
  if (client.Extension("AUTH").first && Auth) {
    if (Error e = client.Auth(*Auth)) return Error(strf("client auth error: %s", e));
  }
  if (Error e = client.Mail(SenderMail)) return Error(strf("client mail set from error: %s", e));
  for (const auto& address : to) {
    if (Error e = client.Rcpt(address)) {
      return Error(strf("client rcpt %s error: %s", address, e));
    }
  }
  auto data = client.Data();
  if (!data) return Error(strf("client data init error: %s", data.error()));
  if (Error e = data->Write(mailQQMessage(to, subject, content, SenderName, SenderMail))) {
    return Error(strf("write message error: %s", e));
  }
  // From this success on the mail counts as sent, so what follows may only report to OnQuitError
  // and not fail the call.
  if (Error e = data->Close()) return e;
  // The server has taken the mail: a QUIT that fails now cannot unsend it.
  if (Error e = client.Quit(); e && OnQuitError) OnQuitError(Error(strf("client quit error: %s", e)));
  return {};
}

}  // namespace vetrik::smtp
