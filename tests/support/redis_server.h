#pragma once
// A real redis-server for the tests: on a free loopback port, in a temporary directory of its
// own, with persistence off; stopped (and startable again on the same port) by the test.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

#include "support/raw_client.h"

namespace redis_test {


class RedisServer {
 public:
  explicit RedisServer(std::string password = {}) : password_(std::move(password)), port_(testhttp::freePort()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-redis-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    Start();
  }
  ~RedisServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  std::string url() const {
    return "redis://" + (password_.empty() ? std::string() : ":" + password_ + "@") + "127.0.0.1:" + std::to_string(port_) + "/0";
  }

  void Start() {
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--dir", dir_, "--save", "", "--appendonly", "no", "--daemonize", "no"};
    if (!password_.empty()) {
      args.push_back("--requirepass");
      args.push_back(password_);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      FILE* null = std::freopen("/dev/null", "w", stdout);
      (void)null;
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    // Ready when it answers on its port.
    for (int i = 0; i < 500; ++i) {
      timeval tv{0, 100000};
      redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
      const bool up = c && !c->err;
      if (c) redisFree(c);
      if (up) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("redis-server exited at start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("redis-server did not start");
  }

  // One command on a connection of its own (authenticated when the server has a password):
  // the reply's text, "ERR: ..." for an error reply, empty when Redis could not be asked.
  std::string Run(std::vector<std::string> args) const {
    timeval tv{1, 0};
    redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
    if (!c || c->err) {
      if (c) redisFree(c);
      return "";
    }
    auto send = [c](std::vector<std::string> a) {
      std::vector<const char*> argv;
      std::vector<size_t> lens;
      for (const auto& s : a) {
        argv.push_back(s.data());
        lens.push_back(s.size());
      }
      auto* r = static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
      std::string out;
      if (r && r->type == REDIS_REPLY_ERROR) out = "ERR: " + std::string(r->str, r->len);
      else if (r && r->str) out.assign(r->str, r->len);
      else if (r && r->type == REDIS_REPLY_INTEGER) out = std::to_string(r->integer);
      if (r) freeReplyObject(r);
      return out;
    };
    if (!password_.empty()) send({"AUTH", password_});
    std::string out = send(std::move(args));
    redisFree(c);
    return out;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string password_;
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace redis_test
