#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "luajit/interrupt.h"
#include "luajit/state.h"

namespace {

// Mapped bytes of the whole process (first field of /proc/self/statm).
size_t mappedBytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0;
  f >> pages;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs a loop the JIT compiles until a watchdog stops it; true when the call was left by
// the signal (the engine state then mid-trace).
bool stopCompiledLoop(luajit::State& s) {
  auto loaded = s.LoadString("local x = 0 while true do x = x + 1 end");
  EXPECT_FALSE(loaded);
  luajit::Interruptible token;
  std::thread watchdog([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!token.abandoned.load() && token.running.load()) {
      luajit::RequestStop(token);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto err = s.CallInterruptible(0, 0, token);
  watchdog.join();
  EXPECT_TRUE(err);
  return token.abandoned.load();
}

}  // namespace

TEST(InterruptedStates, AbandonedStatesGiveTheirMachineCodeBack) {
  // Each stopped state held at least one area of machine code; without giving them back a
  // server replacing states at its request timeout grows by that much per stop.
  constexpr int kRounds = 40;
  size_t before = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (i == 2) before = mappedBytes();  // the first rounds settle the allocator's arenas
    luajit::State s = luajit::State::New();
    ASSERT_TRUE(s);
    // On a loaded machine the first signal can land while the loop is still interpreted; the
    // state then stays usable and is stopped again.
    bool abandoned = false;
    for (int attempt = 0; attempt < 5 && !abandoned; ++attempt) abandoned = stopCompiledLoop(s);
    ASSERT_TRUE(abandoned) << "the loop was not stopped inside compiled code";
    s.Abandon();
    EXPECT_FALSE(s);
  }
  const size_t grown = mappedBytes() - std::min(mappedBytes(), before);
  EXPECT_LT(grown, 1u << 20) << "mapped memory grew by " << grown << " bytes over " << kRounds - 2 << " stops";
}
