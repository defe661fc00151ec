// A logger on a fresh file in the test's temporary directory, and its entries read back.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "shared/logger/logger.hpp"

namespace vetrik::test {

class LogCapture {
 public:
  // A new info-level logger named name on a file of its own.
  explicit LogCapture(const std::string& name);
  const std::shared_ptr<logger::Logger>& logger() const { return logger_; }
  const std::string& path() const { return path_; }
  // The whole file as written so far.
  std::string text() const;
  // The entries (one JSON object per line), all or those with message msg.
  std::vector<boost::json::object> entries() const;
  std::vector<boost::json::object> entries(const std::string& msg) const;

 private:
  std::string path_;
  std::shared_ptr<logger::Logger> logger_;
};

// Puts a logger in place of target for the lifetime of the guard.
class LoggerSwap {
 public:
  LoggerSwap(std::shared_ptr<logger::Logger>& target, std::shared_ptr<logger::Logger> replacement)
      : target_(target), saved_(target) {
    target_ = std::move(replacement);
  }
  ~LoggerSwap() { target_ = saved_; }
  LoggerSwap(const LoggerSwap&) = delete;
  LoggerSwap& operator=(const LoggerSwap&) = delete;

 private:
  std::shared_ptr<logger::Logger>& target_;
  std::shared_ptr<logger::Logger> saved_;
};

}  // namespace vetrik::test
