// Route reload end to end with the real router: a script added or edited while watched is what
// the router serves after the rebuild.
#include <gtest/gtest.h>

#include "router/router.h"
#include "watch_fixture.h"
#include "watchers/api.h"

namespace {

using namespace std::chrono_literals;
using namespace watchtest;

TEST(RouterRouteReload, NewDirectoryAndEditedScriptAreServedAfterTheRebuild) {
  TempDir t;
  writeFile(t / "routes/GET.lua", "return 'home'");
  age(t.path());
  auto [router, err] = router::NewLuaRouter(t / "routes");
  ASSERT_TRUE(router) << err.text();
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(router->GetRouteInfo("GET", "/hello").found);

  LogCapture log;
  auto m = watchers::NewWatcherManager(1h);
  auto w = watchers::WatchLuaRouter(*m, *router, t / "routes");
  ASSERT_TRUE(w.ok()) << w.error().text();
  auto settle = [&] {
    m->checkAllDirectories();
    return waitUntil([&] { return !(*w)->debouncing(); });
  };

  writeFile(t / "routes/hello/GET.lua", "return 'hi'");
  ASSERT_TRUE(settle());
  auto info = router->GetRouteInfo("GET", "/hello");
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.scriptPath, t / "routes/hello/GET.lua");
  EXPECT_FALSE(info.err);

  // A broken edit: the rebuild reports it as a callback error and the route carries the error.
  writeFile(t / "routes/hello/GET.lua", "return (");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(router->GetRouteInfo("GET", "/hello").err);
  EXPECT_EQ(log.matching("Callback error"), (std::vector<std::string>{"[E] [Watcher] [" + t / "routes" +
                                                           "] Callback error: some routes failed to compile"}));
  ASSERT_FALSE(m->UnwatchDirectory(t / "routes"));
}

}  // namespace
