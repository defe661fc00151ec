// Client of the S3-compatible object store that holds the attachments: make a
// bucket when needed, put, get and remove one object held whole in memory.
// Requests are signed with AWS Signature Version 4 and use path-style URLs
// (scheme://host:port/bucket/key).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace vetrik::file_server {

// Cancellation and deadline of one call to the store. The default value is a
// background context: no deadline of its own, never cancelled.
//
// Whatever the deadline, every request to the store has a connect limit and a
// total limit: the total limit grows by one second for each MiB that the
// request carries (sent or received), so a large object has the time it needs
// and a stopped store holds no caller for longer than the limit.
struct CallContext {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<const std::atomic<bool>> cancelled;  // the call stops once it is true
  std::chrono::milliseconds connectTimeout{0};         // 0: 5 s
  std::chrono::milliseconds timeout{0};                // total limit of a small request; 0: 30 s

  static CallContext Background() { return {}; }
  static CallContext WithTimeout(std::chrono::milliseconds timeout);
};

// The endpoint and the static credentials, fixed by Init. The credentials are
// secrets: nothing here prints or logs them.
class MinioClient;

// The argument of every object operation.
struct MinioParam {
  CallContext Ctx;
  std::string Bucket;
  std::string ObjectName;
  std::string FileContent;  // the bytes to store (read by Upload only)
};

struct MinioServer {
  std::string ServerAddress;  // host and port, without scheme or path
  std::string AccessKey;
  std::string SecretKey;
  bool SSL = false;
  std::shared_ptr<const MinioClient> Client;  // empty before a successful Init

  // Makes the client for ServerAddress; makes no call to the store. On failure
  // Client stays empty.
  Error Init();
  // Makes the bucket when it does not exist, then stores the object. Prints
  // "info key:<name> \n" on standard output for each stored object.
  Error Upload(const MinioParam& param) const;
  // The whole content of the object.
  Result<std::string> Download(const MinioParam& param) const;
  // Removes exactly the object named (never other keys that share its prefix).
  Error Remove(const MinioParam& param) const;
};

// The object key as it goes into the request path: each "/"-separated segment
// percent-encoded (every byte but A-Z a-z 0-9 - _ . ~ as %XX), the "/" kept.
// This is also the canonical URI form that the signature covers.
std::string encodeObjectPath(const std::string& key);

}  // namespace vetrik::file_server
