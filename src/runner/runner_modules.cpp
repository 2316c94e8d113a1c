// Module refresh: one module after its file changed (the watcher), or all of them (SIGHUP), in
// every state; a state busy with a request takes a changed module before its next one.
#include <algorithm>

#include "common/file.h"
#include "common/finally.h"
#include "luajit/lua_error.h"
#include "runner/runner.h"
#include "utils/logger/logger.h"

namespace runner {

namespace {

void reportReloadFailure(const std::string& name, const Error& failure) {
  // A compile error reads as its position and message; the loader's wrapping adds nothing.
  const luajit::LuaError* le = errors::as<luajit::LuaError>(failure);
  logger::error("Module {} failed to reload, keeping the previous version: {}", name,
                le ? luajit::UserErrorText(Error::withPayload(std::string(), *le), false) : failure.text());
}

}  // namespace

void Runner::applyPendingModules(State& s) {
  std::vector<std::string> names;
  {
    std::lock_guard l(s.pendingMu);
    names.swap(s.pendingModules);
    s.hasPending.store(false, std::memory_order_release);
  }
  for (const std::string& name : names) {
    // A failure was reported once by the refresh that found the state busy.
    if (Error err = moduleLoader->InstallCompiled(s.L, name)) {
      logger::debug("Failed to refresh module {} in state {}: {}", name, s.index, err);
    }
  }
}

bool Runner::NotifyFileChanged(const std::string& path) {
  logger::debug("Runner notified of file change: {}", path);
  std::optional<std::string> name = moduleLoader->GetModuleByPath(path);
  if (name) {
    moduleLoader->AddModule(*name, path);
    return RefreshModule(*name);
  }
  logger::debug("File change noted but no refresh needed: {}", path);
  return true;
}

bool Runner::RefreshModule(const std::string& name) {
  std::shared_lock lock(mu);
  if (!isRunning.load()) return false;
  logger::debug("Refreshing module: {}", name);
  Error failure;
  bool tried = false;
  for (int i = 0; i < static_cast<int>(states.size()); i++) {
    if (!states[static_cast<size_t>(i)]) continue;
    State& s = *states[static_cast<size_t>(i)];
    if (!tryClaim(i)) {
      // Running a request: the state takes the new module before its next one.
      std::lock_guard l(s.pendingMu);
      if (std::find(s.pendingModules.begin(), s.pendingModules.end(), name) == s.pendingModules.end()) {
        s.pendingModules.push_back(name);
      }
      s.hasPending.store(true, std::memory_order_release);
      continue;
    }
    tried = true;
    Finally done{[&] { release(&s); }};
    if (Error err = moduleLoader->RefreshModule(s.L, name); err && !failure) failure = err;
  }
  if (!tried) {
    // Every state busy: compile once here, for them to take and to report a broken file now.
    luajit::State probe = luajit::State::New();
    std::optional<std::string> path = moduleLoader->PathOf(name);
    Result<std::string> source = path ? files::readFile(*path) : Result<std::string>(errors::New("unknown module"));
    if (probe.L && source.ok()) {
      Result<std::string> bc = probe.CompileBytecode(std::move(*source), *path);
      if (!bc.ok()) {
        failure = errors::wrap("failed to compile module", bc.error());
      } else {
        moduleLoader->StoreCompiled(name, std::move(*bc));
      }
    }
    probe.Close();
  }
  if (failure) {
    // The same file fails alike in every state: one line, with the position, is enough. The
    // states keep the version they had.
    reportReloadFailure(name, failure);
    return false;
  }
  logger::debug("Successfully refreshed module: {}", name);
  return true;
}

int Runner::ReloadModules() {
  std::shared_lock lock(mu);
  if (!isRunning.load()) return 0;
  int reloaded = 0;
  bool reported = false;
  for (int i = 0; i < static_cast<int>(states.size()); i++) {
    if (!states[static_cast<size_t>(i)]) continue;
    // A running request keeps its state for a moment; it is reloaded once it is back.
    if (!claimWaiting(i)) {
      logger::warning("State {} stayed busy and keeps its modules", i);
      continue;
    }
    State& s = *states[static_cast<size_t>(i)];
    Finally done{[&] { release(&s); }};
    std::vector<std::pair<std::string, Error>> failures;
    if (Error err = moduleLoader->PreloadModules(s.L, &failures)) {
      logger::error("Module reload failed in state {}: {}", i, luajit::UserErrorText(err, false));
      continue;
    }
    // Every state meets the same files: their faults are told once.
    if (!reported) {
      reported = true;
      for (const auto& [name, failure] : failures) reportReloadFailure(name, failure);
    }
    ++reloaded;
  }
  return reloaded;
}

}  // namespace runner
