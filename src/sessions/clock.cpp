/*
 * Reads the system clock shifted by one process-wide atomic offset, and converts between clock
 * times and Unix seconds without signed overflow. The two limits derived from the tick length
 * guard each multiplication by it, in fromUnixSeconds and addSeconds alike.
 */
#include "sessions/clock.h"

#include <atomic>
#include <limits>

namespace sessions {
namespace {
// Relaxed order is enough for the load and the store: the offset stands alone and publishes no
// other data.
std::atomic<int64_t> gOffsetSeconds{0};

using Dur = Time::duration;
constexpr int64_t kTicksPerSecond = std::chrono::duration_cast<Dur>(std::chrono::seconds(1)).count();
// Division truncates toward zero, so a count within these two limits, multiplied by
// kTicksPerSecond, still fits the rep.
constexpr int64_t kMaxSeconds = std::numeric_limits<Dur::rep>::max() / kTicksPerSecond;
constexpr int64_t kMinSeconds = std::numeric_limits<Dur::rep>::min() / kTicksPerSecond;
}  // namespace

Time Now() noexcept {
  return addSeconds(Clock::now(), gOffsetSeconds.load(std::memory_order_relaxed));
}

void SetClockOffsetForTesting(std::chrono::seconds offset) noexcept {
  gOffsetSeconds.store(offset.count(), std::memory_order_relaxed);
}

int64_t toUnixSeconds(Time t) noexcept {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Time fromUnixSeconds(int64_t seconds) noexcept {
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  if (seconds < kMinSeconds) seconds = kMinSeconds;
  return Time(Dur(seconds * kTicksPerSecond));
}

Time addSeconds(Time t, int64_t seconds) noexcept {
  const Dur::rep ticks = t.time_since_epoch().count();
  Dur::rep delta;
  if (seconds > kMaxSeconds) {
    delta = std::numeric_limits<Dur::rep>::max();
  } else if (seconds < kMinSeconds) {
    delta = std::numeric_limits<Dur::rep>::min();
  } else {
    delta = seconds * kTicksPerSecond;
  }
  Dur::rep sum;
  if (__builtin_add_overflow(ticks, delta, &sum)) {
    // A sum overflows only when both operands have the same sign, so delta's sign tells which end
    // was passed.
    sum = delta > 0 ? std::numeric_limits<Dur::rep>::max() : std::numeric_limits<Dur::rep>::min();
  }
  return Time(Dur(sum));
}

}  // namespace sessions
