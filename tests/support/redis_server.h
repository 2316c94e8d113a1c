#pragma once
// A real redis-server for the tests: on a free loopback port, in a temporary directory of its
// own, with persistence off; stopped (and startable again on the same port) by the test. With
// TLS files it listens for TLS only, with certificates from a TestCA.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <hiredis/hiredis.h>

#include "support/raw_client.h"

namespace redis_test {

inline std::string makeTempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// What a TLS redis-server presents (cert, key) and trusts (ca), as PEM files.
struct TLSFiles {
  std::string cert, key, ca;
};

// A certificate authority of the test's own, made with the openssl command, that issues server
// certificates for the names asked.
class TestCA {
 public:
  TestCA() : dir_(makeTempDir("qm-ca")) {
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Quillmire Test CA'"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
       " -keyout " + dir_ + "/ca.key -out " + caFile());
  }
  ~TestCA() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string caFile() const { return dir_ + "/ca.crt"; }
  // A server certificate for san (e.g. "IP:127.0.0.1,DNS:localhost"), signed by this CA.
  TLSFiles Issue(const std::string& name, const std::string& san) const {
    const std::string base = dir_ + "/" + name;
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout " + base +
       ".key -out " + base + ".csr");
    {
      FILE* ext = std::fopen((base + ".ext").c_str(), "w");
      if (!ext) throw std::runtime_error("cannot write " + base + ".ext");
      std::fprintf(ext, "subjectAltName=%s\nextendedKeyUsage=serverAuth\n", san.c_str());
      std::fclose(ext);
    }
    sh("openssl x509 -req -days 2 -in " + base + ".csr -CA " + caFile() + " -CAkey " + dir_ + "/ca.key -CAcreateserial -extfile " +
       base + ".ext -out " + base + ".crt");
    return {base + ".crt", base + ".key", caFile()};
  }

 private:
  static void sh(const std::string& cmd) {
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  std::string dir_;
};


class RedisServer {
 public:
  explicit RedisServer(std::string password = {}, std::optional<TLSFiles> tls = {})
      : password_(std::move(password)), tls_(std::move(tls)), port_(testhttp::freePort()), dir_(makeTempDir("qm-redis")) {
    Start();
  }
  ~RedisServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1") const {
    return (tls_ ? "rediss://" : "redis://") + (password_.empty() ? std::string() : ":" + password_ + "@") + host + ":" +
           std::to_string(port_) + "/0";
  }

  void Start() {
    std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--dir", dir_, "--save", "", "--appendonly", "no",
                                     "--daemonize", "no"};
    if (tls_) {
      for (const char* a : {"--port", "0", "--tls-port"}) args.push_back(a);
      args.push_back(std::to_string(port_));
      for (const auto& [k, v] : {std::pair<const char*, const std::string*>{"--tls-cert-file", &tls_->cert},
                                 {"--tls-key-file", &tls_->key},
                                 {"--tls-ca-cert-file", &tls_->ca}}) {
        args.push_back(k);
        args.push_back(*v);
      }
      args.push_back("--tls-auth-clients");
      args.push_back("no");
    } else {
      args.push_back("--port");
      args.push_back(std::to_string(port_));
    }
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
    // Ready when it answers on its port (for TLS: takes connections there).
    for (int i = 0; i < 500; ++i) {
      bool up = false;
      if (tls_) {
        testhttp::RawClient probe;
        up = probe.connect(port_);
      } else {
        timeval tv{0, 100000};
        redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
        up = c && !c->err;
        if (c) redisFree(c);
      }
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
    if (tls_) return runTLS(args);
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
  // Through redis-cli, which has TLS: its raw output, error replies starting with "ERR".
  std::string runTLS(const std::vector<std::string>& args) const {
    std::string cmd = "REDISCLI_AUTH='" + password_ + "' redis-cli --tls --cacert '" + tls_->ca + "' -h 127.0.0.1 -p " +
                      std::to_string(port_);
    for (const auto& a : args) cmd += " '" + a + "'";
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return "";
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string password_;
  std::optional<TLSFiles> tls_;
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace redis_test
