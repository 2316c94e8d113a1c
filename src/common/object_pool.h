#pragma once
// ObjectPool: a small thread-safe free list of reusable per-request records (contexts,
// responses, session objects, buffers), so a request reuses an earlier one's storage instead of
// allocating it again. At most maxIdle objects are kept; the pool is only a cache.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

template <class T>
class ObjectPool {
 public:
  // Room for every idle object up front, so Put() never allocates.
  explicit ObjectPool(size_t maxIdle = 1024) : maxIdle_(maxIdle) { idle_.reserve(maxIdle); }

  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return obj;
      }
    }
    return std::make_unique<T>();
  }

  // The caller has put obj back into its fresh state. A full pool frees it, outside the lock.
  void Put(std::unique_ptr<T> obj) {
    if (!obj) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(obj));
    else obj.reset();
  }

  // Adds fresh objects until n are idle (bounded by maxIdle).
  void Fill(size_t n) {
    std::lock_guard lock(mu_);
    while (idle_.size() < n && idle_.size() < maxIdle_) idle_.push_back(std::make_unique<T>());
  }

  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
  size_t maxIdle_;
};
