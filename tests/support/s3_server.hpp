// A local S3-compatible object store (s3rver from the repository's npm
// packages, with full signature checks) on a free loopback port, with its data
// in a temporary directory; stopped and removed when the object goes away.
#pragma once

#include <string>
#include <sys/types.h>

namespace vetrik::test {

class S3Server {
 public:
  // Starts the store and waits until it answers; throws std::runtime_error
  // when it cannot be started (for example when `npm ci` has not been run).
  S3Server();
  ~S3Server();
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // "127.0.0.1:<port>", the form the object-store client takes.
  std::string address() const;
  unsigned short port() const { return port_; }
  // The store's process (to pause it with SIGSTOP).
  pid_t pid() const { return pid_; }
  // The store's built-in account.
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

 private:
  void stop();

  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string dataDir_;
};

}  // namespace vetrik::test
