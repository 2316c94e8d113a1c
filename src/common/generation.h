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
