// Start-up of the real binary: its messages and exit status.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// A status of -1 means the command did not end by a normal exit, for instance because a signal
// stopped it.
struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the server binary in dir with the arguments; stdout only.
RunResult runVetrik(const std::filesystem::path& dir, const std::string& args) {
  // The macro must be a string literal, since it is joined with its neighbours at compile time.
  // args goes in unquoted, so the shell splits it into words and "-c ''" passes an empty argument.
  // timeout ends a server that keeps running after 20 seconds, so a start that wrongly succeeds
  // cannot hang the test.
  std::string cmd = "cd '" + dir.string() + "' && timeout 20 '" VETRIK_BINARY_DIR "/vetrik' " + args + " 2>/dev/null";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  // Output is read to its end before pclose; a child that filled the pipe would otherwise wait for
  // a reader while pclose waited for the child.
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  // pclose returns a wait status, not the exit code, so the code has to be extracted, and only if
  // the command exited normally.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Gives a test an empty directory to run the binary in. The process id in the name keeps test
// processes running side by side apart; tests within one process reuse the path, which works
// because TearDown removes it.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vetrik-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // binary starts.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::filesystem::path dir_;
};

}  // namespace

// Each file breaks a later stage than the one before: JSON syntax, value types, the base64 of an
// encrypted password, then its key file. The passwords start with "RSA@" and "rsa@", and both
// spellings are treated as encrypted.
TEST_F(Startup, ConfigurationFailuresPrintTheirMessageAndExit1) {
  write("broken.json", "{\"http_server\": ");
  write("wrongtype.json", R"({"http_server":{"cross":"yes"}})");
  write("fraction.json", R"({"database":{"maxOpen":1.5}})");
  write("rsa.json", R"({"database":{"password":"RSA@!!!notbase64"}})");
  write("rsanokey.json", R"({"database":{"password":"rsa@aGVsbG8="},"rsa_key_path":"/nonexistent.pem"})");
  struct Case { std::string args; std::string prefix; };
  // Only the start of the output is compared, because the rest may hold system or parser wording.
  // The first case has no -c and falls back to conf/default.json, which the empty directory lacks;
  // an empty -c is a different error.
  const Case cases[] = {
      {"", "Init config file error,config file not found,stat conf/default.json: "},
      {"-c ''", "Init config file error,config file empty,use -c to specify configuration file \n"},
      {"-c missing.json", "Init config file error,config file not found,stat missing.json: "},
      {"-c .", "Init config file error,read config file fail,"},
      {"-c broken.json", "Init config file error,parse file to json fail,"},
      {"-c wrongtype.json", "Init config file error,parse file to json fail,"},
      {"-c=fraction.json", "Init config file error,parse file to json fail,"},
      {"-c rsa.json", "Init config file error,init database password fail,Input string format to base64 fail,"},
      {"-c rsanokey.json", "Init config file error,init database password fail,Parse private key fail,"},
  };
  for (const auto& c : cases) {
    RunResult r = runVetrik(dir_, c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out.substr(0, c.prefix.size()), c.prefix) << c.args << " -> " << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 2), " \n") << c.args;
  }
}

TEST_F(Startup, UnknownOptionsAreRefused) {
  RunResult r = runVetrik(dir_, "-x");
  // Status 2 sets a bad option apart from a bad configuration, which exits with 1. Stdout stays
  // empty, and runVetrik discards stderr.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// Reads a file whole ("" when it is missing).
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// These configurations parse, then name a database port that is no number: the
// start-up goes on past the configuration to the log files and stops at the
// database, which writes its failure only to the server log.
bool stoppedAtTheDatabase(const std::filesystem::path& dir, const RunResult& r) {
  // Status 1 alone is not enough, since configuration failures exit with 1 too. Those print to
  // stdout, so empty output together with the log entry shows that start-up got as far as the
  // database.
  return r.status == 1 && r.out.empty() &&
         readFile(dir / "logs" / "vetrik.log").find("invalid database port") != std::string::npos;
}

TEST_F(Startup, IntegerSettingsTakeSixtyFourBitValues) {
  // The % marks where the value goes. Each template also sets the log directory and a port that is
  // no number, so a run that accepts the value ends at the database with a log to read.
  const char* settings[] = {
      R"("log":{"log_dir":"logs","archive_max_size":%},"database":{"port":"none"})",
      R"("log":{"log_dir":"logs","archive_max_backup":%},"database":{"port":"none"})",
      R"("log":{"log_dir":"logs","archive_max_day":%},"database":{"port":"none"})",
      R"("log":{"log_dir":"logs"},"database":{"port":"none","maxOpen":%})",
      R"("log":{"log_dir":"logs"},"database":{"port":"none","maxIdle":%})",
      R"("log":{"log_dir":"logs"},"database":{"port":"none","timeout":%})",
      R"("log":{"log_dir":"logs"},"database":{"port":"none"},"corvane":{"connect_timeout":%})",
      R"("log":{"log_dir":"logs"},"database":{"port":"none"},"corvane":{"request_timeout":%})",
      R"("log":{"log_dir":"logs"},"database":{"port":"none"},"cron_period_seconds":%)",
  };
  // 3000000000 is just beyond a signed 32-bit integer, whose largest value is 2147483647; the
  // other two are the ends of the signed 64-bit range.
  for (std::string value : {"3000000000", "9223372036854775807", "-9223372036854775808"}) {
    // The template is copied into text because replace() changes it in place, and the next value
    // needs the % again.
    for (std::string text : settings) {
      text = "{" + text.replace(text.find('%'), 1, value) + "}";
      // Without this the log of the previous run would still hold "invalid database port" and a
      // failed run could pass.
      std::filesystem::remove_all(dir_ / "logs");
      write("big.json", text);
      RunResult r = runVetrik(dir_, "-c big.json");
      EXPECT_TRUE(stoppedAtTheDatabase(dir_, r)) << text << " -> " << r.status << " " << r.out;
    }
  }
}

TEST_F(Startup, EveryIntegerSettingAtItsLargestServes) {
  int port = 0;
  {
    // The port field is left at 0, so the system picks a free port on bind and getsockname tells
    // which. The socket is closed again to leave the port to the server.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  const std::string most = "9223372036854775807";
  // The HTTP port goes in as a quoted string, while the large values are bare JSON numbers. The
  // database port is a number this time, so start-up does not stop there as in the test above.
  write("most.json", "{\"http_server\":{\"port\":\"" + std::to_string(port) +
                         "\"},\"log\":{\"log_dir\":\"logs\",\"archive_max_size\":" + most +
                         ",\"archive_max_backup\":" + most + ",\"archive_max_day\":" + most +
                         ",\"compress\":true},\"database\":{\"port\":\"3306\",\"maxOpen\":" + most +
                         ",\"maxIdle\":" + most + ",\"timeout\":" + most + "},\"corvane\":{\"connect_timeout\":" +
                         most + ",\"request_timeout\":" + most + "},\"cron_period_seconds\":" + most + "}");
  // exec replaces the shell with the server, so the forked pid is the server's own and the SIGTERM
  // below reaches it. Both output streams go to a file that is shown if the test fails.
  std::string cmd = "cd '" + dir_.string() + "' && exec '" VETRIK_BINARY_DIR "/vetrik' -c most.json >out.txt 2>&1";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool served = false;
  // Tries for about 30 seconds, 600 rounds with 50 ms between them, and stops at the first
  // accepted connection.
  for (int i = 0; i < 600 && !served; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    served = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    int status = 0;
    // WNOHANG makes this a quick look at whether the server has already exited. If so it has been
    // reaped here, and pid is set to -1 so that the cleanup below neither signals nor waits for it
    // again.
    if (!served && ::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The guard also matters because kill with -1 would signal every process this user may signal.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_TRUE(served) << readFile(dir_ / "out.txt");
}

// Options end at the first plain word, at "-" or at "--", and what follows is ignored even if it
// looks like an option. An unknown option before that point is still refused with 2.
TEST_F(Startup, WordsAfterTheOptionsAreIgnored) {
  write("ok.json", R"({"log":{"log_dir":"logs"},"database":{"port":"none"}})");
  struct Case {
    std::string args;
    bool pastTheConfiguration;
    int status;  // otherwise
  } cases[] = {
      {"-c ok.json extra", true, 1},
      {"-c ok.json extra -x --y", true, 1},
      {"-c ok.json - -x", true, 1},
      {"-c ok.json -- -x", true, 1},
      {"-c=ok.json extra more", true, 1},
      // The first word ends the options, so this -c is not read: conf/default.json is missing.
      {"extra -c ok.json", false, 1},
      {"-x extra", false, 2},
      {"-c ok.json -x extra", false, 2},
  };
  for (const auto& c : cases) {
    // Clears the log of the previous case, which would otherwise make stoppedAtTheDatabase find an
    // old entry.
    std::filesystem::remove_all(dir_ / "logs");
    RunResult r = runVetrik(dir_, c.args);
    EXPECT_EQ(stoppedAtTheDatabase(dir_, r), c.pastTheConfiguration) << c.args << " -> " << r.out;
    EXPECT_EQ(r.status, c.status) << c.args;
  }
  // Status 1 fits both a missing file and a stop at the database, so the message is checked as
  // well: it names conf/default.json, which proves that the -c after the word was not read.
  RunResult r = runVetrik(dir_, "extra -c ok.json");
  EXPECT_EQ(r.out.rfind("Init config file error,config file not found,stat conf/default.json: ", 0), 0u) << r.out;
}
