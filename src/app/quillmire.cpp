#include "app/quillmire.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "common/text.h"
#include "runner/lualibs/env.h"
#include "utils/color/color.h"
#include "utils/logger/logger.h"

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

  // Seam: build the HTTP server here (router, runner, configuration, debug) and set its static
  // caching: zero in debug mode, one hour otherwise.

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

  // Seam: set the session cookie options of the global session manager (QuillmireSID, path /,
  // HTTP-only, one day).

  const int size = poolSize > 0 && poolSize <= INT32_MAX ? static_cast<int>(poolSize) : 0;
  Result<std::unique_ptr<runner::Runner>> r = runner::NewRunner({
      runner::WithPoolSize(size),
      runner::WithLibDirs(dirs.Libs),
      runner::WithFsDir(dirs.FS),
      runner::WithDataDir(dirs.Data),
  });
  if (!r.ok()) return errors::wrap("lua runner init failed", r.error());
  LuaRunner = std::move(*r);
  logger::info("LuaRunner is g2g with {} states!", color::Yellow(std::to_string(poolSize)));
  return {};
}

Error Quillmire::initRouter() {
  // Seam: create Dirs.Routes, build the router on it, report routes that failed to compile.
  return {};
}

void Quillmire::setupWatchers() {
  // Seam: watch the routes directory and the library directories, adding a cleanup action for
  // each watcher.
}

Error Quillmire::Start() {
  if (scriptMode) return errors::New("cannot start server in script mode");
  logger::info("Surf's up on port {}!", color::Cyan(std::to_string(Config.Server.Port)));
  // Seam: launch the listener on ":<port>" in the background; it logs "Server error: ..." for
  // any failure other than a normal close.
  return {};
}

void Quillmire::Shutdown() {
  logger::info("Shutting down...");
  // Seam: stop the HTTP server gracefully within 5 seconds (not in script mode).
  for (auto& fn : cleanupFuncs) {
    if (Error err = fn()) logger::warning("Cleanup error: {}", err);
  }
  if (LuaRunner) (void)LuaRunner->Close();
  if (auto env = lualibs::GetEnv()) {
    if (Error err = env->Save()) logger::warning("Environment cleanup failed: {}", err);
  }
  logger::info("Shutdown complete");
}

Error Quillmire::RunScript(const std::string& path) {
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
  Result<runner::ResponsePtr> resp = LuaRunner->RunScriptFile(absPath);
  if (!resp.ok()) return errors::wrap("execution failed", resp.error());
  if (*resp && !(*resp)->Body.isNil()) {
    logger::info("Script result: {}", (*resp)->Body);
  } else {
    logger::info("Script executed successfully (no return value)");
  }
  return {};
}
