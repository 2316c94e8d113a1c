#pragma once
// ObjectPool: a small thread-safe free list of reusable records (contexts, responses, byte
// buffers), so that a request reuses the maps and buffers of an earlier one instead of
// allocating them again.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace runner {

template <class T>
class ObjectPool {
 public:
  // At most maxIdle records are kept; the rest are freed when they come back.
  explicit ObjectPool(std::function<std::unique_ptr<T>()> make, size_t maxIdle = 1024)
      : make_(std::move(make)), maxIdle_(maxIdle) {}

  std::unique_ptr<T> Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return make_();
  }

  void Put(std::unique_ptr<T> p) {
    if (!p) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(p));
  }

  size_t idleCount() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  std::function<std::unique_ptr<T>()> make_;
  size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace runner
