#pragma once
// Runs the real quillmire binary as a child process in a directory of its own, with a chosen
// environment, and collects its standard output and error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace cli_test {

using support::TempDir;

// Environment changes: a value sets the variable, nullopt removes it. The colour variables are
// removed unless given, so the parent's terminal settings do not leak into the child.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& dir, EnvChanges env = {}) {
    for (const char* k : {"NO_COLOR", "FORCE_COLOR", "TERM"}) env.emplace(k, std::nullopt);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (!env.count(key)) envStrings.push_back(kv);
    }
    for (const auto& [k, v] : env) {
      if (v) envStrings.push_back(k + "=" + *v);
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(QUILLMIRE_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& s : envStrings) envp.push_back(s.data());
      envp.push_back(nullptr);
      execve(QUILLMIRE_BIN, argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
  }

  ~Child() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
  }

  // Reads output until `done` holds or the time is up; true when it held.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      if (!pump(static_cast<int>(left.count()))) return done();
    }
    return true;
  }
  bool waitForOutput(const std::string& needle) {
    return waitFor([&] { return out.find(needle) != std::string::npos; });
  }

  void signal(int sig) { kill(pid_, sig); }

  // Collects the rest of the output and the exit status (128 + signal number when killed by a
  // signal, -1 when the child did not end in time).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    waitFor([] { return false; }, limit);
    int status = 0;
    if (!exited_) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return -1;
        usleep(1000);
      }
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_;
  }

  std::string out, err;

 private:
  // One poll round; false once both pipes are closed.
  bool pump(int timeoutMs) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) return false;
    if (poll(fds, n, timeoutMs) <= 0) return true;
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == outFd_;
      if (got > 0) {
        (isOut ? out : err).append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        (isOut ? outFd_ : errFd_) = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace cli_test
