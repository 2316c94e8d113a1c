#pragma once
// The listener's insides, shared by its parts: listener.cpp (binding, accepting, serving,
// deadlines), connection.cpp (one connection's request/response cycle) and
// listener_shutdown.cpp. Only those include this header, and with it Asio.
//
// Threads: the connections are spread over a few lanes (lanes/lane_pool.h), one io_context
// each, and each lane's thread also runs the handlers of its connections inline, so a request
// costs no thread switch at all; a lane whose threads are all stuck in handlers is lent a
// spare thread. Connections live on strands, so a lane run by several threads stays safe.
//
// Timeouts are not timers: each connection keeps its deadline as a number and one ticker per
// lane closes those past it, so they may be late by up to a tick.
#include <utility>  // before Asio (Boost 1.74 uses std::exchange without it)

#include <time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "http/listener.h"
#include "lanes/lane_pool.h"

namespace http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// Concrete executor types all the way down: a strand behind the type-erased any_io_executor
// costs a heap allocation every time an operation asks it for work tracking.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;

class Connection;

// One lane: its io_context, kept running by the work guard while the listener serves.
struct Lane final : lanes::Loop {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // The lane's connections, swept by its ticker for those past their deadline.
  std::mutex connsMu;
  std::unordered_set<Connection*> conns;
  std::optional<net::steady_timer> ticker;

  // A handler's exception is logged and the lane keeps serving its other connections.
  void run() override;
  void runOneFor(std::chrono::milliseconds d) override;
  bool stopped() const override { return ioc.stopped(); }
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
  // Lane 0 also owns the acceptor. Lanes are made in the constructor and never change.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::unique_ptr<lanes::LanePool> pool;  // the lanes' threads, and spares for stuck lanes
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint acceptPeer;  // filled by the accept in progress (one at a time, on lane 0)
  bool acceptorClosed = false;
  size_t nextLane = 0;  // round robin for new connections (accept handler only)
  int boundPort = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<Connection*> conns;
  enum class Phase { New, Listening, Serving, Closed } phase = Phase::New;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> ioStopped{false};  // the I/O threads have ended

  void accept();
  void onAccept(error_code ec, Lane& lane, Socket socket);
  // Every lane sweeps its connections for passed deadlines a few times a second.
  std::chrono::milliseconds tickInterval{250};
  std::atomic<bool> stopTicks{false};
  void tick(Lane& lane);

  // Shutdown, in its three phases (listener_shutdown.cpp); lock holds mu throughout.
  void closeAcceptor(std::unique_lock<std::mutex>& lock);
  // Asks every connection to finish and waits for them until the deadline; past it, closes
  // them and returns "context deadline exceeded".
  Error drainConnections(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);
  // Ends the tickers and the lanes' threads; forced: after a missed deadline.
  void stopThreads(bool forced);
  // Runs fn on each live connection's strand; releases lock while posting.
  void eachConnection(std::unique_lock<std::mutex>& lock, void (*fn)(Connection&));
};

}  // namespace http
