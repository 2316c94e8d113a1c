#pragma once
// The wall clock that sessions read. Session times are wall-clock times (they are stored as Unix
// seconds); tests move the clock forward with an offset instead of sleeping.
#include <chrono>
#include <cstdint>

namespace sessions {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

// The current time plus the test offset (zero outside tests).
Time Now() noexcept;

// Tests: shift every later Now() by offset (replaces an earlier offset). Safe to call while other
// threads read the clock.
void SetClockOffsetForTesting(std::chrono::seconds offset) noexcept;

// Whole seconds since 1970-01-01 00:00 UTC, the fraction dropped (rounded toward the past).
int64_t toUnixSeconds(Time t) noexcept;
// The time of a count of Unix seconds, clamped to the range the clock can represent.
Time fromUnixSeconds(int64_t seconds) noexcept;
// t + seconds, saturating at the ends of the clock's range.
Time addSeconds(Time t, int64_t seconds) noexcept;

}  // namespace sessions
