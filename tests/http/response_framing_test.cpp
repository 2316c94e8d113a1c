// What a handler's status and body may put on the wire, and how long a slow reader may take:
// a real Listener on a loopback port, spoken to over raw sockets.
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

#include "http/listener.h"
#include "support/raw_client.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class ResponseTest : public ::testing::Test {
 protected:
  void start(http::Handler h, http::ListenerOptions opts = {}) {
    opts.workerThreads = 4;
    server_ = std::make_unique<http::Listener>(opts, std::move(h));
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    port_ = server_->port();
    serveResult_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(2s);
    if (serveResult_.valid()) serveResult_.get();
  }

  std::unique_ptr<http::Listener> server_;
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

// A client whose receive window is small and that reads at its own pace.
class SlowReader {
 public:
  explicit SlowReader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~SlowReader() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

  // Reads until the connection ends or `total` bytes came, at most `perSecond` bytes a second
  // (0: as fast as they come); returns the bytes received.
  size_t read(size_t total, size_t perSecond = 0) {
    const auto begin = std::chrono::steady_clock::now();
    size_t got = 0;
    std::string buf(64 * 1024, '\0');
    while (got < total) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::recv(fd_, buf.data(), std::min(buf.size(), total - got), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (perSecond) std::this_thread::sleep_until(begin + std::chrono::microseconds(got * 1000000 / perSecond));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The write timeout counts time without progress, not the time the whole response takes.
TEST_F(ResponseTest, AResponseReadSlowlyArrivesWholeAndAStalledReaderIsDropped) {
  // Well past what the kernel buffers hold (a few MiB on loopback), so that the server still
  // writes when the timeout has passed.
  const size_t size = 12u << 20;
  const fs::path file = fs::temp_directory_path() / ("qm-slow-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 'x');
    for (size_t i = 0; i < size / block.size(); ++i) out << block;
  }
  const std::string memoryBody(size, 'y');
  http::ListenerOptions opts;
  // Long enough for the kernel, which wakes a writer only once a good part of the send buffer
  // is free again.
  opts.writeTimeout = 1500ms;
  start(
      [&](const http::Request& r, http::Response& w) {
        if (r.path == "/file") {
          int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
          w.file = http::FileSlice{std::make_shared<const http::OpenFile>(fd), 0, size, nullptr};
        } else {
          w.body = memoryBody;
        }
      },
      opts);
  for (const char* path : {"/file", "/memory"}) {
    SCOPED_TRACE(path);
    // 3 MiB/s: about twice the timeout for the whole, with progress all the time.
    SlowReader slow(port_);
    ASSERT_TRUE(slow.ok());
    ASSERT_TRUE(slow.send(testhttp::get(path, "Connection: close\r\n")));
    auto begin = std::chrono::steady_clock::now();
    size_t got = slow.read(SIZE_MAX, 3u << 20);
    EXPECT_GT(std::chrono::steady_clock::now() - begin, opts.writeTimeout);
    EXPECT_GT(got, size);  // head and body
    EXPECT_LT(got, size + 1024);

    // Stops reading after the first bytes: dropped once the timeout passes without progress.
    SlowReader stalled(port_);
    ASSERT_TRUE(stalled.ok());
    ASSERT_TRUE(stalled.send(testhttp::get(path, "Connection: close\r\n")));
    EXPECT_EQ(stalled.read(1), 1u);
    std::this_thread::sleep_for(opts.writeTimeout + 1500ms);
    EXPECT_LT(stalled.read(SIZE_MAX), size);
  }
  fs::remove(file);
}

}  // namespace
