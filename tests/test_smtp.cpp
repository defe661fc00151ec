/*
 * Drives the mail client against an SMTP server started inside the test, then checks its smaller
 * parts without a connection. The typical test fills SmtpServerOptions, starts the server, builds
 * a MailSender with sender(), calls Send, and compares the error text with the commands and
 * messages the server recorded. Many tests cover two paths, plain TCP and implicit TLS, which
 * differ in when they refuse something and how they word it. Error texts are mostly compared in
 * full, so rewording one in the client breaks tests here. The log-in mechanism is built by Init,
 * so a test that changes the password must call Init again before Send.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/json.hpp"
#include "models/config.hpp"
#include "shared/smtp/smtp.hpp"
#include "support/smtp_server.hpp"

using namespace vetrik;
using smtp::MailSender;
using test::SmtpServer;
using test::SmtpServerOptions;

namespace {

const std::string kSender = "sender@example.com";
const std::string kPassword = "s3cret pass";

// The encoder is written out here and shares no code with the client. For kSender and kPassword
// the raw text has 1 + 18 + 1 + 11 = 31 bytes: ten full groups and one byte left over, so the
// result ends in "==".
std::string authLine(const std::string& user, const std::string& password) {
  // "AUTH PLAIN " and the base64 of "\0user\0password", as the server records it.
  std::string raw = std::string(1, '\0') + user + std::string(1, '\0') + password;
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < raw.size(); i += 3) {
    // The casts matter because char may be signed: a byte above 0x7F would otherwise be extended
    // with one bits and spoil the rest of the group.
    unsigned v = static_cast<unsigned char>(raw[i]) << 16 | static_cast<unsigned char>(raw[i + 1]) << 8 |
                 static_cast<unsigned char>(raw[i + 2]);
    // Shifting binds tighter than &, so this reads (v >> s) & 63: the 24 bits are taken as four
    // digits of six bits, highest first.
    for (int s : {18, 12, 6, 0}) out += alphabet[v >> s & 63];
  }
  // One byte left gives 8 bits, which need two digits and "==". Two bytes left give 16 bits, which
  // need three digits and "=".
  if (raw.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    out += std::string{alphabet[v >> 18 & 63], alphabet[v >> 12 & 63]} + "==";
  } else if (raw.size() - i == 2) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16 | static_cast<unsigned char>(raw[i + 1]) << 8;
    out += std::string{alphabet[v >> 18 & 63], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63]} + "=";
  }
  return "AUTH PLAIN " + out;
}

class SmtpTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite, so the variable is set before a TLS connection looks
  // for its trusted roots. It is not unset afterwards.
  static void SetUpTestSuite() {
    // The test CA is the trusted root of every TLS connection below.
    ::setenv("SSL_CERT_FILE", test::testCerts().caFile.c_str(), 1);
  }

  // Starts a server; the test fails at once when it cannot.
  std::unique_ptr<SmtpServer> server(SmtpServerOptions options) {
    auto s = std::make_unique<SmtpServer>(std::move(options));
    Error err = s->start();
    EXPECT_FALSE(err) << err.text();
    return s;
  }

  // Takes and returns the options by value, so the helpers can be nested, as in
  // implicitTls(withAuth({})).
  static SmtpServerOptions withAuth(SmtpServerOptions o) {
    o.authUser = kSender;
    o.authPassword = kPassword;
    return o;
  }

  // With tlsCert and tlsKey set the server speaks TLS from the first byte. The starttlsCert and
  // starttlsKey options are a different mode, in which the connection starts in the clear.
  static SmtpServerOptions implicitTls(SmtpServerOptions o = {}, bool otherName = false) {
    const auto& certs = test::testCerts();
    o.tlsCert = otherName ? certs.otherCert : certs.localhostCert;
    o.tlsKey = otherName ? certs.otherKey : certs.localhostKey;
    return o;
  }

  // The settings must be in place before Init, which checks them, adds a missing port to
  // AuthServer and builds the log-in mechanism from the sender address and password.
  static MailSender sender(const std::string& server, bool ssl) {
    MailSender m;
    m.SenderName = "Vetrik";
    m.SenderMail = kSender;
    m.AuthServer = server;
    m.AuthPassword = kPassword;
    m.SSL = ssl;
    Error err = m.Init();
    // ASSERT_ macros return without a value and do not compile in a function that returns one,
    // hence EXPECT_ here.
    EXPECT_FALSE(err) << err.text();
    return m;
  }
};

// The header block as it should arrive, with the empty line that separates it from the body.
// Several recipients are passed already joined with commas.
std::string header(const std::string& to, const std::string& from, const std::string& subject) {
  return "To:" + to + "\r\nFrom:" + from + "\r\nSubject:" + subject +
         "\r\nContent-Type:text/plain;charset=UTF-8\r\n\r\n";
}

// --- conversations with a real server ----------------------------------------

TEST_F(SmtpTest, DeliversTheWholeConversationAndExactBytesOnBothPaths) {
  // Plain TCP to this machine, and implicit TLS; both authenticate with PLAIN.
  for (bool ssl : {false, true}) {
    SCOPED_TRACE(ssl ? "implicit TLS" : "plain");
    auto srv = server(ssl ? implicitTls(withAuth({})) : withAuth({}));
    // TLS needs the name localhost, because the certificate is checked against the host dialled.
    // The plain path may use the numeric address, which is also one of those that credentials may
    // go to in the clear.
    MailSender m = sender((ssl ? "localhost:" : "127.0.0.1:") + std::to_string(srv->port()), ssl);

    // Line ends become CR LF; lines that begin with "." (also after a lone CR)
    // are dot-stuffed and come out of the server unchanged.
    Error err = m.Send("Ticket ü 42", "line one\n.x\n.\nbare\r.cr\r\nlast", {"a@example.com", "b@example.org"});
    ASSERT_FALSE(err) << err.text();

    // The list is the same on both paths. Comparing all of it also fixes the order and shows that
    // nothing else is sent, such as a second EHLO.
    EXPECT_EQ(srv->commands(), (std::vector<std::string>{
                                   "EHLO localhost",
                                   authLine(kSender, kPassword),
                                   "MAIL FROM:<sender@example.com> BODY=8BITMIME",
                                   "RCPT TO:<a@example.com>",
                                   "RCPT TO:<b@example.org>",
                                   "DATA",
                                   "QUIT",
                               }));
    auto mails = srv->messages();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].mailFrom, kSender);
    EXPECT_EQ(mails[0].rcptTos, (std::vector<std::string>{"a@example.com", "b@example.org"}));
    // The lone CR after "bare" counts as a line end, so ".cr" starts a line of its own. The body
    // had no final line end and arrives with one after "last".
    EXPECT_EQ(mails[0].data, header("a@example.com,b@example.org", "Vetrik<sender@example.com>", "Ticket ü 42") +
                                 "line one\r\n.x\r\n.\r\nbare\r\n.cr\r\nlast\r\n");
  }
}

TEST_F(SmtpTest, ImplicitTlsWithWrongPasswordFailsAtAuth) {
  auto srv = server(implicitTls(withAuth({})));
  MailSender m = sender("localhost:" + std::to_string(srv->port()), true);
  m.AuthPassword = "wrong";
  // Init has to run again: the mechanism built inside sender() still holds the right password, and
  // the log-in would succeed.
  ASSERT_FALSE(m.Init());

  Error err = m.Send("Subject", "body", {"a@example.com"});
  EXPECT_EQ(err.text(), "client auth error: 535 5.7.8 Authentication credentials invalid");
  EXPECT_TRUE(srv->messages().empty());
}

TEST_F(SmtpTest, ImplicitTlsWithoutAuthOfferedDeliversWithoutAuthenticating) {
  auto srv = server(implicitTls());
  MailSender m = sender("localhost:" + std::to_string(srv->port()), true);

  Error err = m.Send("Subject", "body", {"a@example.com"});
  ASSERT_FALSE(err) << err.text();
  // A command fails this check if it begins with AUTH. On the plain path the same situation is an
  // error instead of an unauthenticated delivery.
  for (const auto& c : srv->commands()) EXPECT_NE(c.rfind("AUTH", 0), 0u) << c;
  EXPECT_EQ(srv->messages().size(), 1u);
}

TEST_F(SmtpTest, ImplicitTlsRefusesCertificatesThatDoNotVerify) {
  const auto& certs = test::testCerts();
  // The first certificate is refused for its name and the second for its issuer, so the two checks
  // are tested apart.
  struct Case {
    const char* name;
    std::string cert, key;
    const char* reason;
  } cases[] = {
      {"other host name", certs.otherCert, certs.otherKey, "hostname mismatch"},
      {"untrusted issuer", certs.selfSignedCert, certs.selfSignedKey, "self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServerOptions o = withAuth({});
    o.tlsCert = c.cert;
    o.tlsKey = c.key;
    auto srv = server(o);
    MailSender m = sender("localhost:" + std::to_string(srv->port()), true);

    Error err = m.Send("Subject", "body", {"a@example.com"});
    EXPECT_EQ(err.text(), std::string("tls dial error: tls: failed to verify certificate for localhost: ") + c.reason);
    // The connection fails during the handshake, so not even EHLO reaches the server, let alone
    // the password.
    EXPECT_TRUE(srv->commands().empty());
  }
}

TEST_F(SmtpTest, PlainPathRefusesAuthToAServerNotNamedAsThisMachine) {
  // 127.0.0.2 is a loopback address, but not one of the names the credentials
  // may go to in the clear: the client stops before AUTH.
  SmtpServerOptions o = withAuth({});
  o.host = "127.0.0.2";
  auto srv = server(o);
  MailSender m = sender(srv->address(), false);

  Error err = m.Send("Subject", "body", {"a@example.com"});
  EXPECT_EQ(err.text(), "unencrypted connection");
  // The client still takes its leave with QUIT here. When the server offers no AUTH at all, as in
  // the next test, it stops after EHLO without one.
  EXPECT_EQ(srv->commands(), (std::vector<std::string>{"EHLO localhost", "QUIT"}));
  EXPECT_TRUE(srv->messages().empty());
}

TEST_F(SmtpTest, PlainPathNeedsAuthAfterEhloButNotAfterHelo) {
  {
    SCOPED_TRACE("EHLO without AUTH");
    auto srv = server({});
    MailSender m = sender(srv->address(), false);
    EXPECT_EQ(m.Send("Subject", "body", {"a@example.com"}).text(), "smtp: server doesn't support AUTH");
    EXPECT_EQ(srv->commands(), (std::vector<std::string>{"EHLO localhost"}));
  }
  {
    SCOPED_TRACE("HELO only");
    SmtpServerOptions o;
    // With EHLO refused the client falls back to HELO. That greeting brings no list of extensions,
    // so there is no AUTH to insist on and the mail goes out without a log-in.
    o.noEhlo = true;
    auto srv = server(o);
    MailSender m = sender(srv->address(), false);
    Error err = m.Send("Subject", "body", {"a@example.com"});
    ASSERT_FALSE(err) << err.text();
    // MAIL FROM has no BODY=8BITMIME this time, since after HELO the server has not announced that
    // extension.
    EXPECT_EQ(srv->commands(), (std::vector<std::string>{"EHLO localhost", "HELO localhost",
                                                         "MAIL FROM:<sender@example.com>", "RCPT TO:<a@example.com>",
                                                         "DATA", "QUIT"}));
    EXPECT_EQ(srv->messages().size(), 1u);
  }
}

TEST_F(SmtpTest, TheLocalRunsSinkTakesTheLogInOfTheDevelopmentConfiguration) {
  // The sink as tools/run-local.sh starts it, with the mail section the server
  // reads from conf/dev.json.
  const std::string config = std::string(VETRIK_SOURCE_DIR) + "/conf/dev.json";
  SmtpServerOptions o;
  // No authUser or authPassword is set in the options; the server takes the log-in from this file.
  o.localRunConfig = config;
  auto srv = server(o);
  std::ifstream in(config);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  models::GlobalConfig dev;
  ASSERT_FALSE(json::decode(text, dev));
  // With an empty password the log-in checks below would show little, so the test stops here.
  ASSERT_FALSE(dev.mail.authPassword.empty());

  MailSender m;
  m.SenderName = dev.mail.senderName;
  m.SenderMail = dev.mail.senderMail;
  m.AuthServer = "127.0.0.1:" + std::to_string(srv->port());
  m.AuthPassword = dev.mail.authPassword;
  ASSERT_FALSE(m.Init());
  Error sent = m.Send("Local run", "body\n", {"ops@example.com"});
  EXPECT_FALSE(sent) << sent.text();
  auto commands = srv->commands();
  // A delivered mail alone would not prove that the client logged in, so the exact AUTH line is
  // looked for among the commands.
  EXPECT_NE(std::find(commands.begin(), commands.end(), authLine(dev.mail.senderMail, dev.mail.authPassword)),
            commands.end());
  ASSERT_EQ(srv->messages().size(), 1u);
  EXPECT_EQ(srv->messages()[0].rcptTos, std::vector<std::string>{"ops@example.com"});

  // The sink asks for that log-in: another password is refused.
  m.AuthPassword = dev.mail.authPassword + "x";
  ASSERT_FALSE(m.Init());
  EXPECT_TRUE(m.Send("Local run", "body\n", {"ops@example.com"}));
  // The count is still the one from the first send, so the refused attempt delivered nothing.
  EXPECT_EQ(srv->messages().size(), 1u);
}

TEST_F(SmtpTest, MessageRefusedAfterItsDataFailsOnBothPaths) {
  for (bool ssl : {false, true}) {
    SCOPED_TRACE(ssl ? "implicit TLS" : "plain");
    SmtpServerOptions o = withAuth({});
    o.rejectData = true;
    auto srv = server(ssl ? implicitTls(o) : o);
    MailSender m = sender((ssl ? "localhost:" : "127.0.0.1:") + std::to_string(srv->port()), ssl);

    // The server's reply is passed on without a step name in front, alike on both paths. The
    // refused log-in over TLS, by contrast, carries the prefix "client auth error: ".
    EXPECT_EQ(m.Send("Subject", "body", {"a@example.com"}).text(), "554 5.6.0 Message refused");
    auto commands = srv->commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "DATA");  // no QUIT after the refusal
  }
}

// Once the server has answered 250 to the data the mail is sent, whatever
// happens to the QUIT after it: the send succeeds and the failure is told.
TEST_F(SmtpTest, ConnectionDroppedAtQuitAfterAcceptedDataStillCountsAsSent) {
  for (bool ssl : {false, true}) {
    SCOPED_TRACE(ssl ? "implicit TLS" : "plain");
    SmtpServerOptions o = withAuth({});
    o.dropAtQuit = true;
    auto srv = server(ssl ? implicitTls(o) : o);
    MailSender m = sender((ssl ? "localhost:" : "127.0.0.1:") + std::to_string(srv->port()), ssl);
    std::vector<std::string> quitErrors;
    // The handler keeps a reference to quitErrors, which is why both live inside the same round of
    // the loop.
    m.OnQuitError = [&](const Error& e) { quitErrors.push_back(e.text()); };

    Error err = m.Send("Subject", "body", {"a@example.com"});
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(srv->messages().size(), 1u);
    EXPECT_EQ(srv->commands().back(), "QUIT");
    ASSERT_EQ(quitErrors.size(), 1u);
    // The wording is checked on the TLS path only; on the plain path it is enough that the handler
    // was called exactly once.
    if (ssl) EXPECT_EQ(quitErrors[0].rfind("client quit error: ", 0), 0u) << quitErrors[0];

    // Without a handler the send succeeds all the same.
    m.OnQuitError = nullptr;
    // The server dropped the first connection, so the same sender needs a new one for this mail.
    // The server's message count carries on from 1 to 2.
    err = m.Send("Subject", "body", {"a@example.com"});
    EXPECT_FALSE(err) << err.text();
    EXPECT_EQ(srv->messages().size(), 2u);
  }
}

TEST_F(SmtpTest, LineBreaksInHeaderValuesCannotAddHeaders) {
  auto srv = server(withAuth({}));
  MailSender m = sender(srv->address(), false);
  // Set after Init on purpose: the name is read when the message is built, so the line break has
  // to be dealt with there.
  m.SenderName = "Vetrik\r\nX-Injected: name";

  Error err = m.Send("Hello\r\nBcc: evil@example.net\nX-Other: 1", "body", {"a@example.com"});
  ASSERT_FALSE(err) << err.text();
  auto mails = srv->messages();
  ASSERT_EQ(mails.size(), 1u);
  // CR and LF each become one space. "Hello\r\nBcc:" therefore gets two spaces and the lone "\n"
  // before X-Other gets one, which leaves the whole text on the Subject line.
  EXPECT_EQ(mails[0].data, header("a@example.com", "Vetrik  X-Injected: name<sender@example.com>",
                                  "Hello  Bcc: evil@example.net X-Other: 1") +
                               "body\r\n");
  // The Bcc text in the subject adds no recipient either: RCPT is sent for the addresses given to
  // Send.
  EXPECT_EQ(mails[0].rcptTos, std::vector<std::string>{"a@example.com"});

  // The To: line is built the same way.
  EXPECT_EQ(smtp::mailQQMessage({"a@example.com\r\nBcc: x@example.net", "b@example.com"}, "s", "", "n", kSender),
            header("a@example.com  Bcc: x@example.net,b@example.com", "n<sender@example.com>", "s"));
}

TEST_F(SmtpTest, AddressesWithLineBreaksAreRefusedBeforeTheCommand) {
  // This text passes the address check, which searches for an address anywhere in it. It therefore
  // takes a separate check for CR and LF to keep the second line from being sent as a command.
  const std::string evil = "a@example.com\r\nRCPT TO:<x@example.net>";
  {
    SCOPED_TRACE("plain path: refused before connecting");
    auto srv = server(withAuth({}));
    MailSender m = sender(srv->address(), false);
    EXPECT_EQ(m.Send("Subject", "body", {evil}).text(), "smtp: A line must not contain CR or LF");
    // Init is not called again, so its check of the sender does not see this value; Send has to
    // refuse it by itself.
    m.SenderMail = kSender + "\nRCPT TO:<x@example.net>";
    EXPECT_EQ(m.Send("Subject", "body", {"a@example.com"}).text(), "smtp: A line must not contain CR or LF");
    EXPECT_TRUE(srv->commands().empty());
  }
  {
    SCOPED_TRACE("implicit TLS: refused at RCPT");
    auto srv = server(implicitTls(withAuth({})));
    MailSender m = sender("localhost:" + std::to_string(srv->port()), true);
    EXPECT_EQ(m.Send("Subject", "body", {evil}).text(),
              "client rcpt " + evil + " error: smtp: A line must not contain CR or LF");
    // On this path the session is already under way when the address is refused, so the command
    // list is not empty. What counts is that the smuggled line is not in it as a command of its
    // own.
    for (const auto& c : srv->commands()) EXPECT_NE(c, "RCPT TO:<x@example.net>");
    EXPECT_TRUE(srv->messages().empty());
  }
}

TEST_F(SmtpTest, SilentServerRunsIntoTheStepDeadline) {
  SmtpServerOptions o;
  o.silent = true;
  auto srv = server(o);
  // Started before the table because the expected texts contain its port. They differ by what the
  // client is waiting for: the server's first line on the plain path, its part of the handshake on
  // the other.
  struct Case {
    bool ssl;
    std::string expected;
  } cases[] = {
      {false, "read tcp 127.0.0.1:" + std::to_string(srv->port()) + ": i/o timeout"},
      {true, "tls dial error: tls handshake tcp 127.0.0.1:" + std::to_string(srv->port()) + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ssl ? "implicit TLS" : "plain");
    MailSender m = sender(srv->address(), c.ssl);
    m.StepTimeout = std::chrono::milliseconds(300);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(m.Send("Subject", "body", {"a@example.com"}).text(), c.expected);
    // Far above the 300 ms set for a step, to allow for a slow machine, but low enough to show
    // that the client does not wait forever.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  }
}

TEST_F(SmtpTest, SendChecksItsArgumentsBeforeConnecting) {
  auto srv = server(withAuth({}));
  MailSender m = sender(srv->address(), false);
  // The trailing spaces belong to the messages. In the last case one bad address between two good
  // ones refuses the whole mail, and the error names that address.
  struct Case {
    std::string subject;
    std::vector<std::string> to;
    std::string error;
  } cases[] = {
      {"", {"a@example.com"}, "Mail subject can not empty "},
      {"Subject", {}, "Mail addressee can not empty "},
      {"Subject", {"a@example.com", "no address", "b@example.com"}, "Mail:no address validate fail "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m.Send(c.subject, "body", c.to).text(), c.error);
  }
  // Checked once after all cases: none of them may have sent the server a command.
  EXPECT_TRUE(srv->commands().empty());
}

TEST_F(SmtpTest, ClientOperationsAndStartTls) {
  SmtpServerOptions o = withAuth({});
  o.starttlsCert = test::testCerts().localhostCert;
  o.starttlsKey = test::testCerts().localhostKey;
  auto srv = server(o);

  auto dialed = smtp::Dial("localhost:" + std::to_string(srv->port()));
  ASSERT_TRUE(dialed) << dialed.error().text();
  // The first star opens the result and the second the pointer to the client. The reference is
  // valid only as long as dialed lives.
  smtp::Client& client = **dialed;
  ASSERT_FALSE(client.Hello("client.example"));
  EXPECT_EQ(client.Hello("again.example").text(), "smtp: Hello called after other methods");
  // The lower-case name finds the extension and the upper-case one is used further down, so the
  // lookup must ignore case.
  EXPECT_TRUE(client.Extension("starttls").first);
  EXPECT_FALSE(client.TLSConnectionState().handshakeComplete);

  Error err = client.StartTLS();
  ASSERT_FALSE(err) << err.text();
  EXPECT_TRUE(client.TLSConnectionState().handshakeComplete);
  EXPECT_FALSE(client.Extension("STARTTLS").first);  // the new greeting no longer offers it
  // The last argument must equal the host name that was dialled, or the mechanism refuses with
  // "wrong host name".
  auto plain = smtp::PlainAuth("", kSender, kPassword, "localhost");
  err = client.Auth(*plain);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(client.Noop());
  EXPECT_FALSE(client.Reset());
  // Verify hands back the server's 252 reply as an error. Only the code and the space after it are
  // compared, as the rest is the server's own wording.
  EXPECT_EQ(client.Verify("a@example.com").text().substr(0, 4), "252 ");
  EXPECT_FALSE(client.Quit());

  // EHLO appears twice with the name given to Hello: what the server offered before STARTTLS no
  // longer counts once the connection is encrypted, so the client has to greet again.
  EXPECT_EQ(srv->commands(), (std::vector<std::string>{"EHLO client.example", "STARTTLS", "EHLO client.example",
                                                       authLine(kSender, kPassword), "NOOP", "RSET",
                                                       "VRFY a@example.com", "QUIT"}));
}

TEST_F(SmtpTest, StartTlsVerifiesTheCertificate) {
  SmtpServerOptions o;
  o.starttlsCert = test::testCerts().otherCert;
  o.starttlsKey = test::testCerts().otherKey;
  auto srv = server(o);
  auto dialed = smtp::Dial("localhost:" + std::to_string(srv->port()));
  ASSERT_TRUE(dialed) << dialed.error().text();
  // StartTLS is called without Hello before it, and the certificate is checked against the name
  // passed to Dial. Here the text has no "tls dial error: " in front, which MailSender adds on its
  // own TLS path.
  EXPECT_EQ((*dialed)->StartTLS().text(), "tls: failed to verify certificate for localhost: hostname mismatch");
}

// --- settings and checks -----------------------------------------------------

TEST(MailSenderInit, ChecksSettingsAndCompletesTheServerAddress) {
  // A missing port becomes 465 with SSL and 25 without, while a given one such as 587 is kept. An
  // empty sender gets the same message as an empty server.
  struct Case {
    std::string server, sender;
    bool ssl;
    std::string error, completed;
  } cases[] = {
      {"", kSender, true, "Mail server and sender can not empty ", ""},
      {"mail.example.com", "", false, "Mail server and sender can not empty ", ""},
      {"mail.example.com", "sender.example.com", false, "Sender mail:sender.example.com validate fail ", ""},
      {"mail.example.com", kSender, true, "", "mail.example.com:465"},
      {"mail.example.com", kSender, false, "", "mail.example.com:25"},
      {"mail.example.com:587", kSender, true, "", "mail.example.com:587"},
      {"[::1]:2525", kSender, false, "", "[::1]:2525"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " " + c.sender);
    MailSender m;
    m.AuthServer = c.server;
    m.SenderMail = c.sender;
    m.AuthPassword = kPassword;
    m.SSL = c.ssl;
    EXPECT_EQ(m.Init().text(), c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(m.AuthServer, c.completed);
    ASSERT_TRUE(m.Auth);
    // The mechanism is bound to the server's host name and the sender's credentials.
    std::string host = c.completed.substr(0, c.completed.rfind(':'));
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    // The connection is given as encrypted, because the mechanism would refuse mail.example.com in
    // the clear before the credentials could be compared.
    auto start = m.Auth->Start(smtp::ServerInfo{host, true, {"PLAIN"}});
    ASSERT_TRUE(start) << start.error().text();
    EXPECT_EQ(start->response, std::string(1, '\0') + kSender + std::string(1, '\0') + kPassword);
    EXPECT_EQ(m.Auth->Start(smtp::ServerInfo{"elsewhere.example.com", true, {"PLAIN"}}).error().text(),
              "wrong host name");
  }
}

TEST(PlainMechanism, SendsCredentialsInTheClearOnlyToThisMachine) {
  struct Case {
    std::string name;
    bool tls;
    std::string host;
    std::string error;
  } cases[] = {
      {"localhost", false, "localhost", ""},
      {"127.0.0.1", false, "127.0.0.1", ""},
      {"::1", false, "::1", ""},
      {"mail.example.com", false, "mail.example.com", "unencrypted connection"},
      {"127.0.0.2", false, "127.0.0.2", "unencrypted connection"},
      {"mail.example.com", true, "mail.example.com", ""},
      {"mail.example.com", true, "other.example.com", "wrong host name"},
      {"localhost", false, "127.0.0.1", "wrong host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.tls ? " tls" : " plain") + " for " + c.host);
    auto plain = smtp::PlainAuth("", "user", "pw", c.host);
    auto start = plain->Start(smtp::ServerInfo{c.name, c.tls, {"PLAIN"}});
    if (c.error.empty()) {
      ASSERT_TRUE(start) << start.error().text();
      EXPECT_EQ(start->mechanism, "PLAIN");
      // The length is given because the text starts with a zero byte, at which a plain C string
      // would end. It is 1 + 4 + 1 + 2 = 8.
      EXPECT_EQ(start->response, std::string("\0user\0pw", 8));
    } else {
      EXPECT_EQ(start.error().text(), c.error);
    }
  }
  auto plain = smtp::PlainAuth("", "user", "pw", "localhost");
  // PLAIN sends everything in its first message, so a server that asks for more gets an error.
  // When the server is done, Next succeeds without a value: there is nothing left to send.
  EXPECT_EQ(plain->Next("challenge", true).error().text(), "unexpected server challenge");
  auto last = plain->Next("2.7.0 Authentication successful", false);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->has_value());
}

TEST(MailAddressCheck, SearchesForAnAddressAnywhere) {
  struct Case {
    std::string text;
    bool passes;
  } cases[] = {
      {"a@example.com", true},
      {"first.last+tag@mail.example-host.org", true},
      {"Some Name <a@example.com>", true},
      {"a@localhost", false},
      {"no address", false},
      {"@example.com", false},
      {"ü@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp::verifyMailAddress(c.text), c.passes) << c.text;
}

TEST(HostPort, SplitsNamesAndBracketedAddresses) {
  // Brackets are removed from the host. "::1:25" is refused because without them the last group
  // could be the port or part of the address. The errors repeat the address as it was given.
  struct Case {
    std::string address, host, port, error;
  } cases[] = {
      {"mail.example.com:465", "mail.example.com", "465", ""},
      {"[::1]:25", "::1", "25", ""},
      {"mail.example.com", "", "", "address mail.example.com: missing port in address"},
      {"::1:25", "", "", "address ::1:25: too many colons in address"},
      {"[::1:25", "", "", "address [::1:25: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto split = smtp::splitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(split) << split.error().text();
      EXPECT_EQ(split->first, c.host);
      EXPECT_EQ(split->second, c.port);
    } else {
      EXPECT_EQ(split.error().text(), c.error);
    }
  }
}

}  // namespace
