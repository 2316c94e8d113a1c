#pragma once
// A small thread-safe free list of reusable objects, so per-request records (session objects,
// encode buffers) are not allocated for every request. At most maxIdle objects are kept.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace sessions {

template <class T>
class ObjectPool {
 public:
  // Room for every idle object up front, so give() never allocates.
  explicit ObjectPool(size_t maxIdle) : maxIdle_(maxIdle) { idle_.reserve(maxIdle); }

  std::unique_ptr<T> take() {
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

  // The caller has put obj back into its fresh state.
  void give(std::unique_ptr<T> obj) {
    if (!obj) return;
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < maxIdle_) {
        idle_.push_back(std::move(obj));
        return;
      }
    }
    // A full pool frees the object (outside the lock): the pool is only a cache.
  }

  // Adds fresh objects until n are idle (bounded by maxIdle).
  void fill(size_t n) {
    std::lock_guard lock(mu_);
    while (idle_.size() < n && idle_.size() < maxIdle_) idle_.push_back(std::make_unique<T>());
  }

  size_t idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
  size_t maxIdle_;
};

}  // namespace sessions
