#include "app/quillmire.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include "common/openssl_api.h"
#include "common/text.h"
#include "runner/lualibs/env.h"
#include "sessions/manager.h"
#include "sessions/redis_store.h"
#include "watchers/api.h"
#include "watchers/manager.h"
#include "frontend/router_source.h"
#include "utils/color/color.h"
#include "utils/logger/logger.h"

namespace {

// mkdir -p: every missing directory of path is created with mode less the umask.
Error makeDirs(const std::string& path, mode_t mode) {
  std::string prefix;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    prefix.assign(path, 0, slash);
    pos = slash + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return errors::format("mkdir {}: {}", prefix, std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errors::format("mkdir {}: {}", path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return errors::format("mkdir {}: {}", path, std::strerror(ENOTDIR));
  return {};
}

}  // namespace

bool dirExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::unique_ptr<Quillmire>> newQuillmire(config::Config configuration, bool debug, bool scriptMode) {
  std::unique_ptr<Quillmire> q(new Quillmire(std::move(configuration), scriptMode));
  if (debug) q->Config.Server.Debug = true;

  if (auto err = q->initRunner(scriptMode ? 1 : q->Config.Runner.PoolSize)) return err;
  if (scriptMode) {
    logger::debug("Script mode initialized");
    return q;
  }

  if (auto err = q->initRouter()) return err;
  q->setupWatchers();

  q->buildHTTPServer();

  // An empty static directory switches static files off on purpose; nothing to report then.
  const std::string& staticDir = q->Config.Dirs.Static;
  if (!staticDir.empty()) {
    if (dirExists(staticDir)) {
      logger::info("Static files enabled: {}", color::Yellow(staticDir));
    } else {
      logger::warning("Static directory not found: {}", color::Yellow(staticDir));
    }
  }
  return q;
}

Error Quillmire::useRedisSessions() {
  Result<sessions::RedisAddress> address = sessions::ParseRedisURL(Config.Sessions.RedisURL);
  if (!address.ok()) return errors::wrap("session store", address.error());
  sessions::RedisStoreOptions o;
  o.address = *address;
  o.timeout = std::chrono::milliseconds(Config.Sessions.RedisTimeoutMs);
  o.caFile = Config.Sessions.RedisCAFile;
  auto store = std::make_unique<sessions::RedisStore>(std::move(o));
  // A server that cannot reach its sessions at start would log everybody out: it does not start.
  if (Error err = store->Ping()) return errors::wrap("session store unreachable", err);
  logger::info("Sessions kept in Redis at {}{}", color::Cyan(address->host + ":" + std::to_string(address->port)),
               address->tls ? " over TLS" : "");
  sessions::GlobalSessionManager().UseRedis(std::move(store));
  return {};
}

Error Quillmire::initRunner(int64_t poolSize) {
  auto& dirs = Config.Dirs;
  // An empty override setting already means "no override pages"; only a configured directory
  // that is missing is worth a warning.
  if (!dirs.Override.empty() && !dirExists(dirs.Override)) {
    logger::warning("Override directory not found... {}", color::Yellow(dirs.Override));
    dirs.Override.clear();
  }
  for (const auto& lib : dirs.Libs) {
    if (!dirExists(lib)) logger::warning("Lib directory not found... {}", color::Yellow(lib));
  }
  // Scripts then simply get no "env" entry and nothing is saved at shutdown.
  if (Error err = lualibs::InitEnv(dirs.Data)) logger::warning("Environment initialization failed: {}", err);

  sessions::GlobalSessionManager().SetCookieOptions("QuillmireSID", "/", "", false, true, 86400);
  if (Config.Sessions.Store == "redis") {
    if (Error err = useRedisSessions()) return err;
  }

  const int size = poolSize > 0 && poolSize <= INT32_MAX ? static_cast<int>(poolSize) : 0;
  Result<std::unique_ptr<runner::Runner>> r = runner::NewRunner({
      runner::WithPoolSize(size),
      runner::WithLibDirs(dirs.Libs),
      runner::WithFsDir(dirs.FS),
      runner::WithDataDir(dirs.Data),
      runner::WithMemoryLimit(static_cast<size_t>(std::min<int64_t>(Config.Runner.MemoryLimit, int64_t{1} << 40)) << 20),
      // A budget for requests: a script run from the command line is not one.
      runner::WithRequestTimeout(std::chrono::nanoseconds(
          scriptMode ? 0 : static_cast<int64_t>(Config.Runner.RequestTimeout * 1e9))),
  });
  if (!r.ok()) return errors::wrap("lua runner init failed", r.error());
  LuaRunner = std::move(*r);
  logger::info("LuaRunner is g2g with {} states!", color::Yellow(std::to_string(poolSize)));
  return {};
}

Error Quillmire::initRouter() {
  const std::string& dir = Config.Dirs.Routes;
  // 0755 less the umask, never wider: whoever can write here has a handler served by hot reload.
  if (Error err = makeDirs(dir, 0755)) return errors::wrap("failed to create routes directory", err);
  auto [r, err] = router::NewLuaRouter(dir);
  LuaRouter = std::move(r);
  if (err) {
    if (!errors::is(err, router::ErrSomeRoutesFailed()) || !LuaRouter) {
      return errors::wrap("lua router init failed", err);
    }
    // Broken routes answer 500 until fixed; the rest of the site starts.
    logger::warning("Some routes failed to compile");
    for (const auto& failed : LuaRouter->ReportFailedRoutes()) {
      logger::error("Route {} {}: {}", failed.Method, failed.Path, failed.Err);
    }
  }
  logger::info("LuaRouter is g2g! {}", color::Yellow(dir));
  return {};
}

void Quillmire::buildHTTPServer() {
  frontend::Settings s;
  s.staticPrefix = Config.Server.StaticPrefix;
  s.staticDir = Config.Dirs.Static;
  s.overrideDir = Config.Dirs.Override;
  s.httpLogging = Config.Server.HTTPLogging;
  s.poolSize = Config.Runner.PoolSize;
  s.stats = utils::statsConfigFrom(Config);
  s.metrics = Config.Server.Metrics;
  // Script paths are the routes directory as configured joined with the file's place below it.
  s.routesDir = std::filesystem::path(Config.Dirs.Routes).lexically_normal().string();
  if (s.routesDir.size() > 1 && s.routesDir.back() == '/') s.routesDir.pop_back();
  // Debug mode from the flag or the configuration file alike, so that the status page, error
  // detail and static caching always agree.
  const bool debug = Config.Server.Debug;
  HTTPServer = std::make_unique<frontend::FrontEnd>(std::make_unique<frontend::LuaRouterSource>(*LuaRouter), LuaRunner.get(),
                                              std::move(s), debug);
  HTTPServer->SetStaticCaching(debug ? std::chrono::seconds(0) : std::chrono::hours(1));
}

void Quillmire::setupWatchers() {
  // The cleanup actions run before the runner closes, and removing a watcher waits for its
  // running callback, so no reload touches a closed runner.
  watchers::WatcherManager& wm = watchers::GetWatcherManager();
  auto routes = watchers::WatchLuaRouter(wm, *LuaRouter, Config.Dirs.Routes);
  if (!routes.ok()) {
    logger::warning("Routes directory watch failed: {}", routes.error());
  } else {
    addCleanup([&wm, dir = (*routes)->Dir()] { return wm.UnwatchDirectory(dir); });
  }
  auto modules = watchers::WatchLuaModules(wm, *LuaRunner, Config.Dirs.Libs);
  if (!modules.ok()) {
    logger::warning("Module directories watch failed: {}", modules.error());
    return;
  }
  for (const auto& w : *modules) addCleanup([&wm, dir = w->Dir()] { return wm.UnwatchDirectory(dir); });
  size_t n = modules->size();
  logger::info("Watching {} module {}.", color::Yellow(std::to_string(n)), n == 1 ? "directory" : "directories");
}

Error Quillmire::Start() {
  if (scriptMode) return errors::New("cannot start server in script mode");
  logger::info("Surf's up on port {}!", color::Cyan(std::to_string(Config.Server.Port)));
  if (!HTTPServer) return {};
  std::string address = ":" + std::to_string(Config.Server.Port);
  // Bound here, not in the background: a port in use or out of range must stop the start
  // instead of leaving a process that serves nothing.
  if (Error err = HTTPServer->Listen(address)) return err;
  // Session records for the first requests, made now rather than on their way (script mode,
  // which serves none, does not pay for them).
  sessions::FillSessionPool(sessions::SessionManager::kPrefilledSessions);
  // OpenSSL too: loaded at its first use otherwise, which would fall in some request.
  if (std::string why; !openssl::Load(&why)) {
    logger::warning("OpenSSL could not be loaded, so digests, HMACs and Redis over TLS will fail: {}", why);
  }
  auto done = std::make_shared<std::promise<void>>();
  listenerDone = done->get_future().share();
  std::thread([server = HTTPServer.get(), done] {
    Error err = server->Serve();
    if (err && !errors::is(err, http::ErrServerClosed())) logger::error("Server error: {}", err);
    done->set_value();
  }).detach();
  return {};
}

void Quillmire::Shutdown() {
  logger::info("Shutting down...");
  // The whole shutdown keeps to 5 seconds: a handler still running at the end is abandoned
  // to its thread (the process exits after saving) rather than waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto left = [&] { return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)); };
  if (!scriptMode && HTTPServer) {
    // No new request reaches the runner after this, so it can close without interrupting one.
    if (Error err = HTTPServer->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(left()))) {
      logger::error("HTTP server shutdown error: {}", err);
    }
    if (listenerDone.valid()) listenerDone.wait_for(std::min<std::chrono::steady_clock::duration>(left(), std::chrono::seconds(1)));
  }
  for (auto& fn : cleanupFuncs) {
    if (Error err = fn()) logger::warning("Cleanup error: {}", err);
  }
  if (LuaRunner) (void)(scriptMode ? LuaRunner->Close() : LuaRunner->Close(left()));
  // Unchanged since it was read or last written: the file already holds it.
  if (auto env = lualibs::GetEnv(); env && env->Unsaved()) {
    if (Error err = env->Save()) logger::warning("Environment cleanup failed: {}", err);
  }
  logger::info("Shutdown complete");
}

void Quillmire::Reload() {
  if (scriptMode) return;
  if (LuaRouter) {
    Error err = LuaRouter->Refresh();
    if (errors::is(err, router::ErrSomeRoutesFailed())) {
      logger::warning("Some routes failed to compile");
      for (const auto& failed : LuaRouter->ReportFailedRoutes()) {
        logger::error("Route {} {}: {}", failed.Method, failed.Path, failed.Err);
      }
    } else if (err) {
      logger::error("Routes reload failed: {}", err);
    }
    logger::info("Routes reloaded from {}", color::Yellow(Config.Dirs.Routes));
  }
  if (LuaRunner) {
    int n = LuaRunner->ReloadModules();
    logger::info("Modules reloaded in {} of {} states", color::Yellow(std::to_string(n)),
                 color::Yellow(std::to_string(LuaRunner->PoolSize())));
  }
}

Error Quillmire::RunScript(const std::string& path, const std::vector<std::string>& args, const std::string& program) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return errors::wrap("failed to resolve script path", errors::New(ec.message()));
  std::string absPath = abs.lexically_normal().string();
  struct stat st;
  if (::stat(absPath.c_str(), &st) != 0 && errno == ENOENT) {
    return errors::format("script file not found: {}", absPath);
  }
  logger::info("Executing: {}", absPath);
  if (!LuaRunner) return errors::wrap("execution failed", errors::New("lua runner is closed"));
  std::vector<std::string> arg{program, path};
  arg.insert(arg.end(), args.begin(), args.end());
  Result<runner::ResponsePtr> resp = LuaRunner->RunScriptFile(absPath, arg);
  if (!resp.ok()) return errors::wrap("execution failed", resp.error());
  if (*resp && !(*resp)->Body.isNil()) {
    logger::info("Script result: {}", (*resp)->Body);
  } else {
    logger::info("Script executed successfully (no return value)");
  }
  return {};
}
