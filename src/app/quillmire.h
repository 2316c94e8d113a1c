#pragma once
// Quillmire: the application record. newQuillmire checks the configured directories and builds
// the subsystems in a fixed order; Start launches the HTTP listener, Shutdown stops everything in
// order, RunScript runs one Lua file in script mode.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include <future>

#include "frontend/front_end.h"
#include "router/router.h"
#include "runner/runner.h"
#include "utils/config/config.h"

class Quillmire {
 public:
  // The settings; the assembly may change Server.Debug and Dirs.Override.
  config::Config Config;
  // The pool of Lua states; present once initRunner succeeded.
  std::unique_ptr<runner::Runner> LuaRunner;
  // The routes; absent in script mode.
  std::unique_ptr<router::LuaRouter> LuaRouter;
  // The HTTP front end; absent in script mode.
  std::unique_ptr<frontend::FrontEnd> HTTPServer;

  // Launches the listener in the background and returns at once; an error only in script mode.
  Error Start();
  // Stops everything in order; always succeeds.
  void Shutdown();
  // Script mode: runs one Lua file once and logs its result. args become the script's `arg`
  // (arg[0] the script path, arg[-1] the program).
  Error RunScript(const std::string& path, const std::vector<std::string>& args = {},
                  const std::string& program = "quillmire");
  // Server mode, on SIGHUP: rebuilds the routes and refreshes every library module.
  void Reload();

  // An action run at shutdown, in the order added.
  void addCleanup(std::function<Error()> fn) { cleanupFuncs.push_back(std::move(fn)); }

 private:
  friend Result<std::unique_ptr<Quillmire>> newQuillmire(config::Config configuration, bool debug, bool scriptMode);
  Quillmire(config::Config c, bool scriptMode) : Config(std::move(c)), scriptMode(scriptMode) {}

  Error initRunner(int64_t poolSize);
  // Sessions in Redis (sessions.store "redis"): fails when the store cannot be reached.
  Error useRedisSessions();
  Error initRouter();
  void buildHTTPServer();
  void setupWatchers();

  // Set when the background listener task has returned.
  std::shared_future<void> listenerDone;
  std::vector<std::function<Error()>> cleanupFuncs;
  bool scriptMode = false;
};

Result<std::unique_ptr<Quillmire>> newQuillmire(config::Config configuration, bool debug, bool scriptMode);

// True when the path exists and is a directory.
bool dirExists(const std::string& path);
