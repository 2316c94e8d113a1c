/*
 * Connects directory watchers to the code that reloads Lua. The overloads taking a router or a
 * runner wrap it in a lambda and forward to the hook overloads, which register with the manager.
 * Routes use the plain callback, which gets no paths; modules use the one that receives the change
 * list, so that single files can be picked out.
 */
#include "watchers/api.h"

#include "router/router.h"
#include "runner/runner.h"
#include "utils/color/color.h"
#include "utils/logger/logger.h"

namespace watchers {
namespace {

bool endsWithLua(const std::string& path) {
  // The size test comes first because size() - 4 would wrap around on a shorter path. The match is
  // case-sensitive.
  return path.size() >= 4 && path.compare(path.size() - 4, 4, ".lua") == 0;
}

}  // namespace

Result<std::shared_ptr<DirectoryWatcher>> WatchLuaRouter(WatcherManager& manager, RouterRefreshHook refresh,
                                                         const std::string& routesDir) {
  // Any entry below the routes directory can change the trees, so every change rebuilds them all.
  auto w = manager.WatchDirectory(routesDir, std::move(refresh), std::chrono::nanoseconds::zero(), true);
  if (!w.ok()) return errors::wrap("failed to watch directory", w.error());
  logger::info("Started watching Lua routes! {}", color::Yellow(routesDir));
  return w;
}

// The result can be shorter than dirs, so positions in the two need not correspond.
Result<std::vector<std::shared_ptr<DirectoryWatcher>>> WatchLuaModules(WatcherManager& manager,
                                                                       ModuleChangedHook fileChanged,
                                                                       const std::vector<std::string>& dirs) {
  std::vector<std::shared_ptr<DirectoryWatcher>> out;
  for (const auto& dir : dirs) {
    // The hook is copied, not moved, because each directory's watcher needs its own.
    auto onChanges = [fileChanged](const std::vector<FileChange>& changes) -> Error {
      for (const auto& c : changes) {
        // A deleted module keeps its last code; a directory's own change is no module.
        if (c.IsDeleted || !endsWithLua(c.Path)) continue;
        // The hook's result is not used, so a failed refresh doesn't keep the remaining paths from
        // being passed on.
        if (fileChanged) fileChanged(c.Path);
      }
      return {};
    };
    // Zero selects the default quiet period. The plain callback is null because the watcher runs
    // only the change-list callback when one is set.
    auto w = manager.WatchDirectory(dir, nullptr, std::chrono::nanoseconds::zero(), true, std::move(onChanges));
    if (!w.ok()) continue;  // only a directory already watched fails; it is not watched twice
    out.push_back(*w);
    logger::info("Started watching Lua modules! {}", color::Yellow(dir));
  }
  return out;
}

Result<std::shared_ptr<DirectoryWatcher>> WatchLuaRouter(WatcherManager& manager, router::LuaRouter& router,
                                                         const std::string& routesDir) {
  // Only a reference is captured, and Refresh runs on the watcher's timer thread, not on the
  // caller's.
  return WatchLuaRouter(manager, [&router] { return router.Refresh(); }, routesDir);
}

Result<std::vector<std::shared_ptr<DirectoryWatcher>>> WatchLuaModules(WatcherManager& manager, runner::Runner& runner,
                                                                       const std::vector<std::string>& dirs) {
  return WatchLuaModules(
      manager, [&runner](const std::string& path) { return runner.NotifyFileChanged(path); }, dirs);
}

}  // namespace watchers
