// What a handler's status and body may put on the wire, and how long a slow reader may take:
// a real HttpServer on a loopback port, spoken to over raw sockets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "http/http_server.h"
#include "raw_client.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ResponseTest : public ::testing::Test {
 protected:
  void start(http::Handler h, http::ServerOptions opts = {}) {
    opts.workerThreads = 4;
    server_ = std::make_unique<http::HttpServer>(opts, std::move(h));
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    port_ = server_->port();
    serveResult_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(2s);
    if (serveResult_.valid()) serveResult_.get();
  }

  std::unique_ptr<http::HttpServer> server_;
  std::future<Error> serveResult_;
  int port_ = 0;
};

// A handler answering /status/N with status N and a body; anything else with its path.
void statusHandler(const http::Request& r, http::Response& w) {
  if (r.path.rfind("/status/", 0) == 0) {
    w.status = std::stoi(r.path.substr(8));
    w.body = "BODY THAT MUST NOT LEAK";
    return;
  }
  w.body = "next: " + r.path;
}

TEST_F(ResponseTest, StatusesWithoutBodiesSendNoneAndKeepTheConnectionInStep) {
  start(statusHandler);
  struct Case {
    int set;       // by the handler
    int sent;      // on the wire
    bool hasBody;  // a body with its Content-Length
  } cases[] = {
      {200, 200, true}, {204, 204, false}, {304, 304, false}, {205, 205, true},
      // An interim status is no final answer: the client would wait for one forever.
      {100, 500, true}, {101, 500, true}, {103, 500, true}, {199, 500, true},
      // Outside 100-999 as ever: 500.
      {99, 500, true}, {1000, 500, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    testhttp::RawClient client;
    ASSERT_TRUE(client.connect(port_));
    // Both requests at once: the second answer must be read exactly where the first ends.
    ASSERT_TRUE(client.send(testhttp::get("/status/" + std::to_string(c.set)) + testhttp::get("/after")));
    auto first = client.read(10000, false, /*keepInterim=*/true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, c.sent);
    EXPECT_EQ(first->header("Content-Length").has_value(), c.hasBody);
    EXPECT_EQ(first->header("Content-Type").has_value(), c.hasBody);
    if (c.hasBody) {
      EXPECT_EQ(first->body, "BODY THAT MUST NOT LEAK");
    }
    auto second = client.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "next: /after");
  }
}

}  // namespace
