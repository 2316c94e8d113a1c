// A handler waiting on a slow outbound request holds one Lua state, not the server: other
// requests are answered meanwhile by the other states.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include "frontend/front_end.h"
#include "luajit/state.h"
#include "support/raw_client.h"
#include "support/http_test_server.h"
#include "runner/runner.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// An in-memory route table that stands in for a router reading files. The map has no lock, so the
// routes must be added before the server starts looking them up from its own threads.
class Routes : public frontend::RouteSource {
 public:
  // The source is compiled in a temporary state that is closed again, and the server receives just
  // the bytecode. If compilation fails, the route is still found but its bytecode is empty.
  void add(const std::string& path, const std::string& source) {
    frontend::RouteInfo info;
    info.found = true;
    info.scriptPath = "/site/routes" + path + "/GET.lua";
    luajit::State L = luajit::State::New();
    auto bc = L.CompileBytecode(source, "GET.lua");
    L.Close();
    info.bytecode = bc.ok() ? *bc : "";
    routes_[path] = std::move(info);
  }
  // The output is overwritten on a miss too, so a caller that reuses its RouteInfo does not see
  // the previous route.
  void GetRouteInfo(std::string_view method, std::string_view path, frontend::RouteInfo& out) override {
    auto it = routes_.find(std::string(path));
    out = method == "GET" && it != routes_.end() ? it->second : frontend::RouteInfo{};
  }
  frontend::RouteStats GetRouteStats() override { return {static_cast<int>(routes_.size()), 0}; }

 private:
  std::map<std::string, frontend::RouteInfo> routes_;
};

TEST(OutboundCall, ASlowUpstreamDoesNotStallOtherRequests) {
  testhttpd::Server upstream([](const testhttpd::Request&) {
    testhttpd::Reply r;
    // The 3 second delay is what the time limits below are measured against.
    r.delay = 3s;
    r.body = "upstream answer";
    return r;
  });
  // The process ID in the name keeps test processes running at the same time out of each other's
  // directories.
  const fs::path base = fs::temp_directory_path() / ("qm-outbound-" + std::to_string(::getpid()));
  fs::create_directories(base / "fs");
  fs::create_directories(base / "data");

  Routes routes;
  routes.add("/slow", "return 'slow: ' .. __http_request('GET', '" + upstream.url("/") + "').body");
  routes.add("/fast", "return 'fast'");
  // Two states are the minimum for this test: /slow holds one and /fast needs the other. With a
  // single state the fast requests would have to wait.
  auto runner = runner::NewRunner({runner::WithPoolSize(2), runner::WithFsDir((base / "fs").string()),
                                   runner::WithDataDir((base / "data").string())});
  ASSERT_TRUE(runner.ok()) << runner.error().text();
  frontend::Settings settings;
  settings.httpLogging = false;
  settings.poolSize = 2;
  frontend::FrontEnd server(&routes, runner->get(), settings, false);
  // Port 0 lets the system choose a free port, so the real number can be read only after Listen
  // has succeeded.
  ASSERT_FALSE(server.listener().Listen("127.0.0.1:0"));
  const int port = server.listener().port();
  // Serve blocks until the server is shut down, so it runs on its own thread.
  auto serving = std::async(std::launch::async, [&] { return server.listener().Serve(); });

  testhttp::RawClient slow;
  ASSERT_TRUE(slow.connect(port));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send(testhttp::get("/slow")));
  // The slow handler is waiting on the upstream once the upstream has its request.
  for (int i = 0; i < 200 && upstream.served() == 0; i++) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(upstream.served(), 1u);

  for (int i = 0; i < 5; i++) {
    const auto sent = std::chrono::steady_clock::now();
    auto r = testhttp::fetch(port, testhttp::get("/fast"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_EQ(r->body, "fast") << i;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s) << i;
  }
  // The limit is below the upstream's 3 seconds, so the five fast answers must have arrived while
  // the slow handler was still waiting.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the fast requests did not wait for the slow one";

  auto done = slow.read(10000);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "slow: upstream answer");
  // This confirms that the slow request really waited for the upstream; without it the test could
  // pass with nothing blocking.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);

  (void)server.Shutdown(3s);
  // Shutdown comes first because this get() returns only when Serve does. The runner is closed
  // after that, and its directories are removed last.
  serving.get();
  (void)(*runner)->Close();
  fs::remove_all(base);
}

}  // namespace
