// Shutdown in three phases: close the acceptor on its own thread; let the connections finish
// within the limit, closing what is left past it; end the tickers and the lanes' threads.
#include "http/listener_impl.h"

#include "http/connection.h"

namespace http {

Error Listener::Shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<Impl> impl = impl_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl->mu);
  if (impl->phase == Impl::Phase::Closed) return {};
  if (impl->phase != Impl::Phase::Serving) {
    // Nothing runs yet: close the listener directly.
    error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    impl->phase = Impl::Phase::Closed;
    impl->cv.notify_all();
    return {};
  }
  impl->shuttingDown = true;
  impl->closeAcceptor(lock);
  Error result = impl->drainConnections(lock, deadline);
  lock.unlock();
  impl->stopThreads(static_cast<bool>(result));
  lock.lock();
  impl->phase = Impl::Phase::Closed;
  impl->cv.notify_all();
  return result;
}

void Listener::Impl::closeAcceptor(std::unique_lock<std::mutex>& lock) {
  // The acceptor belongs to the I/O threads: close it there and wait until it is closed.
  net::post(lanes[0]->ioc, [self = shared_from_this()] {
    error_code ec;
    if (self->acceptor) self->acceptor->close(ec);
    std::lock_guard l(self->mu);
    self->acceptorClosed = true;
    self->cv.notify_all();
  });
  cv.wait(lock, [&] { return acceptorClosed; });
}

void Listener::Impl::eachConnection(std::unique_lock<std::mutex>& lock, void (*fn)(Connection&)) {
  // Connection state is only touched on each connection's strand. The snapshot is released
  // outside the lock: dropping the last reference runs the destructor, which takes the lock.
  std::vector<std::shared_ptr<Connection>> live;
  live.reserve(conns.size());
  for (Connection* c : conns) {
    if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
  }
  lock.unlock();
  // Weak: after a forced stop these may never run, and a queued strong reference would keep
  // the connection, and through it the server and its queue, alive in a cycle.
  for (auto& sp : live) {
    net::post(sp->executor(), [c = std::weak_ptr<Connection>(sp), fn] {
      if (auto live = c.lock()) fn(*live);
    });
  }
  live.clear();
  lock.lock();
}

Error Listener::Impl::drainConnections(std::unique_lock<std::mutex>& lock,
                                       std::chrono::steady_clock::time_point deadline) {
  eachConnection(lock, [](Connection& c) { c.onShutdown(); });
  if (cv.wait_until(lock, deadline, [&] { return conns.empty(); })) return {};
  eachConnection(lock, [](Connection& c) { c.forceClose(); });
  // Connections whose handler still runs end when it returns.
  cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return conns.empty(); });
  return errors::New("context deadline exceeded");
}

void Listener::Impl::stopThreads(bool forced) {
  pool->stopSupervising();
  // Threads still inside a handler after a forced shutdown are left behind: they hold the
  // server alive and close their connection when the handler returns. The others end.
  ioStopped = true;
  stopTicks = true;
  for (auto& lane : lanes) {
    net::post(lane->ioc, [l = lane.get()] { l->ticker->cancel(); });
    lane->work.reset();
    if (forced) lane->ioc.stop();
  }
  pool->join(forced);
}

}  // namespace http
