// Module reload end to end with the real runner: an edited library module is what the next
// script run gets from require.
#include <gtest/gtest.h>

#include "runner/runner.h"
#include "watch_fixture.h"
#include "watchers/api.h"

namespace {

using namespace std::chrono_literals;
using namespace watchtest;

TEST(RunnerModuleReload, EditedModuleIsWhatTheNextRequireReturns) {
  TempDir t;
  writeFile(t / "lib/greet.lua", "return { text = 'v1' }");
  writeFile(t / "scripts/main.lua", "local g = require('greet')\nreturn g.text");
  age(t.path());
  auto r = runner::NewRunner({runner::WithPoolSize(2), runner::WithLibDirs({t / "lib"}), runner::WithFsDir(t / "fs"),
                              runner::WithDataDir(t / "data")});
  ASSERT_TRUE(r.ok()) << r.error().text();
  runner::Runner& run = **r;

  // Runs the script and turns every outcome into a string, so a failed run or a body of another
  // type shows up in the assertion message.
  auto body = [&]() -> std::string {
    auto res = run.RunScriptFile(t / "scripts/main.lua");
    if (!res.ok()) return "error: " + res.error().text();
    const auto* s = (*res)->Body.getIf<std::string>();
    return s ? *s : "not a string";
  };
  // This run loads v1 first. Without it, v2 below could simply be a first load and would prove
  // nothing about the refresh.
  ASSERT_EQ(body(), "v1");

  {
    // The inner scope ends the manager before the last run, while the runner its hook uses is
    // still alive.
    auto m = watchers::NewWatcherManager(1h);
    auto ws = watchers::WatchLuaModules(*m, run, {t / "lib"});
    ASSERT_TRUE(ws.ok());
    ASSERT_EQ(ws->size(), 1u);
    writeFile(t / "lib/greet.lua", "return { text = 'v2' }");
    m->checkAllDirectories();
    // The refresh happens in the callback, so running the script before the debounce ends could
    // still give v1.
    ASSERT_TRUE(waitUntil([&] { return !(*ws)[0]->debouncing(); }));
    ASSERT_FALSE(m->UnwatchDirectory(t / "lib"));
  }
  EXPECT_EQ(body(), "v2");
  EXPECT_FALSE(run.Close());
}

}  // namespace
