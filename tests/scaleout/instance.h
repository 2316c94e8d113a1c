#pragma once
// One quillmire server process on a site of its own: a temporary directory with the given
// configuration and route files, started as the real binary and killed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "support/raw_client.h"

namespace scaleout {

class Instance {
 public:
  // files: path below the site -> content; serverLines go into the server block beside the
  // port, config after it.
  Instance(const std::string& serverLines, const std::string& config, const std::map<std::string, std::string>& files)
      : port_(testhttp::freePort()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-inst-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    site_ = tmpl;
    for (const auto& [rel, content] : files) {
      std::filesystem::path p = site_ / rel;
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << content;
    }
    std::ofstream(site_ / "config") << "server {\n  port " << port_ << "\n  http_logging false\n  " << serverLines
                                    << "\n}\n"
                                    << config;
  }
  ~Instance() {
    Kill();
    std::error_code ec;
    std::filesystem::remove_all(site_, ec);
  }

  // Starts the process; false when it did not answer within a few seconds.
  bool Start() {
    const std::string logPath = (site_ / "out.log").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(site_.c_str()) != 0) _exit(127);
      int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("NO_COLOR", "1", 1);
      ::execl(QUILLMIRE_BIN, QUILLMIRE_BIN, "-config", "config", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      testhttp::RawClient c;
      if (c.connect(port_)) return true;
      if (Exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits for the process to end by itself; its exit status, or -1 after the wait.
  int Wait(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (Exited()) return status_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  bool Exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      pid_ = -1;
      return true;
    }
    return false;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // One request on a fresh connection; cookie is sent when not empty.
  std::optional<testhttp::RawResponse> Get(const std::string& target, const std::string& cookie = "") {
    std::string extra = cookie.empty() ? "" : "Cookie: " + cookie + "\r\n";
    return testhttp::fetch(port_, testhttp::get(target, extra));
  }

  std::string Log() const {
    std::ifstream in(site_ / "out.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  int port() const { return port_; }

 private:
  int port_;
  std::filesystem::path site_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// "name=value" of the session cookie a response sets, or empty.
inline std::string sessionCookie(const testhttp::RawResponse& r) {
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), "Set-Cookie") == 0 && v.rfind("QuillmireSID=", 0) == 0) return v.substr(0, v.find(';'));
  }
  return "";
}

}  // namespace scaleout
