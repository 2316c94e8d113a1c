// Hot paths of the engine binding: per-request value conversion and handler execution.
#include <benchmark/benchmark.h>

#include <string>

#include "luajit/state.h"

namespace {

// About the size of one request context: ten entries, two of them nested maps.
HostValue requestMap() {
  // The entries mix strings, an integer, a boolean, a fraction and nested maps, so a conversion
  // passes through several value kinds.
  return Map{
      {"method", "GET"},
      {"path", "/users/42/profile"},
      {"host", "example.com"},
      {"_request_id", "8f14e45fceea167a5a36dedd4bea2543"},
      {"_request_time", 1734567890},
      {"debug", false},
      {"params", Map{{"id", "42"}, {"tab", "profile"}}},
      {"headers", Map{{"Accept", "text/html"},
                      {"User-Agent", "bench/1.0"},
                      {"Cookie", "QuillmireSID=abc"},
                      {"Accept-Encoding", "gzip, br"}}},
      {"query", "page=2&sort=name"},
      {"ratio", 0.75},
  };
}

// The map is built once before the loop, which leaves only the conversion to Lua in the timing.
void BM_PushValueRequestMap(benchmark::State& bs) {
  luajit::ScopedState s;
  const HostValue v = requestMap();
  for (auto _ : bs) {
    Error err = s->PushValue(v);
    benchmark::DoNotOptimize(err);
    // Without this pop the stack would grow by one table per iteration.
    s->Pop(1);
  }
}
BENCHMARK(BM_PushValueRequestMap);

void BM_ToValueRequestMap(benchmark::State& bs) {
  luajit::ScopedState s;
  (void)s->PushValue(requestMap());
  for (auto _ : bs) {
    // Nothing is popped in this loop: the table pushed above stays on top, and each iteration
    // converts that same one.
    auto r = s->ToValue(-1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToValueRequestMap);

void BM_RoundTripRequestMap(benchmark::State& bs) {
  luajit::ScopedState s;
  const HostValue v = requestMap();
  for (auto _ : bs) {
    (void)s->PushValue(v);
    // Reads back the table just pushed, so one iteration covers both directions, and the pop below
    // restores the stack.
    auto r = s->ToValue(-1);
    benchmark::DoNotOptimize(r);
    s->Pop(1);
  }
}
BENCHMARK(BM_RoundTripRequestMap);

// A list with the keys 1 to 100, in contrast to the string-keyed maps above. The table returned by
// the chunk stays on the stack for the whole run.
void BM_ToValueIntArray100(benchmark::State& bs) {
  luajit::ScopedState s;
  (void)s->Execute("local t = {} for i = 1, 100 do t[i] = i end return t");
  for (auto _ : bs) {
    auto r = s->ToValue(-1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToValueIntArray100);

// The context arrives as the chunk's first argument, and each step to the id is guarded. With
// requestMap the result is "Hello, 42!"; called without an argument, ctx is nil and it is "Hello,
// world!".
const char* kHandler =
    "local ctx = ... "
    "local name = ctx and ctx.params and ctx.params.id or 'world' "
    "return 'Hello, ' .. name .. '!'";

void BM_LoadAndRunBytecode(benchmark::State& bs) {
  luajit::ScopedState s;
  // Compiled once outside the loop, so the iterations measure loading and running only.
  auto bc = s->CompileBytecode(kHandler, "handler.lua");
  if (!bc.ok()) {
    bs.SkipWithError(bc.error().text().c_str());
    return;
  }
  for (auto _ : bs) {
    // The handler gets no context here and takes its fallback branch.
    Error err = s->LoadAndRunBytecodeWithResults(*bc, "handler.lua", 1);
    benchmark::DoNotOptimize(err);
    s->Pop(1);
  }
}
BENCHMARK(BM_LoadAndRunBytecode);

// The per-request shape: load the handler, push the context, call, read the body.
void BM_LoadCallHandlerWithContext(benchmark::State& bs) {
  luajit::ScopedState s;
  auto bc = s->CompileBytecode(kHandler, "handler.lua");
  const HostValue ctx = requestMap();
  for (auto _ : bs) {
    (void)s->LoadBytecode(*bc, "handler.lua");
    (void)s->PushValue(ctx);
    (void)s->Call(1, 1);
    // The view points at a string that belongs to the Lua state, so it must be used before the pop
    // below lets the collector free it.
    std::string_view body = s->ToStringView(-1);
    benchmark::DoNotOptimize(body);
    s->Pop(1);
  }
}
BENCHMARK(BM_LoadCallHandlerWithContext);

// The counterpart to the two above: source to bytecode on each iteration, with nothing executed.
void BM_CompileBytecode(benchmark::State& bs) {
  luajit::ScopedState s;
  for (auto _ : bs) {
    auto bc = s->CompileBytecode(kHandler, "handler.lua");
    benchmark::DoNotOptimize(bc);
  }
}
BENCHMARK(BM_CompileBytecode);

// One Lua -> host -> Lua round trip through the registry (1000 calls per iteration).
void BM_HostFunctionCall1000(benchmark::State& bs) {
  luajit::ScopedState s;
  (void)s->RegisterHostFunction("__add", [](luajit::State& st) {
    // The arguments sit at stack positions 1 and 2, and the returned 1 is the number of results
    // pushed. Over one run of loop the sums reach 500500.
    st.PushNumber(st.ToNumber(1) + st.ToNumber(2));
    return 1;
  });
  (void)s->DoString("function loop() local x = 0 for i = 1, 1000 do x = __add(x, i) end return x end");
  for (auto _ : bs) {
    // One entry from C++ covers a thousand host calls, so the cost of that entry hardly shows in
    // the figure.
    auto r = s->CallGlobal("loop");
    benchmark::DoNotOptimize(r);
  }
  luajit::State::Cleanup();
}
BENCHMARK(BM_HostFunctionCall1000);

}  // namespace
