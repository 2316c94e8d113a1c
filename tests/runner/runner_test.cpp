// The state pool with real threads: exhaustion, cancellation, close, refresh, script files.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

#include "helpers.h"
#include "runner/runner.h"

using runner::NewRunner;
using runner::ResponsePtr;
using runner::Runner;
using testutil::LogCapture;
using testutil::TempDir;

namespace {

using namespace std::chrono_literals;

// ASSERT macros need a void function, so a failure is recorded with ADD_FAILURE and null is
// returned. Callers must check the pointer before using it.
std::unique_ptr<Runner> makeRunner(std::vector<runner::RunnerOption> opts) {
  Result<std::unique_ptr<Runner>> r = NewRunner(std::move(opts));
  if (!r.ok()) {
    ADD_FAILURE() << r.error().text();
    return nullptr;
  }
  return std::move(*r);
}

// Every call gets a context of its own, held by ctx until Execute has returned. Without a path the
// runner's script directory stays as it was.
Result<ResponsePtr> execute(Runner& r, const std::string& bytecode, std::string_view path = {}) {
  runner::ContextPtr ctx = runner::AcquireContext();
  return r.Execute(bytecode, *ctx, path);
}

// The same on a thread of its own. A thread goes back to the state it used last, so one thread
// would see one state only; new threads take the free states in turn.
Result<ResponsePtr> executeElsewhere(Runner& r, const std::string& bytecode) {
  // The initial error is a placeholder that the thread overwrites. Joining before the return keeps
  // the captured references valid and makes the write visible here.
  Result<ResponsePtr> out = errors::New("not run");
  std::thread([&] { out = execute(r, bytecode); }).join();
  return out;
}

// Folds success and failure into one string, so a future can carry either and a failed comparison
// shows the error text. Closed-runner tests rely on the "error: " prefix.
std::string bodyText(const Result<ResponsePtr>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if (const std::string* s = (*r)->Body.getIf<std::string>()) return *s;
  return "<not a string>";
}

// A handler that announces it runs (creates `started`), waits until `gate` exists, then
// returns `body`: a script that blocks without a timer.
class Gate {
 public:
  // Both file names derive from name, so two gates in the same directory need different names, or
  // opening one would release the other.
  explicit Gate(const TempDir& dir, const std::string& name)
      : started_(dir / (name + ".started")), gate_(dir / (name + ".gate")) {}
  // The handler spins on io.open until the gate file can be opened and keeps its state occupied
  // all that time. The body is pasted between single quotes, so it must not contain a quote or a
  // backslash.
  std::string handler(const std::string& body) const {
    return testutil::compile("local f = io.open('" + started_ + "', 'w'); f:close()\n"
                             "while true do local g = io.open('" + gate_ + "') if g then g:close() break end end\n"
                             "return '" + body + "'");
  }
  // Once this returns, the handler is running and therefore holds a state. There is no time limit,
  // so a handler that never starts would make the test hang here.
  void waitStarted() const {
    while (!std::filesystem::exists(started_)) std::this_thread::sleep_for(1ms);
  }
  // The temporary stream closes at the end of the statement. The handler checks only that the file
  // opens, so its content does not matter. Open the gate before the future that runs the handler
  // is destroyed, because a std::async future waits for its task.
  void open() const { std::ofstream(gate_) << "go"; }

 private:
  std::string started_, gate_;
};

// The default size is the number of CPUs this process may run on, taken from its affinity mask.
// That can be lower than the machine's total, for example in a container limited to certain cores.
TEST(RunnerOptions, PoolSizeAndDefaults) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cpus = CPU_COUNT(&set);
  // Zero and a negative size both select the default instead of being rejected.
  for (int n : {0, -3}) {
    auto r = makeRunner({runner::WithPoolSize(n)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->PoolSize(), cpus) << n;
    EXPECT_EQ(r->FreeStates(), cpus);
    EXPECT_FALSE(r->Close());
  }
  // Empty directory options fall back to "fs" and "data", just as if they had not been given.
  auto r = makeRunner({runner::WithPoolSize(3), runner::WithFsDir(""), runner::WithDataDir("")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->PoolSize(), 3);
  EXPECT_EQ(r->FreeStates(), 3);
  EXPECT_EQ(r->FsDir(), "fs");
  EXPECT_EQ(r->DataDir(), "data");
  // WithLibDirs is given twice. The later list replaces the earlier one and is not appended to it,
  // so "a" is gone.
  auto custom = makeRunner({runner::WithPoolSize(1), runner::WithFsDir("files"), runner::WithDataDir("db"),
                            runner::WithLibDirs({"a"}), runner::WithLibDirs({"b", "c"})});
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->FsDir(), "files");
  EXPECT_EQ(custom->DataDir(), "db");
  EXPECT_EQ(custom->Modules().Config().LibDirs, (std::vector<std::string>{"b", "c"}));
}

TEST(RunnerOptions, CreationLogsOnlyForTheFirstState) {
  // The capture has to exist before the runner, because the messages under test are written during
  // construction.
  LogCapture log;
  auto r = makeRunner({runner::WithPoolSize(3)});
  ASSERT_TRUE(r);
  EXPECT_TRUE(log.has("[LuaRunner] Creating 3 states...")) << log.all();
  // Three states are created, but the per-state messages appear for state 0 alone, so the size of
  // the log does not grow with the pool.
  EXPECT_EQ(log.count("Creating Lua state 0"), 1);
  EXPECT_EQ(log.count("Lua state 0 initialized successfully"), 1);
  EXPECT_EQ(log.count("Creating Lua state 1"), 0);
  EXPECT_EQ(log.count("Loaded http.lua"), 1);
}

TEST(RunnerExecute, RunsHandlersAndPassesErrorsOn) {
  auto r = makeRunner({runner::WithPoolSize(2)});
  ASSERT_TRUE(r);
  runner::ContextPtr ctx = runner::AcquireContext();
  // A value set on the context from C++ shows up in the handler as a field of __ctx.
  ctx->Set("who", HostValue("ctx value"));
  Result<ResponsePtr> ok = r->Execute(testutil::compile("return __ctx.who"), *ctx, "");
  EXPECT_EQ(bodyText(ok), "ctx value");
  Result<ResponsePtr> bad = execute(*r, testutil::compile("error('handler failed')"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("script execution failed: ", 0), 0u) << bad.error().text();
  EXPECT_NE(bad.error().text().find("handler failed"), std::string::npos);
  EXPECT_EQ(r->FreeStates(), 2);  // both states came back, also after the failure
}

TEST(RunnerExecute, ScriptPathSetsTheScriptDirectory) {
  auto r = makeRunner({runner::WithPoolSize(1)});
  ASSERT_TRUE(r);
  // The bytecode is passed in directly and the path contributes its directory: dropping GET.lua
  // leaves /site/routes/users.
  ASSERT_TRUE(execute(*r, testutil::compile("return 'x'"), "/site/routes/users/GET.lua").ok());
  EXPECT_EQ(r->ScriptDir(), "/site/routes/users");
  // The module loader must follow the runner's script directory, or require would go on searching
  // beside the previous script.
  EXPECT_EQ(r->Modules().Config().ScriptDir, "/site/routes/users");
  ASSERT_TRUE(execute(*r, testutil::compile("return 'x'")).ok());
  EXPECT_EQ(r->ScriptDir(), "/site/routes/users");  // no path: unchanged
}

TEST(RunnerPool, ExtraRequestTimesOutWhileAllStatesAreBusy) {
  TempDir dir;
  auto r = makeRunner({runner::WithPoolSize(2)});
  ASSERT_TRUE(r);
  Gate a(dir, "a"), b(dir, "b");
  auto fa = std::async(std::launch::async, [&] { return bodyText(execute(*r, a.handler("A"))); });
  auto fb = std::async(std::launch::async, [&] { return bodyText(execute(*r, b.handler("B"))); });
  // Waiting for both handlers makes the zero below certain. A started thread alone would not prove
  // that it has taken its state yet.
  a.waitStarted();
  b.waitStarted();
  EXPECT_EQ(r->FreeStates(), 0);
  // No state can come back while both gates are shut, so this request has to run into its waiting
  // limit.
  Result<ResponsePtr> extra = execute(*r, testutil::compile("return 'never'"));
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().text(), "operation timed out");
  a.open();
  b.open();
  EXPECT_EQ(fa.get(), "A");
  EXPECT_EQ(fb.get(), "B");
  // A timed-out wait must not use up a state or leave the pool unusable.
  EXPECT_EQ(bodyText(execute(*r, testutil::compile("return 'after'"))), "after");
}

TEST(RunnerPool, WaitingRequestGetsTheStateThatComesBack) {
  TempDir dir;
  auto r = makeRunner({runner::WithPoolSize(1)});
  ASSERT_TRUE(r);
  Gate g(dir, "g");
  auto busy = std::async(std::launch::async, [&] { return bodyText(execute(*r, g.handler("first"))); });
  g.waitStarted();
  auto waiting = std::async(std::launch::async, [&] { return bodyText(execute(*r, testutil::compile("return 'second'"))); });
  // Gives the second request time to start waiting. The result is the same if it comes later,
  // since it then simply finds the state free.
  std::this_thread::sleep_for(20ms);
  g.open();
  EXPECT_EQ(busy.get(), "first");
  EXPECT_EQ(waiting.get(), "second");
}

// With the single state held by the gate, the second request can only wait. The stop request has
// to end that wait with a text of its own, different from the one for a timeout.
TEST(RunnerPool, CancellationEndsTheWait) {
  TempDir dir;
  auto r = makeRunner({runner::WithPoolSize(1)});
  ASSERT_TRUE(r);
  Gate g(dir, "g");
  auto busy = std::async(std::launch::async, [&] { return bodyText(execute(*r, g.handler("busy"))); });
  g.waitStarted();
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    runner::ContextPtr ctx = runner::AcquireContext();
    // This overload takes a stop token. The outcome is turned into text inside the task, so the
    // context can go away there.
    Result<ResponsePtr> res = r->Execute(stop.get_token(), testutil::compile("return 'x'"), *ctx, "");
    return res.ok() ? std::string("ran") : res.error().text();
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  // Checked while the gate is still shut, so the waiter cannot have been freed by a returned
  // state.
  EXPECT_EQ(waiting.get(), "context canceled");
  g.open();
  EXPECT_EQ(busy.get(), "busy");
}

TEST(RunnerPool, ManyThreadsNeverShareAState) {
  auto r = makeRunner({runner::WithPoolSize(4)});
  ASSERT_TRUE(r);
  // Each handler stores its id in a global, yields the CPU and reads it back: two executions
  // on one state at once would see each other's ids.
  const std::string bc = testutil::compile(
      "owner = __ctx.id\nfor i = 1, 2000 do local _ = tostring(i) end\n"
      "if owner ~= __ctx.id then error('state shared') end\nreturn __ctx.id");
  // Worker threads only count problems. The checks run on the main thread after the joins, where
  // the totals are final.
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  // Twelve threads with 40 requests each send 480 requests to four states, so threads constantly
  // compete for them. An id such as "3:17" belongs to one request alone.
  for (int t = 0; t < 12; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        const std::string id = std::to_string(t) + ":" + std::to_string(i);
        runner::ContextPtr ctx = runner::AcquireContext();
        ctx->Set("id", HostValue(id));
        runner::Context& c = *ctx;
        Result<ResponsePtr> res = r->Execute(bc, c, "");
        if (!res.ok()) {
          // Only a timed-out wait is acceptable under this load.
          if (res.error().text() != "operation timed out") failed++;
          continue;
        }
        if (bodyText(res) != id) wrong++;
      }
    });
  }
  // Refreshes run alongside the requests to show that they, too, never let two users into one
  // state. The module name is unknown, so the result is of no interest.
  std::thread refresher([&] {
    for (int i = 0; i < 50; i++) (void)r->RefreshModule("nothing");
  });
  for (auto& t : threads) t.join();
  refresher.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  // Any state lost on a success, timeout or refresh path would make this less than 4.
  EXPECT_EQ(r->FreeStates(), 4);
}

TEST(RunnerClose, EverythingAnswersClosedAfterwards) {
  TempDir dir;
  // The file really exists, so the error from RunScriptFile below can come from the closed runner
  // and not from a missing script.
  std::string script = dir.write("s.lua", "return 1");
  auto r = makeRunner({runner::WithPoolSize(2)});
  ASSERT_TRUE(r);
  LogCapture log;
  EXPECT_FALSE(r->Close());
  EXPECT_TRUE(log.has("Runner closed"));
  EXPECT_FALSE(r->IsRunning());
  EXPECT_EQ(r->FreeStates(), 0);
  // Closing again is reported as an error and does not repeat the shutdown.
  Error second = r->Close();
  ASSERT_TRUE(second);
  EXPECT_EQ(second.text(), "lua runner is closed");
  Result<ResponsePtr> ex = execute(*r, testutil::compile("return 1"));
  ASSERT_FALSE(ex.ok());
  EXPECT_EQ(ex.error().text(), "lua runner is closed");
  Result<ResponsePtr> sf = r->RunScriptFile(script);
  ASSERT_FALSE(sf.ok());
  EXPECT_EQ(sf.error().text(), "lua runner is closed");
  // RefreshModule returns a bool, so here false means refused, whereas a false Error from Close
  // means success.
  EXPECT_FALSE(r->RefreshModule("x"));
  EXPECT_FALSE(log.has("Timeout waiting")) << log.all();
}

TEST(RunnerClose, WaitsForARunningExecution) {
  TempDir dir;
  auto r = makeRunner({runner::WithPoolSize(2)});
  ASSERT_TRUE(r);
  Gate g(dir, "g");
  auto running = std::async(std::launch::async, [&] { return bodyText(execute(*r, g.handler("finished"))); });
  g.waitStarted();
  LogCapture log;
  std::atomic<bool> gateOpened{false};
  // Returns whether Close failed together with the value of gateOpened at the moment Close
  // returned. A false there means that Close did not wait for the handler.
  auto closer = std::async(std::launch::async, [&] {
    Error err = r->Close();
    return std::make_pair(static_cast<bool>(err), gateOpened.load());
  });
  // Leaves time for Close to begin, so that the next request meets a runner already shutting down.
  std::this_thread::sleep_for(100ms);
  // A request arriving during the close is refused rather than queued.
  Result<ResponsePtr> late = execute(*r, testutil::compile("return 1"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(), "lua runner is closed");
  // Set before the gate is opened. In the other order the handler could finish and Close return
  // before the flag is stored, and the test would fail without cause.
  gateOpened = true;
  g.open();
  auto [closeFailed, openedBeforeReturn] = closer.get();
  EXPECT_FALSE(closeFailed);
  EXPECT_TRUE(openedBeforeReturn) << "Close returned while the execution was still running";
  EXPECT_EQ(running.get(), "finished");
  EXPECT_FALSE(log.has("Timeout waiting")) << log.all();
  EXPECT_FALSE(log.has("Force closing")) << log.all();
}

TEST(RunnerClose, RequestsWaitingForAStateAreToldTheRunnerClosed) {
  TempDir dir;
  auto r = makeRunner({runner::WithPoolSize(1)});
  ASSERT_TRUE(r);
  Gate g(dir, "g");
  auto running = std::async(std::launch::async, [&] { return bodyText(execute(*r, g.handler("done"))); });
  g.waitStarted();
  auto waiting = std::async(std::launch::async, [&] { return bodyText(execute(*r, testutil::compile("return 'w'"))); });
  // Lets the second request reach its wait before the close begins, since the test is about
  // waiters and not about new arrivals.
  std::this_thread::sleep_for(50ms);
  auto closer = std::async(std::launch::async, [&] { return r->Close(); });
  // The gate is still shut here, so the answer must come from the close itself. Close has to wake
  // waiting requests at once, not after the running handler is done.
  EXPECT_EQ(waiting.get(), "error: lua runner is closed");
  g.open();
  EXPECT_EQ(running.get(), "done");
  EXPECT_FALSE(closer.get());
}

// The gate stays shut until Close has returned, which forces Close into its time limit. It still
// reports success, but must not destroy the state that the handler is using.
TEST(RunnerClose, StateStillRunningAfterTheLimitIsLeftOpen) {
  TempDir dir;
  auto r = makeRunner({runner::WithPoolSize(2)});
  ASSERT_TRUE(r);
  Gate g(dir, "slow");
  auto running = std::async(std::launch::async, [&] { return bodyText(execute(*r, g.handler("survived"))); });
  g.waitStarted();
  LogCapture log;
  EXPECT_FALSE(r->Close());  // gives up after its limit
  EXPECT_EQ(log.count("Timeout waiting for states to finish during shutdown, forcing close"), 1) << log.all();
  // One of the two states is busy, so one forced close is logged. The idle state closes the normal
  // way.
  EXPECT_EQ(log.count("Force closing state"), 1) << log.all();
  EXPECT_TRUE(log.has("Runner closed"));
  // The execution goes on in its state and finishes normally.
  g.open();
  EXPECT_EQ(running.get(), "survived");
}

TEST(RunnerPool, AThreadKeepsTheStateItUsedLast) {
  // Each state counts its own executions: one thread sees one count going up, while a new
  // thread is given the next free state.
  auto r = makeRunner({runner::WithPoolSize(4)});
  ASSERT_TRUE(r);
  // The global runs survives between executions on the same state, so the returned number tells
  // which state served the call and how often it had been used.
  const std::string bc = testutil::compile("runs = (runs or 0) + 1; return tostring(runs)");
  for (const char* want : {"1", "2", "3"}) EXPECT_EQ(bodyText(execute(*r, bc)), want);
  EXPECT_EQ(bodyText(executeElsewhere(*r, bc)), "1");
  // The count goes from 3 to 4. Had the other thread used this state, it would have returned 4
  // above and this call 5.
  EXPECT_EQ(bodyText(execute(*r, bc)), "4");
}

TEST(RunnerRefresh, IdleStatesGetTheNewModule) {
  TempDir dir;
  dir.write("lib/util.lua", "return { v = 1 }");
  auto r = makeRunner({runner::WithPoolSize(4), runner::WithLibDirs({dir / "lib"})});
  ASSERT_TRUE(r);
  const std::string bc = testutil::compile("return tostring(require('util').v)");
  // Free states are handed out in turn to new threads, so four such executions visit all four.
  for (int i = 0; i < 4; i++) EXPECT_EQ(bodyText(executeElsewhere(*r, bc)), "1");
  dir.write("lib/util.lua", "return { v = 2 }");
  LogCapture log;
  // The path is mapped to the module name util, and idle states are refreshed as part of the call.
  // Rewriting the file alone would leave the cached 1 in place.
  EXPECT_TRUE(r->NotifyFileChanged(dir / "lib/util.lua"));
  EXPECT_TRUE(log.has("Refreshing module: util")) << log.all();
  EXPECT_TRUE(log.has("Successfully refreshed module: util"));
  // Four new threads again visit all four states, so one state that missed the refresh would show
  // up as a "1".
  for (int i = 0; i < 4; i++) EXPECT_EQ(bodyText(executeElsewhere(*r, bc)), "2");
}

TEST(RunnerRefresh, FailureInOneStateLeavesTheOthersRefreshed) {
  TempDir dir;
  dir.write("lib/util.lua", "return { v = 1 }");
  auto r = makeRunner({runner::WithPoolSize(4), runner::WithLibDirs({dir / "lib"})});
  ASSERT_TRUE(r);
  const std::string bc = testutil::compile("return tostring(require('util').v)");
  for (int i = 0; i < 4; i++) EXPECT_EQ(bodyText(executeElsewhere(*r, bc)), "1");
  // One state loses its package table (a script may do that), so refreshing fails there.
  ASSERT_TRUE(executeElsewhere(*r, testutil::compile("package = nil")).ok());
  dir.write("lib/util.lua", "return { v = 2 }");
  LogCapture log;
  // One failing state is enough to make the whole refresh return false, although the others do
  // take the new module.
  EXPECT_FALSE(r->RefreshModule("util"));
  // Reported once, at Error, however many states there are.
  EXPECT_EQ(log.count("[E] Module util failed to reload, keeping the previous version: "), 1) << log.all();
  EXPECT_FALSE(log.has("Successfully refreshed"));
  int refreshed = 0;
  // Each comparison adds 1 or 0. Three states answer "2", and the one without its package table
  // adds nothing.
  for (int i = 0; i < 4; i++) refreshed += bodyText(executeElsewhere(*r, bc)) == "2";
  EXPECT_EQ(refreshed, 3);
}

TEST(RunnerRefresh, AFullReloadKeepsTheVersionOfAModuleThatNoLongerCompiles) {
  // The reload signal's path: every module of every state at once.
  TempDir dir;
  dir.write("lib/util.lua", "return { v = 1 }");
  dir.write("lib/other.lua", "return { v = 'a' }");
  auto r = makeRunner({runner::WithPoolSize(3), runner::WithLibDirs({dir / "lib"})});
  ASSERT_TRUE(r);
  // Joins a value from each module, so one string shows both versions: "1a" before the change, and
  // "1b" when other is new and util is still old.
  const std::string bc = testutil::compile("return require('util').v .. require('other').v");
  for (int i = 0; i < 3; i++) EXPECT_EQ(bodyText(executeElsewhere(*r, bc)), "1a");
  // The table is left unfinished, so this version cannot compile, while other.lua changes to
  // something valid.
  dir.write("lib/util.lua", "return { v = ");
  dir.write("lib/other.lua", "return { v = 'b' }");
  LogCapture log;
  // The count equals the three states, not the two modules, and a module that fails to compile
  // does not lower it.
  EXPECT_EQ(r->ReloadModules(), 3);
  EXPECT_EQ(log.count("[E] Module util failed to reload, keeping the previous version: "), 1) << log.all();
  // The log must carry the compiler's file and line, so that the broken module can be found from
  // the message.
  EXPECT_TRUE(log.has("util.lua:1:")) << log.all();
  for (int i = 0; i < 3; i++) EXPECT_EQ(bodyText(executeElsewhere(*r, bc)), "1b");
}

TEST(RunnerRefresh, BusyStatesTakeTheNewModuleBeforeTheirNextRequest) {
  TempDir dir;
  dir.write("lib/util.lua", "return { v = 1 }");
  auto r = makeRunner({runner::WithPoolSize(2), runner::WithLibDirs({dir / "lib"})});
  ASSERT_TRUE(r);
  const std::string bc = testutil::compile("return tostring(require('util').v)");
  // Loads and caches the old version in both states first. Otherwise a later "2" could come from a
  // first require and prove nothing about refreshing.
  for (int i = 0; i < 2; i++) EXPECT_EQ(bodyText(executeElsewhere(*r, bc)), "1");
  Gate g(dir, "g");
  // Gate::handler returns a fixed body, but this handler must call require after the gate opens.
  // It therefore writes the same loop by hand, with the file names that g uses.
  auto busy = std::async(std::launch::async, [&] {
    return bodyText(execute(*r, testutil::compile(
        "local f = io.open('" + dir / "g.started" + "', 'w'); f:close()\n"
        "while true do local h = io.open('" + dir / "g.gate" + "') if h then h:close() break end end\n"
        "return tostring(require('util').v)")));
  });
  g.waitStarted();
  dir.write("lib/util.lua", "return { v = 2 }");
  // Succeeds although one state is in use. That state cannot be touched while its handler runs, so
  // its refresh waits until the handler is done.
  EXPECT_TRUE(r->RefreshModule("util"));
  g.open();
  EXPECT_EQ(busy.get(), "1");  // the running request finishes on the module it started with
  // Which state answers first does not matter, but both answers do. A multiset ignores the order
  // and keeps duplicates, where a plain set would reduce the two to one.
  std::multiset<std::string> seen;
  for (int i = 0; i < 2; i++) seen.insert(bodyText(executeElsewhere(*r, bc)));
  EXPECT_EQ(seen, (std::multiset<std::string>{"2", "2"}));
}

TEST(RunnerRefresh, FilesOutsideModulesAndNewFiles) {
  TempDir dir;
  dir.write("lib/util.lua", "return 1");
  auto r = makeRunner({runner::WithPoolSize(1), runner::WithLibDirs({dir / "lib"})});
  ASSERT_TRUE(r);
  LogCapture log;
  // A file outside the module directories is not an error: the call returns true, and the log says
  // that nothing had to be refreshed.
  EXPECT_TRUE(r->NotifyFileChanged(dir / "elsewhere/x.lua"));
  EXPECT_TRUE(log.has("File change noted but no refresh needed: " + dir / "elsewhere/x.lua")) << log.all();
  EXPECT_FALSE(log.has("Refreshing module"));
  // A file added after start is picked up under its module name.
  dir.write("lib/fresh.lua", "return 'fresh one'");
  // The file did not exist when the states were preloaded. Its name comes from its place under
  // lib, and the refresh makes it available without a restart.
  EXPECT_TRUE(r->NotifyFileChanged(dir / "lib/fresh.lua"));
  EXPECT_EQ(bodyText(executeElsewhere(*r, testutil::compile("return require('fresh')"))), "fresh one");
}

TEST(RunnerScriptFile, RunsAFileWithItsPathInTheContext) {
  TempDir dir;
  std::string path = dir.write("scripts/hello.lua", "return { path = __ctx._script_path, dir = __ctx._script_dir }");
  auto r = makeRunner({runner::WithPoolSize(1)});
  ASSERT_TRUE(r);
  Result<ResponsePtr> res = r->RunScriptFile(path);
  ASSERT_TRUE(res.ok()) << res.error().text();
  // The script sees its full path and its directory as fields of __ctx. The returned Lua table
  // arrives as a Map and is compared as a whole.
  EXPECT_EQ((*res)->Body, HostValue(Map{{"path", HostValue(path)}, {"dir", HostValue(dir / "scripts")}}));
  EXPECT_EQ(r->ScriptDir(), "");  // restored afterwards
}

TEST(RunnerScriptFile, Failures) {
  TempDir dir;
  auto r = makeRunner({runner::WithPoolSize(1)});
  ASSERT_TRUE(r);

  // The message repeats the path as the caller gave it, without making it absolute.
  Result<ResponsePtr> missing = r->RunScriptFile("no/such/file.lua");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "script file not found: no/such/file.lua");

  std::string syntax = dir.write("syntax.lua", "local x = \nreturn (");
  Result<ResponsePtr> compileErr = r->RunScriptFile(syntax);
  ASSERT_FALSE(compileErr.ok());
  EXPECT_EQ(compileErr.error().text().rfind("compilation error: ", 0), 0u) << compileErr.error().text();
  const luajit::LuaError* le = errors::as<luajit::LuaError>(compileErr.error());
  ASSERT_NE(le, nullptr);
  // The compile error carries the bare file name, not the temporary directory in front of it.
  EXPECT_EQ(le->File, "syntax.lua");

  std::string boom = dir.write("boom.lua", "error('exploded')");
  Result<ResponsePtr> runErr = r->RunScriptFile(boom);
  ASSERT_FALSE(runErr.ok());
  // Two layers each add a prefix: Execute puts "script execution failed: " before the Lua error,
  // and RunScriptFile puts "execution error: " before that.
  EXPECT_EQ(runErr.error().text().rfind("execution error: script execution failed: ", 0), 0u) << runErr.error().text();
  EXPECT_NE(runErr.error().text().find("exploded"), std::string::npos);

  // A directory does exist, so it is not reported as missing. It fails one step later, when its
  // content is read.
  Result<ResponsePtr> directory = r->RunScriptFile(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text().rfind("failed to read file: ", 0), 0u) << directory.error().text();

  // After four failures at different stages, the single state must be free again and the script
  // directory back to its earlier value.
  EXPECT_EQ(r->FreeStates(), 1);
  EXPECT_EQ(r->ScriptDir(), "");
}

// exit() ends the script before its return line, yet this counts as a success: the response is
// there and its body is nil.
TEST(RunnerScriptFile, ExitMeansNoBody) {
  TempDir dir;
  std::string path = dir.write("exit.lua", "exit()\nreturn 'unreachable'");
  auto r = makeRunner({runner::WithPoolSize(1)});
  ASSERT_TRUE(r);
  Result<ResponsePtr> res = r->RunScriptFile(path);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_TRUE((*res)->Body.isNil());
}

}  // namespace
