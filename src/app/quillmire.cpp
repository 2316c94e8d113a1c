#include "app/quillmire.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>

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
  (void)poolSize;  // used once the runner is built below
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
  // Seam: initialise the environment store in Dirs.Data, set the session cookie options, and
  // build the runner (pool size, library dirs, file area, data dir); then log
  // "LuaRunner is g2g with N states!".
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
  // Seam: close the runner, then save the environment store.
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
  // Seam: run the file with the runner and log its result.
  return errors::New("script mode is not available yet");
}
