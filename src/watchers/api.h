#pragma once
// The two reload watchers: the routes directory triggers a full rebuild of the router, and each
// library directory tells the runner which module files changed. They reach the router and the
// runner only through the hooks below, so they can be driven by anything with that shape.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "watchers/dir.h"
#include "watchers/manager.h"

namespace router {
class LuaRouter;
}
namespace runner {
class Runner;
}

namespace watchers {

// A full rebuild of the routes; its error is logged as a callback error.
using RouterRefreshHook = std::function<Error()>;
// Tells the runner that a module file changed; false when a refresh failed.
using ModuleChangedHook = std::function<bool(const std::string& path)>;

// Watches routesDir recursively with the default quiet period; every change below it runs
// refresh. Errors: "failed to watch directory: <cause>".
Result<std::shared_ptr<DirectoryWatcher>> WatchLuaRouter(WatcherManager& manager, RouterRefreshHook refresh,
                                                         const std::string& routesDir);

// The same, running router.Refresh. The router needs no runner: route bytecode lives in the
// router. The router must outlive the watcher: UnwatchDirectory it before destroying the router.
Result<std::shared_ptr<DirectoryWatcher>> WatchLuaRouter(WatcherManager& manager, router::LuaRouter& router,
                                                         const std::string& routesDir);

// Watches each library directory recursively with the default quiet period; every new or
// changed ".lua" path is passed to fileChanged, in the order of the check. A directory that
// can't be watched is left out of the result; the error is always none.
Result<std::vector<std::shared_ptr<DirectoryWatcher>>> WatchLuaModules(WatcherManager& manager,
                                                                       ModuleChangedHook fileChanged,
                                                                       const std::vector<std::string>& dirs);

// The same, passing each path to runner.NotifyFileChanged. The runner must outlive the watchers:
// UnwatchDirectory each of them before destroying it.
Result<std::vector<std::shared_ptr<DirectoryWatcher>>> WatchLuaModules(WatcherManager& manager, runner::Runner& runner,
                                                                       const std::vector<std::string>& dirs);

}  // namespace watchers
