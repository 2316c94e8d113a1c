#pragma once
// A temporary site served by the built quillmire binary: each test writes its own routes and
// configuration, starts the server, talks HTTP to it and stops it with a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/raw_client.h"

namespace isolation {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = fs::temp_directory_path() / ("qm-iso-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(site_);
    fs::create_directories(site_);
    port_ = testhttp::freePort();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(site_);
  }

  // Writes a file of the site (parents created).
  void write(const std::string& rel, const std::string& content) {
    fs::path p = site_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A route answering GET at urlPath with the given handler source.
  void route(const std::string& urlPath, const std::string& source) {
    write("routes" + (urlPath == "/" ? std::string() : urlPath) + "/GET.lua", source);
  }

  // Starts the server with the runner settings given (inside runner { ... }) and waits until
  // it accepts connections.
  void launch(const std::string& runnerSettings = "pool_size 1", mode_t umaskBits = 022,
              const std::string& serverSettings = "") {
    std::ofstream(site_ / "config") << "server {\n  port " << port_ << "\n  http_logging false\n  " << serverSettings
                                    << "\n}\nrunner { " << runnerSettings << " }\n";
    std::string logPath = (site_ / "out.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::umask(umaskBits);
      if (::chdir(site_.c_str()) != 0) _exit(127);
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(QUILLMIRE_BIN, QUILLMIRE_BIN, "-config", "config", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      testhttp::RawClient c;
      if (c.connect(port_)) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "server did not start:\n" << log();
  }

  std::optional<testhttp::RawResponse> get(const std::string& target, const std::string& headers = "",
                                           int timeoutMs = 20000) {
    testhttp::RawClient c;
    if (!c.connect(port_)) return std::nullopt;
    if (!c.send(testhttp::get(target, headers))) return std::nullopt;
    return c.read(timeoutMs);
  }
  int status(const std::string& target, const std::string& headers = "") {
    auto r = get(target, headers);
    return r ? r->status : -1;
  }
  std::string body(const std::string& target, const std::string& headers = "") {
    auto r = get(target, headers);
    return r ? r->body : "<no answer>";
  }

  // Sends SIGTERM and returns the exit status (-1 when it has not ended within the limit); the
  // time it took goes to stopTook.
  int stop(std::chrono::milliseconds limit = 20s) {
    const auto start = std::chrono::steady_clock::now();
    ::kill(pid_, SIGTERM);
    while (std::chrono::steady_clock::now() - start < limit) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        stopTook = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  bool alive() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // For a failure message: whether the server still runs (or how it ended), then its log,
  // read after a short pause so that a dying server's last words are in it.
  std::string report() {
    std::this_thread::sleep_for(200ms);
    std::string state = "server running";
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      state = WIFEXITED(st) ? "server exited with " + std::to_string(WEXITSTATUS(st))
                            : "server killed by signal " + std::to_string(WTERMSIG(st));
    }
    return state + "\n" + log();
  }
  std::string log() {
    std::ifstream in(site_ / "out.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string read(const std::string& rel) {
    std::ifstream in(site_ / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path site_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::chrono::milliseconds stopTook{0};
};

}  // namespace isolation
