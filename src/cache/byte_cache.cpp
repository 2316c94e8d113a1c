#include "cache/byte_cache.h"

#include "common/adaptive_mutex.h"
#include "common/generation.h"

#include <algorithm>
#include <functional>

namespace cache {

// Each shard keeps its entries in insertion order and evicts from the front when over budget.
// Shards are at least 256 KiB so that the largest entry always fits in one.
struct ByteCache::Shard {
  struct Entry {
    std::string value;
    std::list<std::string>::iterator order;
  };
  AdaptiveMutex mu;  // taken by every lookup, on every core
  std::unordered_map<std::string, Entry, StringHash, std::equal_to<>> map;
  std::list<std::string> order;  // oldest first
  size_t bytes = 0;
  size_t maxBytes = 0;
  // Counted under the shard's lock: counters shared by every thread would move one cache
  // line between cores on every lookup.
  uint64_t gets = 0, sets = 0, misses = 0;

  static size_t cost(size_t k, size_t v) { return k + v + kEntryHeader; }

  void eraseIt(decltype(map)::iterator it) {
    bytes -= cost(it->first.size(), it->second.value.size());
    order.erase(it->second.order);
    map.erase(it);
  }
};

namespace {
size_t shardCount(size_t maxBytes) {
  size_t n = maxBytes / (256 * 1024);
  return std::clamp<size_t>(n, 1, 64);
}
}  // namespace

// Versions start in a range of their own per cache (2^32 changes apart).
ByteCache::ByteCache(size_t maxBytes) : maxBytes_(maxBytes), version_(NextGeneration() << 32) {
  size_t n = shardCount(maxBytes);
  shards_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Shard>();
    s->maxBytes = maxBytes / n;
    shards_.push_back(std::move(s));
  }
}

ByteCache::~ByteCache() = default;

ByteCache::Shard& ByteCache::shardFor(std::string_view key) {
  if (shards_.size() == 1) return *shards_[0];
  return *shards_[std::hash<std::string_view>{}(key) % shards_.size()];
}

void ByteCache::Set(std::string_view key, std::string_view value) {
  size_t c = Shard::cost(key.size(), value.size());
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  ++s.sets;
  changed();
  if (c > kMaxEntrySize || c > s.maxBytes) return;
  auto it = s.map.find(key);
  if (it != s.map.end()) s.eraseIt(it);
  while (s.bytes + c > s.maxBytes && !s.order.empty()) {
    auto victim = s.map.find(std::string_view(s.order.front()));
    s.eraseIt(victim);
  }
  auto ord = s.order.insert(s.order.end(), std::string(key));
  s.map.emplace(std::string(key), Shard::Entry{std::string(value), ord});
  s.bytes += c;
}

bool ByteCache::Get(std::string_view key, std::string& out) {
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  ++s.gets;
  auto it = s.map.find(key);
  if (it == s.map.end()) {
    ++s.misses;
    return false;
  }
  out.assign(it->second.value);
  return true;
}

std::optional<std::string> ByteCache::Get(std::string_view key) {
  std::string out;
  if (!Get(key, out)) return std::nullopt;
  return out;
}

bool ByteCache::Has(std::string_view key) {
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  return s.map.find(key) != s.map.end();
}

void ByteCache::Del(std::string_view key) {
  Shard& s = shardFor(key);
  std::lock_guard lock(s.mu);
  changed();
  auto it = s.map.find(key);
  if (it != s.map.end()) s.eraseIt(it);
}

void ByteCache::Reset() {
  changed();
  for (auto& s : shards_) {
    std::lock_guard lock(s->mu);
    s->map.clear();
    s->order.clear();
    s->bytes = 0;
  }
}

Stats ByteCache::GetStats() const {
  Stats st;
  st.maxBytes = maxBytes_;
  for (const auto& s : shards_) {
    std::lock_guard lock(s->mu);
    st.entries += s->map.size();
    st.bytes += s->bytes;
    st.gets += s->gets;
    st.sets += s->sets;
    st.misses += s->misses;
  }
  return st;
}

}  // namespace cache
