// The lane pool over a loop of its own: a lane whose only thread is stuck in a handler is lent
// a spare, and a forced join leaves a thread that is still stuck behind.
#include "lanes/lane_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

using namespace std::chrono_literals;

namespace {

// A task queue that runs until it has been told to wind down and is empty, like an io_context
// whose work guard is released.
class QueueLoop final : public lanes::Loop {
 public:
  void post(std::function<void()> task) {
    std::lock_guard l(mu_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }
  void windDown(bool stop) {
    std::lock_guard l(mu_);
    windDown_ = true;
    stopped_ = stop;
    cv_.notify_all();
  }
  void run() override {
    while (runOne(std::chrono::hours(1))) {
    }
  }
  void runOneFor(std::chrono::milliseconds d) override { runOne(d); }
  bool stopped() const override {
    std::lock_guard l(mu_);
    return stopped_;
  }

 private:
  // False once there is nothing more to run.
  bool runOne(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, d, [&] { return !tasks_.empty() || windDown_; });
    if (stopped_ || tasks_.empty()) return !windDown_;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    l.unlock();
    task();
    return true;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool windDown_ = false, stopped_ = false;
};

// A handler that blocks until released, marked the way the listener marks its handlers.
struct Blocker {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::function<void()> task() {
    return [this] {
      lanes::InHandler mark;
      entered.set_value();
      released.wait();
    };
  }
};

TEST(LanePool, AStuckLaneIsLentASpareThatRunsItsOtherWork) {
  auto owner = std::make_shared<QueueLoop>();
  lanes::LanePool pool({owner.get()}, 1);
  pool.start(owner);
  Blocker blocked;
  owner->post(blocked.task());
  blocked.entered.get_future().wait();
  std::promise<void> other;
  owner->post([&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready) << "no spare thread came";
  blocked.release.set_value();
  owner->windDown(false);
  pool.stopSupervising();
  pool.join(false);
}

TEST(LanePool, WorkThatMerelyRunsGetsNoSpare) {
  // Without InHandler marks the supervisor sees no stuck thread: the second task waits.
  auto owner = std::make_shared<QueueLoop>();
  lanes::LanePool pool({owner.get()}, 4);
  pool.start(owner);
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  owner->post([&] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  std::atomic<bool> ran{false};
  owner->post([&] { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  release.set_value();
  owner->windDown(false);
  pool.stopSupervising();
  pool.join(false);
  EXPECT_TRUE(ran.load());
}

TEST(LanePool, AForcedJoinLeavesAThreadStuckInAHandlerBehind) {
  auto owner = std::make_shared<QueueLoop>();
  std::weak_ptr<QueueLoop> watch = owner;
  auto blocked = std::make_shared<Blocker>();
  {
    auto pool = std::make_shared<lanes::LanePool>(std::vector<lanes::Loop*>{owner.get()}, 1);
    // The threads keep the loop and the pool alive, as the listener's threads keep the listener.
    struct Both {
      std::shared_ptr<QueueLoop> loop;
      std::shared_ptr<lanes::LanePool> pool;
    };
    auto both = std::make_shared<Both>(Both{owner, pool});
    pool->start(both);
    owner->post(blocked->task());
    blocked->entered.get_future().wait();
    pool->stopSupervising();
    owner->windDown(true);
    auto start = std::chrono::steady_clock::now();
    pool->join(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  owner.reset();
  EXPECT_FALSE(watch.expired()) << "the stuck thread no longer holds the loop";
  blocked->release.set_value();
  for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(watch.expired()) << "the thread left behind never let go";
}

}  // namespace
