#include "cache/byte_cache.h"

#include "common/adaptive_mutex.h"
#include "common/generation.h"

#include <algorithm>
#include <functional>

namespace cache {

// Each shard keeps its entries in insertion order and evicts from the front when over budget.
// Shards are at least 256 KiB so that the largest entry always fits in one. The order list owns
// the entries; the map points into it by the key the node holds, so a key is kept once.
struct ByteCache::Shard {
  struct Node {
    std::string key;
    std::string value;
  };
  AdaptiveMutex mu;  // taken by every lookup, on every core
  std::list<Node> order;  // oldest first
  std::unordered_map<std::string_view, std::list<Node>::iterator, StringHash, std::equal_to<>> map;
  size_t bytes = 0;   // payload: keys, values and headers (the statistics' "bytes")
  size_t memory = 0;  // what the entries take from the heap; bounded by maxBytes
  size_t maxBytes = 0;
  // Counted under the shard's lock: counters shared by every thread would move one cache
  // line between cores on every lookup.
  uint64_t gets = 0, sets = 0, misses = 0;

  static size_t cost(size_t k, size_t v) { return k + v + kEntryHeader; }
  // What an entry really takes from the heap, so that the maximum size bounds the memory the
  // cache holds, not only its payload: the payload, the strings' own heap blocks, and the list
  // and map nodes with the allocator's rounding. Small entries (a session ID and a short
  // record) take about three times their payload.
  static size_t footprint(size_t k, size_t v) { return cost(k, v) + heapBlock(k) + heapBlock(v) + kNodeOverhead; }
  // The block a string of n bytes allocates beyond its inline buffer (15 bytes), rounded as
  // the allocator rounds it; the string's payload itself is counted once, above.
  static size_t heapBlock(size_t n) { return n <= 15 ? 0 : ((n + 1 + 8 + 15) & ~size_t{15}) - n; }
  // A list node (two links and two strings) and a map node (link, key view, iterator, hash),
  // each a heap block with its header, and the map's bucket.
  static constexpr size_t kNodeOverhead = 96 + 48 + 16;

  void eraseIt(decltype(map)::iterator it) {
    auto node = it->second;
    bytes -= cost(node->key.size(), node->value.size());
    memory -= footprint(node->key.size(), node->value.size());
    map.erase(it);
    order.erase(node);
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
  const size_t f = Shard::footprint(key.size(), value.size());
  if (c > kMaxEntrySize || f > s.maxBytes) return;
  auto it = s.map.find(key);
  if (it != s.map.end()) {
    // A new version that takes the same heap block as the old one, as a session's record
    // mostly does, goes into the entry's own string: the memory held stays what it was.
    auto node = it->second;
    const size_t old = node->value.size();
    if (value.size() <= node->value.capacity() && f == Shard::footprint(key.size(), old)) {
      node->value.assign(value);
      s.bytes = s.bytes - Shard::cost(key.size(), old) + c;
      s.order.splice(s.order.end(), s.order, node);  // the newest now, as a fresh entry would be
      return;
    }
    s.eraseIt(it);
  }
  while (s.memory + f > s.maxBytes && !s.order.empty()) {
    s.eraseIt(s.map.find(std::string_view(s.order.front().key)));
  }
  auto node = s.order.insert(s.order.end(), Shard::Node{std::string(key), std::string(value)});
  s.map.emplace(std::string_view(node->key), node);
  s.bytes += c;
  s.memory += f;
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
  out.assign(it->second->value);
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
    s->memory = 0;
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
