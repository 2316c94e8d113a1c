// Route tree construction: two ordered walks of the routes directory (middleware first, then
// routes), mapping directories to URL segments and method files to tree nodes.
#include <algorithm>

#include "common/path.h"
#include <cctype>
#include <system_error>

#include "router/router.h"

namespace fs = std::filesystem;

namespace router {

namespace {

// The length check comes first because front() and back() are undefined on an empty view.
bool isGroup(std::string_view seg) { return seg.size() >= 2 && seg.front() == '(' && seg.back() == ')'; }
// "[]" passes too and gives a parameter with an empty name.
bool isParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '[' && seg.back() == ']'; }

// Calls f for every non-empty "/"-separated segment of s.
template <class F>
void forEachSegment(std::string_view s, F&& f) {
  // The j > i test drops empty pieces, so leading, doubled and trailing slashes make no
  // difference: "/a//b/" yields "a" at 1 and "b" at 4, and "/" yields nothing.
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) f(s.substr(i, j - i));
    i = j + 1;
  }
}

using paths::cleanPath;

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast matters because toupper is undefined for negative values, which bytes above 127 have
  // where char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kLuaSuffix = ".lua";

bool isScript(std::string_view name) {
  // The length check keeps the subtraction from wrapping below zero for names shorter than the
  // suffix.
  return name.size() >= kLuaSuffix.size() && name.substr(name.size() - kLuaSuffix.size()) == kLuaSuffix;
}

// Only for names that passed isScript, since a shorter one would wrap the length. The result is a
// view into name and must not outlive it.
std::string_view baseName(std::string_view name) { return name.substr(0, name.size() - kLuaSuffix.size()); }

fs::file_time_type modTimeOf(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  // A dangling link still becomes a route; its compile reports the status error.
  return ec ? fs::file_time_type::min() : t;
}

}  // namespace

// The result indexes Trees::roots; -1 means there is no tree. The comparison is case-sensitive:
// buildRoutes upper-cases file names first, while lookups pass the request's method as it came.
int methodIndex(std::string_view method) noexcept {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return static_cast<int>(i);
  }
  return -1;
}

// fsPath keeps the groups, for the middleware lookup, and urlPath drops them, for the tree:
// "/(admin)/users/[id]" gives "/users/[id]".
pathInfo parsePathWithGroups(std::string_view dirKey) {
  pathInfo info;
  info.fsPath.assign(dirKey);
  forEachSegment(dirKey, [&](std::string_view seg) {
    if (isGroup(seg)) return;
    info.urlPath += '/';
    info.urlPath += seg;
  });
  // Reached for the routes directory itself and for directories made of groups alone, such as
  // "/(admin)".
  if (info.urlPath.empty()) info.urlPath = "/";
  return info;
}

// "/" has no segments and returns root itself. Nodes are held through unique_ptr, so the reference
// stays good while further nodes are added.
Node& findOrCreateNode(Node& root, std::string_view urlPath) {
  Node* cur = &root;
  forEachSegment(urlPath, [&](std::string_view seg) {
    if (isParam(seg)) {
      // Sibling [id] and [slug] share one child; the first one met names it.
      if (!cur->paramChild) {
        cur->paramChild = std::make_unique<Node>();
        // Strips the brackets: "[id]" has size 4, so substr(1, 2) gives "id".
        cur->paramChild->paramName.assign(seg.substr(1, seg.size() - 2));
      }
      cur = cur->paramChild.get();
      return;
    }
    auto it = cur->staticChild.find(seg);
    if (it == cur->staticChild.end()) {
      it = cur->staticChild.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    cur = it->second.get();
  });
  return *cur;
}

LuaRouter::Trees::Trees() {
  for (auto& r : roots) r = std::make_unique<Node>();
}

std::string LuaRouter::scriptPathFor(const std::string& rel) const {
  if (routesDir_.empty()) return cleanPath(rel);
  return cleanPath(routesDir_ + "/" + rel);
}

// Works depth first, reading and sorting a directory completely before its first visit. The first
// error ends the walk, but visits already made are not undone.
Error LuaRouter::walk(const fs::path& dir, const std::string& rel,
                      const std::function<void(const std::string&, const std::string&,
                                               const std::string&, const fs::path&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return errors::format("open {}: {}", dir.string(), ec.message());

  struct Entry {
    std::string name;
    fs::path path;
    bool isDir;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Links are not followed into directories: a link cycle must not hang the build.
    auto st = it->symlink_status(ec);
    if (ec) return errors::format("lstat {}: {}", it->path().string(), ec.message());
    // st describes the link itself, so a link to a directory is not entered, while a link named
    // like a script is visited as a file.
    entries.push_back({it->path().filename().string(), it->path(), fs::is_directory(st)});
  }
  // Catches a failed increment, whichever way the loop ended.
  if (ec) return errors::format("readdir {}: {}", dir.string(), ec.message());
  // Directory iteration order is unspecified. Sorting makes builds repeatable where order decides:
  // the first parameter name stays and the last script for a node wins.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // An empty rel gives "/" and "a/b" gives "/a/b", the same form forEachPrefix produces when it
  // looks up middlewareFiles_.
  std::string dirKey = "/" + rel;
  std::replace(dirKey.begin(), dirKey.end(), '\\', '/');
  for (const Entry& e : entries) {
    const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.isDir) {
      if (Error err = walk(e.path, childRel, visit)) return err;
    } else if (isScript(e.name)) {
      visit(dirKey, e.name, childRel, e.path);
    }
  }
  return {};
}

void LuaRouter::addRoute(Node& root, const pathInfo& info, const std::shared_ptr<RouteScript>& script,
                         std::string_view fileName, std::string_view method) {
  Node& node = findOrCreateNode(root, info.urlPath);
  node.handler = script;  // a later script for the same node and method replaces an earlier one
  // The returned error is dropped because the script keeps it. A route that fails to compile stays
  // in the tree and does not stop the build.
  compileWithMiddleware(*script, info.fsPath, script->path);
  if (Error err = script->err()) {
    std::string key = fmt::format("{}:{}", fileName, info.urlPath);
    failedRoutes_[std::move(key)] =
        RouteError{info.urlPath, std::string(method), script->path, std::move(err)};
  }
}

// Takes no lock on mu_ itself, although middlewareFiles_ is read elsewhere under a shared one. The
// caller must not hold compileStateMu_, which each compile locks.
Error LuaRouter::buildRoutes() {
  failedRoutes_.clear();
  middlewareFiles_.clear();
  Trees& trees = *trees_;

  // This walk has to finish before routes are compiled: "get.lua" sorts before "middleware.lua",
  // so in a single walk it would be compiled without its own directory's middleware.
  Error err = walk(routesDir_, "",
                   [&](const std::string& dirKey, const std::string& name, const std::string& rel,
                       const fs::path&) {
                     if (baseName(name) == "middleware") {
                       middlewareFiles_[dirKey].push_back(scriptPathFor(rel));
                     }
                   });
  if (!err) {
    err = walk(routesDir_, "",
               [&](const std::string& dirKey, const std::string& name, const std::string& rel,
                   const fs::path& file) {
                 const std::string_view base = baseName(name);
                 if (base == "middleware") return;
                 const pathInfo info = parsePathWithGroups(dirKey);
                 if (base == "index") {
                   // One record for all seven nodes: they share its bytecode and its outcome.
                   auto script = std::make_shared<RouteScript>(scriptPathFor(rel), info.fsPath, modTimeOf(file));
                   for (auto& root : trees.roots) findOrCreateNode(*root, info.urlPath).indexFile = script;
                   compileWithMiddleware(*script, info.fsPath, script->path);
                   return;
                 }
                 const std::string method = upper(base);
                 const int mi = methodIndex(method);
                 if (mi < 0) return;  // Index.lua, shared.lua, TRACE.lua ...: not routes
                 auto script = std::make_shared<RouteScript>(scriptPathFor(rel), info.fsPath, modTimeOf(file));
                 addRoute(*trees.roots[mi], info, script, name, method);
               });
  }
  // Runs after a failed walk too, so the index and the count match whatever the trees hold.
  indexTrees(trees);
  return err;
}

void LuaRouter::indexTrees(Trees& trees) {
  trees.byScript.clear();
  trees.routeCount = 0;
  std::vector<const Node*> stack;
  for (const auto& root : trees.roots) {
    stack.push_back(root.get());
    while (!stack.empty()) {
      const Node* n = stack.back();
      stack.pop_back();
      // try_emplace keeps the first node met, so an index script, which hangs in all the trees,
      // maps to its node in the first one. The raw pointers are good only as long as these trees
      // live.
      if (n->handler) trees.byScript.try_emplace(n->handler->path, n);
      if (n->indexFile) trees.byScript.try_emplace(n->indexFile->path, n);
      // Counts nodes, not files: a handler and an index on one node count once, while one index
      // file counts once per tree.
      if (n->handler || n->indexFile) ++trees.routeCount;
      for (const auto& [_, child] : n->staticChild) stack.push_back(child.get());
      if (n->paramChild) stack.push_back(n->paramChild.get());
    }
  }
}

}  // namespace router
