/*
 * Opens a router on a routes directory, rebuilds it on request and reports on the last build. The
 * constructor only sets up a fresh set of trees; buildRoutes does the real work and runs under the
 * exclusive tree lock, at creation and in each refresh. The reports take that lock shared, so they
 * wait for a running rebuild to finish.
 */
#include "router/router.h"

#include <system_error>

#include "common/generation.h"

namespace fs = std::filesystem;

namespace router {

const Error& ErrSomeRoutesFailed() {
  static const Error err = errors::New("some routes failed to compile");
  return err;
}

LuaRouter::LuaRouter(std::string routesDir)
    : routesDir_(std::move(routesDir)), trees_(std::make_shared<Trees>()), treesGeneration_(NextGeneration()) {}

LuaRouter::~LuaRouter() { compileState_.Close(); }

std::pair<std::unique_ptr<LuaRouter>, Error> NewLuaRouter(std::string routesDir) {
  std::error_code ec;
  const auto st = fs::status(routesDir, ec);
  if (ec) return {nullptr, errors::format("stat {}: {}", routesDir, ec.message())};
  if (!fs::is_directory(st)) return {nullptr, errors::New("routes path is not a directory")};

  // The constructor is private and std::make_unique cannot reach it, so this friend calls new
  // itself.
  std::unique_ptr<LuaRouter> r(new LuaRouter(std::move(routesDir)));
  r->compileState_ = luajit::State::New(true);
  if (!r->compileState_) return {nullptr, errors::New("failed to create Lua compile state")};

  Error err;
  bool failed;
  {
    std::unique_lock lock(r->mu_);
    err = r->buildRoutes();
    failed = !r->failedRoutes_.empty();
  }
  // Failed scripts outrank a walk error: when both occurred, only the shared error is returned.
  if (failed) return {std::move(r), ErrSomeRoutesFailed()};
  return {std::move(r), std::move(err)};
}

Error LuaRouter::Refresh() {
  std::unique_lock lock(mu_);
  trees_ = std::make_shared<Trees>();  // requests still walking the old trees keep them alive
  {
    // No request-time compile runs now (they hold the tree lock), but take the compile lock
    // anyway: it is what guards these maps.
    std::lock_guard compileLock(compileStateMu_);
    middlewareCache_.clear();
    sourceCache_.clear();
    sourceMtimes_.clear();
  }
  Error err = buildRoutes();
  // The number changes after the build and still under the lock, so a thread that sees it and then
  // takes the lock gets finished trees.
  treesGeneration_.store(NextGeneration(), std::memory_order_release);
  if (!failedRoutes_.empty()) return ErrSomeRoutesFailed();
  return err;
}

std::vector<RouteError> LuaRouter::ReportFailedRoutes() const {
  std::shared_lock lock(mu_);
  std::vector<RouteError> out;
  out.reserve(failedRoutes_.size());
  for (const auto& [_, e] : failedRoutes_) out.push_back(e);
  return out;
}

RouteStats LuaRouter::GetRouteStats() const {
  std::shared_lock lock(mu_);
  return RouteStats{trees_->routeCount, trees_->routeCount * 1024};
}

}  // namespace router
