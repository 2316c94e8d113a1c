#pragma once
// LuaRouter: the file-system router. It turns the routes directory into one prefix tree per
// HTTP method, matches request paths against them (binding [param] segments), and hands out
// each route's handler compiled together with its middleware chain, through bounded caches.
#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/byte_cache.h"
#include "common/chunk_layout.h"
#include "common/error.h"
#include "common/result.h"
#include "common/string_hash.h"
#include "luajit/state.h"
#include "router/node.h"
#include "router/params.h"
#include "router/path_info.h"
#include "router/route_error.h"
#include "router/route_info.h"

namespace router {

// The seven method trees, in construction order.
inline constexpr std::array<std::string_view, 7> kMethods = {"GET",   "POST",    "PUT", "DELETE",
                                                             "PATCH", "OPTIONS", "HEAD"};
// Index of an exact (upper-case) method name in kMethods, or -1.
int methodIndex(std::string_view method) noexcept;

// The one shared error "some routes failed to compile"; recognise it with errors::is.
const Error& ErrSomeRoutesFailed();

inline constexpr size_t kRouteCacheBytes = 8u << 20;
inline constexpr size_t kBytecodeCacheBytes = 32u << 20;

class LuaRouter;

// Builds the router on routesDir. The router comes back with ErrSomeRoutesFailed() when a
// method script failed to compile (see ReportFailedRoutes); it is null only when the directory
// is unusable or no compile state can be made.
std::pair<std::unique_ptr<LuaRouter>, Error> NewLuaRouter(std::string routesDir);

// Every public operation is safe to call from any thread. Locks: the tree lock (a shared_mutex
// over the trees, failed routes and middleware lists) is always taken before the compile lock
// (a mutex over the compile state and the source caches), never after it. A rebuild holds the
// tree lock exclusively for its whole run; a request holds it shared only to take the current
// trees, and for the duration of a compile it triggers.
class LuaRouter {
 public:
  ~LuaRouter();
  LuaRouter(const LuaRouter&) = delete;
  LuaRouter& operator=(const LuaRouter&) = delete;

  // A node reference that keeps its tree alive after a rebuild replaced it.
  using NodeRef = std::shared_ptr<const Node>;

  // ---- requests (any thread) ---------------------------------------------------------------
  // The compiled route for a request. found false: no route (404). found with an error or
  // with empty bytecode: the route exists but cannot run (500). Method names are exact
  // ("GET", not "get"). A repeated method and path costs one route-cache lookup, the
  // parameter walk and one bytecode lookup.
  RouteInfo GetRouteInfo(std::string_view method, std::string_view path);
  // The same, reusing out's buffers (bytecode, script path, parameter strings).
  void GetRouteInfo(std::string_view method, std::string_view path, RouteInfo& out);
  // The node serving method and path, with params filled afresh; {null, false} when none.
  std::pair<NodeRef, bool> Match(std::string_view method, std::string_view path, Params& params) const;
  // A node of the current trees carrying scriptPath as method or index script.
  std::pair<NodeRef, bool> nodeForHandler(std::string_view scriptPath) const;

  // ---- rebuild and reports -----------------------------------------------------------------
  // Rebuilds every tree from the directory, reading and compiling every route again. Returns
  // ErrSomeRoutesFailed() when a method script failed, else the walk's error or none.
  Error Refresh();
  std::vector<RouteError> ReportFailedRoutes() const;
  RouteStats GetRouteStats() const;

  // ---- inspection --------------------------------------------------------------------------
  const std::string& routesDir() const noexcept { return routesDir_; }
  // The middleware files that run before routes in dirKey's directory, outermost first.
  std::vector<std::string> getMiddlewareChain(std::string_view dirKey) const;
  // The key of a combined chunk: middleware paths, then the script path, joined with "|".
  std::string getSourceCacheKey(std::string_view dirKey, std::string_view scriptPath) const;
  // The combined chunk of a route: each middleware and the script behind a header line.
  Result<std::string> buildCombinedSource(std::string_view dirKey, std::string_view scriptPath);
  // Where the lines of a script's combined chunk (as last compiled) came from, so that a
  // position in it can be reported in the user's own file; none before the first compile.
  std::shared_ptr<const ChunkLayout> ChunkLayoutFor(std::string_view scriptPath) const;
  // Compiles performed on the compile state since construction.
  uint64_t CompileCount() const noexcept { return compiles_.load(std::memory_order_relaxed); }
  // The two bounded caches, for statistics (GetStats) and for tests that evict entries.
  cache::ByteCache& routeCache() noexcept { return routeCache_; }
  cache::ByteCache& bytecodeCache() noexcept { return bytecodeCache_; }

 private:
  friend std::pair<std::unique_ptr<LuaRouter>, Error> NewLuaRouter(std::string routesDir);

  // One build's trees with what is derived from them; replaced whole by a rebuild.
  struct Trees {
    std::array<std::unique_ptr<Node>, kMethods.size()> roots;
    // Script path -> a node carrying it, so a cached route finds its script without a search.
    std::unordered_map<std::string, const Node*, StringHash, std::equal_to<>> byScript;
    int64_t routeCount = 0;
    Trees();
  };

  explicit LuaRouter(std::string routesDir);

  // ---- build (tree lock held exclusively) ----
  Error buildRoutes();
  Error walk(const std::filesystem::path& dir, const std::string& rel,
             const std::function<void(const std::string& dirKey, const std::string& name,
                                      const std::string& rel, const std::filesystem::path& file)>&
                 visit);
  void addRoute(Node& root, const pathInfo& info, const std::shared_ptr<RouteScript>& script,
                std::string_view fileName, std::string_view method);
  void indexTrees(Trees& trees);
  std::string scriptPathFor(const std::string& rel) const;

  // ---- compile (tree lock held, shared or exclusive; takes the compile lock) ----
  // On success the bytecode is also copied to *bytecodeOut when given, so a request does not
  // depend on the cache still holding it a moment later.
  Error compileWithMiddleware(RouteScript& script, std::string_view dirKey,
                              std::string_view scriptPath, std::string* bytecodeOut = nullptr);
  std::vector<std::string> middlewareChain(std::string_view dirKey) const;  // tree lock held
  // The following run under the compile lock.
  Result<std::string> combinedSource(const std::vector<std::string>& chain, std::string_view scriptPath,
                                     ChunkLayout* layout = nullptr);
  Result<const std::string*> getFileContent(const std::string& path);
  void storeBytecode(RouteScript& script, const std::string& bytecode);

  // ---- requests ----
  // The trees as the calling thread last saw them, taken again (under the tree lock) only once
  // they were replaced. Valid until the thread's next call.
  const std::shared_ptr<Trees>& currentTrees() const;
  // Fills out for the script of a matched node, compiling it when its bytecode is missing.
  void serve(const Node& node, RouteInfo& out, const HashKey& routeKey, bool cachedRoute);
  // GetRouteInfo's lookup itself: route cache, tree match, bytecode (compiling on a miss).
  void resolve(int methodIndex, std::string_view path, const HashKey& routeKey, RouteInfo& out);
  bool lookupBytecode(const RouteScript& script, std::string& out);

  std::string routesDir_;

  mutable std::shared_mutex mu_;  // tree lock: trees_, failedRoutes_, middlewareFiles_
  std::shared_ptr<Trees> trees_;
  // Changes (under the tree lock) whenever trees_ is rebuilt; unique across routers, so that
  // a thread's copy of the trees is never taken for another router's.
  std::atomic<uint64_t> treesGeneration_;
  std::unordered_map<std::string, RouteError> failedRoutes_;
  std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>>
      middlewareFiles_;

  cache::ByteCache routeCache_{kRouteCacheBytes};
  cache::ByteCache bytecodeCache_{kBytecodeCacheBytes};

  mutable std::mutex layoutsMu_;  // layouts_ only; taken alone or last
  std::unordered_map<std::string, std::shared_ptr<const ChunkLayout>, StringHash, std::equal_to<>> layouts_;

  std::mutex compileStateMu_;  // compile lock: taken after the tree lock, never before it
  luajit::State compileState_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> middlewareCache_;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> sourceCache_;
  std::unordered_map<std::string, std::filesystem::file_time_type, StringHash, std::equal_to<>>
      sourceMtimes_;
  std::atomic<uint64_t> compiles_{0};
};

}  // namespace router
