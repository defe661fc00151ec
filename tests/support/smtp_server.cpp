/*
 * Runs the SMTP test server as a child process and makes the certificates that TLS tests use.
 * start() turns the options into command-line arguments and waits for a ready file that holds the
 * port; from then on the child and this class share only the files in dir_, which messages() and
 * commands() read afresh on each call. The directory outlasts stop(), so the mail can still be
 * read afterwards, and goes with the object. Certificates are made on first use and kept until the
 * process exits.
 */
#include "support/smtp_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace vetrik::test {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives "", so callers cannot tell it from an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A final newline adds no empty entry: "a\nb\n" gives "a" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string makeTempDir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

SmtpServer::SmtpServer(SmtpServerOptions options) : options_(std::move(options)) {}

SmtpServer::~SmtpServer() {
  // The child writes into dir_, so it has to be gone before the directory is removed.
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string SmtpServer::address() const { return options_.host + ":" + std::to_string(port_); }

vetrik::Error SmtpServer::start() {
  if (pid_ > 0) return vetrik::Error("smtp test server already running");
  if (dir_.empty()) dir_ = makeTempDir("vetrik-smtpd-");
  const std::string ready = dir_ + "/ready";
  const std::string log = dir_ + "/server.log";

  // posix_spawn does not search PATH, hence the full path of the interpreter.
  std::vector<std::string> args = {"/usr/bin/python3", std::string(VETRIK_SOURCE_DIR) + "/tests/support/smtpd.py",
                                   "--host", options_.host, "--out", dir_, "--ready", ready};
  if (!options_.localRunConfig.empty()) {
    // Replaces the whole list, so this choice must come before the option flags are appended; they
    // then go to whichever program was chosen.
    args = {"/bin/bash", std::string(VETRIK_SOURCE_DIR) + "/tools/mail-sink.sh", options_.localRunConfig,
            "--host", options_.host, "--out", dir_, "--ready", ready};
  }
  if (!options_.tlsCert.empty()) args.insert(args.end(), {"--tls", options_.tlsCert, options_.tlsKey});
  if (!options_.starttlsCert.empty()) {
    args.insert(args.end(), {"--starttls", options_.starttlsCert, options_.starttlsKey});
  }
  if (!options_.authUser.empty()) args.insert(args.end(), {"--auth", options_.authUser, options_.authPassword});
  if (options_.noEhlo) args.push_back("--no-ehlo");
  if (options_.rejectData) args.push_back("--reject-data");
  if (options_.dropAtQuit) args.push_back("--drop-at-quit");
  if (options_.silent) args.push_back("--silent");

  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must be complete by now; a later
  // push_back could move them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // posix_spawn returns the error number itself, so rc rather than errno goes into the message.
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // Back to -1 so that a later start() does not take the server for a running one.
    pid_ = -1;
    return vetrik::Error(vetrik::strf("cannot start the smtp test server: %s", std::strerror(rc)));
  }

  // The wait ends in one of three ways: the ready file appears, the child exits, or 20 seconds
  // pass. The two failures return the server's log as part of the error.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(ready)) {
      port_ = std::stoi(readFile(ready));
      return {};
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has already reaped the child, so its id must not be signalled any more.
      pid_ = -1;
      return vetrik::Error("smtp test server ended at start: " + readFile(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
  return vetrik::Error("smtp test server not ready in time: " + readFile(log));
}

void SmtpServer::stop() {
  stopProcess(pid_);
  // The destructor calls stop() again after an explicit stop, so stopProcess is then handed -1.
  pid_ = -1;
}

std::vector<ReceivedMail> SmtpServer::messages() const {
  std::vector<ReceivedMail> out;
  // A message counts once its ".done" file exists, and counting ends at the first gap: with
  // 1.done, 2.done and 4.done, two messages come back.
  for (int n = 1; fs::exists(dir_ + "/" + std::to_string(n) + ".done"); ++n) {
    const std::string base = dir_ + "/" + std::to_string(n);
    out.push_back(ReceivedMail{readFile(base + ".from"), lines(readFile(base + ".rcpt")), readFile(base + ".eml")});
  }
  return out;
}

std::vector<std::string> SmtpServer::commands() const { return lines(readFile(dir_ + "/commands.log")); }

namespace {

struct CertFiles {
  TestCerts certs;
  std::string dir;
  // The paths in certs point into dir, so they are usable only while this object lives.
  ~CertFiles() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

void run(const std::string& dir, const std::string& command) {
  // The cd makes the relative file names in each command, and openssl.log, land in the certificate
  // directory. The single quotes hold only for a path without one in it.
  std::string line = "cd '" + dir + "' && " + command + " >>openssl.log 2>&1";
  if (std::system(line.c_str()) != 0) {
    throw std::runtime_error("openssl failed: " + command + "\n" + readFile(dir + "/openssl.log"));
  }
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

CertFiles* makeCerts() {
  auto* files = new CertFiles;
  files->dir = makeTempDir("vetrik-certs-");
  const std::string& d = files->dir;
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  // The CA comes first, because every leaf below is signed with ca.pem and ca.key.
  run(d, "openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Vetrik Test CA'"
             " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
  // Makes a key and signing request, then has the CA sign it. The names come from the .ext file
  // given at signing: leaf("other", ...) writes other.ext, other.key, other.csr and other.pem.
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& san) {
    writeFile(d + "/" + name + ".ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" +
                                           san + "\n");
    run(d, "openssl req " + key + " -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + cn + "'");
    run(d, "openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
               name + ".pem -extfile " + name + ".ext");
  };
  leaf("localhost", "localhost", "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2");
  leaf("other", "other.example", "DNS:other.example");
  // Carries the localhost name like the first leaf, so a client that checks names and signers can
  // refuse it only for its signer.
  run(d, "openssl req -x509 " + key + " -keyout self.key -out self.pem -days 2 -subj '/CN=localhost'"
             " -addext 'subjectAltName=DNS:localhost,IP:127.0.0.1'");
  // Filled by position, and all fields are strings, so a swapped pair would still compile; keep
  // the order of the struct.
  files->certs = TestCerts{d + "/ca.pem",    d + "/localhost.pem", d + "/localhost.key", d + "/other.pem",
                           d + "/other.key", d + "/self.pem",      d + "/self.key"};
  return files;
}

}  // namespace

const TestCerts& testCerts() {
  // Initialised once even when threads call together. If makeCerts throws, the next call tries
  // again.
  static std::unique_ptr<CertFiles> files(makeCerts());
  return files->certs;
}

}  // namespace vetrik::test
