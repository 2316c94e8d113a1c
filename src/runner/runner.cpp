// The state pool: construction, borrowing discipline, script files, close (module refresh is in
// runner_modules.cpp).
#include "runner/runner.h"

#include "common/file.h"
#include "common/finally.h"
#include "common/generation.h"
#include "common/processors.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "luajit/lua_error.h"
#include "runner/lualibs/fs.h"
#include "http/facade.h"
#include "runner/lualibs/sqlite.h"
#include "utils/color/color.h"
#include "utils/logger/logger.h"

namespace runner {

namespace {

using namespace std::chrono_literals;

constexpr auto kExecuteWait = 1000ms;
constexpr auto kScriptWait = 5000ms;
constexpr auto kCloseWait = 10s;
constexpr auto kClosePoll = 10ms;

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// States whose execution outlived Close: kept alive (and reachable) until the process exits,
// since the thread running in them still uses them.
void abandon(std::unique_ptr<State> s) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::unique_ptr<State>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(s));
}

}  // namespace

RunnerOption WithPoolSize(int n) {
  return [n](RunnerSettings& s) {
    if (n > 0) s.poolSize = n;
  };
}

RunnerOption WithLibDirs(std::vector<std::string> dirs) {
  return [dirs = std::move(dirs)](RunnerSettings& s) {
    if (s.moduleLoader) {
      s.moduleLoader->SetLibDirs(dirs);
    } else {
      s.moduleLoader = std::make_unique<ModuleLoader>(ModuleConfig{"", dirs});
    }
  };
}

RunnerOption WithFsDir(std::string dir) {
  return [dir = std::move(dir)](RunnerSettings& s) {
    if (!dir.empty()) s.fsDir = dir;
  };
}

RunnerOption WithDataDir(std::string dir) {
  return [dir = std::move(dir)](RunnerSettings& s) {
    if (!dir.empty()) s.dataDir = dir;
  };
}

RunnerOption WithMemoryLimit(size_t bytes) {
  return [bytes](RunnerSettings& s) { s.memoryLimit = bytes; };
}

RunnerOption WithRequestTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](RunnerSettings& s) { s.requestTimeout = timeout.count() > 0 ? timeout : std::chrono::nanoseconds(0); };
}

Result<std::unique_ptr<Runner>> NewRunner(std::vector<RunnerOption> options) {
  RunnerSettings settings;
  settings.poolSize = sys::processorCount();
  for (const RunnerOption& opt : options) {
    if (opt) opt(settings);
  }
  if (!settings.moduleLoader) settings.moduleLoader = std::make_unique<ModuleLoader>();

  std::unique_ptr<Runner> r(new Runner());
  r->scriptDirVersion.store(NextGeneration());
  r->poolSize = settings.poolSize;
  r->moduleLoader = std::move(settings.moduleLoader);
  r->dataDir = std::move(settings.dataDir);
  r->fsDir = std::move(settings.fsDir);
  r->memoryLimit = settings.memoryLimit;
  r->requestTimeout = settings.requestTimeout;

  // The SQLite library (databases in dataDir, poolSize connections per database) and the
  // file library (rooted at fsDir) are initialised here once they exist.
  lualibs::InitSQLite(r->dataDir);
  if (r->poolSize > 0) lualibs::SetSQLitePoolSize(r->poolSize);
  // A file area that cannot be made leaves the file functions failing, not the runner.
  (void)lualibs::InitFS(r->fsDir);

  r->states.resize(static_cast<size_t>(r->poolSize));
  if (Error err = r->initializeStates()) {
    lualibs::CleanupSQLite();
    r->closeStates();
    return err;
  }
  {
    std::lock_guard lock(r->poolMu);
    r->poolOpen.store(true);
  }
  r->isRunning.store(true);
  if (r->requestTimeout.count() > 0) {
    r->watchdog = std::jthread([runner = r.get()](std::stop_token stop) { runner->watchdogLoop(stop); });
  }
  return r;
}

Runner::~Runner() {
  if (isRunning.load()) (void)Close();
}

Error Runner::initializeStates() {
  logger::info("[LuaRunner] Creating {} states...", color::Yellow(std::to_string(poolSize)));
  for (int i = 0; i < poolSize; i++) {
    Result<std::unique_ptr<State>> s = createState(i);
    if (!s.ok()) return s.error();
    states[static_cast<size_t>(i)] = std::move(*s);
    statePool.push_back(i);
  }
  return {};
}

Result<std::unique_ptr<State>> Runner::createState(int i, bool startup) {
  if (i == 0 && startup) logger::debug("Creating Lua state {}", i);
  luajit::State L = luajit::State::New(true);
  if (!L) return errors::New("failed to create Lua state");
  auto s = std::make_unique<State>();
  s->L = L;
  s->index = i;
  s->L.SetCollecting(false);
  auto discard = [&] {
    if (startup) luajit::State::Cleanup();
    s->L.Close();
  };
  if (s->L.GuardCStack() || s->sandbox.Setup(s->L, i == 0) || moduleLoader->SetupRequire(s->L)) {
    discard();
    return errors::New("initialization failed");
  }
  if (moduleLoader->PreloadModules(s->L)) {
    discard();
    return errors::New("failed to preload modules");
  }
  if (i == 0 && startup) logger::debug("Lua state {} initialized successfully", i);
  s->L.SetCollecting(true);
  if (requestTimeout.count() > 0) s->sandbox.interrupt = &s->interrupt;
  // Set up within the limit's reach, so that setup itself can never run out.
  s->L.SetMemoryLimit(memoryLimit);
  return s;
}

bool Runner::renew(State* s) {
  Result<std::unique_ptr<State>> fresh = createState(s->index, false);
  if (!fresh.ok()) return false;
  std::swap(s->L, (*fresh)->L);
  std::swap(s->sandbox, (*fresh)->sandbox);
  s->sandbox.interrupt = requestTimeout.count() > 0 ? &s->interrupt : nullptr;
  (*fresh)->L.Close();  // the old engine state (none when abandoned); its host function keys stay retired
  return true;
}

void Runner::recoverMemory(State* s) {
  // The engine collects only as it allocates, and a script that caught the error may have
  // left its garbage: collected now, before the state serves anyone else.
  s->L.CollectGarbage();
  const size_t held = s->L.MemoryBytes();
  // The collected blocks went back to malloc, which keeps them in the arena of whichever
  // thread ran the request; over many such requests on many threads the process would keep
  // a limit's worth per arena. Handed back to the system instead.
  ::malloc_trim(0);
  if (held <= memoryLimit / 2) return;
  // What is left is reachable (globals, loaded modules): a fresh state instead.
  if (renew(s)) {
    logger::warning("Lua state {} still held {} bytes after running out of memory; replaced by a fresh one", s->index,
                    held);
  } else {
    logger::error("Lua state {} still holds {} bytes after running out of memory and could not be replaced",
                  s->index, held);
  }
}

void Runner::closeStates() {
  bool any = false;
  for (auto& s : states) any = any || s;
  if (!any) return;
  luajit::State::Cleanup();
  for (auto& s : states) {
    if (!s) continue;
    s->L.Close();
    s.reset();
  }
}

std::string Runner::ScriptDir() const {
  std::shared_lock lock(mu);
  return scriptDir;
}

int Runner::FreeStates() const {
  std::lock_guard lock(poolMu);
  int parked = 0;
  for (const auto& s : states) parked += s && s->use.load() == State::kParked;
  return static_cast<int>(statePool.size()) + parked;
}

void Runner::setScriptDir(const std::string& dir) {
  // Most executions run a handler of the same directory as the one before: checked without
  // the lock, whose cache line would otherwise move between cores on every request.
  thread_local uint64_t confirmedVersion = 0;
  thread_local std::string confirmedDir;
  if (scriptDirVersion.load(std::memory_order_acquire) == confirmedVersion && confirmedDir == dir) return;
  {
    std::shared_lock lock(mu);
    if (scriptDir == dir) {
      confirmedVersion = scriptDirVersion.load(std::memory_order_relaxed);
      confirmedDir = dir;
      return;
    }
  }
  std::unique_lock lock(mu);
  scriptDir = dir;
  scriptDirVersion.store(NextGeneration(), std::memory_order_release);
  moduleLoader->SetScriptDir(dir);
}

namespace {

// The state this thread ran last and parked, and whose runner it belongs to.
struct Parked {
  uint64_t runner = 0;
  State* state = nullptr;
};
thread_local Parked tlsParked;

}  // namespace

Result<State*> Runner::acquire(std::stop_token stop, std::chrono::milliseconds timeout) {
  // The state this thread parked, taken back without the pool's lock: that lock's cache line
  // would otherwise move between cores twice a request.
  if (tlsParked.runner == id_) {
    State* s = std::exchange(tlsParked, {}).state;
    if (s->takeParked()) {
      if (poolOpen.load()) return s;
      s->use.store(State::kQueued);  // Close has begun; it no longer queues states
      return errors::New("lua runner is closed");
    }
  }
  std::unique_lock lock(poolMu);
  State* claimed = nullptr;
  auto ready = [&] {
    if (!poolOpen.load() || !statePool.empty()) return true;
    claimed = claimParked();
    return claimed != nullptr;
  };
  bool got = ready();
  if (!got) {
    // Counted so that release only pays for a notification when somebody waits; the wait looks
    // again first, so a state parked before the count showed is found.
    poolWaiters.fetch_add(1);
    stateWaits.fetch_add(1, std::memory_order_relaxed);
    got = poolCv.wait_for(lock, stop, timeout, ready);
    poolWaiters.fetch_sub(1);
  }
  if (!poolOpen.load()) return errors::New("lua runner is closed");
  if (!got) {
    if (stop.stop_requested()) return errors::New("context canceled");
    stateWaitTimeouts.fetch_add(1, std::memory_order_relaxed);
    return errors::New("operation timed out");
  }
  if (claimed) return claimed;
  // A thread takes the state it used last when that one is free: a state moving between cores
  // on every request would bring its whole heap through the caches each time.
  thread_local const Runner* lastRunner = nullptr;
  thread_local int lastIndex = -1;
  // Otherwise the one idle the longest: free states go round in turn.
  auto pick = statePool.begin();
  if (lastRunner == this) {
    auto mine = std::find(statePool.begin(), statePool.end(), lastIndex);
    if (mine != statePool.end()) pick = mine;
  }
  int index = *pick;
  statePool.erase(pick);  // a few words at most: the pool is the size of the state count
  lastRunner = this;
  lastIndex = index;
  State* s = states[static_cast<size_t>(index)].get();
  if (!s) {
    statePool.push_back(index);
    return errors::New("lua state not ready");
  }
  // Marked under the queue lock, so that Close never sees a taken state as idle.
  s->use.store(State::kTaken);
  return s;
}

State* Runner::claimParked() {
  // The one parked the longest, as the queue hands out the one idle the longest: a thread new
  // to the pool does not take the state another thread has just put down.
  for (;;) {
    State* oldest = nullptr;
    for (auto& s : states) {
      if (s && s->use.load() == State::kParked && (!oldest || s->parkedAt.load() < oldest->parkedAt.load())) {
        oldest = s.get();
      }
    }
    if (!oldest) return nullptr;
    if (oldest->takeParked()) return oldest;
  }
}

bool Runner::tryClaim(int index) {
  std::lock_guard lock(poolMu);
  State* s = states[static_cast<size_t>(index)].get();
  auto it = std::find(statePool.begin(), statePool.end(), index);
  if (it != statePool.end()) {
    statePool.erase(it);
    s->use.store(State::kTaken);
    return true;
  }
  return s && s->takeParked();
}

bool Runner::claimWaiting(int index) {
  for (int tries = 0; tries < 300; ++tries) {
    if (tryClaim(index)) return true;
    if (!isRunning.load()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void Runner::release(State* s) {
  if (!s->broken && poolOpen.load() && poolWaiters.load() == 0) {
    // Parked for this thread's next request, where any other taker can still claim it.
    s->parkedAt.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    s->use.store(State::kParked);
    tlsParked = {id_, s};
    // A taker that began to wait meanwhile may have looked before the state was parked: woken
    // (past the lock, so that it is waiting or has yet to look), it claims it.
    if (poolWaiters.load() == 0) return;
    { std::lock_guard lock(poolMu); }
    poolCv.notify_one();
    return;
  }
  {
    std::lock_guard lock(poolMu);
    s->use.store(State::kQueued);
    if (!poolOpen.load() || s->broken) return;
    statePool.push_back(s->index);
    if (poolWaiters.load() == 0) return;
  }
  poolCv.notify_one();
}

// What a warning about an execution calls it: the request and its handler file.
static std::string executionName(const Context& ctx, std::string_view scriptPath) {
  std::string name;
  if (ctx.RequestCtx) name = ctx.RequestCtx->method + " " + ctx.RequestCtx->path;
  if (!scriptPath.empty()) name += name.empty() ? std::string(scriptPath) : " (" + std::string(scriptPath) + ")";
  return name.empty() ? "a script" : name;
}

// A transaction the script left open must not hold its connection (and the write lock)
// beyond the execution.
static void endDatabaseWork(State* s, const Context& ctx, std::string_view scriptPath) {
  if (lualibs::SQLiteTransactionsOpen()) lualibs::EndSQLiteExecution(s->L, executionName(ctx, scriptPath));
}

Result<ResponsePtr> Runner::runOn(State* s, std::string_view bytecode, Context& ctx, std::string_view scriptPath) {
  Finally done{[&] { release(s); }};
  if (s->hasPending.load(std::memory_order_acquire)) applyPendingModules(*s);
  const int base = s->L.GetTop();
  // Made once: making it for every request, in case, cost two allocations each, and making
  // it once the memory is gone could fail in turn.
  static const Error kNoMemory = errors::New("not enough memory");
  Result<ResponsePtr> r = kNoMemory;
  try {
    r = s->sandbox.Execute(s->L, bytecode, ctx);
  } catch (const std::bad_alloc&) {
    // The host ran out (converting a huge result, say): this request fails, not the process.
    s->L.SetTop(base);
  }
  // Before the state may be given up: the database library keeps its open transactions by
  // engine state, on the host side only.
  endDatabaseWork(s, ctx, scriptPath);
  if (s->interrupt.abandoned.load()) {
    // Stopped inside compiled code: the engine state was left mid-trace and is given up.
    s->L.Abandon();
    s->interrupt.abandoned.store(false);
    if (renew(s)) {
      logger::warning("Lua state {} was stopped in compiled code at the request timeout; replaced by a fresh one",
                      s->index);
    } else {
      logger::error("Lua state {} was stopped at the request timeout and could not be replaced", s->index);
      s->broken = true;
    }
    return r;
  }
  // A failed request's garbage waits for the engine's next collection cycle; when it is a
  // large part of the limit (a request stopped by the time budget while it was filling
  // memory, say), the next request could run out for no fault of its own.
  const bool refused = memoryLimit != 0 && s->L.TakeMemoryRefusal();
  if (refused || (memoryLimit != 0 && !r.ok() && s->L.MemoryBytes() > memoryLimit / 2)) recoverMemory(s);
  return r;
}

void Runner::watchdogLoop(std::stop_token stop) {
  // The first stop is a hook; when the execution is still running this long after it (inside
  // compiled code), the signal follows, once per tick.
  constexpr auto kTick = 10ms;
  constexpr auto kHookGrace = 50ms;
  std::unique_lock lock(watchdogMu);
  while (!stop.stop_requested()) {
    watchdogCv.wait_for(lock, stop, kTick, [] { return false; });
    const auto now = std::chrono::steady_clock::now();
    for (auto& slot : states) {
      State* s = slot.get();
      if (!s) continue;
      luajit::Interruptible& t = s->interrupt;
      bool due;
      {
        std::lock_guard tl(t.mu);
        due = t.running.load() && now - t.started >= requestTimeout &&
              (!t.stopping.load() || now - t.stopRequested >= kHookGrace);
      }
      if (due) luajit::RequestStop(t);
    }
  }
}

Result<ResponsePtr> Runner::Execute(std::string_view bytecode, Context& ctx, std::string_view scriptPath) {
  return Execute(std::stop_token(), bytecode, ctx, scriptPath);
}

Result<ResponsePtr> Runner::Execute(std::stop_token stop, std::string_view bytecode, Context& ctx,
                                    std::string_view scriptPath) {
  if (!isRunning.load()) return errors::New("lua runner is closed");
  if (!scriptPath.empty()) {
    // Requests mostly repeat the handler before them: its directory is worked out once per thread.
    thread_local std::string lastPath, lastDir;
    if (scriptPath != lastPath) {
      lastDir = dirOf(scriptPath);
      lastPath.assign(scriptPath);
    }
    setScriptDir(lastDir);
  }
  Result<State*> s = acquire(stop, kExecuteWait);
  if (!s.ok()) return s.error();
  return runOn(*s, bytecode, ctx, scriptPath);
}

Result<ResponsePtr> Runner::RunScriptFile(const std::string& path, const std::vector<std::string>& args) {
  if (!isRunning.load()) return errors::New("lua runner is closed");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return errors::format("script file not found: {}", path);

  Result<std::string> read = files::readFile(path);
  if (!read.ok()) return errors::wrap("failed to read file", read.error());
  std::string source = std::move(*read);

  std::optional<std::string> abs = absPath(path);
  if (!abs) return errors::wrap("failed to get absolute path", errors::New(std::strerror(errno)));
  const std::string dir = dirOf(*abs);

  std::string previous;
  {
    std::unique_lock lock(mu);
    previous = scriptDir;
    scriptDir = dir;
    scriptDirVersion.store(NextGeneration(), std::memory_order_release);
    moduleLoader->SetScriptDir(dir);
  }
  Finally restore{[&] {
    std::unique_lock lock(mu);
    scriptDir = previous;
    scriptDirVersion.store(NextGeneration(), std::memory_order_release);
    moduleLoader->SetScriptDir(previous);
  }};

  Result<State*> claimed = acquire(std::stop_token(), kScriptWait);
  if (!claimed.ok()) return claimed.error();
  State& s = **claimed;
  Finally done{[&] { release(&s); }};

  Result<std::string> bc = s.L.CompileBytecode(source, baseName(*abs));
  if (!bc.ok()) return errors::wrap("compilation error", bc.error());

  ContextPtr ctx = AcquireContext();
  ctx->Set("_script_path", *abs);
  ctx->Set("_script_dir", dir);
  s.sandbox.AllowProcessExit(s.L);
  if (!args.empty()) {
    s.L.CreateTable(static_cast<int>(args.size()), 1);  // [.. arg]
    for (size_t i = 0; i < args.size(); ++i) {
      s.L.PushString(args[i]);
      s.L.RawSetI(-2, static_cast<int>(i) - 1);
    }
    s.L.SetGlobal("arg");  // [..]
  }
  Result<ResponsePtr> resp = s.sandbox.Execute(s.L, *bc, *ctx);
  endDatabaseWork(&s, *ctx, *abs);
  if (!resp.ok()) return errors::wrap("execution error", resp.error());
  return resp;
}

Error Runner::Close() { return Close(kCloseWait); }

Error Runner::Close(std::chrono::steady_clock::duration wait) {
  std::unique_lock lock(mu);
  if (!isRunning.load()) return errors::New("lua runner is closed");
  isRunning.store(false);
  {
    std::lock_guard plock(poolMu);
    poolOpen.store(false);
    statePool.clear();
    // A parked state can no longer be taken back; one taken already counts as in use below.
    for (auto& st : states) {
      uint8_t parked = State::kParked;
      if (st) st->use.compare_exchange_strong(parked, State::kQueued);
    }
  }
  poolCv.notify_all();

  auto anyInUse = [&] {
    return std::any_of(states.begin(), states.end(), [](const auto& s) { return s && s->inUse(); });
  };
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (anyInUse()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      logger::warning("Timeout waiting for states to finish during shutdown, forcing close");
      break;
    }
    std::this_thread::sleep_for(kClosePoll);
  }

  // Running executions had the time budget during the wait; the slots change from here on.
  if (watchdog.joinable()) {
    watchdog.request_stop();
    watchdog.join();
  }
  bool any = false;
  for (auto& s : states) any = any || s;
  if (any) luajit::State::Cleanup();
  for (auto& s : states) {
    if (!s) continue;
    if (s->inUse()) {
      // Its execution is still running on another thread; closing the engine state under it
      // would crash the process. It is left open (and its record alive) until the process exits.
      logger::warning("Force closing state {} that is still in use", s->index);
      abandon(std::move(s));
      continue;
    }
    s->L.Close();
    // Kept until the runner goes: a thread that parked it may still look at its mark.
    retired.push_back(std::move(s));
  }

  // The file library and the SQLite library are shut down here once they exist.
  lualibs::CleanupFS();
  lualibs::CleanupSQLite();
  logger::debug("Runner closed");
  return {};
}

}  // namespace runner
