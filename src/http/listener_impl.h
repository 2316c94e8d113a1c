#pragma once
// The listener's insides, shared by its parts: listener.cpp (binding, accepting, the lanes'
// event loops, deadlines), connection.cpp (one connection's request/response cycle) and
// listener_shutdown.cpp. Only those include this header.
//
// Threads: the connections are spread over a few lanes (lanes/lane_pool.h), one epoll set
// each, and each lane's thread also runs the handlers of its connections inline, so a request
// costs no thread switch at all; a lane whose threads are all stuck in handlers is lent a
// spare thread, which then waits on the same epoll set. A connection's events are taken by
// one thread at a time (Connection::signal), so a lane run by several threads stays safe.
//
// Sockets are edge-triggered and each connection remembers whether its socket may still hold
// bytes or take more: a read that came back short, or a write that did not go whole, means
// the next step waits for the kernel's next event instead of trying a call that would only
// say "try again". A kept-alive request then costs one read and one write, and where the
// kernel offers io_uring (socket_ring.h) the reads of one round of events go to it in one
// system call, as do the sends of the answers the round held.
//
// The answers made during one round of events (the connections one epoll_wait reported) are
// held and sent together as the round ends, or once the round's first held answer has waited
// half a millisecond. A client's waiting thread is woken by the first answer that reaches it;
// answers sent back to back find it awake, where answers spaced out by handlers each wake it
// again, and on a virtual machine that wake-up is the dearest part of a send.
//
// Timeouts are not timers: each connection keeps its deadline as a number and each lane's
// loop closes those past it a few times a second, so they may be late by up to a tick.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "http/listener.h"
#include "lanes/lane_pool.h"

namespace http {

class Connection;
class SocketRing;

// One lane: its epoll set, its connections, and the work other threads hand it.
struct Lane final : lanes::Loop {
  explicit Lane(Listener::Impl& srv);
  ~Lane() override;
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // A handler's exception is logged and the lane keeps serving its other connections.
  void run() override;
  void runOneFor(std::chrono::milliseconds d) override;
  bool stopped() const override { return stopping.load(std::memory_order_acquire); }

  // Registers c (its slot and generation are set) and watches its socket; false when the
  // kernel refuses the watch (c is then not registered).
  bool add(const std::shared_ptr<Connection>& c, int fd);
  // Forgets c: events still on their way for it find nothing.
  void remove(Connection& c);
  // Hands bits to c's signal, on one of this lane's threads.
  void notify(const Connection& c, uint32_t bits);
  // Keeps c's response back until this thread's round of events ends, so that the responses
  // of one round leave together; false when c must write now (no round on this thread).
  bool hold(Connection& c);
  // Runs fn on one of this lane's threads (rare control work: the allocation does not matter).
  void post(std::function<void()> fn);
  // Returns once every thread is out of the loop's wait, for good (the threads then return).
  void stop();
  // Every live connection, with a reference each (taken under the lane's lock).
  std::vector<std::shared_ptr<Connection>> connections();
  // Hands kDeadline to the connections past their deadline at now, without allocating.
  void expire(int64_t now);
  // Connections registered now (read without the lock: new connections go by it).
  uint32_t open() const { return open_.load(std::memory_order_relaxed); }
  // Stops watching and closes the listening socket, if still open.
  void closeListening();

  Listener::Impl& srv;
  int epfd = -1;
  int wakefd = -1;  // eventfd: another thread queued work
  std::atomic<bool> stopping{false};
  // The lane's own listening socket (one per lane, sharing the port), taken by whichever of the
  // lane's threads accepts and by its close at shutdown.
  std::mutex acceptMu;
  int listenFd = -1;
  int64_t acceptPausedUntil = 0;  // after a failed accept (out of descriptors): a short pause

 private:
  struct Slot {
    std::shared_ptr<Connection> conn;
    uint32_t gen = 0;
  };
  struct Notice {
    uint32_t slot, gen, bits;
  };

  // One wait for events (at most timeoutMs) and the work they bring.
  void poll(int timeoutMs);
  void dispatch(uint64_t key, uint32_t events);
  // The connection registered under key, if it still is (mu_ held).
  std::shared_ptr<Connection> connectionAt(uint64_t key) const;
  // The reads the round's events ask for, made in one batch; leaves the events' connections,
  // event by event, in the thread's round scratch.
  void batchReads(SocketRing& ring, const epoll_event* events, int n);
  void runQueued();
  // Sends the held responses (any thread of the lane may: a spare lent to the lane sends those
  // its stuck thread held).
  void flushHeld();
  bool heldTooLong();
  // Runs push(notices_, tasks_) under the lock, marks the queue and wakes the lane if need be.
  template <class Push>
  void enqueue(Push push);
  void tickIfDue();
  void wake();

  std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> freeSlots_;
  std::atomic<uint32_t> open_{0};
  std::vector<Notice> notices_;
  std::vector<std::function<void()>> tasks_;
  std::atomic<bool> queued_{false};  // notices_ or tasks_ hold something
  std::atomic<int64_t> nextTick_{0};
  std::mutex heldMu_;
  std::vector<std::shared_ptr<Connection>> held_;
  std::atomic<int64_t> heldSince_{0};
  std::atomic<bool> anyHeld_{false};
};

constexpr int64_t kNoDeadline = INT64_MAX;

// Monotonic nanoseconds d from now. The coarse clock is enough for timeouts that may be late by
// a tick anyway, and costs a fraction of a precise reading, which every request takes a few of.
inline int64_t deadlineAfter(std::chrono::milliseconds d) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec +
         std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  ListenerOptions opts;
  std::string serverLine;  // "Server: <name>\r\n", made once
  Handler handler;
  QuickHandler quickHandler;
  // Each lane watches its own listening socket. Lanes are made in the constructor and never
  // change.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unique_ptr<lanes::LanePool> pool;  // the lanes' threads, and spares for stuck lanes
  size_t acceptorsClosed = 0;  // lanes whose listening socket shutdown has closed (under mu)
  int boundPort = 0;

  std::mutex mu;
  std::condition_variable cv;
  // Connections alive (made and not yet destroyed). Counted without the lock, which every new
  // connection would otherwise take twice; the one that brings it to zero notifies cv under mu.
  std::atomic<size_t> liveConnections{0};
  enum class Phase { New, Listening, Serving, Closed } phase = Phase::New;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> ioStopped{false};  // the I/O threads have ended

  ~Impl();

  // Takes the connections waiting on lane's listening socket (lane's threads only).
  void acceptReady(Lane& lane);
  // The lane a connection accepted by lane joins.
  Lane& laneFor(Lane& accepting);
  // Closes every lane's listening socket (before the threads run).
  void closeListening();
  // Closes connections past their deadline; lanes call it every tickInterval.
  std::chrono::milliseconds tickInterval{250};
  std::atomic<bool> stopTicks{false};
  void tick(Lane& lane);

  // Shutdown, in its three phases (listener_shutdown.cpp); lock holds mu throughout.
  void closeAcceptor(std::unique_lock<std::mutex>& lock);
  // Asks every connection to finish and waits for them until the deadline; past it, closes
  // them and returns "context deadline exceeded".
  Error drainConnections(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  // Ends the lanes' threads; forced: after a missed deadline.
  void stopThreads(bool forced);
  // Hands bits to every live connection; releases lock meanwhile.
  void eachConnection(std::unique_lock<std::mutex>& lock, uint32_t bits);
};

}  // namespace http
