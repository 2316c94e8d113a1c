#pragma once
// Runner: a fixed pool of prepared Lua states that runs compiled scripts. An execution borrows
// a free state (waiting at most one second), runs the bytecode through the state's sandbox and
// gives the state back. The runner also refreshes changed library modules in idle states, runs
// single script files (script mode) and closes all states at shutdown.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/adaptive_mutex.h"
#include "common/error.h"
#include "common/generation.h"
#include "common/result.h"
#include "luajit/state.h"
#include "runner/context.h"
#include "runner/module_loader.h"
#include "runner/response.h"
#include "runner/sandbox.h"

namespace runner {

// One pooled Lua state with its sandbox.
struct State {
  luajit::State L;
  Sandbox sandbox;
  int index = 0;
  // Free in the pool's queue, free but kept by the thread that last ran it (taken back without
  // the pool's lock; any taker may claim it too), or running.
  enum Use : uint8_t { kQueued, kParked, kTaken };
  std::atomic<uint8_t> use{kQueued};
  bool inUse() const { return use.load() == kTaken; }
  // Parked to taken, for whoever gets there first.
  bool takeParked() {
    uint8_t parked = kParked;
    return use.compare_exchange_strong(parked, kTaken);
  }
  std::atomic<int64_t> parkedAt{0};  // steady-clock nanoseconds: other takers claim the oldest
  luajit::Interruptible interrupt;  // the time budget's handle on the running execution
  bool broken = false;  // its engine state was lost and no fresh one could be made: kept out of the pool
  // Modules changed while the state was running a request: refreshed when it is next taken.
  std::mutex pendingMu;
  std::vector<std::string> pendingModules;
  std::atomic<bool> hasPending{false};
};

// Construction settings the options act on, in the order the options are given.
struct RunnerSettings {
  int poolSize = 0;  // 0: the number of processors available to the process
  std::unique_ptr<ModuleLoader> moduleLoader;
  std::string dataDir = "data";
  std::string fsDir = "fs";
  size_t memoryLimit = 0;  // bytes per state; 0: none
  std::chrono::nanoseconds requestTimeout{0};  // 0: none
};
using RunnerOption = std::function<void(RunnerSettings&)>;

// Sets the pool size when n > 0.
RunnerOption WithPoolSize(int n);
// Sets the library directories of the module loader (creating the loader if needed).
RunnerOption WithLibDirs(std::vector<std::string> dirs);
// Sets the base directory of the file library unless dir is empty.
RunnerOption WithFsDir(std::string dir);
// Sets the directory of the SQLite databases unless dir is empty.
RunnerOption WithDataDir(std::string dir);
// Caps the memory of each state (0: none). An execution that runs out fails with "not enough
// memory"; its state collects its garbage afterwards and is replaced by a fresh one when what
// it still holds is more than half the cap.
RunnerOption WithMemoryLimit(size_t bytes);
// Bounds the run time of each execution (0: none); see Execute.
RunnerOption WithRequestTimeout(std::chrono::nanoseconds timeout);

class Runner {
 public:
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs compiled bytecode with the context. Waits at most one second for a free state (or
  // until stop is requested: "context canceled"). scriptPath may be empty; otherwise its
  // directory becomes the runner's script directory.
  Result<ResponsePtr> Execute(std::stop_token stop, std::string_view bytecode, Context& ctx,
                              std::string_view scriptPath);
  Result<ResponsePtr> Execute(std::string_view bytecode, Context& ctx, std::string_view scriptPath = {});
  // Compiles and runs one Lua file (script mode). args, when given, becomes the global `arg`
  // as the luajit command builds it: args[0] the program (arg[-1]), args[1] the script (arg[0]),
  // the rest arg[1], arg[2] ...
  Result<ResponsePtr> RunScriptFile(const std::string& path, const std::vector<std::string>& args = {});
  // Stops the runner: waits up to 10 seconds (or wait) for running executions, then closes
  // every state; states still running then are left to their threads. Fails only when the
  // runner was not running.
  Error Close();
  Error Close(std::chrono::steady_clock::duration wait);
  // Refreshes the module a changed library file belongs to; true unless a refresh failed.
  bool NotifyFileChanged(const std::string& path);
  // Refreshes the module in every idle state; true when every one of them succeeded. A
  // failure is logged once, at Error, with the file and line.
  bool RefreshModule(const std::string& name);
  // Loads every library module afresh in every state (new files included), waiting up to a
  // few seconds for busy ones; returns how many states were reloaded.
  int ReloadModules();

  int PoolSize() const noexcept { return poolSize; }
  bool IsRunning() const noexcept { return isRunning.load(); }
  ModuleLoader& Modules() noexcept { return *moduleLoader; }
  const std::string& DataDir() const noexcept { return dataDir; }
  const std::string& FsDir() const noexcept { return fsDir; }
  // The current script directory.
  std::string ScriptDir() const;
  // Number of states currently free (tests, status page).
  int FreeStates() const;
  // Executions that found no free state and waited for one, and those whose wait timed out.
  uint64_t StateWaits() const noexcept { return stateWaits.load(std::memory_order_relaxed); }
  uint64_t StateWaitTimeouts() const noexcept { return stateWaitTimeouts.load(std::memory_order_relaxed); }

 private:
  friend Result<std::unique_ptr<Runner>> NewRunner(std::vector<RunnerOption> options);
  Runner() = default;

  Error initializeStates();
  // A new state for slot i. At start-up a failed setup also drops every host function
  // registration (nothing else runs yet); later (renew) it only closes the new state.
  Result<std::unique_ptr<State>> createState(int i, bool startup = true);
  // After an execution that ran out of memory (or failed holding more than half the limit):
  // the state collects its garbage, and is swapped for a fresh one when it still holds more
  // than half of the limit.
  void recoverMemory(State* s);
  // Gives s a fresh engine state and sandbox in place; false (s unchanged) when setup fails.
  bool renew(State* s);
  // The time budget: stops executions that run longer than requestTimeout.
  void watchdogLoop(std::stop_token stop);
  void closeStates();
  void setScriptDir(const std::string& dir);
  // A free state's index, marked in use; waits until the deadline or stop.
  Result<State*> acquire(std::stop_token stop, std::chrono::milliseconds timeout);
  // A parked state claimed for the caller (poolMu held), or null.
  State* claimParked();
  // Claims the state at index only when it is free at this moment.
  bool tryClaim(int index);
  // The same, waiting up to three seconds for a state that is running a request.
  bool claimWaiting(int index);
  // Refreshes the modules that changed while the (claimed) state was busy.
  void applyPendingModules(State& s);
  // Clears the in-use mark and, while the runner runs, puts the state back on the queue.
  void release(State* s);
  Result<ResponsePtr> runOn(State* s, std::string_view bytecode, Context& ctx, std::string_view scriptPath);

  std::vector<std::unique_ptr<State>> states;
  int poolSize = 0;
  std::unique_ptr<ModuleLoader> moduleLoader;
  std::string dataDir;
  std::string fsDir;
  size_t memoryLimit = 0;
  std::chrono::nanoseconds requestTimeout{0};
  std::atomic<bool> isRunning{false};
  mutable std::shared_mutex mu;  // scriptDir, and the whole of Close
  std::string scriptDir;
  // Changes with every write of scriptDir (unique across runners): a thread that set the same
  // directory at this version need not look again.
  std::atomic<uint64_t> scriptDirVersion;

  // The free-state queue; open while running, so that no index goes back after Close.
  mutable AdaptiveMutex poolMu;
  std::condition_variable_any poolCv;
  std::vector<int> statePool;
  std::atomic<int> poolWaiters{0};  // acquire calls waiting on poolCv (changed under poolMu)
  std::atomic<uint64_t> stateWaits{0};
  std::atomic<uint64_t> stateWaitTimeouts{0};
  std::atomic<bool> poolOpen{false};  // changed under poolMu
  const uint64_t id_ = NextGeneration();  // tells this runner from one made later at its address
  // States closed by Close: a thread that parked one may still try to take it back.
  std::vector<std::unique_ptr<State>> retired;

  std::mutex watchdogMu;
  std::condition_variable_any watchdogCv;
  std::jthread watchdog;  // running only with a request timeout
};

// Builds the runner and all its states.
Result<std::unique_ptr<Runner>> NewRunner(std::vector<RunnerOption> options);

}  // namespace runner
