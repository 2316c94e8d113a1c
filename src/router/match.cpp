// Request-time lookup: the route cache in front of the tree match, then the bytecode cache,
// compiling on a miss.
#include <array>

#include "router/router.h"

#include "common/generation.h"

namespace router {

namespace {

// Bindings collected during a walk, as views into the tree and the request path; copied into
// the caller's Params only once a match is found, so backtracking costs nothing.
struct Bindings {
  std::array<std::string_view, Params::kCapacity> keys;
  std::array<std::string_view, Params::kCapacity> values;
  int count = 0;

  void copyTo(Params& p) const {
    for (int i = 0; i < count; ++i) p.add(keys[i], values[i]);
  }
};

// The next non-empty segment of rest, advancing rest past it; empty when none is left.
std::string_view nextSegment(std::string_view& rest) {
  size_t i = rest.find_first_not_of('/');
  if (i == std::string_view::npos) {
    rest = {};
    return {};
  }
  size_t j = rest.find('/', i);
  if (j == std::string_view::npos) j = rest.size();
  std::string_view seg = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return seg;
}

// Static child before parameter child before the node's own index script.
const Node* matchPath(const Node& node, std::string_view rest, Bindings& b) {
  const std::string_view seg = nextSegment(rest);
  if (seg.empty()) return (node.handler || node.indexFile) ? &node : nullptr;

  if (auto it = node.staticChild.find(seg); it != node.staticChild.end()) {
    if (const Node* m = matchPath(*it->second, rest, b)) return m;
  }
  if (node.paramChild) {
    const bool bound = b.count < Params::kCapacity;
    if (bound) {
      b.keys[b.count] = node.paramChild->paramName;
      b.values[b.count] = seg;
      ++b.count;
    }
    if (const Node* m = matchPath(*node.paramChild, rest, b)) return m;
    if (bound) --b.count;
  }
  if (node.indexFile) return &node;
  return nullptr;
}

void appendRouteValue(std::string& out, const RouteScript& script) {
  out.assign(script.bytecodeKey.view());
  out += script.path;
}

}  // namespace

const std::shared_ptr<LuaRouter::Trees>& LuaRouter::currentTrees() const {
  // Taking the tree lock and a reference on every request would move both cache lines between
  // the cores serving requests; the trees change only on a rebuild.
  return ThreadCopy<std::shared_ptr<Trees>>(treesGeneration_, [&](std::shared_ptr<Trees>& trees) {
    std::shared_lock lock(mu_);
    trees = trees_;
    return treesGeneration_.load(std::memory_order_relaxed);
  });
}

std::pair<LuaRouter::NodeRef, bool> LuaRouter::Match(std::string_view method, std::string_view path,
                                                     Params& params) const {
  params.Count = 0;
  const int mi = methodIndex(method);
  if (mi < 0) return {nullptr, false};
  std::shared_ptr<Trees> trees = currentTrees();
  Bindings b;
  const Node* node = matchPath(*trees->roots[mi], path, b);
  if (!node) return {nullptr, false};
  b.copyTo(params);
  return {NodeRef(std::move(trees), node), true};
}

std::pair<LuaRouter::NodeRef, bool> LuaRouter::nodeForHandler(std::string_view scriptPath) const {
  std::shared_lock lock(mu_);
  auto it = trees_->byScript.find(scriptPath);
  if (it == trees_->byScript.end()) return {nullptr, false};
  return {NodeRef(trees_, it->second), true};
}

RouteInfo LuaRouter::GetRouteInfo(std::string_view method, std::string_view path) {
  RouteInfo out;
  GetRouteInfo(method, path, out);
  return out;
}

void LuaRouter::GetRouteInfo(std::string_view method, std::string_view path, RouteInfo& out) {
  out.bytecode.clear();
  out.scriptPath.clear();
  out.err = {};
  out.params.Count = 0;
  out.found = false;

  const int mi = methodIndex(method);
  if (mi < 0) return;  // lower-case or unknown method: no tree, and nothing was ever cached
  const uint64_t hash = routeHash(method, path);

  // Each thread remembers its last answers, good while neither the trees nor either cache has
  // changed since: a repeated request then takes no lock and looks nothing up. Answers with a
  // compile error are not kept, so that every request tries the compile again as before.
  struct Memo {
    const LuaRouter* router = nullptr;
    uint64_t trees = 0, routes = 0, bytecodes = 0;
    int method = -1;
    std::string path;
    bool found = false;
    std::string bytecode, scriptPath;
    Params params;
  };
  // On the heap, made on first use: as a thread_local array it would be zeroed into the
  // static TLS block of every thread the process starts, router or not (90 KB each).
  constexpr size_t kMemos = 64;
  thread_local std::unique_ptr<Memo[]> memos;
  if (!memos) [[unlikely]] memos = std::make_unique<Memo[]>(kMemos);
  Memo& memo = memos[hash % kMemos];
  const uint64_t treesAt = treesGeneration_.load(std::memory_order_acquire);
  const uint64_t routesAt = routeCache_.version(), bytecodesAt = bytecodeCache_.version();
  if (memo.router == this && memo.trees == treesAt && memo.routes == routesAt && memo.bytecodes == bytecodesAt &&
      memo.method == mi && memo.path == path) {
    out.found = memo.found;
    out.bytecode.assign(memo.bytecode);
    out.scriptPath.assign(memo.scriptPath);
    for (int i = 0; i < memo.params.Count; ++i) out.params.add(memo.params.Keys[i], memo.params.Values[i]);
    return;
  }
  resolve(mi, path, HashKey(hash), out);
  const bool keep = !out.found || (!out.err && !out.bytecode.empty());
  if (keep && treesGeneration_.load(std::memory_order_acquire) == treesAt && routeCache_.version() == routesAt &&
      bytecodeCache_.version() == bytecodesAt) {
    memo.router = this;
    memo.trees = treesAt;
    memo.routes = routesAt;
    memo.bytecodes = bytecodesAt;
    memo.method = mi;
    memo.path.assign(path);
    memo.found = out.found;
    memo.bytecode.assign(out.bytecode);
    memo.scriptPath.assign(out.scriptPath);
    memo.params.Count = 0;
    for (int i = 0; i < out.params.Count; ++i) memo.params.add(out.params.Keys[i], out.params.Values[i]);
  }
}

void LuaRouter::resolve(int mi, std::string_view path, const HashKey& routeKey, RouteInfo& out) {
  // The trees of this call: kept alive even if a rebuild replaces them meanwhile.
  const std::shared_ptr<Trees>& trees = currentTrees();

  thread_local std::string cached;
  Bindings b;
  const bool hit = routeCache_.Get(routeKey.view(), cached) && cached.size() > 8;
  if (hit) {
    const std::string_view script(cached.data() + 8, cached.size() - 8);
    const Node* node = matchPath(*trees->roots[mi], path, b);
    // The common case: the trees still pick the cached script, which is therefore in them.
    if (node && node->script()->path == script) {
      b.copyTo(out.params);
      serve(*node, out, routeKey, true);
      return;
    }
    routeCache_.Del(routeKey.view());
    if (trees->byScript.find(script) == trees->byScript.end()) {
      // Its script left the trees: not found this once; the next request is matched afresh.
      return;
    }
    // The rebuilt trees choose another script here (or two keys collided): resolve afresh.
    if (!node) return;
    b.copyTo(out.params);
    serve(*node, out, routeKey, false);
    return;
  }

  const Node* node = matchPath(*trees->roots[mi], path, b);
  if (!node) return;
  b.copyTo(out.params);
  serve(*node, out, routeKey, false);
}

void LuaRouter::serve(const Node& node, RouteInfo& out, const HashKey& routeKey, bool cachedRoute) {
  RouteScript& script = *node.script();
  out.found = true;
  out.scriptPath.assign(script.path);
  bool storeRoute = !cachedRoute;
  if (!lookupBytecode(script, out.bytecode)) {
    Error err;
    {
      // The compile reads middlewareFiles and must not run beside a rebuild.
      std::shared_lock lock(mu_);
      err = compileWithMiddleware(script, script.fsPath.empty() ? "/" : script.fsPath, script.path,
                                  &out.bytecode);
    }
    if (err) {
      out.err = script.err();
      return;  // nothing is cached for a route that does not compile
    }
    storeRoute = true;
  }
  if (storeRoute) {
    thread_local std::string value;
    appendRouteValue(value, script);
    routeCache_.Set(routeKey.view(), value);
  }
  out.err = script.err();
}

}  // namespace router
