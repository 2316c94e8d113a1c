// The listener's steady state allocates nothing per request: keep-alive requests, pipelined or
// not, reuse the connection's buffers and the request's strings. Counted with a replaced global
// operator new that tallies the allocations of the lane thread that ran the first handler, so
// neither the client nor a spare the supervisor may lend the lane on a loaded machine (whose
// first requests warm its own thread-local buffers) counts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>

#include "http/listener.h"
#include "support/raw_client.h"

// The replacement pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<long> serverAllocations{0};
thread_local bool servingThread = false;
std::atomic<std::thread::id> laneThread{};

// Called by the handler: marks the lane's own thread as the one whose allocations count.
void markServingThread() {
  std::thread::id none{};
  laneThread.compare_exchange_strong(none, std::this_thread::get_id());
  servingThread = laneThread.load() == std::this_thread::get_id();
}
}  // namespace

void* operator new(size_t n) {
  if (servingThread) serverAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

TEST(ListenerAllocations, KeepAliveRequestsAllocateNothingOnceWarm) {
  http::ListenerOptions opts;
  opts.ioThreads = 1;
  // The handler itself keeps to storage the response already has.
  http::Listener server(opts, [](const http::Request& r, http::Response& w) {
    markServingThread();
    w.status = r.header("X-Probe") ? 200 : 400;
    w.body.assign(r.path);
  });
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  auto serve = std::async(std::launch::async, [&] { return server.Serve(); });
  testhttp::RawClient c;
  ASSERT_TRUE(c.connect(server.port()));
  std::string one = "GET /some/path?q=1 HTTP/1.1\r\nHost: test\r\nX-Probe: 1\r\nCookie: QuillmireSID=abcdefghijklmnopqrstu\r\n"
                    "User-Agent: a user agent string longer than fifteen bytes\r\n\r\n";
  std::string post = "POST /form HTTP/1.1\r\nHost: test\r\nX-Probe: 1\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'f');
  auto round = [&] {
    ASSERT_TRUE(c.send(one + post + one));
    for (int i = 0; i < 3; ++i) {
      auto r = c.read();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200);
    }
  };
  for (int i = 0; i < 20; ++i) round();  // warm: buffers and strings reach their sizes
  long before = serverAllocations.load();
  for (int i = 0; i < 100; ++i) round();
  long during = serverAllocations.load() - before;
  EXPECT_EQ(during, 0) << "allocations by the server for 300 requests";
  c.close();
  EXPECT_FALSE(server.Shutdown(2s));
  serve.get();
}

}  // namespace
