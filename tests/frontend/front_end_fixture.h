/*
 * Tests register Lua sources with router_, adjust settings_ if they need to, and call start(),
 * which opens a loopback port and serves it from a background thread. From then on get() and
 * post() send raw HTTP to port_ and return the parsed answer. The router and the log capture are
 * used by the test and by server threads at once, so each guards its data with a mutex. TearDown
 * takes the parts down in the reverse order of start().
 */
#pragma once
// The front-end test fixture: a real runner with real sessions behind a real listener, and a
// small fake router that compiles its scripts with the engine, so the tests need no routes
// directory.
#include "frontend/front_end.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>

#include "luajit/state.h"
#include "support/raw_client.h"
#include "runner/lualibs/env.h"
#include "runner/runner.h"
#include "utils/logger/logger.h"
#include "support/temp_dir.h"

namespace frontend_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Matches method and path exactly and knows no patterns, so a test that wants path parameters
// hands them to add() along with the concrete path.
class FakeRouter : public frontend::RouteSource {
 public:
  // Can be called while the server runs, and adding the same method and path again replaces the
  // route. A source that does not compile is still stored as found, with err set instead of
  // bytecode.
  void add(const std::string& method, const std::string& path, const std::string& source,
           std::vector<std::pair<std::string, std::string>> params = {}) {
    frontend::RouteInfo info;
    info.found = true;
    info.scriptPath = "/site/routes" + path + "/" + method + ".lua";
    info.params = std::move(params);
    // A state of its own, closed at once: only the bytecode is kept. Compiling happens before the
    // lock is taken, so lookups do not wait for it.
    luajit::State L = luajit::State::New();
    auto bc = L.CompileBytecode(source, method + ".lua");
    L.Close();
    if (bc.ok()) {
      info.bytecode = *bc;
    } else {
      info.err = bc.error();
    }
    std::lock_guard l(mu_);
    routes_[{method, path}] = std::move(info);
  }
  void GetRouteInfo(std::string_view method, std::string_view path, frontend::RouteInfo& out) override {
    std::lock_guard l(mu_);
    auto it = routes_.find({std::string(method), std::string(path)});
    // An unknown route overwrites out with an empty RouteInfo, so nothing from an earlier lookup
    // can remain in it.
    out = it == routes_.end() ? frontend::RouteInfo{} : it->second;
  }
  frontend::RouteStats GetRouteStats() override {
    std::lock_guard l(mu_);
    return {static_cast<int>(routes_.size()), 1024 * static_cast<int64_t>(routes_.size())};
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, frontend::RouteInfo> routes_;
};

// Collects log lines for as long as it lives. The logger is shared by the whole process, so a test
// holds one capture at a time, and the destructor takes out the sink that points to this object.
class LogCapture {
 public:
  LogCapture() {
    logger::instance().setSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { logger::instance().setSink(nullptr); }
  // Returns a copy, so callers can walk the lines while server threads go on logging.
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  // Counts the lines that contain needle; a line with two occurrences counts once.
  int count(const std::string& needle) {
    int n = 0;
    for (const auto& s : lines()) n += s.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline std::string sessionCookie(const testhttp::RawResponse& r) {
  for (const auto& [k, v] : r.headers) {
    // 13 is the length of "QuillmireSID=". If no semicolon follows, the length wraps to a huge
    // number and substr stops at the end of the value.
    if (k == "Set-Cookie" && v.rfind("QuillmireSID=", 0) == 0) return v.substr(13, v.find(';') - 13);
  }
  return "";
}

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base_ / "public");
    std::ofstream(base_ / "public" / "site.css") << "body { margin: 0 }";
    fs::create_directories(base_ / "fs");
    fs::create_directories(base_ / "data");
    settings_.staticDir = (base_ / "public").string();
    settings_.staticPrefix = "public";
    settings_.httpLogging = false;
  }
  void TearDown() override {
    // Serve() runs on the listener inside server_, so its thread must have returned, which get()
    // waits for, before server_ is destroyed. The runner closes last because the front end holds a
    // plain pointer to it.
    if (server_) {
      (void)server_->Shutdown(3s);
      serve_.get();
      server_.reset();
    }
    if (runner_) (void)runner_->Close();
  }

  // Settings are passed on in here, so a test changes settings_ before calling this.
  void start(bool debug = false, int poolSize = 2) {
    auto r = runner::NewRunner({runner::WithPoolSize(poolSize), runner::WithFsDir((base_ / "fs").string()),
                                runner::WithDataDir((base_ / "data").string())});
    ASSERT_TRUE(r.ok()) << r.error().text();
    runner_ = std::move(*r);
    settings_.poolSize = poolSize;
    server_ = std::make_unique<frontend::FrontEnd>(&router_, runner_.get(), settings_, debug);
    // Port 0 lets the system pick a free port, which is read back on the next line. Listen gives
    // an Error, which is true only on failure.
    ASSERT_FALSE(server_->listener().Listen("127.0.0.1:0"));
    port_ = server_->listener().port();
    serve_ = std::async(std::launch::async, [this] { return server_->listener().Serve(); });
  }

  std::optional<testhttp::RawResponse> get(const std::string& target, const std::string& headers = "") {
    return testhttp::fetch(port_, testhttp::get(target, headers));
  }
  // The method is a parameter so that a body can also be sent with PUT, PATCH or even GET.
  std::optional<testhttp::RawResponse> post(const std::string& target, const std::string& type, const std::string& body,
                                            const std::string& method = "POST") {
    return testhttp::fetch(port_, method + " " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: " + type +
                                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // The order of the members matters: base_ is built from tmp_, and server_ comes after router_
  // and runner_, whose pointers it holds, so it is destroyed before them.
  support::TempDir tmp_{"qm-front"};
  fs::path base_ = tmp_.path();
  frontend::Settings settings_;
  FakeRouter router_;
  std::unique_ptr<runner::Runner> runner_;
  std::unique_ptr<frontend::FrontEnd> server_;
  std::future<Error> serve_;
  int port_ = 0;
};

}  // namespace frontend_test
