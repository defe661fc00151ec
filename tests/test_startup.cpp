// Start-up of the real binary: its messages and exit status.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs the server binary in dir with the arguments; stdout only.
RunResult runVetrik(const std::filesystem::path& dir, const std::string& args) {
  std::string cmd = "cd '" + dir.string() + "' && timeout 20 '" VETRIK_BINARY_DIR "/vetrik' " + args + " 2>/dev/null";
  RunResult r;
  FILE* p = popen(cmd.c_str(), "r");
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("vetrik-startup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::filesystem::path dir_;
};

}  // namespace

TEST_F(Startup, ConfigurationFailuresPrintTheirMessageAndExit1) {
  write("broken.json", "{\"http_server\": ");
  write("wrongtype.json", R"({"http_server":{"cross":"yes"}})");
  write("fraction.json", R"({"database":{"maxOpen":1.5}})");
  write("rsa.json", R"({"database":{"password":"RSA@!!!notbase64"}})");
  write("rsanokey.json", R"({"database":{"password":"rsa@aGVsbG8="},"rsa_key_path":"/nonexistent.pem"})");
  struct Case { std::string args; std::string prefix; };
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
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}
