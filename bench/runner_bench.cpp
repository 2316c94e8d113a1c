// The runner's per-request path: borrow a state, run a small handler through the executor,
// build the Response, give everything back. Single-threaded and contended variants.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "luajit/state.h"
#include "runner/runner.h"
#include "utils/logger/logger.h"

namespace {

// The bytecode is returned as a string of its own, so it outlives the short-lived state that
// compiled it. The result is taken without a check, so code must be valid Lua.
std::string compile(const char* code) {
  luajit::ScopedState s;
  return *s->CompileBytecode(code, "bench");
}

// One runner with four states serves all the benchmarks and their threads. At four threads each
// can hold a state; at eight they have to compete for them.
runner::Runner& sharedRunner() {
  static std::unique_ptr<runner::Runner> r = [] {
    logger::instance().enabled = false;
    auto res = runner::NewRunner({runner::WithPoolSize(4)});
    return std::move(*res);
  }();
  return *r;
}

// Handlers see these values through __ctx, so __ctx.params.id is the string 42 and the text
// handler returns "user 42".
void fillContext(runner::Context& c) {
  c.Set("method", HostValue("GET"));
  c.Set("path", HostValue("/users/42"));
  c.Set("params", HostValue(StringMap{{"id", "42"}}));
  c.Set("headers", HostValue(StringMap{{"Accept", "text/html"}, {"User-Agent", "bench/1.0"}}));
}

// Compiling happens before the loop; acquiring and filling the context is done per iteration and
// is timed. The context and the response go out of scope at the end of each pass, so handing them
// back counts as well.
void runHandler(benchmark::State& bs, const char* code,
                const char* scriptPath = "/site/routes/users/[id]/GET.lua") {
  runner::Runner& r = sharedRunner();
  const std::string bc = compile(code);
  for (auto _ : bs) {
    runner::ContextPtr ctx = runner::AcquireContext();
    fillContext(*ctx);
    Result<runner::ResponsePtr> resp = r.Execute(bc, *ctx, scriptPath);
    if (!resp.ok()) bs.SkipWithError(resp.error().text().c_str());
    benchmark::DoNotOptimize(resp);
  }
  bs.SetItemsProcessed(bs.iterations());
}

void BM_ExecuteText(benchmark::State& bs) { runHandler(bs, "return 'user ' .. __ctx.params.id"); }
void BM_ExecuteTextNoPath(benchmark::State& bs) { runHandler(bs, "return 'user ' .. __ctx.params.id", ""); }
void BM_ExecuteHeadersAndTable(benchmark::State& bs) {
  // Covers header, status and JSON body in one handler, on top of what the text handler costs.
  runHandler(bs, "http_set_header('X-Id', __ctx.params.id); http_set_status(201)\n"
                 "return send_json({ id = __ctx.params.id, ok = true })");
}
void BM_ExecuteExit(benchmark::State& bs) { runHandler(bs, "http_redirect('/login')"); }

// The share of the runs above that goes into acquiring and releasing the two objects, with no Lua
// involved.
void BM_AcquireReleaseContextResponse(benchmark::State& bs) {
  for (auto _ : bs) {
    runner::ContextPtr ctx = runner::AcquireContext();
    runner::ResponsePtr resp = runner::AcquireResponse();
    benchmark::DoNotOptimize(ctx.get());
    benchmark::DoNotOptimize(resp.get());
  }
}

BENCHMARK(BM_ExecuteText);
BENCHMARK(BM_ExecuteText)->Threads(4)->UseRealTime();
BENCHMARK(BM_ExecuteText)->Threads(8)->UseRealTime();
BENCHMARK(BM_ExecuteTextNoPath)->Threads(4)->UseRealTime();
BENCHMARK(BM_ExecuteHeadersAndTable);
BENCHMARK(BM_ExecuteExit);
BENCHMARK(BM_AcquireReleaseContextResponse);

}  // namespace
