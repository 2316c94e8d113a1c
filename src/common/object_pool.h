#pragma once
// ObjectPool: a small thread-safe free list of reusable per-request records (contexts,
// responses, session objects, buffers), so a request reuses an earlier one's storage instead of
// allocating it again. At most maxIdle objects are kept in the shared part, and a few more by
// each thread; the pool is only a cache.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace objectpool_detail {
// Each thread keeps to one shard of every pool, so threads that take and give back objects at
// high rates do not fight over one lock (or one cache line).
inline size_t threadShard() {
  static std::atomic<size_t> next{0};
  thread_local size_t shard = next.fetch_add(1, std::memory_order_relaxed);
  return shard;
}
}  // namespace objectpool_detail

template <class T>
class ObjectPool {
 public:
  // Room for every idle object up front, so Put() never allocates.
  explicit ObjectPool(size_t maxIdle = 1024) {
    size_t per = (maxIdle + kShards - 1) / kShards;
    size_t left = maxIdle;
    for (auto& s : shards_) {
      s.cap = std::min(per, left);
      left -= s.cap;
      s.idle.reserve(s.cap);
    }
  }

  std::unique_ptr<T> Get() {
    ThreadCache& c = cache();
    if (c.owner == this && c.n > 0) return std::unique_ptr<T>(c.items[--c.n]);
    Shard& s = mine();
    {
      std::lock_guard lock(s.mu);
      if (!s.idle.empty()) {
        std::unique_ptr<T> obj = std::move(s.idle.back());
        s.idle.pop_back();
        return obj;
      }
    }
    return std::make_unique<T>();
  }

  // The caller has put obj back into its fresh state. A full pool frees it, outside the lock.
  void Put(std::unique_ptr<T> obj) {
    if (!obj) return;
    ThreadCache& c = cache();
    if (!c.owner) c.owner = this;
    if (c.owner == this && c.n < kCached) {
      c.items[c.n++] = obj.release();
      return;
    }
    Shard& s = mine();
    {
      std::lock_guard lock(s.mu);
      if (s.idle.size() < s.cap) {
        s.idle.push_back(std::move(obj));
        return;
      }
    }
    obj.reset();
  }

  // Adds fresh objects until n are idle (bounded by maxIdle), spread over the shards.
  void Fill(size_t n) {
    for (size_t round = 0; Idle() < n; ++round) {
      bool added = false;
      for (auto& s : shards_) {
        std::lock_guard lock(s.mu);
        if (s.idle.size() < s.cap && s.idle.size() <= round) {
          s.idle.push_back(std::make_unique<T>());
          added = true;
        }
      }
      if (!added && round >= maxCap()) return;
    }
  }

  // The shared part and the calling thread's own.
  size_t Idle() const {
    const ThreadCache& c = cache();
    size_t n = c.owner == this ? c.n : 0;
    for (auto& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.idle.size();
    }
    return n;
  }

 private:
  static constexpr size_t kShards = 16;
  // A request takes and gives back several pooled records, mostly on one thread: the last few
  // a thread gave back are its own, taken again without a lock (a lock pair cost more than
  // the rest of the exchange). One pool per type holds them (the first one a thread gives an
  // object back to); another pool of the same type goes through the shards only. What a
  // thread still holds when it ends is freed with it.
  static constexpr size_t kCached = 8;
  struct ThreadCache {
    const ObjectPool* owner = nullptr;
    size_t n = 0;
    T* items[kCached];
    ~ThreadCache() {
      while (n > 0) delete items[--n];
      // Objects given back later still (during static destruction, on the main thread) go to
      // the shards: no pool matches this.
      owner = reinterpret_cast<const ObjectPool*>(this);
    }
  };
  static ThreadCache& cache() {
    thread_local ThreadCache c;
    return c;
  }
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::vector<std::unique_ptr<T>> idle;
    size_t cap = 0;
  };
  Shard& mine() { return shards_[objectpool_detail::threadShard() % kShards]; }
  size_t maxCap() const { return shards_[0].cap; }

  Shard shards_[kShards];
};
