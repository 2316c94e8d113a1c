// End-to-end tests of the listener's threads and lifetime: blocked handlers and spare threads,
// shutdown within its limit, timeouts, many clients, binding.
#include <numeric>

#include "listener_fixture.h"

using namespace std::chrono_literals;
using listener_test::Gate;
using listener_test::ListenerTest;
using testhttp::RawClient;

namespace {

TEST_F(ListenerTest, ABlockedHandlerDoesNotStallOtherConnections) {
  Gate release, entered;
  start([&](const http::Request& r, http::Response& w) {
    if (r.path == "/block") {
      entered.open();
      release.wait();
    }
    w.body = r.path;
  });
  RawClient blocked;
  ASSERT_TRUE(blocked.connect(port_));
  ASSERT_TRUE(blocked.send(testhttp::get("/block")));
  ASSERT_TRUE(entered.wait());
  for (int i = 0; i < 5; ++i) {  // served while /block still holds its worker
    auto r = testhttp::fetch(port_, testhttp::get("/fast"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/fast");
  }
  release.open();
  auto b = blocked.read();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "/block");
}

TEST_F(ListenerTest, HandlersBlockedOnTheOnlyIOThreadDoNotStallOtherConnections) {
  // One I/O thread: each blocked handler holds a thread, and the connections behind it still
  // get served, also once a second handler blocks on the thread that took over.
  Gate release, enteredA, enteredB;
  start(
      [&](const http::Request& r, http::Response& w) {
        if (r.path == "/a") enteredA.open();
        if (r.path == "/b") enteredB.open();
        if (r.path == "/a" || r.path == "/b") release.wait();
        w.body = r.path;
      },
      [] {
        http::ListenerOptions o;
        o.ioThreads = 1;
        return o;
      }());
  RawClient a, b;
  ASSERT_TRUE(a.connect(port_));
  ASSERT_TRUE(a.send(testhttp::get("/a")));
  ASSERT_TRUE(enteredA.wait());
  ASSERT_TRUE(b.connect(port_));
  ASSERT_TRUE(b.send(testhttp::get("/b")));
  ASSERT_TRUE(enteredB.wait());
  for (int i = 0; i < 3; ++i) {
    auto r = testhttp::fetch(port_, testhttp::get("/fast"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "/fast");
  }
  release.open();
  auto ra = a.read(), rb = b.read();
  ASSERT_TRUE(ra);
  ASSERT_TRUE(rb);
  EXPECT_EQ(ra->body, "/a");
  EXPECT_EQ(rb->body, "/b");
  // Keep-alive still works on a connection whose handler blocked.
  ASSERT_TRUE(a.send(testhttp::get("/again")));
  auto again = a.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "/again");
}

TEST_F(ListenerTest, AnAnswerReadyBeforeAHandlerBlocksStillGoesOut) {
  // The lane sends the answers of one round of events together, at its end. /fast and /block
  // wait together while /pause holds the only I/O thread, so the thread lent to the lane takes
  // them in one round: /fast's answer must not wait for /block to end.
  Gate release, paused, blocked;
  start(
      [&](const http::Request& r, http::Response& w) {
        if (r.path == "/pause") paused.open();
        if (r.path == "/block") blocked.open();
        if (r.path == "/pause" || r.path == "/block") release.wait();
        w.body = r.path;
      },
      [] {
        http::ListenerOptions o;
        o.ioThreads = 1;
        return o;
      }());
  RawClient p, f, b;
  ASSERT_TRUE(p.connect(port_) && f.connect(port_) && b.connect(port_));
  ASSERT_TRUE(p.send(testhttp::get("/pause")));
  ASSERT_TRUE(paused.wait());
  ASSERT_TRUE(f.send(testhttp::get("/fast")));
  ASSERT_TRUE(b.send(testhttp::get("/block")));
  ASSERT_TRUE(blocked.wait());
  auto rf = f.read(5000);
  release.open();
  ASSERT_TRUE(rf);
  EXPECT_EQ(rf->body, "/fast");
  auto rp = p.read(), rb = b.read();
  ASSERT_TRUE(rp && rb);
  EXPECT_EQ(rb->body, "/block");
}

TEST_F(ListenerTest, GracefulShutdownFinishesRunningRequestAndStopsAccepting) {
  Gate release, entered;
  start([&](const http::Request& r, http::Response& w) {
    if (r.path == "/slow") {
      entered.open();
      release.wait();
    }
    w.body = "done " + r.path;
  });
  RawClient idle;  // a keep-alive connection between requests: closed at once
  ASSERT_TRUE(idle.connect(port_));
  ASSERT_TRUE(idle.send(testhttp::get("/warm")));
  ASSERT_TRUE(idle.read());

  RawClient running;
  ASSERT_TRUE(running.connect(port_));
  ASSERT_TRUE(running.send(testhttp::get("/slow")));
  ASSERT_TRUE(entered.wait());

  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(10s); });
  EXPECT_TRUE(idle.waitClosed());
  // The listener is closed: a new connection is refused.
  for (int i = 0; i < 100; ++i) {
    RawClient late;
    if (!late.connect(port_)) break;
    std::this_thread::sleep_for(10ms);
    ASSERT_LT(i, 99) << "still accepting";
  }
  EXPECT_EQ(shutdown.wait_for(0ms), std::future_status::timeout);  // waits for /slow
  release.open();
  auto r = running.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_FALSE(shutdown.get());
  EXPECT_TRUE(errors::is(serveResult_.get(), http::ErrServerClosed()));
  server_.reset();
}

TEST_F(ListenerTest, ShutdownPastItsLimitReportsTheDeadline) {
  // The stuck handler outlives the server and this test: it holds its own gates.
  auto release = std::make_shared<Gate>(), entered = std::make_shared<Gate>();
  start([release, entered](const http::Request&, http::Response& w) {
    entered->open();
    release->wait();
    w.body = "late";
  });
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send(testhttp::get("/stuck")));
  ASSERT_TRUE(entered->wait());
  Error err = server_->Shutdown(200ms);
  EXPECT_EQ(err.text(), "context deadline exceeded");
  release->open();
  EXPECT_TRUE(errors::is(serveResult_.get(), http::ErrServerClosed()));
  server_.reset();
}

TEST_F(ListenerTest, IdleAndSlowClientsAreTimedOut) {
  http::ListenerOptions opts;
  opts.idleTimeout = 300ms;
  opts.readTimeout = 300ms;
  start(echo, opts);
  RawClient idle;
  ASSERT_TRUE(idle.connect(port_));
  ASSERT_TRUE(idle.send(testhttp::get("/x")));
  ASSERT_TRUE(idle.read());
  EXPECT_TRUE(idle.waitClosed(5000));

  RawClient slow;  // a request that never finishes its header
  ASSERT_TRUE(slow.connect(port_));
  ASSERT_TRUE(slow.send("GET /x HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_TRUE(slow.waitClosed(5000));
  EXPECT_EQ(slow.pending(), "");  // closed without an answer
  auto ok = testhttp::fetch(port_, testhttp::get("/after"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// With the round's reads and sends batched and without: many clients at once fill the rounds,
// pipelining and answers larger than a socket takes at once leave sends short.
class ListenerRoundsTest : public ListenerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ListenerRoundsTest, ManyConcurrentKeepAliveClientsEachGetTheirOwnAnswers) {
  http::ListenerOptions opts;
  opts.batchedIo = GetParam();
  const std::string big(300 * 1024, 'b');
  // A file answer: its head waits for the round with the others, its bytes follow it.
  char path[] = "/tmp/quillmire-rounds-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  std::string content;
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + ",";
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  auto file = std::make_shared<const http::OpenFile>(fd);
  start(
      [&](const http::Request& r, http::Response& w) {
        if (r.query == "file") return void(w.file = http::FileSlice{file, 0, content.size(), nullptr});
        echo(r, w);
        if (r.query == "big") w.body += big;
      },
      opts);
  constexpr int kClients = 32, kRequests = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient cl;
      if (!cl.connect(port_)) return;
      for (int i = 0; i < kRequests; ++i) {
        std::string body = "c" + std::to_string(c) + "r" + std::to_string(i);
        // Every fifth request pipelines a second one behind it; every seventh has a large
        // answer, and another seventh a file.
        const std::string query = i % 7 == 3 ? "big" : i % 7 == 5 ? "file" : "";
        std::string req = "POST /x" + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
        bool pipelined = i % 5 == 0;
        if (!cl.send(pipelined ? req + req : req)) return;
        const std::string want = query == "file" ? content
                                 : "POST|/x|/x" + (query.empty() ? "" : "?" + query) + "|" + query + "|t|" + body + (query.empty() ? "" : big);
        for (int k = 0; k < (pipelined ? 2 : 1); ++k) {
          auto r = cl.read();
          if (r && r->body == want) ++good;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), kClients * (kRequests + kRequests / 5));
}

INSTANTIATE_TEST_SUITE_P(BatchedAndNot, ListenerRoundsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Batched" : "OneCallEach"; });

TEST_F(ListenerTest, NewConnectionsSpreadOverTheLanesWithinTwoOfAnEvenShare) {
  // Each lane accepts on its own socket of the port; the kernel picks the socket by a hash of
  // the addresses, which alone leaves some lanes far fuller than others over a few dozen.
  constexpr size_t kLanes = 4, kClients = 32;
  start(echo, [] {
    http::ListenerOptions o;
    o.ioThreads = kLanes;
    return o;
  }());
  std::vector<RawClient> clients(kClients);
  for (RawClient& c : clients) {
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.send(testhttp::get("/x")));
    auto r = c.read();  // answered, so registered with its lane
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET|/x|/x||test|");
  }
  std::vector<size_t> perLane = server_->ConnectionsPerLane();
  ASSERT_EQ(perLane.size(), kLanes);
  auto open = [&] {
    perLane = server_->ConnectionsPerLane();
    return std::accumulate(perLane.begin(), perLane.end(), size_t{0});
  };
  EXPECT_EQ(open(), kClients);
  for (size_t n : perLane) EXPECT_LE(n, kClients / kLanes + 2);
  // Closed connections leave their lane's count.
  clients.clear();
  auto until = std::chrono::steady_clock::now() + 3s;
  while (open() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(open(), 0u);
}

TEST(ListenerListen, PortInUseIsReturnedAsAnError) {
  http::Listener a({}, [](const http::Request&, http::Response&) {});
  ASSERT_FALSE(a.Listen("127.0.0.1:0"));
  http::Listener b({}, [](const http::Request&, http::Response&) {});
  Error err = b.ListenAndServe("127.0.0.1:" + std::to_string(a.port()));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("address already in use"), std::string::npos) << err.text();
  EXPECT_TRUE(b.Listen("nonsense"));
  EXPECT_TRUE(http::Listener({}, nullptr).Listen(":99999"));
}

TEST(ListenerListen, ColonPortListensOnIPv4AndIPv6) {
  http::Listener s({}, [](const http::Request& r, http::Response& w) { w.body = r.remoteAddr.substr(0, 1); });
  ASSERT_FALSE(s.Listen(":0"));
  auto serve = std::async(std::launch::async, [&] { return s.Serve(); });
  auto v4 = testhttp::fetch(s.port(), testhttp::get("/"));
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->body, "1");  // 127.0.0.1, reported as IPv4 and not as a mapped address
  RawClient c6;
  if (c6.connect(s.port(), "::1")) {  // hosts without IPv6 loopback skip this half
    ASSERT_TRUE(c6.send(testhttp::get("/")));
    auto v6 = c6.read();
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->body, "[");
  }
  EXPECT_FALSE(s.Shutdown(2s));
  EXPECT_TRUE(errors::is(serve.get(), http::ErrServerClosed()));
}

}  // namespace
