#pragma once
// A bounded in-memory byte cache, safe for concurrent use. Keys and values are byte strings;
// the memory the entries take (key + value + a 4-byte header, and what the cache's own
// bookkeeping costs per entry) stays within the maximum size, older entries being evicted first;
// the statistics' "bytes" count the payload only (key + value + header). An entry whose payload
// is over 65535 bytes is silently not stored. Locks are sharded so that many threads can use one
// cache at once.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_hash.h"

namespace cache {

struct Stats {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  uint64_t maxBytes = 0;
  uint64_t gets = 0;
  uint64_t sets = 0;
  uint64_t misses = 0;
};

class ByteCache {
 public:
  static constexpr size_t kMaxEntrySize = 65535;
  static constexpr size_t kEntryHeader = 4;

  explicit ByteCache(size_t maxBytes);
  ~ByteCache();
  ByteCache(const ByteCache&) = delete;
  ByteCache& operator=(const ByteCache&) = delete;

  // Stores value under key, replacing an earlier value; may evict older entries.
  void Set(std::string_view key, std::string_view value);
  // The value, or nothing when missing.
  std::optional<std::string> Get(std::string_view key);
  // Same, into a caller's buffer (reused across calls); false when missing.
  bool Get(std::string_view key, std::string& out);
  bool Has(std::string_view key);
  void Del(std::string_view key);
  // Drops every entry; the counters stay.
  void Reset();
  Stats GetStats() const;
  // Changes with every Set, Del and Reset (and so with every eviction), and differs between
  // caches: a reader that kept what it found may use it again while this stays the same.
  uint64_t version() const noexcept { return version_.load(std::memory_order_acquire); }

 private:
  struct Shard;
  Shard& shardFor(std::string_view key);
  std::vector<std::unique_ptr<Shard>> shards_;
  size_t maxBytes_;
  std::atomic<uint64_t> version_;
  void changed() noexcept { version_.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace cache
