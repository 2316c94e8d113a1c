#pragma once
// Process-wide unique, increasing numbers. A record that changes rarely carries one, renewed on
// every change, so that a thread can keep its own copy of the record and see that it is still
// current with one atomic load, instead of taking a lock whose cache line would then move
// between the cores serving requests. Unique across records, so a copy is never taken for
// another record's.
#include <atomic>
#include <cstdint>

inline uint64_t NextGeneration() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The calling thread's copy of such a record, valid until the thread's next call from the same
// place. Once the generation has moved, load(copy) takes the record again (under the record's
// own lock) and returns the generation it read with it.
template <class T, class Load>
const T& ThreadCopy(const std::atomic<uint64_t>& generation, Load&& load) {
  thread_local uint64_t seen = 0;  // generations start at 1: the first call always loads
  thread_local T copy{};
  if (generation.load(std::memory_order_acquire) != seen) seen = load(copy);
  return copy;
}
