#pragma once
// Lanes: a few event loops, each run by one thread that also runs the handlers of the work it
// carries inline, so that work costs no thread switch. A supervisor looks at the lanes every
// few milliseconds: when every thread of a lane has been inside the same handler since the last
// looks (a script that sleeps, waits on a database or on a slow peer), it lends the lane a spare
// thread, which keeps the lane's other work moving and goes back to the spare pool once the
// lane has a free thread again. The pool knows nothing of what its loops carry.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace lanes {

// The event loop of one lane; several threads may run it at once.
class Loop {
 public:
  virtual ~Loop() = default;
  // Runs until the loop has no more work or is stopped.
  virtual void run() = 0;
  // Runs at most one piece of work, waiting up to d for one.
  virtual void runOneFor(std::chrono::milliseconds d) = 0;
  virtual bool stopped() const = 0;
};

struct LaneThread;

// Marks the calling thread as inside a handler while it lives, for the supervisor; on a thread
// that runs no lane it does nothing.
class InHandler {
 public:
  InHandler();
  ~InHandler();
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;

 private:
  LaneThread* t_;
};

class LanePool {
 public:
  // One lane per loop; the loops must outlive every thread of the pool (see start).
  LanePool(std::vector<Loop*> loops, size_t maxSpares);
  ~LanePool();
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;

  // Starts one thread per lane and the supervisor. Every thread of the pool holds owner while
  // it runs: a thread left behind in a handler (see join) keeps the loops' owner alive.
  void start(std::shared_ptr<const void> owner);
  // Ends the supervisor: no lane is lent a spare from now on.
  void stopSupervising();
  // Waits for every thread to end once its loop returns (call stopSupervising first). forced:
  // the loops have been stopped, and a thread still running after a short grace is taken to
  // be inside a handler and left behind.
  void join(bool forced);

 private:
  struct Lane {
    Loop* loop;
    std::vector<LaneThread*> threads;  // under threadsMu_
  };
  struct Spare;

  void superviseLoop(const std::shared_ptr<const void>& owner);
  void lendSpare(Lane& lane, const std::shared_ptr<const void>& owner);  // threadsMu_ held
  void spareLoop(Spare* sp);
  bool anyInHandler();  // takes threadsMu_

  std::vector<Lane> lanes_;
  size_t maxSpares_;
  std::vector<std::unique_ptr<LaneThread>> primaries_;
  std::vector<std::thread> primaryThreads_;

  // Spare threads lent to stuck lanes; at most maxSpares_ of them.
  std::mutex threadsMu_;
  std::condition_variable spareCv_;
  std::vector<std::unique_ptr<Spare>> spares_;
  std::vector<Spare*> parked_;
  std::deque<std::pair<Spare*, Lane*>> assignments_;
  bool stopSpares_ = false;

  std::thread supervisor_;
  std::mutex superMu_;
  std::condition_variable superCv_;
  bool stopSupervisor_ = false;
  // Set while the supervisor sleeps because no thread was inside a handler for a while; the
  // next thread to enter one wakes it. An idle server then makes no wake-ups at all.
  std::atomic<bool> asleep_{false};
};

}  // namespace lanes
