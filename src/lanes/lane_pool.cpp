#include "lanes/lane_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace lanes {

// One thread running a lane. seq is odd while the thread is inside a handler; the supervisor
// compares it between two looks to tell a stuck thread from a busy one.
struct LaneThread {
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> exited{false};
  std::atomic<bool>* supervisorAsleep = nullptr;  // the pool's flag
  uint64_t lastSeen = 0;  // supervisor only
  int strikes = 0;        // supervisor only
};

struct LanePool::Spare {
  LaneThread lt;
  std::thread thread;
  std::vector<std::pair<LaneThread*, uint64_t>> stuck;  // what the lane was lent for (threadsMu_)
};

namespace {
constinit thread_local LaneThread* tlsLaneThread = nullptr;
}  // namespace

InHandler::InHandler() : t_(tlsLaneThread) {
  if (!t_) return;
  // Sequentially consistent, against the supervisor's store of the flag followed by its look at
  // seq: either it sees this thread inside the handler, or this thread sees it asleep.
  t_->seq.fetch_add(1, std::memory_order_seq_cst);
  std::atomic<bool>* asleep = t_->supervisorAsleep;
  if (asleep && asleep->load(std::memory_order_seq_cst) && asleep->exchange(false)) asleep->notify_one();
}

InHandler::~InHandler() {
  if (t_) t_->seq.fetch_add(1, std::memory_order_release);
}

LanePool::LanePool(std::vector<Loop*> loops, size_t maxSpares) : maxSpares_(std::max<size_t>(1, maxSpares)) {
  lanes_.reserve(loops.size());
  for (Loop* l : loops) lanes_.push_back(Lane{l, {}});
}

LanePool::~LanePool() = default;

void LanePool::start(std::shared_ptr<const void> owner) {
  {
    std::lock_guard lock(threadsMu_);
    for (Lane& lane : lanes_) {
      primaries_.push_back(std::make_unique<LaneThread>());
      LaneThread* lt = primaries_.back().get();
      lt->supervisorAsleep = &asleep_;
      lane.threads.push_back(lt);
      primaryThreads_.emplace_back([owner, lt, loop = lane.loop] {
        tlsLaneThread = lt;
        loop->run();
        lt->exited = true;
      });
    }
  }
  supervisor_ = std::thread([this, owner] { superviseLoop(owner); });
}

void LanePool::superviseLoop(const std::shared_ptr<const void>& owner) {
  // A thread that shows the same odd seq on three looks in a row has spent at least two whole
  // intervals inside one handler: blocked, not merely busy or preempted for a moment. Short
  // enough that a blocked script holds up its lane's other connections for a few milliseconds
  // only, long enough to cost nothing under load.
  constexpr auto kInterval = std::chrono::milliseconds(2);
  constexpr int kStrikes = 2;
  // Looks in a row with no thread inside a handler before the supervisor goes to sleep.
  constexpr int kIdleLooks = 50;
  int idleLooks = 0;
  std::unique_lock superLock(superMu_);
  while (!superCv_.wait_for(superLock, kInterval, [&] { return stopSupervisor_; })) {
    if (idleLooks >= kIdleLooks) {
      asleep_.store(true, std::memory_order_seq_cst);
      if (!anyInHandler()) {
        superLock.unlock();
        asleep_.wait(true);
        superLock.lock();
      }
      asleep_.store(false);
      idleLooks = 0;
      continue;
    }
    bool any = false;
    std::lock_guard lock(threadsMu_);
    for (Lane& lane : lanes_) {
      size_t stuck = 0;
      for (LaneThread* t : lane.threads) {
        uint64_t s = t->seq.load(std::memory_order_acquire);
        any = any || (s & 1);
        if ((s & 1) && s == t->lastSeen) {
          if (++t->strikes >= kStrikes) ++stuck;
        } else {
          t->strikes = 0;
        }
        t->lastSeen = s;
      }
      if (stuck > 0 && stuck == lane.threads.size()) lendSpare(lane, owner);
    }
    idleLooks = any ? 0 : idleLooks + 1;
  }
}

bool LanePool::anyInHandler() {
  std::lock_guard lock(threadsMu_);
  for (Lane& lane : lanes_) {
    for (LaneThread* t : lane.threads) {
      if (t->seq.load(std::memory_order_seq_cst) & 1) return true;
    }
  }
  return false;
}

void LanePool::lendSpare(Lane& lane, const std::shared_ptr<const void>& owner) {
  Spare* sp = nullptr;
  if (!parked_.empty()) {
    sp = parked_.back();
    parked_.pop_back();
  } else if (spares_.size() < maxSpares_) {
    spares_.push_back(std::make_unique<Spare>());
    sp = spares_.back().get();
    sp->lt.supervisorAsleep = &asleep_;
    sp->thread = std::thread([this, owner, sp] { spareLoop(sp); });
  } else {
    return;  // every spare is lent already; the lane catches up when a handler returns
  }
  // Counted on the lane at once, so the next look does not lend a second one for nothing.
  sp->lt.lastSeen = sp->lt.seq.load();
  sp->lt.strikes = 0;
  sp->stuck.clear();
  for (LaneThread* t : lane.threads) sp->stuck.emplace_back(t, t->lastSeen);
  lane.threads.push_back(&sp->lt);
  assignments_.emplace_back(sp, &lane);
  spareCv_.notify_all();
}

void LanePool::spareLoop(Spare* sp) {
  tlsLaneThread = &sp->lt;
  std::unique_lock lock(threadsMu_);
  for (;;) {
    spareCv_.wait(lock, [&] {
      if (stopSpares_) return true;
      for (auto& a : assignments_) {
        if (a.first == sp) return true;
      }
      return false;
    });
    if (stopSpares_) break;
    Lane* lane = nullptr;
    for (auto it = assignments_.begin(); it != assignments_.end(); ++it) {
      if (it->first == sp) {
        lane = it->second;
        assignments_.erase(it);
        break;
      }
    }
    // Serve the lane until one of the threads it was lent for has left its handler.
    auto otherFree = [&] {
      for (auto& [t, seq] : sp->stuck) {
        if (t->seq.load(std::memory_order_acquire) != seq) return true;
      }
      return sp->stuck.empty();
    };
    while (!stopSpares_ && !lane->loop->stopped() && !otherFree()) {
      lock.unlock();
      lane->loop->runOneFor(std::chrono::milliseconds(10));
      lock.lock();
    }
    auto& ts = lane->threads;
    ts.erase(std::remove(ts.begin(), ts.end(), &sp->lt), ts.end());
    if (stopSpares_) break;
    parked_.push_back(sp);
  }
  sp->lt.exited = true;
}

void LanePool::stopSupervising() {
  {
    std::lock_guard lock(superMu_);
    if (stopSupervisor_) return;
    stopSupervisor_ = true;
  }
  asleep_.store(false);
  asleep_.notify_all();
  superCv_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
}

void LanePool::join(bool forced) {
  {
    std::lock_guard lock(threadsMu_);
    stopSpares_ = true;
  }
  spareCv_.notify_all();
  // After a forced stop, a thread that has not ended shortly is taken to be inside a handler.
  auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto finish = [&](std::thread& th, LaneThread& t) {
    if (!th.joinable()) return;
    if (forced) {
      while (!t.exited.load() && std::chrono::steady_clock::now() < graceEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!t.exited.load()) return th.detach();
    }
    th.join();
  };
  for (size_t i = 0; i < primaryThreads_.size(); ++i) finish(primaryThreads_[i], *primaries_[i]);
  primaryThreads_.clear();
  // No spare is made once the supervisor has stopped, so the list holds still.
  for (auto& sp : spares_) finish(sp->thread, sp->lt);
}

}  // namespace lanes
