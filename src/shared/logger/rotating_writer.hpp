// A log file rotated by size. Rotated files (backups) are named after the UTC
// time of the rotation, app.log -> app-2024-03-05T14-07-09.123.log; removing
// old backups by count and age and compressing them runs on one background
// worker per writer, never on the writing thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "shared/logger/logger.hpp"

namespace vetrik::logger {

class RotatingWriter {
 public:
  explicit RotatingWriter(RotateSettings settings);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends one whole entry, rotating first when it would take the file past
  // the maximum size. The file is opened on the first write.
  Error write(std::string_view entry);

  // Waits until the background worker has nothing left to do.
  void waitBackground();

  int64_t maxBytes() const;

 private:
  Error append(std::string_view entry);
  Error openExistingOrNew(size_t writeLen);
  Error openNew();
  Error rotate();
  std::string backupName();
  void closeFile();

  void requestCleanup();
  void workerLoop();
  void cleanupOnce();

  RotateSettings settings_;

  // Shared while appending, exclusive while the file is opened, rotated or closed.
  std::shared_mutex mu_;
  int fd_ = -1;
  std::atomic<int64_t> size_{0};  // bytes in the file and bytes being appended
  int64_t lastBackupMs_ = 0;

  std::mutex workMu_;
  std::condition_variable workCv_;
  std::condition_variable idleCv_;
  bool pending_ = false;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

// Writes text to standard error in one piece, serialised with the other
// writers of standard error in this library.
void writeStderr(std::string_view text);

}  // namespace vetrik::logger
