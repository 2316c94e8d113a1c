// The front end's per-request work without sockets: dispatch a parsed request through the
// router, the session manager and a Lua state, and fill the response, as an I/O thread does.
// The gap between this and bench/http.sh is what the connection handling and the kernel cost.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "http/facade.h"
#include "frontend/router_source.h"
#include "frontend/front_end.h"
#include "router/router.h"
#include "runner/runner.h"
#include "sessions/manager.h"
#include "utils/logger/logger.h"

#ifndef QUILLMIRE_SOURCE_DIR
#define QUILLMIRE_SOURCE_DIR "."
#endif

namespace {

struct Site {
  std::unique_ptr<runner::Runner> runner;
  std::unique_ptr<router::LuaRouter> router;
  std::unique_ptr<frontend::FrontEnd> server;
  std::string cookie;  // a valid session cookie
};

Site& site() {
  static Site* s = [] {
    logger::instance().enabled = false;
    auto* st = new Site;
    st->runner = std::move(*runner::NewRunner({runner::WithPoolSize(1)}));
    auto [r, err] = router::NewLuaRouter(std::string(QUILLMIRE_SOURCE_DIR) + "/bench/site/routes");
    st->router = std::move(r);
    frontend::Settings settings;
    settings.httpLogging = false;
    settings.staticDir = std::string(QUILLMIRE_SOURCE_DIR) + "/bench/site/public";
    st->server = std::make_unique<frontend::FrontEnd>(std::make_unique<frontend::LuaRouterSource>(*st->router),
                                                st->runner.get(), settings, false);
    http::Request req;
    req.method = "GET";
    req.path = req.uri = "/session";
    http::Response res;
    st->server->handleRequest(req, res);
    for (const auto& [k, v] : res.headers) {
      if (k == "Set-Cookie") st->cookie = v.substr(0, v.find(';'));
    }
    return st;
  }();
  return *s;
}

// The request wrk sends, with the session cookie when asked.
http::Request wrkRequest(const std::string& path, bool withCookie) {
  http::Request req;
  req.method = "GET";
  req.path = req.uri = path;
  req.host = "127.0.0.1:18117";
  req.headers.emplace_back("Host", req.host);
  if (withCookie) req.headers.emplace_back("Cookie", site().cookie);
  req.remoteAddr = "127.0.0.1:50000";
  return req;
}

void dispatch(benchmark::State& bs, const char* path, bool withCookie) {
  Site& s = site();
  http::Request req = wrkRequest(path, withCookie);
  http::Response res;
  for (auto _ : bs) {
    res.reset();
    s.server->handleRequest(req, res);
    benchmark::DoNotOptimize(res.body.data());
  }
  if (res.status != 200) bs.SkipWithError(("status " + std::to_string(res.status)).c_str());
  bs.SetItemsProcessed(bs.iterations());
}

void BM_HelloWithCookie(benchmark::State& bs) { dispatch(bs, "/hello", true); }
// A fixed count, for instruction counts that compare across runs:
//   valgrind --tool=callgrind --toggle-collect='*dispatch*' build/dispatch_bench --benchmark_filter=Counted
BENCHMARK(BM_HelloWithCookie)->Name("HelloWithCookieCounted")->Iterations(20000);
void BM_HelloNoCookie(benchmark::State& bs) { dispatch(bs, "/hello", false); }
void BM_Json(benchmark::State& bs) { dispatch(bs, "/json", true); }
void BM_Session(benchmark::State& bs) { dispatch(bs, "/session", true); }

BENCHMARK(BM_HelloWithCookie);
BENCHMARK(BM_HelloNoCookie);
BENCHMARK(BM_Json);
BENCHMARK(BM_Session);

}  // namespace
