#pragma once
// Sandbox: prepares one Lua state of the pool (core script modules, executor, host libraries)
// and runs compiled handlers in it: the handler runs through __execute inside a coroutine with
// the context as __ctx and a fresh response table as __response, and what the script left in
// that table becomes a Response.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/host_value.h"
#include "common/result.h"
#include "runner/context.h"
#include "runner/response.h"

namespace luajit {
class State;
struct Interruptible;
}

namespace runner {

// One core script module, in load order. definesGlobals: the source defines global functions;
// otherwise it returns a table that becomes the global named after the module.
struct CoreModule {
  std::string_view name;
  bool definesGlobals;
};
// All core modules in load order (their sources come from embeddedModules(); modules whose
// source is not compiled in are skipped).
const std::vector<CoreModule>& coreModules();

// One host library: a registration step run once per state, in list order.
struct HostLibrary {
  std::string_view name;
  Error (*Register)(luajit::State& L);
};
const std::vector<HostLibrary>& hostLibraries();

class Sandbox {
 public:
  // Loads the core modules and the executor, compiles the executor entry and registers the
  // host libraries. verbose logs per-module progress (the pool's first state only).
  Error Setup(luajit::State& L, bool verbose);
  // Runs one compiled handler with the context's values as its context table. The Lua stack
  // is as it was on return. The context's Values are unchanged afterwards.
  Result<ResponsePtr> Execute(luajit::State& L, std::string_view bytecode, Context& ctx);
  // Script mode: os.exit ends the process again, as in the luajit command.
  void AllowProcessExit(luajit::State& L);

  // When set, handlers run through CallInterruptible with this token (the runner's time
  // budget); after a call it abandoned, Execute leaves the state alone.
  luajit::Interruptible* interrupt = nullptr;

 private:
  // Pushes the handler compiled as bytecode, loading it only the first time. [.. handler]
  Error loadHandler(luajit::State& L, std::string_view bytecode);

  // Registry references made on the first execution: the response table constructor and the
  // response field names.
  Error prepareRefs(luajit::State& L);

  static constexpr int kNoRef = -1;
  std::string executorBytecode;
  int responseMetaRef = kNoRef;
  int responseKeysRef = kNoRef;
  int processExitRef = kNoRef;  // the standard os.exit, before the executor replaced it
  // Loaded handlers by a hash of their bytecode, each a registry reference to the function.
  struct CachedHandler {
    std::string bytecode;
    int ref;
  };
  std::unordered_map<uint64_t, CachedHandler> handlers;
};

Error loadModule(luajit::State& L, std::string_view name, std::string_view source, bool definesGlobals);
Error loadSandboxIntoState(luajit::State& L, bool verbose);
Error registerCoreFunctions(luajit::State& L);
// The Response for a converted response table and the handler's result; malformed fields are
// ignored one by one.
ResponsePtr buildResponse(HostValue responseMap, HostValue body);

}  // namespace runner
