// The built quillmire binary in server mode on a small site: it serves routes and static files,
// finishes a running request when told to stop, and keeps running (logging the error) when its
// port is taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/raw_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testhttp::freePort;

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = fs::temp_directory_path() / ("qm-bin-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(site_);
    fs::create_directories(site_ / "routes" / "hello");
    fs::create_directories(site_ / "routes" / "slow");
    fs::create_directories(site_ / "public");
    std::ofstream(site_ / "routes" / "hello" / "GET.lua") << "return 'hi from lua'";
    std::ofstream(site_ / "routes" / "slow" / "GET.lua")
        << "io.open('started', 'w'):close() local t = os.time() "
           "while os.time() - t < 20 do local f = io.open('release') if f then f:close() break end end "
           "return 'slow done'";
    std::ofstream(site_ / "public" / "a.txt") << "static text";
    port_ = freePort();
    std::ofstream(site_ / "config") << "server {\n  port " << port_ << "\n  http_logging true\n}\nrunner { pool_size 2 }\n";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(site_);
  }

  void launch() {
    std::string log = (site_ / "out.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(site_.c_str()) != 0) _exit(127);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(QUILLMIRE_BIN, QUILLMIRE_BIN, "-config", "config", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  std::string log() {
    std::ifstream in(site_ / "out.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool waitForLog(const std::string& needle) {
    for (int i = 0; i < 1000; ++i) {
      if (log().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitReady() {
    for (int i = 0; i < 1000; ++i) {
      testhttp::RawClient c;
      if (c.connect(port_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Exit status once the process ends, or -1.
  int waitExit() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  fs::path site_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(BinaryTest, ServesRoutesAndStaticFilesAndFinishesARunningRequestOnShutdown) {
  launch();
  ASSERT_TRUE(waitReady()) << log();
  EXPECT_NE(log().find("Catch the swell at http://localhost:" + std::to_string(port_)), std::string::npos) << log();

  auto r = testhttp::fetch(port_, testhttp::get("/hello"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi from lua");
  EXPECT_EQ(r->header("Server"), "Quillmire/1.0");
  auto s = testhttp::fetch(port_, testhttp::get("/public/a.txt"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "static text");
  // Also over IPv6 when the host has it: ":port" listens on both.
  testhttp::RawClient v6;
  if (v6.connect(port_, "::1")) {
    ASSERT_TRUE(v6.send(testhttp::get("/hello")));
    auto r6 = v6.read();
    ASSERT_TRUE(r6);
    EXPECT_EQ(r6->body, "hi from lua");
  }

  testhttp::RawClient slow;
  ASSERT_TRUE(slow.connect(port_));
  ASSERT_TRUE(slow.send(testhttp::get("/slow")));
  for (int i = 0; i < 1000 && !fs::exists(site_ / "started"); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(site_ / "started"));
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  ASSERT_TRUE(waitForLog("Shutting down..."));
  std::ofstream(site_ / "release") << "go";
  auto done = slow.read(20000);
  ASSERT_TRUE(done) << log();
  EXPECT_EQ(done->body, "slow done");
  EXPECT_EQ(waitExit(), 0) << log();
  std::string out = log();
  EXPECT_NE(out.find("Shutdown complete"), std::string::npos) << out;
  EXPECT_EQ(out.find("HTTP server shutdown error"), std::string::npos) << out;
  EXPECT_EQ(out.find("Server error"), std::string::npos) << out;
  EXPECT_NE(out.find("200 /hello"), std::string::npos) << out;  // access log is on
}

TEST_F(BinaryTest, PortInUseIsLoggedAndTheProcessWaitsForASignal) {
  // Someone else listens on the port already (on every IPv4 interface, which the server's
  // dual-stack socket needs too).
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  launch();
  ASSERT_TRUE(waitForLog("Server error: ")) << log();
  EXPECT_NE(log().find("address already in use"), std::string::npos) << log();
  std::this_thread::sleep_for(100ms);
  int status;
  EXPECT_EQ(::waitpid(pid_, &status, WNOHANG), 0);  // still running
  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  EXPECT_EQ(waitExit(), 0) << log();
  ::close(holder);
}

}  // namespace
