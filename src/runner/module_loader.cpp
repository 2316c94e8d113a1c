// Module loader: preloaded library modules and the require that finds them.
#include "runner/module_loader.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/file.h"
#include "luajit/state.h"
#include "runner/embedded.h"

namespace runner {

namespace {

// Fresh module tables; package.preload only when the engine has none.
constexpr const char* kSetupTablesChunk =
    "__module_paths = {}; __module_bytecode = {}; __ready_modules = {}; "
    "if package.preload == nil then package.preload = {} end";

// Forgets every loaded module except the engine's core tables, so that only what the library
// directories hold (and the core names) can be required by name.
constexpr const char* kResetChunk = R"lua(
__module_paths = {}
__module_bytecode = {}
__ready_modules = {}
local keep = { string = true, table = true, math = true, os = true, package = true,
               io = true, coroutine = true, debug = true, _G = true }
for name in pairs(package.loaded) do
  if not keep[name] then package.loaded[name] = nil end
end
package.preload = {}
)lua";

// The size test comes first because substr throws when its start lies past the end, which a suffix
// longer than s would cause.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Depth-first walk, a directory before its contents, names in byte order; calls visit with
// the path of every entry that is not a directory. Entries that cannot be read are skipped.
void walk(const std::string& dir, const std::function<void(const std::string&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // All names are read and the directory is closed before any recursion, so a deep tree holds one
  // directory handle open at a time. Collecting them also makes the sort possible, as readdir
  // promises no order.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a directory is passed to visit as a plain
    // entry. The walk therefore cannot loop through links.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, visit);
    } else {
      visit(path);
    }
  }
}

// The path of target relative to the directory base (both absolute and clean), or nothing
// when target does not lie below base.
std::optional<std::string> relativeBelow(const std::string& base, const std::string& target) {
  // The root already ends in its slash, so the general test below, which looks for a slash right
  // after base, would never match.
  if (base == "/") {
    if (target.size() > 1 && target[0] == '/') return target.substr(1);
    return std::nullopt;
  }
  // The slash after base keeps sibling names apart: with base "/lib", "/lib/a.lua" gives "a.lua",
  // but "/library/a.lua" has 'r' at index 4 and is refused. The size test also refuses base
  // itself, with or without a trailing slash.
  if (target.size() > base.size() + 1 && target.compare(0, base.size(), base) == 0 && target[base.size()] == '/') {
    return target.substr(base.size() + 1);
  }
  return std::nullopt;
}

// Pushes package[field] read raw (handlers may have given either table a metatable); false
// and nothing pushed when package or the field is not a table.
bool pushPackageTable(luajit::State& L, std::string_view field) {
  const int top = L.GetTop();
  L.PushString("package");
  L.RawGet(luajit::kGlobalsIndex);  // [.. package]
  if (L.IsTable(-1)) {
    L.PushString(field);
    L.RawGet(-2);  // [.. package t]
    if (L.IsTable(-1)) {
      L.Remove(-2);  // [.. t]
      return true;
    }
  }
  // Drops the one or two values pushed so far, whichever lookup failed.
  L.SetTop(top);
  return false;
}

// package.preload[name] = the function at fnIndex; the stack is unchanged. False when a script
// has replaced package or package.preload by something that is not a table.
bool setPreload(luajit::State& L, const std::string& name, int fnIndex) {
  // Made absolute before anything is pushed; a negative index would point at another slot once
  // preload and name are on the stack.
  fnIndex = L.absIndex(fnIndex);
  if (!pushPackageTable(L, "preload")) return false;  // [.. preload]
  L.PushString(name);
  L.PushCopy(fnIndex);  // [.. preload name f]
  L.RawSet(-3);         // [.. preload]
  L.Pop(1);             // [..]
  return true;
}

// package.loaded[name] = nil; false when package.loaded is not a table.
bool clearLoaded(luajit::State& L, const std::string& name) {
  // Lua's require returns what package.loaded holds without running a loader, so the entry has to
  // go before a new preloader can take effect.
  if (!pushPackageTable(L, "loaded")) return false;  // [.. loaded]
  L.PushString(name);
  L.PushNil();
  L.RawSet(-3);  // [.. loaded]
  L.Pop(1);      // [..]
  return true;
}

}  // namespace

// A relative path is taken from the working directory at the time of the call: "lib" under "/srv"
// gives "/srv/lib", and an empty path gives "/srv". getcwd fails when the directory's name does
// not fit the buffer, which also ends in nothing.
std::optional<std::string> absPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return std::nullopt;
  std::string joined(buf);
  joined.push_back('/');
  joined.append(path);
  return cleanPath(joined);
}

// Goes through the input once, so the backslashes it adds are not escaped again. Without it a
// quote in a path or module name would end the literal in the chunks built here.
std::string escapeLuaString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

// The mapping cannot be undone: "a/b.lua" and a file named "a.b.lua" both become "a.b". An
// "init.lua" gets no special treatment, so "db/init.lua" is "db.init".
std::string moduleNameFromRelative(std::string_view rel) {
  if (endsWith(rel, ".lua")) rel.remove_suffix(4);
  std::string name(rel);
  std::replace(name.begin(), name.end(), '/', '.');
  return name;
}

ModuleLoader::ModuleLoader(ModuleConfig cfg) : config(std::move(cfg)) {}

// Changes the stored setting only; package.path of a state is written by SetupRequire.
void ModuleLoader::SetScriptDir(std::string dir) {
  std::unique_lock lock(mu);
  config.ScriptDir = std::move(dir);
}

void ModuleLoader::SetLibDirs(std::vector<std::string> dirs) {
  std::unique_lock lock(mu);
  config.LibDirs = std::move(dirs);
}

ModuleConfig ModuleLoader::Config() const {
  std::shared_lock lock(mu);
  return config;
}

std::vector<std::string> ModuleLoader::getSearchPaths() const {
  std::shared_lock lock(mu);
  return searchPathsLocked();
}

// The caller must hold mu, shared or exclusive. SetupRequire calls this rather than getSearchPaths
// because a shared_mutex must not be locked again by a thread that already holds it.
std::vector<std::string> ModuleLoader::searchPathsLocked() const {
  std::vector<std::string> paths;
  auto add = [&](const std::string& dir) {
    std::optional<std::string> abs = absPath(dir);
    if (!abs) return;
    std::string tmpl = *abs == "/" ? "/?.lua" : *abs + "/?.lua";
    // Duplicates are found after cleaning, so "/srv/lib" and "/srv/lib/" yield a single
    // "/srv/lib/?.lua", at the place of the first.
    if (std::find(paths.begin(), paths.end(), tmpl) == paths.end()) paths.push_back(std::move(tmpl));
  };
  if (!config.ScriptDir.empty()) add(config.ScriptDir);
  for (const std::string& dir : config.LibDirs) {
    if (!dir.empty()) add(dir);
  }
  return paths;
}

// package.path is replaced, not extended, so the engine's default search locations are gone; with
// no directories configured it becomes empty.
Error ModuleLoader::SetupRequire(luajit::State& L) {
  std::shared_lock lock(mu);
  if (Error err = L.DoString(kSetupTablesChunk)) return err;
  std::string joined;
  for (const std::string& p : searchPathsLocked()) {
    if (!joined.empty()) joined.push_back(';');
    joined += p;
  }
  return L.DoString("package.path = \"" + escapeLuaString(joined) + "\"");
}

Error ModuleLoader::PreloadModules(luajit::State& L, std::vector<std::pair<std::string, Error>>* failures) {
  std::unique_lock lock(mu);
  pathCache.clear();
  std::unordered_map<std::string, std::string> previous;
  previous.swap(bytecodeCache);
  if (Error err = L.DoString(kResetChunk)) return err;

  for (const std::string& dir : config.LibDirs) {
    if (dir.empty()) continue;
    std::optional<std::string> absLib = absPath(dir);
    if (!absLib) continue;
    walk(*absLib, [&](const std::string& path) {
      if (!endsWith(path, ".lua")) return;
      std::optional<std::string> rel = relativeBelow(*absLib, path);
      if (!rel || rel->starts_with("..")) return;
      std::string name = moduleNameFromRelative(*rel);
      pathCache[name] = path;

      Result<std::string> source = files::readFile(path);
      if (!source.ok()) return;
      Result<std::string> bc = L.CompileBytecode(*source, path);
      if (!bc.ok()) {
        if (failures) failures->emplace_back(name, bc.error());
        auto old = previous.find(name);
        if (old == previous.end()) return;
        bc = old->second;  // the previous version keeps serving
      }
      bytecodeCache[name] = *bc;

      const std::string escName = escapeLuaString(name);
      if (L.DoString("__module_paths[\"" + escName + "\"] = \"" + escapeLuaString(path) + "\"")) return;
      if (L.LoadBytecode(*bc, path)) return;
      // [.. f]
      if (setPreload(L, name, L.GetTop())) (void)L.DoString("__ready_modules[\"" + escName + "\"] = true");
      L.Pop(1);  // [..]
    });
  }

  std::string_view src = embeddedSource("setup_require");
  if (src.empty()) return errors::New("setup_require source is missing");
  // The build's bytecode: parsing the source was a good part of preparing a state.
  std::string_view bc = embeddedBytecodeFor("setup_require", src);
  if (!bc.empty()) return L.LoadAndRunBytecode(bc, "setup_require.lua");
  return L.DoString(std::string(src));
}

std::optional<std::string> ModuleLoader::GetModuleByPath(std::string_view path) const {
  std::shared_lock lock(mu);
  std::string abs = absPath(path).value_or(cleanPath(path));
  // Known names come first, so a name given through AddModule wins over one derived from the
  // directories. This is a linear scan, as the map is keyed by name.
  for (const auto& [name, p] : pathCache) {
    if (p == abs) return name;
  }
  for (const std::string& dir : config.LibDirs) {
    if (dir.empty()) continue;
    std::optional<std::string> absLib = absPath(dir);
    if (!absLib) continue;
    std::optional<std::string> rel = relativeBelow(*absLib, abs);
    // Decided from the path text alone, without looking at the disk; the first library directory
    // containing the path gives the name.
    if (rel && !rel->starts_with("..") && endsWith(*rel, ".lua")) return moduleNameFromRelative(*rel);
  }
  return std::nullopt;
}

void ModuleLoader::AddModule(const std::string& name, std::string_view path) {
  std::unique_lock lock(mu);
  // Only the path is recorded: InstallCompiled still reports the module as not found until
  // RefreshModule or StoreCompiled supplies bytecode.
  pathCache.try_emplace(name, absPath(path).value_or(cleanPath(path)));
}

std::optional<std::string> ModuleLoader::PathOf(const std::string& name) const {
  std::shared_lock lock(mu);
  auto it = pathCache.find(name);
  if (it == pathCache.end()) return std::nullopt;
  return it->second;
}

// Reading and compiling come before any change, so when either fails the state and the cached
// bytecode keep the previous version.
Error ModuleLoader::RefreshModule(luajit::State& L, const std::string& name) {
  std::unique_lock lock(mu);
  auto it = pathCache.find(name);
  if (it == pathCache.end()) return errors::format("module {} not found", name);
  const std::string& path = it->second;

  Result<std::string> source = files::readFile(path);
  if (!source.ok()) return errors::wrap("failed to read module file", source.error());
  Result<std::string> bc = L.CompileBytecode(*source, path);
  if (!bc.ok()) return errors::wrap("failed to compile module", bc.error());
  // Cached before the install, so InstallCompiled can bring this version to other states even if
  // installing it here fails.
  bytecodeCache[name] = *bc;
  return install(L, name, path, *bc);
}

Error ModuleLoader::InstallCompiled(luajit::State& L, const std::string& name) {
  std::unique_lock lock(mu);
  auto path = pathCache.find(name);
  auto bc = bytecodeCache.find(name);
  if (path == pathCache.end() || bc == bytecodeCache.end()) return errors::format("module {} not found", name);
  return install(L, name, path->second, bc->second);
}

// Needs no known path, but InstallCompiled wants both entries, so the name must also be in
// pathCache before this can be installed.
void ModuleLoader::StoreCompiled(const std::string& name, std::string bytecode) {
  std::unique_lock lock(mu);
  bytecodeCache[name] = std::move(bytecode);
}

// The preloader is replaced before the loaded entry is cleared, so when package.preload is
// unusable the module already loaded keeps serving. Code that holds the old module's value from an
// earlier require goes on using it; only a new require runs the new code.
Error ModuleLoader::install(luajit::State& L, const std::string& name, const std::string& path,
                            const std::string& bytecode) {
  if (Error err = L.LoadBytecode(bytecode, path)) return errors::wrap("failed to load bytecode", err);
  const bool stored = setPreload(L, name, L.GetTop());  // [.. f]
  L.Pop(1);                                               // [..]
  if (!stored) return errors::New("failed to load bytecode: package.preload is not a table");
  if (!clearLoaded(L, name)) {
    return errors::wrap("failed to clear loaded module", errors::New("package.loaded is not a table"));
  }
  // A module new since the preload is known to the require of environments from now on too.
  const std::string n = escapeLuaString(name);
  // The globals are tested first because a script may have removed them; indexing nil would raise
  // an error.
  if (Error err = L.DoString("if __module_paths then __module_paths[\"" + n + "\"] = \"" + escapeLuaString(path) +
                             "\" end if __ready_modules then __ready_modules[\"" + n + "\"] = true end")) {
    return errors::wrap("failed to register module", err);
  }
  return {};
}

}  // namespace runner
