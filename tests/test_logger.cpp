/*
 * Tests the logger end to end by writing real entries into temporary directories, then reading the
 * files, their names and modes, and captured standard error back. Most cases build a
 * RotateSettings, pass it to makeLogger and write entries of one fixed length, so the exact entry
 * that triggers a rotation can be worked out beforehand. Clean-up and compression of backups run
 * aside from the writing, so tests of those call flushBackground before they list the directory.
 * InitLogger and the global loggers are process-wide state, which the InitLoggerTest fixture puts
 * back after each case.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.hpp"
#include "common/log/log.hpp"
#include "models/config.hpp"
#include "shared/logger/logger.hpp"
#include "shared/logger/rotating_writer.hpp"

using namespace vetrik;
namespace fs = std::filesystem;

namespace {

// Owns a fresh directory for the object's lifetime. Declare it before the logger that writes into
// it: locals are destroyed in reverse order, so the logger is gone before the directory is
// removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string of our own and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "vetrik-logger-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that can't be opened gives an empty string, the same as an empty file, so callers that
// care assert on the content or size.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "a\nb\n" and "a\nb" both give two lines, and empty text gives none. A missing final newline
// can't be seen in the result, so tests that need it look at the last byte themselves.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A missing file or a decoding error shows up as empty or shortened text. gzread also passes
// uncompressed files through unchanged, so a correct result here doesn't prove that the file was
// compressed.
std::string gunzip(const std::string& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (!gz) return {};
  std::string out;
  char buf[4096];
  int n = 0;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::gzclose(gz);
  return out;
}

// File names in dir, sorted.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every name other than the live file counts as a backup, strays included. The order comes from
// listDir; since the time in a backup name has a fixed width with the largest unit first, order by
// name is order by time.
std::vector<std::string> backupsOf(const std::string& dir, const std::string& live) {
  std::vector<std::string> out;
  for (const auto& n : listDir(dir))
    if (n != live) out.push_back(n);
  return out;
}

// The zeroed struct makes a missing file report mode 0, which fails a comparison with a real mode.
// The mask drops the file type bits and keeps the permissions.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// A bad line records a failure but doesn't stop the test. The empty object returned then makes
// str() give "<missing>", while at() on it throws.
boost::json::object parseLine(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v.ok()) << "not JSON: " << line;
  if (!v.ok() || !v->is_object()) return {};
  return v->as_object();
}

// The marker keeps an absent or non-string value apart from a key that holds an empty string.
std::string str(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string("<missing>");
}

// Builds the logger directly instead of through InitArchiveLogger, which writes a "Success init"
// entry of its own. Tests that count lines or bytes rely on the file holding just their own
// entries.
std::shared_ptr<logger::Logger> makeLogger(const logger::RotateSettings& s, logger::Level level = logger::Level::Debug) {
  return std::make_shared<logger::Logger>(level, std::make_unique<logger::RotatingWriter>(s));
}

// Writes an entry of fixed length: the caller line, the field width and the
// time stamp width never change.
void writeNumbered(logger::Logger& log, int n) {
  char buf[16];
  // Five digits with leading zeros keep the width the same for 0 to 99999; a larger number would
  // lengthen the line and upset the size sums.
  std::snprintf(buf, sizeof buf, "%05d", n);
  log.info("entry", {logger::String("n", buf)});
}

// Measures the line instead of hard-coding its size, because the caller text contains this file's
// path and the line number of the call in writeNumbered. Tests use the result as the unit for
// maxSizeBytes.
size_t numberedLineLength() {
  TempDir dir;
  logger::RotateSettings s;
  s.file = dir.file("probe.log");
  {
    auto log = makeLogger(s);
    writeNumbered(*log, 0);
  }
  return readFile(s.file).size();
}

// atoi turns "00012" into 12, but also turns "<missing>" into 0, so an entry without "n" looks
// like entry 0.
std::vector<int> numbersIn(const std::string& text) {
  std::vector<int> out;
  for (const auto& line : splitLines(text)) out.push_back(std::atoi(str(parseLine(line), "n").c_str()));
  return out;
}

// The 23 characters are 19 of date and time, a dot and three digits, so the milliseconds start at
// offset 20. strptime stops at the dot. timegm reads the fields as UTC whatever the local time
// zone; text that doesn't parse gives -1.
int64_t utcMsOfBackup(const std::string& name, const std::string& prefix) {
  // prefix + "YYYY-MM-DDTHH-MM-SS.mmm" + ext
  std::string t = name.substr(prefix.size(), 23);
  struct tm tmv {};
  if (!strptime(t.c_str(), "%Y-%m-%dT%H-%M-%S", &tmv)) return -1;
  return static_cast<int64_t>(timegm(&tmv)) * 1000 + std::atoi(t.c_str() + 20);
}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The reverse of utcMsOfBackup: 1500 gives "1970-01-01T00-00-01.500". Expects a time at or after
// the epoch, as a negative remainder would spoil the fraction.
std::string backupTimeText(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tmv {};
  gmtime_r(&secs, &tmv);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%S", &tmv);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
  return std::string(buf) + frac;
}

struct Rec {
  std::string name;
  int count = 0;
};
// Makes the members visible to Boost.Describe; the first, empty list is for base classes. The
// JsonObj test expects the keys in the order given here.
BOOST_DESCRIBE_STRUCT(Rec, (), (name, count))

}  // namespace

// Runs before anything calls InitLogger in this process.
TEST(ServerLoggerDefault, WritesToStandardErrorBeforeInit) {
  ASSERT_NE(serverLogger, nullptr);
  EXPECT_EQ(accessLogger, nullptr);
  EXPECT_EQ(databaseLogger, nullptr);
  testing::internal::CaptureStderr();
  serverLogger->info("before init", {logger::Int("n", 7)});
  serverLogger->debug("hidden");
  std::string err = testing::internal::GetCapturedStderr();
  auto lines = splitLines(err);
  // One line, because the default logger starts at Info and drops the debug entry.
  ASSERT_EQ(lines.size(), 1u) << err;
  auto o = parseLine(lines[0]);
  EXPECT_EQ(str(o, "msg"), "before init");
  EXPECT_EQ(o.at("n").as_int64(), 7);
}

// Case is ignored, but the text must otherwise match exactly: "warning", " error" and the empty
// string all fall back to Info. Each text is checked through parseLevel and again through a logger
// that writes a file.
TEST(LoggerLevels, TextMapsToLowestLevelWritten) {
  struct Case {
    std::string text;
    logger::Level want;
  };
  const Case cases[] = {
      {"debug", logger::Level::Debug}, {"DEBUG", logger::Level::Debug}, {"info", logger::Level::Info},
      {"Info", logger::Level::Info},   {"warn", logger::Level::Warn},   {"WARN", logger::Level::Warn},
      {"error", logger::Level::Error}, {"ErRoR", logger::Level::Error}, {"", logger::Level::Info},
      {"verbose", logger::Level::Info}, {"warning", logger::Level::Info}, {" error", logger::Level::Info},
  };
  const char* names[] = {"debug", "info", "warn", "error"};
  for (const auto& c : cases) {
    SCOPED_TRACE("level text \"" + c.text + "\"");
    EXPECT_EQ(logger::parseLevel(c.text), c.want);
    TempDir dir;
    {
      auto log = logger::InitArchiveLogger("t", dir.file("t.log"), c.text, 0, 0, 0, false);
      log->debug("debug");
      log->info("info");
      log->warn("warn");
      log->error("error");
    }
    std::vector<std::string> want;
    // The line written on creation is itself an info entry, so it's missing when the level is Warn
    // or Error. For "warn" the file should hold just "warn:warn" and "error:error".
    if (c.want <= logger::Level::Info) want.push_back("info:Success init t log !!");
    // Uses the level as an index into names, so the enum values must run from Debug as 0 to Error
    // as 3.
    for (int l = static_cast<int>(c.want); l < 4; ++l) want.push_back(std::string(names[l]) + ":" + names[l]);
    std::vector<std::string> got;
    for (const auto& line : splitLines(readFile(dir.file("t.log")))) {
      auto o = parseLine(line);
      got.push_back(str(o, "level") + ":" + str(o, "msg"));
    }
    EXPECT_EQ(got, want);
  }
}

TEST(LoggerLine, KeysInOrderWithShortCallerAndEscapedTexts) {
  TempDir dir;
  logger::RotateSettings s;
  s.file = dir.file("line.log");
  auto log = makeLogger(s);
  // The warn call must stay on the line right after this one, since the test compares the caller's
  // line number. Put nothing between them.
  int line = __LINE__ + 1;
  log->warn("say \"hi\"\n\tnow \x01 é", {logger::String("text", "a\\b a=1&b=<x> \u2028\u2029 \x7f\x1f \xff"),
                                           logger::Int("count", -42),
                                           logger::Float("ratio", 0.25), logger::Float("big", 123456789.0),
                                           logger::Err(Error("boom ")), logger::Err("cause", Error("inner")),
                                           logger::ErrText("plain")});
  // The logger is still alive here, so this also checks that an entry reaches the file without the
  // logger being closed.
  std::string content = readFile(s.file);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  auto lines = splitLines(content);
  ASSERT_EQ(lines.size(), 1u);

  std::smatch m;
  // Fixes the order of level, time and caller; the rest of the object lands in group 3 and is
  // compared as exact text.
  std::regex form(R"re(^\{"level":"warn","time":"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})","caller":"([^"]*)",(.*)\}$)re");
  ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
  EXPECT_EQ(m[2].str(), "tests/test_logger.cpp:" + std::to_string(line));
  EXPECT_EQ(m[3].str(),
            "\"msg\":\"say \\\"hi\\\"\\n\\tnow \\u0001 é\",\"text\":\"a\\\\b a=1&b=<x> \u2028\u2029 \x7f\\u001f \\ufffd\","
            R"("count":-42,"ratio":0.25,"big":123456789,)"
            R"("error":"boom ","cause":"inner","error":"plain")");

  // The time is the local time of the entry.
  struct tm tmv {};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%d %H:%M:%S", &tmv), nullptr);
  // Lets mktime work out whether daylight saving applies; strptime doesn't set it, and a wrong
  // value would shift the result by an hour.
  tmv.tm_isdst = -1;
  EXPECT_LE(std::llabs(static_cast<long long>(std::mktime(&tmv) - std::time(nullptr))), 5);
  EXPECT_EQ(lines[0].find("\"logger\""), std::string::npos);
}

TEST(LoggerRotation, BackupNamedByUtcTimeAndNewFileKeepsMode) {
  ::umask(022);
  size_t len = numberedLineLength();
  TempDir dir;
  std::string logDir = dir.file("a/b");
  logger::RotateSettings s;
  s.file = logDir + "/app.log";
  s.maxSizeBytes = static_cast<int64_t>(3 * len);
  auto log = makeLogger(s);

  int64_t before = nowMs();
  for (int n = 0; n < 3; ++n) writeNumbered(*log, n);
  // These modes hold under the umask of 022 set above, which takes away group and other write
  // bits. A stricter mask such as 077 would leave 0700 and 0600.
  EXPECT_EQ(modeOf(dir.file("a")), 0744u);
  EXPECT_EQ(modeOf(logDir), 0744u);
  EXPECT_EQ(modeOf(s.file), 0644u);
  EXPECT_EQ(listDir(logDir), std::vector<std::string>{"app.log"}) << "three entries fit exactly";

  ::chmod(s.file.c_str(), 0600);
  // The file is exactly full at three lengths, so this entry has to rotate first. The new live
  // file must take over the 0600 set on its predecessor instead of going back to 0644.
  writeNumbered(*log, 3);
  int64_t after = nowMs();

  auto backups = backupsOf(logDir, "app.log");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)")))
      << backups[0];
  // The time in the name must be that of the rotation, in UTC, so it has to fall between the two
  // clock readings.
  int64_t at = utcMsOfBackup(backups[0], "app-");
  EXPECT_GE(at, before);
  EXPECT_LE(at, after);
  EXPECT_EQ(numbersIn(readFile(logDir + "/" + backups[0])), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(numbersIn(readFile(s.file)), (std::vector<int>{3}));
  EXPECT_EQ(modeOf(s.file), 0600u);
}

TEST(LoggerRotation, SizeInMegabytesAndOversizedEntries) {
  TempDir dir;
  {
    auto log = logger::InitArchiveLogger("mb", dir.file("mb.log"), "info", 1, 0, 0, false);
    // Each entry is 1000 bytes plus some fixed text, less than 1100 in all. The entry that no
    // longer fits therefore leaves a gap below 1100 bytes, which gives the lower bound checked
    // below.
    std::string payload(1000, 'x');
    while (backupsOf(dir.path(), "mb.log").empty()) log->info("fill", {logger::String("p", payload)});
  }
  auto backups = backupsOf(dir.path(), "mb.log");
  ASSERT_EQ(backups.size(), 1u);
  auto size = fs::file_size(dir.file(backups[0]));
  EXPECT_LE(size, 1024u * 1024u);
  EXPECT_GT(size, 1024u * 1024u - 1100u);

  struct Case {
    int maxSizeMb;
    bool written;
  };
  const Case cases[] = {{1, false}, {0, true}};  // 0 stands for 100 MB
  // Two megabytes can't fit in a 1 MB file even when it's empty, so the entry is refused with a
  // message on standard error, without a rotation, and the next small entry still goes through.
  // Under the 100 MB default both are written.
  std::string huge(2 * 1024 * 1024, 'y');
  for (const auto& c : cases) {
    SCOPED_TRACE("max size " + std::to_string(c.maxSizeMb));
    TempDir d;
    logger::RotateSettings s;
    s.file = d.file("big.log");
    s.maxSizeMb = c.maxSizeMb;
    auto log = makeLogger(s);
    testing::internal::CaptureStderr();
    log->info("huge", {logger::String("p", huge)});
    log->info("small");
    std::string err = testing::internal::GetCapturedStderr();
    auto lines = splitLines(readFile(s.file));
    ASSERT_EQ(lines.size(), c.written ? 2u : 1u);
    EXPECT_EQ(str(parseLine(lines.back()), "msg"), "small");
    EXPECT_EQ(err.find("exceeds maximum file size") != std::string::npos, !c.written) << err;
    EXPECT_EQ(backupsOf(d.path(), "big.log").size(), 0u);
  }
}

TEST(LoggerRotation, ExistingFileIsAppendedTo) {
  TempDir dir;
  logger::RotateSettings s;
  s.file = dir.file("app.log");
  s.maxSizeBytes = 100000;
  // The temporary logger is destroyed at the end of the statement, so the next one has to open a
  // file that already exists.
  writeNumbered(*makeLogger(s), 1);
  writeNumbered(*makeLogger(s), 2);
  EXPECT_EQ(numbersIn(readFile(s.file)), (std::vector<int>{1, 2}));
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"app.log"});
}

TEST(LoggerRotation, WriteErrorsGoToStandardError) {
  TempDir dir;
  // A regular file stands where the log path needs a directory, so opening the log fails with "Not
  // a directory", even for root.
  std::ofstream(dir.file("plain")) << "x";
  // Creating the logger at info level attempts its own first entry. That happens before the
  // capture starts, so the captured text holds the error of the "lost" entry alone.
  auto log = logger::InitArchiveLogger("bad", dir.file("plain/sub/app.log"), "info", 0, 0, 0, false);
  testing::internal::CaptureStderr();
  log->error("lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} write error: .*Not a directory\n)")))
      << err;
}

// A write cut short (here by the process's file size limit) counts only the
// bytes that reached the file, so the next rotation still comes exactly when
// the file would pass its maximum.
TEST(LoggerRotation, AnEntryCutShortCountsOnlyItsWrittenBytes) {
  const size_t len = numberedLineLength();
  TempDir dir;
  logger::RotateSettings s;
  s.file = dir.file("app.log");
  s.maxSizeBytes = static_cast<int64_t>(20 * len);
  auto log = makeLogger(s);

  // Room for five whole entries and half of the sixth.
  const size_t cut = 5 * len + len / 2;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process when a write passes the limit. Ignored, it lets the
  // write return a short count or an error, which is the case under test.
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = old;
  // Lowers just the soft limit; the hard limit stays, so the process may raise the soft one again
  // afterwards.
  limited.rlim_cur = cut;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  testing::internal::CaptureStderr();
  // Entries 0 to 4 go in whole, 5 is cut in half, and 6 and 7 add nothing, so the file ends at
  // exactly the cut.
  for (int n = 0; n < 8; ++n) writeNumbered(*log, n);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldSignal);
  EXPECT_NE(err.find("write error: "), std::string::npos);
  ASSERT_EQ(readFile(s.file).size(), cut);

  // 14 more whole entries fit under 20 entries' worth; the 15th rotates.
  const size_t fit = (20 * len - cut) / len;
  // The file grows from 5.5 to 19.5 lengths without rotating. Had the eight earlier entries been
  // counted in full, the limit of 20 would be reached after 12 of these.
  for (size_t n = 0; n < fit; ++n) writeNumbered(*log, 100 + static_cast<int>(n));
  EXPECT_TRUE(backupsOf(dir.path(), "app.log").empty());
  EXPECT_EQ(readFile(s.file).size(), cut + fit * len);
  writeNumbered(*log, 999);
  auto backups = backupsOf(dir.path(), "app.log");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(readFile(dir.file(backups[0])).size(), cut + fit * len);
  EXPECT_EQ(numbersIn(readFile(s.file)), (std::vector<int>{999}));
}

TEST(LoggerBackups, CountKeepsNewestWithAndWithoutCompression) {
  size_t len = numberedLineLength();
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    TempDir dir;
    logger::RotateSettings s;
    s.file = dir.file("app.log");
    // Two entries per file: the backups hold 0-1, 2-3, 4-5, 6-7 and 8-9, and 10 stays live.
    // Keeping the newest two leaves 6 to 9.
    s.maxSizeBytes = static_cast<int64_t>(2 * len);
    s.maxBackups = 2;
    s.compress = compress;
    auto log = makeLogger(s);
    for (int n = 0; n < 11; ++n) writeNumbered(*log, n);  // five rotations
    log->flushBackground();

    auto backups = backupsOf(dir.path(), "app.log");
    ASSERT_EQ(backups.size(), 2u);
    std::vector<int> kept;
    for (const auto& b : backups) {
      EXPECT_EQ(b.ends_with(".log.gz"), compress) << b;
      auto nums = numbersIn(compress ? gunzip(dir.file(b)) : readFile(dir.file(b)));
      kept.insert(kept.end(), nums.begin(), nums.end());
    }
    EXPECT_EQ(kept, (std::vector<int>{6, 7, 8, 9}));
    EXPECT_EQ(numbersIn(readFile(s.file)), (std::vector<int>{10}));
  }
}

TEST(LoggerBackups, AgeCountedFromTheTimeInTheName) {
  TempDir dir;
  int64_t now = nowMs();
  const std::string old1 = "app-2000-01-01T00-00-00.000.log";
  const std::string old2 = "app-2001-06-30T12-00-00.500.log.gz";
  const std::string eightDays = "app-" + backupTimeText(now - 8 * 24LL * 3600 * 1000) + ".log";
  const std::string sixDays = "app-" + backupTimeText(now - 6 * 24LL * 3600 * 1000) + ".log";
  // One millisecond earlier than sixDays, so the two names stand for different backups and not for
  // the plain and compressed form of one.
  const std::string sixDaysGz = "app-" + backupTimeText(now - 6 * 24LL * 3600 * 1000 - 1) + ".log.gz";
  // This name has no full time after the prefix and the next has another prefix. Neither is a
  // backup of app.log, so both must survive despite their old dates.
  const std::string notTime = "app-2000-01-01.log";
  const std::string other = "other-2000-01-01T00-00-00.000.log";
  for (const auto& n : {old1, old2, eightDays, sixDays, sixDaysGz, notTime, other}) std::ofstream(dir.file(n)) << n;
  // The old files are touched now: only the time in the name counts.
  logger::RotateSettings s;
  s.file = dir.file("app.log");
  s.maxAgeDays = 7;
  auto log = makeLogger(s);
  log->info("first");  // opening the file runs the clean-up
  log->flushBackground();
  std::vector<std::string> want = {"app.log", sixDays, sixDaysGz, notTime, other};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listDir(dir.path()), want);
}

TEST(LoggerBackups, CompressedBackupsHoldTheEntriesAndLiveFileStaysPlain) {
  size_t len = numberedLineLength();
  TempDir dir;
  logger::RotateSettings s;
  s.file = dir.file("app.log");
  s.maxSizeBytes = static_cast<int64_t>(3 * len);
  s.compress = true;
  auto log = makeLogger(s);
  for (int n = 0; n < 3; ++n) writeNumbered(*log, n);
  ::chmod(s.file.c_str(), 0640);
  // Entry 3 starts the first rotation, after the mode was changed to 0640. With three entries per
  // file, 0 to 8 end up in three backups and 9 stays live.
  for (int n = 3; n < 10; ++n) writeNumbered(*log, n);
  log->flushBackground();

  auto backups = backupsOf(dir.path(), "app.log");  // sorted by name, which is by time
  ASSERT_EQ(backups.size(), 3u);
  std::vector<int> all;
  for (const auto& b : backups) {
    EXPECT_TRUE(std::regex_match(b, std::regex(R"(app-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log\.gz)"))) << b;
    std::string raw = readFile(dir.file(b));
    ASSERT_GE(raw.size(), 2u);
    // The two bytes that open every gzip file. They're checked on the raw content because gunzip
    // would also accept a plain file.
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
    auto nums = numbersIn(gunzip(dir.file(b)));
    all.insert(all.end(), nums.begin(), nums.end());
  }
  EXPECT_EQ(modeOf(dir.file(backups[0])), 0640u) << "the compressed file keeps the mode of the backup";
  std::string live = readFile(s.file);
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live[0], '{');
  auto liveNums = numbersIn(live);
  all.insert(all.end(), liveNums.begin(), liveNums.end());
  EXPECT_EQ(all, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(LoggerConcurrency, WholeLinesNothingLostAcrossRotations) {
  TempDir dir;
  logger::RotateSettings s;
  s.file = dir.file("app.log");
  // Small enough to force many rotations while the threads write. No backup limit is set, so every
  // file must be kept or the total at the end falls short.
  s.maxSizeBytes = 4096;
  auto log = makeLogger(s);
  const int threads = 8, perThread = 400;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run. The padding grows
    // with t, so line lengths differ and files fill up at varying points.
    workers.emplace_back([&, t] {
      for (int n = 0; n < perThread; ++n)
        log->info("concurrent", {logger::Int("t", t), logger::Int("n", n), logger::String("pad", std::string(t * 3, 'p'))});
    });
  }
  for (auto& w : workers) w.join();
  log->flushBackground();

  auto names = backupsOf(dir.path(), "app.log");  // by name, which is by time
  ASSERT_GT(names.size(), 10u);
  names.push_back("app.log");
  // A thread's numbers must rise by one from 0 across the files in time order; how threads
  // interleave isn't checked.
  std::map<int64_t, int64_t> next;  // thread -> next expected number
  size_t total = 0;
  for (const auto& name : names) {
    std::string content = readFile(dir.file(name));
    EXPECT_LE(content.size(), 4096u) << name;
    ASSERT_TRUE(content.empty() || content.back() == '\n') << name;
    for (const auto& line : splitLines(content)) {
      auto o = parseLine(line);
      ASSERT_EQ(str(o, "msg"), "concurrent") << line;
      int64_t t = o.at("t").as_int64();
      EXPECT_EQ(o.at("n").as_int64(), next[t]) << "thread " << t << " in " << name;
      // Continues from the number read, so a single lost entry gives one failure instead of one
      // for each later line.
      next[t] = o.at("n").as_int64() + 1;
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(threads * perThread));
}

// A newline is added just where the text lacks one: "hello" and "world\n" both end in a single
// newline.
TEST(ConsoleLog, PrefixesLocalTimeAndEndsLines) {
  testing::internal::CaptureStderr();
  logger::ConsoleLog("hello");
  logger::ConsoleLog("world\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(
      err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} world\n)")))
      << err;
}

// InitLogger replaces process-wide loggers and reads globalConfig, so both are reset after each
// test. TearDown runs before dir_ is destroyed, which lets go of the loggers before their
// directory is removed.
class InitLoggerTest : public testing::Test {
 protected:
  void TearDown() override {
    serverLogger = std::make_shared<logger::Logger>(logger::Level::Info);
    accessLogger.reset();
    databaseLogger.reset();
    globalConfig = models::GlobalConfig();
  }
  TempDir dir_;
};

// The file lists must be in sorted order to match listDir; '-' sorts before '.', so
// "vetrik-access.log" comes ahead of "vetrik.log". A trailing slash on the directory must make no
// difference.
TEST_F(InitLoggerTest, OpensTheEnabledFiles) {
  struct Case {
    bool access, db;
    bool trailingSlash;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {false, false, false, {"vetrik.log"}},
      {true, false, true, {"vetrik-access.log", "vetrik.log"}},
      {false, true, false, {"vetrik-db.log", "vetrik.log"}},
      {true, true, true, {"vetrik-access.log", "vetrik-db.log", "vetrik.log"}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string logDir = dir_.file("logs" + std::to_string(i++));
    SCOPED_TRACE(logDir);
    globalConfig.log.level = "info";
    globalConfig.log.logDir = logDir + (c.trailingSlash ? "/" : "");
    globalConfig.log.accessLogEnable = c.access;
    globalConfig.log.dbLogEnable = c.db;
    InitLogger();
    ASSERT_NE(serverLogger, nullptr);
    // InitLogger runs again for each case, so a logger left by an earlier case has to be cleared
    // when its switch is now off.
    EXPECT_EQ(accessLogger != nullptr, c.access);
    EXPECT_EQ(databaseLogger != nullptr, c.db);
    EXPECT_EQ(listDir(logDir), c.files);
    const std::map<std::string, std::string> names = {
        {"vetrik.log", "server"}, {"vetrik-access.log", "access"}, {"vetrik-db.log", "database"}};
    for (const auto& f : c.files) {
      auto lines = splitLines(readFile(logDir + "/" + f));
      ASSERT_EQ(lines.size(), 1u) << f;
      auto o = parseLine(lines[0]);
      EXPECT_EQ(str(o, "level"), "info");
      EXPECT_EQ(str(o, "msg"), "Success init " + names.at(f) + " log !!");
    }
  }
}

TEST_F(InitLoggerTest, ErrorLevelLeavesOutInfoEntries) {
  // At this level the "Success init" entries are dropped as well, so the access and database
  // loggers exist but have written nothing.
  globalConfig.log.level = "error";
  globalConfig.log.logDir = dir_.path();
  globalConfig.log.accessLogEnable = true;
  globalConfig.log.dbLogEnable = true;
  InitLogger();
  accessLogger->info("request");
  databaseLogger->info("db_log");
  serverLogger->error("failed", {logger::ErrText("reason")});
  // A file is only opened by its first written entry.
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{"vetrik.log"});
  auto lines = splitLines(readFile(dir_.file("vetrik.log")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(str(parseLine(lines[0]), "msg"), "failed");
}

TEST(JsonObj, RecordArrivesAsEscapedJsonText) {
  Rec r{"say \"<hi>\"", 3};
  logger::Field f = JsonObj("rec", r);
  EXPECT_EQ(f.key, "rec");
  EXPECT_EQ(f.kind, logger::Field::Kind::String);
  EXPECT_EQ(f.text, R"({"name":"say \"\u003chi\u003e\"","count":3})");

  TempDir dir;
  logger::RotateSettings s;
  s.file = dir.file("obj.log");
  makeLogger(s)->info("obj", {JsonObj("rec", r), JsonObj("list", std::vector<int>{1, 2})});
  std::string line = readFile(s.file);
  EXPECT_NE(line.find(R"("rec":"{\"name\":\"say \\\"\\u003chi\\u003e\\\"\",\"count\":3}","list":"[1,2]")"),
            std::string::npos)
      << line;
  // Undoes both layers in turn: parseLine removes the outer escaping, and json::decode reads the
  // inner text back into a Rec. decode gives a false value on success.
  auto o = parseLine(splitLines(line).at(0));
  Rec back;
  ASSERT_FALSE(json::decode(str(o, "rec"), back));
  EXPECT_EQ(back.name, r.name);
  EXPECT_EQ(back.count, 3);
}
