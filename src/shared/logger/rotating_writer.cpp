/*
 * Appends entries to one log file, renames it to a timestamped backup when the next entry would
 * exceed the size limit, and leaves pruning and compressing to a worker thread. Writers hold mu_
 * shared to append and exclusively to open or rotate, which is when fd_ is replaced. The worker is
 * driven through pending_, busy_ and stop_ under workMu_, so slow compression does not hold up
 * writers. It finds its work by parsing file names in the log's directory, so backups of an
 * earlier run are handled too. The file is opened by the first write, not by the constructor.
 */
#include "shared/logger/rotating_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <vector>

namespace vetrik::logger {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int kDefaultMaxSizeMb = 100;
constexpr char kCompressSuffix[] = ".gz";
constexpr char kBackupTimeForm[] = "%Y-%m-%dT%H-%M-%S";

// A local static is made on first use, so the mutex is ready even for a message written while
// other globals are being initialized.
std::mutex& stderrMutex() {
  static std::mutex mu;
  return mu;
}

std::string errnoText(int err) { return std::strerror(err); }

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct FileParts {
  std::string dir;     // "." when the file has no directory
  std::string base;    // the file name
  std::string prefix;  // file name without extension, followed by "-"
  std::string ext;     // extension including its dot, may be empty
};

// "/var/log/app.log" gives dir "/var/log", base "app.log", prefix "app-" and ext ".log". With no
// dot in the name, ext is empty and the prefix is the whole name plus "-".
FileParts splitFile(const std::string& file) {
  FileParts p;
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) {
    p.dir = ".";
    p.base = file;
  } else {
    p.dir = slash == 0 ? "/" : file.substr(0, slash);
    p.base = file.substr(slash + 1);
  }
  size_t dot = p.base.rfind('.');
  if (dot == std::string::npos) {
    p.prefix = p.base + "-";
  } else {
    p.prefix = p.base.substr(0, dot) + "-";
    p.ext = p.base.substr(dot);
  }
  return p;
}

// The result is UTC with a fixed width, which parseBackupTime relies on: 1709647629123 becomes
// "2024-03-05T14-07-09.123". The milliseconds are added separately because strftime has no field
// for them.
std::string formatBackupTime(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tmv {};
  gmtime_r(&secs, &tmv);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, kBackupTimeForm, &tmv);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
  return std::string(buf, n) + frac;
}

// Reads "2024-03-05T14-07-09.123" (UTC) into milliseconds since the epoch.
bool parseBackupTime(std::string_view s, int64_t& ms) {
  // A "d" stands for one digit; every other character must match exactly. After this check the
  // fixed positions used by num() are known to hold digits.
  static constexpr std::string_view form = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (form[i] == 'd' ? !digit : s[i] != form[i]) return false;
  }
  auto num = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  struct tm tmv {};
  tmv.tm_year = num(0, 4) - 1900;
  tmv.tm_mon = num(5, 2) - 1;
  tmv.tm_mday = num(8, 2);
  tmv.tm_hour = num(11, 2);
  tmv.tm_min = num(14, 2);
  tmv.tm_sec = num(17, 2);
  // The day is checked against 31 only, whatever the month; timegm carries 2024-02-31 over to
  // March 2. Second 60 is let through for leap seconds.
  if (tmv.tm_mon > 11 || tmv.tm_mday < 1 || tmv.tm_mday > 31 || tmv.tm_hour > 23 || tmv.tm_min > 59 ||
      tmv.tm_sec > 60)
    return false;
  ms = static_cast<int64_t>(timegm(&tmv)) * 1000 + num(20, 3);
  return true;
}

// lstat does not follow links, so a dangling symbolic link also counts as a name in use.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the directory and its missing parents with mode 0744.
Error makeDirs(const std::string& dir) {
  if (dir.empty() || dir == "." || dir == "/") return {};
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash: "/var/log" yields "/var" and then "/var/log", the
    // last one when find returns npos.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0744) != 0 && errno != EEXIST) return Error(errnoText(errno));
  }
  // mkdir also gives EEXIST when a plain file has the name, so only this check shows that the path
  // is a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error(errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a directory");
  return {};
}

// Writes all of data; *written (when given) counts the bytes that got out.
Error writeAll(int fd, std::string_view data, size_t* written = nullptr) {
  if (written) *written = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call wrote nothing and is repeated; a short write goes on with the bytes
      // that remain.
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    if (written) *written += static_cast<size_t>(n);
  }
  return {};
}

// Compresses src into src + ".gz" with the mode of src, then removes src.
Error compressFile(const std::string& src) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error("failed to open log file: " + errnoText(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    // close may change errno, so it is saved first.
    int err = errno;
    ::close(in);
    return Error("failed to stat log file: " + errnoText(err));
  }
  std::string dst = src + kCompressSuffix;
  mode_t mode = st.st_mode & 07777;
  // O_TRUNC discards a partial file left by an interrupted run. The umask can reduce the mode
  // given here, hence the fchmod that follows.
  int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Error("failed to open compressed log file: " + errnoText(err));
  }
  ::fchmod(out, mode);
  // On success gz owns the descriptor and gzclose closes it; only the failure branch closes out
  // directly.
  gzFile gz = ::gzdopen(out, "wb");
  if (!gz) {
    ::close(out);
    ::close(in);
    ::unlink(dst.c_str());
    return Error("failed to start compressing " + src);
  }
  std::vector<char> buf(64 * 1024);
  Error failure;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = Error("failed to read log file: " + errnoText(errno));
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      int zerr = 0;
      failure = Error(std::string("failed to compress log file: ") + ::gzerror(gz, &zerr));
      break;
    }
  }
  ::close(in);
  // gzclose writes out what zlib still buffers, so the compressed file is complete only if it
  // succeeds. It also runs after an earlier failure, to release the descriptor, and then the first
  // error is kept.
  if (::gzclose(gz) != Z_OK && !failure) failure = Error("failed to finish compressed log file " + dst);
  if (failure) {
    ::unlink(dst.c_str());
    return failure;
  }
  // The source is removed only once its compressed form is complete. If this fails both files
  // remain, and cleanupOnce counts them as one backup.
  if (::unlink(src.c_str()) != 0) return Error("failed to remove log file: " + errnoText(errno));
  return {};
}

// One backup found in the log's directory: name has no directory part, and ms is the time read
// from the name, not the file's own timestamp.
struct Backup {
  std::string name;
  int64_t ms = 0;
  bool compressed = false;
};

}  // namespace

void writeStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(stderrMutex());
  (void)writeAll(STDERR_FILENO, text);
}

RotatingWriter::RotatingWriter(RotateSettings settings) : settings_(std::move(settings)) {
  // Started in the body, when all members are initialized, because the worker uses them at once.
  worker_ = std::thread([this] { workerLoop(); });
}

RotatingWriter::~RotatingWriter() {
  {
    // Setting stop_ under the lock keeps the worker from missing it between testing its condition
    // and going to sleep. A cleanup already requested still runs before join returns, so
    // destruction can take as long as that pass.
    std::lock_guard<std::mutex> lock(workMu_);
    stop_ = true;
  }
  workCv_.notify_all();
  worker_.join();
  closeFile();
}

int64_t RotatingWriter::maxBytes() const {
  if (settings_.maxSizeBytes > 0) return settings_.maxSizeBytes;
  int64_t mb = settings_.maxSizeMb > 0 ? settings_.maxSizeMb : kDefaultMaxSizeMb;
  // A size beyond what a byte count holds means no rotation by size at all.
  return mb > INT64_MAX / kMegabyte ? INT64_MAX : mb * kMegabyte;
}

// An entry longer than the limit is refused at once, since no rotation could make it fit. With a
// limit of 1000 and 900 bytes counted, an entry of 100 still fits; one of 150 is written after a
// rotation.
Error RotatingWriter::write(std::string_view entry) {
  auto len = static_cast<int64_t>(entry.size());
  if (len > maxBytes()) {
    return Error(strf("write length %lld exceeds maximum file size %lld", static_cast<long long>(len),
                      static_cast<long long>(maxBytes())));
  }
  // The common case: the file is open and the entry fits. Writers share the
  // lock and append side by side (the file is opened for appending, so every
  // entry lands whole); they only take turns when the file is opened or rotated.
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (fd_ >= 0) {
      // Adding before testing reserves the room, so two writers cannot both claim the last bytes.
      // With a limit of 1000 and 900 counted, two entries of 80 see 980 and 1060; the second takes
      // its share back and goes on to the exclusive lock.
      if (size_.fetch_add(len) + len <= maxBytes()) return append(entry);
      size_.fetch_sub(len);
    }
  }
  std::unique_lock<std::shared_mutex> lock(mu_);
  // Another writer may have opened or rotated the file between the two locks, so both conditions
  // are tested afresh. A failed open or rotation leaves fd_ at -1, and the next write tries again.
  if (fd_ < 0) {
    if (Error e = openExistingOrNew(entry.size())) return e;
  }
  if (size_ + len > maxBytes()) {
    if (Error e = rotate()) return e;
  }
  size_ += len;
  return append(entry);
}

// Writes an entry whose bytes are already counted in size_.
Error RotatingWriter::append(std::string_view entry) {
  size_t written = 0;
  if (Error e = writeAll(fd_, entry, &written)) {
    // Part of the entry may have reached the file: only that part stays counted
    // (other writers' entries in flight are counted too, so the file's own size
    // would be too small).
    size_ -= static_cast<int64_t>(entry.size() - written);
    return Error("write " + settings_.file + ": " + e.text());
  }
  return {};
}

// Called with mu_ held exclusively and no file open. The cleanup request covers backups left by an
// earlier run, even if this one does not rotate.
Error RotatingWriter::openExistingOrNew(size_t writeLen) {
  requestCleanup();
  struct stat st {};
  if (::stat(settings_.file.c_str(), &st) != 0) {
    if (errno == ENOENT) return openNew();
    return Error("error getting log file info: " + errnoText(errno));
  }
  if (st.st_size + static_cast<int64_t>(writeLen) > maxBytes()) return rotate();
  int fd = ::open(settings_.file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // The old file cannot be appended to: start a new one.
    return openNew();
  }
  fd_ = fd;
  // Counting starts at the present size, so content from an earlier run uses up part of the limit.
  size_ = st.st_size;
  return {};
}

// Needs mu_ held exclusively, which also guards lastBackupMs_. Starting above the last value keeps
// names ascending even when the clock is set back.
std::string RotatingWriter::backupName() {
  FileParts p = splitFile(settings_.file);
  // For the root directory the name must start with "/" and not "//".
  std::string dir = p.dir == "/" ? "" : p.dir;
  // Two rotations within one millisecond must not overwrite each other's
  // backup: the name moves on by a millisecond until it is free.
  int64_t ms = std::max(nowMs(), lastBackupMs_ + 1);
  for (;;) {
    std::string name = dir + "/" + p.prefix + formatBackupTime(ms) + p.ext;
    // The compressed name must be free as well, because compressFile would truncate a file that
    // already has it.
    if (!exists(name) && !exists(name + kCompressSuffix)) {
      lastBackupMs_ = ms;
      return name;
    }
    ++ms;
  }
}

// Moves a file already at the path aside as a backup and creates an empty one in its place with
// the same permissions. If the rename fails, it returns before the truncating open, so the old
// content stays.
Error RotatingWriter::openNew() {
  FileParts p = splitFile(settings_.file);
  if (Error e = makeDirs(p.dir)) return Error("can't make directories for new logfile: " + e.text());
  mode_t mode = 0644;
  bool replaced = false;
  struct stat st {};
  if (::stat(settings_.file.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    replaced = true;
    std::string backup = backupName();
    if (::rename(settings_.file.c_str(), backup.c_str()) != 0)
      return Error("can't rename log file: " + errnoText(errno));
  }
  int fd = ::open(settings_.file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Error("can't open new logfile: " + errnoText(errno));
  // Restores permission bits that the umask removed from the copied mode. A file with no
  // predecessor keeps 0644 as reduced by the umask.
  if (replaced) ::fchmod(fd, mode);
  fd_ = fd;
  size_ = 0;
  return {};
}

// Needs mu_ held exclusively: closing the descriptor while another writer appends would pull it
// away from under that write. Cleanup is requested after the rename, so the worker can see the new
// backup.
Error RotatingWriter::rotate() {
  closeFile();
  if (Error e = openNew()) return e;
  requestCleanup();
  return {};
}

void RotatingWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Requests made before the worker wakes merge into one pass, which is enough because cleanupOnce
// scans the whole directory.
void RotatingWriter::requestCleanup() {
  {
    std::lock_guard<std::mutex> lock(workMu_);
    pending_ = true;
  }
  workCv_.notify_one();
}

void RotatingWriter::waitBackground() {
  std::unique_lock<std::mutex> lock(workMu_);
  // pending_ covers a pass not yet started and busy_ one that is running; both must be clear.
  idleCv_.wait(lock, [this] { return !pending_ && !busy_; });
}

void RotatingWriter::workerLoop() {
  std::unique_lock<std::mutex> lock(workMu_);
  for (;;) {
    workCv_.wait(lock, [this] { return pending_ || stop_; });
    // Testing pending_ rather than stop_ lets an outstanding request finish before the thread
    // ends.
    if (!pending_) break;
    pending_ = false;
    // Set under the same lock that clears pending_, so waitBackground cannot find both false
    // before the pass has run.
    busy_ = true;
    // Unlocked during the pass so that a rotating writer can post a request without waiting. Such
    // a request sets pending_ again and causes another pass.
    lock.unlock();
    cleanupOnce();
    lock.lock();
    busy_ = false;
    idleCv_.notify_all();
  }
}

void RotatingWriter::cleanupOnce() {
  if (settings_.maxBackups <= 0 && settings_.maxAgeDays <= 0 && !settings_.compress) return;
  FileParts p = splitFile(settings_.file);
  std::vector<Backup> backups;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(p.dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string name = it->path().filename().string();
    if (name == p.base || name.size() < p.prefix.size() || name.compare(0, p.prefix.size(), p.prefix) != 0)
      continue;
    std::string rest = name.substr(p.prefix.size());
    Backup b;
    b.name = name;
    std::string gzExt = p.ext + kCompressSuffix;
    // "app-2024-03-05T14-07-09.123.log.gz" loses its prefix and ".log.gz", leaving only the time.
    // The compressed ending is tested first because an empty extension would match any name in the
    // next branch.
    if (rest.size() >= gzExt.size() && rest.compare(rest.size() - gzExt.size(), gzExt.size(), gzExt) == 0) {
      b.compressed = true;
      rest.resize(rest.size() - gzExt.size());
    } else if (rest.size() >= p.ext.size() && rest.compare(rest.size() - p.ext.size(), p.ext.size(), p.ext) == 0) {
      rest.resize(rest.size() - p.ext.size());
    } else {
      continue;
    }
    // A name whose middle part is not a backup time, such as "app-old.log", belongs to something
    // else and is left alone.
    if (!parseBackupTime(rest, b.ms)) continue;
    backups.push_back(std::move(b));
  }
  if (ec) {
    writeStderr("log backup cleanup: can't read log file directory: " + ec.message() + "\n");
    return;
  }
  // Newest first, so that the count limit below removes the oldest.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.ms > b.ms; });

  std::vector<Backup> remove;
  if (settings_.maxBackups > 0 && static_cast<size_t>(settings_.maxBackups) < backups.size()) {
    // A backup and its compressed form count as one.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      std::string plain = b.compressed ? b.name.substr(0, b.name.size() - 3) : b.name;
      kept.insert(plain);
      // With maxBackups 2 and backups C, B, B.gz and A from newest to oldest, the set grows to 1,
      // 2, 2 and 3, so only A is removed.
      if (kept.size() > static_cast<size_t>(settings_.maxBackups)) remove.push_back(b);
      else remaining.push_back(b);
    }
    backups = std::move(remaining);
  }
  if (settings_.maxAgeDays > 0) {
    constexpr int64_t kDayMs = int64_t{24} * 3600 * 1000;
    int64_t now = nowMs();
    // An age beyond the clock's range keeps every backup.
    int64_t cutoff = settings_.maxAgeDays > now / kDayMs ? 0 : now - settings_.maxAgeDays * kDayMs;
    std::vector<Backup> remaining;
    for (auto& b : backups) {
      if (b.ms < cutoff) remove.push_back(b);
      else remaining.push_back(b);
    }
    backups = std::move(remaining);
  }
  std::string dir = p.dir == "/" ? "" : p.dir;
  for (const auto& b : remove) {
    std::string path = dir + "/" + b.name;
    // A file that is already gone is the wanted result, so ENOENT is not reported.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      writeStderr("log backup cleanup: can't remove " + path + ": " + errnoText(errno) + "\n");
  }
  if (settings_.compress) {
    // Only backups that passed both limits are compressed, so no work goes into files about to be
    // deleted. One failure is reported and the loop goes on with the next.
    for (const auto& b : backups) {
      if (b.compressed) continue;
      std::string path = dir + "/" + b.name;
      if (Error e = compressFile(path)) writeStderr("log backup cleanup: " + e.text() + "\n");
    }
  }
}

}  // namespace vetrik::logger
