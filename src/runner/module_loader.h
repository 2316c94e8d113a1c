#pragma once
// ModuleLoader: prepares every Lua state of a runner for `require` of the modules kept in the
// library directories. Each module file is compiled into the state once and registered as a
// preloader (no disk access at require time); a changed file can be recompiled into a state.
// One loader serves all states of a runner.
#include "common/path.h"
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace luajit {
class State;
}

namespace runner {

struct ModuleConfig {
  std::string ScriptDir;             // directory of the script being run; may be empty
  std::vector<std::string> LibDirs;  // library directories, relative or absolute, in order
};

class ModuleLoader {
 public:
  explicit ModuleLoader(ModuleConfig config = {});

  void SetScriptDir(std::string dir);
  void SetLibDirs(std::vector<std::string> dirs);
  ModuleConfig Config() const;

  // Sets the module tables and package.path of a fresh state.
  Error SetupRequire(luajit::State& L);
  // Compiles every module of the library directories into the state as a preloader and
  // defines __setup_require. Unreadable files are skipped; a module that no longer compiles
  // keeps the version loaded before, when there is one, and is added to failures with its
  // compile error when failures is given.
  Error PreloadModules(luajit::State& L, std::vector<std::pair<std::string, Error>>* failures = nullptr);
  // The module a file path belongs to, also for files that were not preloaded.
  std::optional<std::string> GetModuleByPath(std::string_view path) const;
  // Recompiles one known module into the state; the next require of it runs the new code.
  Error RefreshModule(luajit::State& L, const std::string& name);
  // Makes a module file that appeared after the preload known under its name (a file already
  // known under that name keeps its place), so that RefreshModule can load it.
  void AddModule(const std::string& name, std::string_view path);
  // The file of a known module.
  std::optional<std::string> PathOf(const std::string& name) const;
  // Installs the module's last compiled bytecode in the state, as RefreshModule does after its
  // compile: a state that was busy during a refresh gets the version the others got, even when
  // the file changed (or broke) since.
  Error InstallCompiled(luajit::State& L, const std::string& name);
  // Records bytecode compiled elsewhere as the module's last compile.
  void StoreCompiled(const std::string& name, std::string bytecode);

  // package.path templates: the script directory, then each library directory, absolute and
  // without duplicates, each joined with "?.lua".
  std::vector<std::string> getSearchPaths() const;

 private:
  Error install(luajit::State& L, const std::string& name, const std::string& path, const std::string& bytecode);
  std::vector<std::string> searchPathsLocked() const;

  ModuleConfig config;
  std::unordered_map<std::string, std::string> pathCache;      // module name -> absolute path
  std::unordered_map<std::string, std::string> bytecodeCache;  // module name -> bytecode
  mutable std::shared_mutex mu;
};

// The text escaped for a double-quoted Lua string literal: backslash, double quote, line feed,
// carriage return and tab.
std::string escapeLuaString(std::string_view s);

// The module name of a path relative to its library directory: "db/users.lua" -> "db.users".
std::string moduleNameFromRelative(std::string_view rel);

// Absolute, lexically cleaned path (no "." or ".." segments, no doubled or trailing slash);
// nothing when the working directory cannot be determined.
std::optional<std::string> absPath(std::string_view path);
using paths::cleanPath;

}  // namespace runner
