// Route lookup on a tree of 1,000 routes: cached hits (static and parameter routes), misses,
// the bare tree match, and a refill of evicted bytecode.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "router/hash.h"
#include "router/router.h"

namespace fs = std::filesystem;

namespace {

// A route tree written to the temporary directory together with a router built over it. The
// scripts must stay on disk while the router is in use, as a refill checks the files again, so
// both live and end together.
struct Site {
  fs::path base;
  std::unique_ptr<router::LuaRouter> router;

  // routes method scripts: 60% static pages, 30% parameter routes, 10% in a group; plus an
  // index script and two middleware files.
  explicit Site(int count = 1000) {
    const int scale = count;
    // The process id and the route count are part of the name, so trees of different sizes can
    // exist side by side.
    base = fs::temp_directory_path() /
           ("router_bench_" + std::to_string(getpid()) + "_" + std::to_string(scale));
    // Clears what an earlier process with the same id may have left, which would otherwise add
    // routes to the tree.
    fs::remove_all(base);
    const fs::path routes = base / "routes";
    // Creates the missing parent directories first, since opening a file for writing does not. The
    // temporary stream closes the file before the next step.
    auto write = [&](const std::string& rel, const std::string& text) {
      fs::create_directories((routes / rel).parent_path());
      std::ofstream(routes / rel) << text;
    };
    write("middleware.lua", "local site = 'bench'\n");
    write("(admin)/middleware.lua", "local admin = true\n");
    // 1,000 routes: 600 static pages, 300 parameter routes, 100 in a group; plus an index.
    for (int i = 0; i < scale * 6 / 10; ++i) {
      // Pages are spread over 20 sections by remainder, and paths used in the lookups must follow
      // that: 487 % 20 is 7, so page487 lies in section7, and page123 in section3.
      write("section" + std::to_string(i % 20) + "/page" + std::to_string(i) + "/GET.lua",
            "return 'page " + std::to_string(i) + "'\n");
    }
    for (int i = 0; i < scale * 3 / 10; ++i) {
      // Odd numbers get a GET script and even ones a POST script, so a GET lookup has to name an
      // odd item such as items41.
      write("items" + std::to_string(i) + "/[id]/" + (i % 2 ? "GET.lua" : "POST.lua"),
            "return 'item'\n");
    }
    for (int i = 0; i < scale / 10; ++i) {
      // The directory in parentheses does not appear in the request path: tool42 is asked for as
      // /admin/tool42.
      write("(admin)/admin/tool" + std::to_string(i) + "/GET.lua", "return admin\n");
    }
    // The only script below docs, so it is what has to answer the lookup of PUT /docs/a/b/c.
    write("docs/index.lua", "return 'docs'\n");
    auto [r, err] = router::NewLuaRouter((base / "routes").string());
    // Aborts on an error even if a router was returned, so no figure comes from an incomplete
    // tree.
    if (!r || err) {
      fprintf(stderr, "router build failed: %s\n", err.text().c_str());
      std::abort();
    }
    router = std::move(r);
  }
  ~Site() { fs::remove_all(base); }
};

Site& site() {
  static Site s;
  return s;
}

// Times repeated lookups of one route. The same info object is filled each time, so its storage
// can be reused between calls. The check before the loop keeps a mistyped path from being timed as
// a fast miss.
void lookup(benchmark::State& state, const char* method, const char* path) {
  router::LuaRouter& r = *site().router;
  router::RouteInfo info;
  r.GetRouteInfo(method, path, info);  // warm the route cache
  if (!info.found || info.bytecode.empty()) state.SkipWithError("route not served");
  for (auto _ : state) {
    r.GetRouteInfo(method, path, info);
    benchmark::DoNotOptimize(info.bytecode.data());
  }
}

void BM_GetRouteInfo_CachedStatic(benchmark::State& state) { lookup(state, "GET", "/section7/page487"); }
void BM_GetRouteInfo_CachedParam(benchmark::State& state) { lookup(state, "GET", "/items41/12345"); }
void BM_GetRouteInfo_CachedGroup(benchmark::State& state) { lookup(state, "GET", "/admin/tool42"); }
void BM_GetRouteInfo_CachedIndexDeep(benchmark::State& state) { lookup(state, "PUT", "/docs/a/b/c"); }

// Asks for the same path as the cached parameter lookup but takes a new RouteInfo per call, so the
// difference between the two is the price of building and destroying it.
void BM_GetRouteInfo_ByValue(benchmark::State& state) {
  router::LuaRouter& r = *site().router;
  for (auto _ : state) {
    router::RouteInfo info = r.GetRouteInfo("GET", "/items41/12345");
    benchmark::DoNotOptimize(info.bytecode.data());
  }
}

void BM_GetRouteInfo_NotFound(benchmark::State& state) {
  router::LuaRouter& r = *site().router;
  router::RouteInfo info;
  for (auto _ : state) {
    // The section exists but nothing below it fits, so the search gets part of the way down before
    // it fails.
    r.GetRouteInfo("GET", "/section7/nothing/here", info);
    benchmark::DoNotOptimize(info.found);
  }
}

// Finds the node and fills the parameters without fetching any bytecode.
void BM_Match(benchmark::State& state) {
  router::LuaRouter& r = *site().router;
  router::Params p;
  for (auto _ : state) {
    auto m = r.Match("GET", "/items41/12345", p);
    benchmark::DoNotOptimize(m.second);
  }
}

// Evicted bytecode, files unchanged: refilled from the compiled-source cache (status reads only).
void BM_GetRouteInfo_RefillAfterEviction(benchmark::State& state) {
  router::LuaRouter& r = *site().router;
  router::RouteInfo info;
  const std::string script = (site().base / "routes/section3/page123/GET.lua").string();
  // The cache key is the hash of the script's path, so this path has to be spelled as the router
  // spells it; with another key Del would remove nothing and the loop would time plain cached
  // hits.
  const router::HashKey key(router::hashString(script));
  for (auto _ : state) {
    r.bytecodeCache().Del(key.view());
    r.GetRouteInfo("GET", "/section3/page123", info);
    benchmark::DoNotOptimize(info.bytecode.data());
  }
}

// Runs on four threads that share one router, while each has its own info object.
void BM_GetRouteInfo_CachedParamThreads(benchmark::State& state) { lookup(state, "GET", "/items41/12345"); }

// The same cached lookup in trees of 100, 1,000 and 10,000 routes: the cost must not grow with
// the number of routes.
void BM_GetRouteInfo_TreeSize(benchmark::State& state) {
  const int routes = static_cast<int>(state.range(0));
  // The benchmark function is entered several times while the iteration count is being settled, so
  // the trees are kept and each size is built once. The map has no lock, which is fine only as
  // long as this benchmark is registered without Threads.
  static std::map<int, std::unique_ptr<Site>> sites;
  auto& slot = sites[routes];
  if (!slot) slot = std::make_unique<Site>(routes);
  Site* s = slot.get();
  router::RouteInfo info;
  // The item must exist in the smallest tree too: with 100 routes the parameter routes are
  // numbered 0 to 29, and 21 is odd, so it has a GET script.
  const char* path = "/items21/12345";
  s->router->GetRouteInfo("GET", path, info);
  if (!info.found) state.SkipWithError("route not served");
  // Reports the count taken from the router itself beside the requested size.
  state.counters["routes"] = static_cast<double>(s->router->GetRouteStats().routes);
  for (auto _ : state) {
    s->router->GetRouteInfo("GET", path, info);
    benchmark::DoNotOptimize(info.bytecode.data());
  }
}

}  // namespace

BENCHMARK(BM_GetRouteInfo_CachedStatic);
BENCHMARK(BM_GetRouteInfo_CachedParam);
BENCHMARK(BM_GetRouteInfo_CachedGroup);
BENCHMARK(BM_GetRouteInfo_CachedIndexDeep);
BENCHMARK(BM_GetRouteInfo_ByValue);
BENCHMARK(BM_GetRouteInfo_NotFound);
BENCHMARK(BM_Match);
BENCHMARK(BM_GetRouteInfo_RefillAfterEviction);
BENCHMARK(BM_GetRouteInfo_CachedParamThreads)->Threads(4)->UseRealTime();
BENCHMARK(BM_GetRouteInfo_TreeSize)->Arg(100)->Arg(1000)->Arg(10000);
