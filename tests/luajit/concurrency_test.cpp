/*
 * Stress test for using many Lua states at once. One state compiles a chunk into a string, then
 * several threads load that string into states of their own and feed it different data, while also
 * compiling and registering functions. The expected results depend on thread and round, so data
 * leaking between states shows up as a wrong value. Totals are checked after the threads have been
 * joined.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lua_fixture.h"

using luajit::State;

// Many threads, each with its own state, compile, load one shared bytecode string, register
// and call host functions at once; the registry is the only thing they share.
TEST(LuaConcurrency, StatesOnManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  // Starts from an empty registry, because the count at the end is compared exactly.
  State::Cleanup();

  // Written before the first thread starts and only read afterwards, so it needs no lock.
  std::string shared;
  {
    luajit::ScopedState compiler;
    auto bc = compiler->CompileBytecode(
        "local ctx = ... "
        "local sum = 0 for i = 1, #ctx.items do sum = sum + ctx.items[i] end "
        "return {id = ctx.id, sum = sum, doubled = __double(sum), tag = ctx.tag .. '!'}",
        "shared_handler");
    ASSERT_TRUE(bc.ok()) << bc.error().text();
    shared = std::move(bc).value();
  }

  std::atomic<int> failures{0};
  std::atomic<int> hostCalls{0};
  // One slot per thread, so the threads write without a lock; the slots are read after the join.
  std::vector<std::string> firstError(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      luajit::ScopedState st;
      auto fail = [&](const std::string& why) {
        // The counter goes up on each call, since fetch_add is evaluated first. Callers return
        // right after, so a thread reports at most one failure.
        if (failures.fetch_add(1) == 0 || firstError[t].empty()) firstError[t] = why;
      };
      Error err = st->RegisterHostFunction("__double", [&hostCalls](State& s) {
        // Relaxed order is enough: only the total matters, and it is read after the join.
        hostCalls.fetch_add(1, std::memory_order_relaxed);
        s.PushNumber(s.ToNumber(1) * 2);
        return 1;
      });
      if (err) return fail(err.text());
      for (int r = 0; r < kRounds; ++r) {
        // A per-thread compile as well, so compiling and loading overlap across threads.
        auto own = st->CompileBytecode("return " + std::to_string(t * 1000 + r), "own");
        if (!own.ok()) return fail(own.error().text());
        if (Error e = st->LoadAndRunBytecodeWithResults(*own, "own", 1)) return fail(e.text());
        if (st->ToNumber(-1) != t * 1000 + r) return fail("own result");
        st->Pop(1);
        // More registrations while others call: exclusive and shared lock interleave.
        if (r % 50 == 0) {
          if (Error e = st->PushHostFunction([](State& s) { return s.PushError("unused"); })) {
            return fail(e.text());
          }
          st->Pop(1);
        }

        if (Error e = st->LoadBytecode(shared, "shared_handler")) return fail(e.text());
        Map ctx{{"id", t * 1000 + r}, {"items", IntArray{1, 2, 3, r}}, {"tag", "t" + std::to_string(t)}};
        if (Error e = st->PushValue(ctx)) return fail(e.text());
        if (Error e = st->Call(1, 1)) return fail(e.text());
        auto v = st->ToValue(-1);
        st->Pop(1);
        if (!v.ok()) return fail(v.error().text());
        // The items 1, 2, 3 and r add up to 6 + r: round 10 gives 16, doubled 32.
        Map want{{"id", t * 1000 + r}, {"sum", 6 + r}, {"doubled", 2 * (6 + r)},
                 {"tag", "t" + std::to_string(t) + "!"}};
        if (!(*v == HostValue(want))) return fail("wrong result " + text::toText(*v));
        if (st->GetTop() != 0) return fail("stack not balanced");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string errs;
  for (const auto& e : firstError) errs += e + "\n";
  EXPECT_EQ(failures.load(), 0) << errs;
  EXPECT_EQ(hostCalls.load(), kThreads * kRounds);
  // Rounds 0, 50, 100 and 150 register one function each, and each thread adds its own __double,
  // so 8 * (1 + 4) = 40. Using the same name in several states does not merge the entries.
  EXPECT_EQ(State::RegisteredFunctionCount(), static_cast<size_t>(kThreads * (1 + kRounds / 50)));
  State::Cleanup();
  EXPECT_EQ(State::RegisteredFunctionCount(), 0u);
}
