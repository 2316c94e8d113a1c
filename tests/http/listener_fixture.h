#pragma once
// A real Listener on an ephemeral loopback port for the listener tests, and a gate for ordering
// events in handlers without sleeping.
#include "http/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <stdlib.h>
#include <unistd.h>

#include "support/raw_client.h"

namespace listener_test {

using namespace std::chrono_literals;

// A one-shot gate a handler can wait on, so tests order events without sleeping.
class Gate {
 public:
  void open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ListenerTest : public ::testing::Test {
 protected:
  void start(http::Handler h, http::ListenerOptions opts = {}) {
    opts.workerThreads = 8;
    server_ = std::make_unique<http::Listener>(opts, std::move(h));
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    port_ = server_->port();
    ASSERT_GT(port_, 0);
    serveResult_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(2s);
    if (serveResult_.valid()) {
      EXPECT_TRUE(errors::is(serveResult_.get(), http::ErrServerClosed()));
    }
  }

  // A handler that echoes what it saw of the request.
  static void echo(const http::Request& r, http::Response& w) {
    w.body = r.method + "|" + r.path + "|" + r.uri + "|" + r.query + "|" + r.host + "|" + r.body;
  }

  std::unique_ptr<http::Listener> server_;
  std::future<Error> serveResult_;
  int port_ = 0;
};

}  // namespace listener_test
