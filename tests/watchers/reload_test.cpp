// The reload watchers: routes directory -> router rebuild, library directories -> module refresh.
#include <gtest/gtest.h>

#include <atomic>

#include "watch_fixture.h"
#include "watchers/api.h"
#include "support/cases.h"

namespace {

using namespace std::chrono_literals;
using watchers::NewWatcherManager;
using watchers::WatcherManager;
using namespace watchtest;

// Stands in for the router: counts rebuilds and returns a chosen error.
struct FakeRouter {
  // Atomic because the watcher's callback raises it while the test thread polls it.
  std::atomic<int> refreshes{0};
  // Empty by default, which makes Refresh succeed. A test that wants a failing rebuild sets it
  // before any change is made, as it is read without a lock.
  Error result;
  Error Refresh() {
    ++refreshes;
    return result;
  }
  // The hook keeps a pointer to this object, so the router must be declared before the manager
  // that may still call it during teardown.
  watchers::RouterRefreshHook hook() {
    return [this] { return Refresh(); };
  }
};

// Stands in for the runner: records every path it is told about, in order.
struct FakeRunner {
  std::mutex mu;
  std::vector<std::string> paths;
  bool NotifyFileChanged(const std::string& path) {
    std::lock_guard lock(mu);
    paths.push_back(path);
    return true;
  }
  // Returns a copy made under the lock, so the caller can compare it while callbacks may still be
  // adding paths.
  std::vector<std::string> notified() {
    std::lock_guard lock(mu);
    return paths;
  }
  // Like the router's hook, this captures the object by pointer, so the runner has to outlive the
  // manager.
  watchers::ModuleChangedHook hook() {
    return [this](const std::string& p) { return NotifyFileChanged(p); };
  }
};

// Runs one check by hand and waits until the callback it scheduled (if any) has run.
void checkAndSettle(WatcherManager& m, const std::vector<std::shared_ptr<watchers::DirectoryWatcher>>& ws) {
  m.checkAllDirectories();
  // A watcher without changes is not debouncing and passes at once. The others are waited for up
  // to 5 seconds each. A failing ASSERT leaves only this helper, not the test that called it.
  for (const auto& w : ws) ASSERT_TRUE(waitUntil([&] { return !w->debouncing(); }));
}

struct RouteCase {
  const char* name;
  std::function<void(const TempDir&)> change;
  // Makes a failure message show the case name instead of the raw bytes of the struct.
  friend void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }
};

class RouterReload : public ::testing::TestWithParam<RouteCase> {};

// Any change of any entry below the routes directory rebuilds the router once.
TEST_P(RouterReload, RebuildsOnce) {
  TempDir t;
  writeFile(t / "routes/index.lua", "return 'home'");
  writeFile(t / "routes/api/GET.lua", "return 'api'");
  age(t.path());
  FakeRouter router;
  auto m = NewWatcherManager(1h);
  auto w = watchers::WatchLuaRouter(*m, router.hook(), t / "routes");
  ASSERT_TRUE(w.ok()) << w.error().text();
  // The caller gives neither a debounce nor a recursive flag, so both values are chosen by
  // WatchLuaRouter.
  EXPECT_EQ((*w)->DebounceTime(), 300ms);
  EXPECT_TRUE((*w)->Recursive());

  GetParam().change(t);
  checkAndSettle(*m, {*w});
  // One rebuild, even where a single change touches several entries: the new directory [id] also
  // moves the time of routes, and both fall into the same callback.
  EXPECT_EQ(router.refreshes.load(), 1);
  // Nothing changed since: the next check rebuilds nothing.
  checkAndSettle(*m, {*w});
  EXPECT_EQ(router.refreshes.load(), 1);
}

// The cases cover edits, additions and deletions. Neither the empty directory nor notes.md is a
// script, but both still cause a rebuild: unlike the module watcher, this one does not filter by
// file type.
INSTANTIATE_TEST_SUITE_P(
    Changes, RouterReload,
    ::testing::Values(
        RouteCase{"RewrittenScript", [](const TempDir& t) { writeFile(t / "routes/api/GET.lua", "return 'v2'"); }},
        RouteCase{"NewEmptyDirectory", [](const TempDir& t) { fs::create_directory(t / "routes/[id]"); }},
        RouteCase{"NewNonScriptFile", [](const TempDir& t) { writeFile(t / "routes/api/notes.md", "x"); }},
        RouteCase{"DeletedScript", [](const TempDir& t) { fs::remove(t / "routes/api/GET.lua"); }}),
    support::CaseName());

TEST(RouterReloadPoll, RewrittenScriptRebuildsTheRouterAfterThePollAndQuietPeriod) {
  TempDir t;
  writeFile(t / "routes/GET.lua", "return 1");
  age(t.path());
  FakeRouter router;
  auto m = NewWatcherManager(50ms);
  auto w = watchers::WatchLuaRouter(*m, router.hook(), t / "routes");
  ASSERT_TRUE(w.ok());
  writeFile(t / "routes/GET.lua", "return 2");
  // The rebuild comes after at most about 50ms of polling plus 300ms of quiet, well inside the 5
  // second limit. Waiting for the debounce to end afterwards lets a second, unwanted rebuild show
  // up in the exact count below.
  ASSERT_TRUE(waitUntil([&] { return router.refreshes.load() >= 1; }));
  ASSERT_TRUE(waitUntil([&] { return !(*w)->debouncing(); }));
  EXPECT_EQ(router.refreshes.load(), 1);
}

TEST(RouterReloadLog, StartLineAndFailedRebuild) {
  TempDir t;
  writeFile(t / "routes/GET.lua", "return 1");
  age(t.path());
  const std::string dir = t / "routes";
  for (bool colours : {false, true}) {
    SCOPED_TRACE(colours ? "colours" : "plain");
    color::colorsEnabled = colours;
    // Built while the colour flag has this pass's value, since color::Yellow adds escape codes
    // only when the flag is on.
    const std::string startLine = "[I] Started watching Lua routes! " + color::Yellow(dir);
    // Turns off the logger's own colours, so that the only escape codes left in a line are those
    // inside the message.
    LogCapture log;
    FakeRouter router;
    auto m = NewWatcherManager(1h);
    router.result = errors::New("some routes failed to compile");
    auto w = watchers::WatchLuaRouter(*m, router.hook(), dir);
    // Reset before the ASSERT, which would otherwise leave the test on failure with the global
    // flag still on for later tests.
    color::colorsEnabled = false;
    ASSERT_TRUE(w.ok());
    // Proves that the two passes really differ. Without it, the comparison below would also hold
    // if Yellow never added any colour.
    EXPECT_EQ(startLine.find("\x1b[") != std::string::npos, colours);
    EXPECT_EQ(log.matching("[I]"), (std::vector<std::string>{startLine}));

    // Each pass writes new text, so the file goes from 1 to 2 to 3 and the second pass changes
    // what the first one left behind.
    writeFile(t / "routes/GET.lua", colours ? "return 3" : "return 2");
    checkAndSettle(*m, {*w});
    EXPECT_EQ(log.matching("[E]"),
              (std::vector<std::string>{"[E] [Watcher] [" + dir + "] Callback error: some routes failed to compile"}));
  }
}

TEST(RouterReloadErrors, AlreadyWatchedDirectoryIsWrapped) {
  TempDir t;
  FakeRouter router;
  auto m = NewWatcherManager(1h);
  // Takes the directory first, so that the router watcher runs into an existing key. The log
  // capture starts only after this.
  ASSERT_TRUE(m->WatchDirectory(t.path(), nullptr, 0s, false).ok());
  LogCapture log;
  auto w = watchers::WatchLuaRouter(*m, router.hook(), t.path());
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "failed to watch directory: already watching directory");
  // The added prefix changes the text only: the original error can still be found inside the
  // wrapped one.
  EXPECT_TRUE(errors::is(w.error(), watchers::kAlreadyWatching));
  EXPECT_TRUE(log.matching("Started watching").empty());
}

TEST(ModuleWatch, OneWatcherPerDirectoryEachWithItsStartLine) {
  TempDir t;
  fs::create_directories(t / "lib");
  fs::create_directories(t / "lib2");
  FakeRunner runner;
  auto m = NewWatcherManager(1h);
  LogCapture log;
  // The duplicate entry can't get a second watcher and is left out; a missing directory is
  // still watched (it may appear later).
  auto ws = watchers::WatchLuaModules(*m, runner.hook(), {t / "lib", t / "lib2", t / "lib", t / "missing"});
  ASSERT_TRUE(ws.ok());
  // Four entries minus the duplicate give three watchers, in the order in which the directories
  // were listed.
  ASSERT_EQ(ws->size(), 3u);
  EXPECT_EQ((*ws)[0]->Dir(), t / "lib");
  EXPECT_EQ((*ws)[1]->Dir(), t / "lib2");
  EXPECT_EQ((*ws)[2]->Dir(), t / "missing");
  for (const auto& w : *ws) {
    EXPECT_TRUE(w->Recursive());
    EXPECT_EQ(w->DebounceTime(), 300ms);
  }
  EXPECT_EQ(log.matching("[I]"), (std::vector<std::string>{"[I] Started watching Lua modules! " + t / "lib",
                                                           "[I] Started watching Lua modules! " + t / "lib2",
                                                           "[I] Started watching Lua modules! " + t / "missing"}));
  EXPECT_EQ(m->watcherCount(), 3u);

  // An empty list is not an error; it gives an empty result.
  auto none = watchers::WatchLuaModules(*m, runner.hook(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// One change to the tree and the paths the runner should hear of. The paths are relative because
// the temporary directory does not exist yet when the cases are set up.
struct ModuleCase {
  const char* name;
  std::function<void(const TempDir&)> change;
  std::vector<std::string> want;  // notified paths relative to the temp dir, in order
  friend void PrintTo(const ModuleCase& c, std::ostream* os) { *os << c.name; }
};

class ModuleReload : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleReload, NotifiesTheRunnerOfNewAndChangedScripts) {
  TempDir t;
  writeFile(t / "lib/util.lua", "return {}");
  writeFile(t / "lib/db/users.lua", "return {}");
  writeFile(t / "lib/README.md", "docs");
  writeFile(t / "lib2/extra.lua", "return {}");
  age(t.path());
  FakeRunner runner;
  auto m = NewWatcherManager(1h);
  auto ws = watchers::WatchLuaModules(*m, runner.hook(), {t / "lib", t / "lib2"});
  ASSERT_TRUE(ws.ok());
  ASSERT_EQ(ws->size(), 2u);

  GetParam().change(t);
  // Every case changes something, so a callback ran and what it passed on is final.
  bool anyChange = false;
  m->checkAllDirectories();
  // Needed for the four cases that expect no notification: without it they would also pass if the
  // change had gone unnoticed, instead of being noticed and filtered out.
  for (const auto& w : *ws) anyChange = anyChange || !w->changedFiles().empty();
  ASSERT_TRUE(anyChange);
  for (const auto& w : *ws) ASSERT_TRUE(waitUntil([&] { return !w->debouncing(); }));

  // The full list is compared, order included. This works because each case changes only one of
  // the two directories, so the timing of two separate callbacks plays no part.
  std::vector<std::string> want;
  for (const auto& rel : GetParam().want) want.push_back(t / rel);
  EXPECT_EQ(runner.notified(), want);
}

// Runs fn and then puts back the modification time dir had before. Adding or removing an entry
// normally moves that time, so this hides the change of the directory itself and leaves only the
// change of the entry to be found.
void keepingTime(const std::string& dir, const std::function<void()>& fn) {
  timespec ts = mtimeOf(dir);
  fn();
  setMtime(dir, ts);
}

// The name new.lua.d contains .lua but belongs to a directory, so it is not passed on. A rename
// keeps the file's old modification time, so helpers.lua has to be recognised by its unknown path,
// and the old name is not notified.
INSTANTIATE_TEST_SUITE_P(
    Changes, ModuleReload,
    ::testing::Values(
        ModuleCase{"TwoModulesInOneInterval",
                   [](const TempDir& t) {
                     // util is written first but expected second, because the walk reaches
                     // db/users.lua before util.lua.
                     writeFile(t / "lib/util.lua", "return {v=2}");
                     writeFile(t / "lib/db/users.lua", "return {v=2}");
                   },
                   {"lib/db/users.lua", "lib/util.lua"}},
        ModuleCase{"NestedModule", [](const TempDir& t) { writeFile(t / "lib/db/users.lua", "return 2"); },
                   {"lib/db/users.lua"}},
        ModuleCase{"SecondDirectory", [](const TempDir& t) { writeFile(t / "lib2/extra.lua", "return 2"); },
                   {"lib2/extra.lua"}},
        ModuleCase{"NewModule", [](const TempDir& t) { writeFile(t / "lib/fresh.lua", "return 1"); },
                   {"lib/fresh.lua"}},
        ModuleCase{"NonScriptFile", [](const TempDir& t) { writeFile(t / "lib/README.md", "more docs"); }, {}},
        ModuleCase{"NewDirectory", [](const TempDir& t) { fs::create_directory(t / "lib/new.lua.d"); }, {}},
        // The directory's own time moves: a change, but no script path.
        ModuleCase{"DeletedModule", [](const TempDir& t) { fs::remove(t / "lib/util.lua"); }, {}},
        // Reported as a deletion, which is skipped.
        ModuleCase{"DeletedModuleKeepingDirectoryTime",
                   [](const TempDir& t) { keepingTime(t / "lib", [&] { fs::remove(t / "lib/util.lua"); }); }, {}},
        ModuleCase{"RenamedModule", [](const TempDir& t) { fs::rename(t / "lib/util.lua", t / "lib/helpers.lua"); },
                   {"lib/helpers.lua"}}),
    support::CaseName());

TEST(ModuleReloadPoll, TwoChangedModulesGiveOneCallbackWithBothPaths) {
  TempDir t;
  writeFile(t / "lib/a.lua", "return 1");
  writeFile(t / "lib/b.lua", "return 1");
  age(t.path());
  FakeRunner runner;
  auto m = NewWatcherManager(50ms);
  auto ws = watchers::WatchLuaModules(*m, runner.hook(), {t / "lib"});
  ASSERT_TRUE(ws.ok());
  ASSERT_EQ(ws->size(), 1u);
  auto w = (*ws)[0];
  // b is written first: had the two changes been split over two callbacks, b would come first.
  // One callback passes them on in walk order.
  writeFile(t / "lib/b.lua", "return 2");
  writeFile(t / "lib/a.lua", "return 2");
  // Waits for both paths first and then for the debounce to end, so that an extra notification
  // would make the comparison below fail. A poll may fall between the two writes; the 300ms quiet
  // period joins what both polls find.
  ASSERT_TRUE(waitUntil([&] { return runner.notified().size() >= 2; }));
  ASSERT_TRUE(waitUntil([&] { return !w->debouncing(); }));
  EXPECT_EQ(runner.notified(), (std::vector<std::string>{t / "lib/a.lua", t / "lib/b.lua"}));
}

TEST(ModuleReloadStop, UnwatchedModuleDirectoryNotifiesNothing) {
  TempDir t;
  writeFile(t / "lib/a.lua", "return 1");
  age(t.path());
  FakeRunner runner;
  auto m = NewWatcherManager(1h);
  auto ws = watchers::WatchLuaModules(*m, runner.hook(), {t / "lib"});
  ASSERT_TRUE(ws.ok());
  // Removes the watcher from the manager, but the shared pointer in ws keeps the object alive, so
  // its state can still be asked for below.
  ASSERT_FALSE(m->UnwatchDirectory(t / "lib"));
  writeFile(t / "lib/a.lua", "return 2");
  // The check no longer reaches the removed watcher. Its debounce therefore never starts, and
  // there is nothing to wait for before looking at the runner.
  m->checkAllDirectories();
  EXPECT_FALSE((*ws)[0]->debouncing());
  EXPECT_TRUE(runner.notified().empty());
}

}  // namespace
