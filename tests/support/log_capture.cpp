/*
 * Gives a test a logger on its own file and reads the file back as text or parsed entries. Each
 * read flushes the logger and starts from the beginning of the file, so results grow as the test
 * logs more.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace vetrik::test {

LogCapture::LogCapture(const std::string& name) {
  static std::atomic<int> counter{0};
  // Process id and counter keep parallel runs and repeated names apart; a leftover file of the
  // same name is removed before the logger opens it.
  path_ = ::testing::TempDir() + "vetrik-" + std::to_string(::getpid()) + "-" + name + "-" +
          std::to_string(counter++) + ".log";
  std::remove(path_.c_str());
  logger_ = logger::InitArchiveLogger(name, path_, "info", 0, 0, 0, false);
}

std::string LogCapture::text() const {
  // Lines still held by the background writer would be missing from the file without this.
  logger_->flushBackground();
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<boost::json::object> LogCapture::entries() const {
  std::vector<boost::json::object> out;
  std::istringstream lines(text());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) {
      // Marks the test as failed but goes on, so the remaining entries are still returned.
      ADD_FAILURE() << "log line is not a JSON object: " << line;
      continue;
    }
    out.push_back(v.get_object());
  }
  return out;
}

std::vector<boost::json::object> LogCapture::entries(const std::string& msg) const {
  std::vector<boost::json::object> out;
  for (auto& e : entries()) {
    if (const auto* m = e.if_contains("msg"); m && m->is_string() && m->get_string() == msg) out.push_back(e);
  }
  return out;
}

}  // namespace vetrik::test
