// Shutdown in three phases: stop accepting, each lane on its own thread; let the
// connections finish within the limit, closing what is left past it; end the lanes' threads.

#include "http/connection.h"
#include "http/listener_impl.h"

namespace http {

Error Listener::Shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<Impl> impl = impl_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl->mu);
  if (impl->phase == Impl::Phase::Closed) return {};
  if (impl->phase != Impl::Phase::Serving) {
    // Nothing runs yet: close the listening sockets directly.
    impl->closeListening();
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
  // A lane's listening socket belongs to its threads, which may be accepting on it: close each
  // there and wait until all are closed.
  for (auto& l : lanes) {
    l->post([self = shared_from_this(), lane = l.get()] {
      lane->closeListening();
      std::lock_guard locked(self->mu);
      ++self->acceptorsClosed;
      self->cv.notify_all();
    });
  }
  cv.wait(lock, [&] { return acceptorsClosed == lanes.size(); });
}

void Listener::Impl::eachConnection(std::unique_lock<std::mutex>& lock, uint32_t bits) {
  // Connection state is only touched by the thread running the connection: the bits go to it
  // through its lane. References are dropped outside the lock: dropping the last one runs the
  // destructor, which takes the lock.
  lock.unlock();
  for (auto& lane : lanes) {
    for (auto& c : lane->connections()) lane->notify(*c, bits);
  }
  lock.lock();
}

Error Listener::Impl::drainConnections(std::unique_lock<std::mutex>& lock,
                                       std::chrono::steady_clock::time_point deadline) {
  eachConnection(lock, Connection::kShutdown);
  if (cv.wait_until(lock, deadline, [&] { return liveConnections.load() == 0; })) return {};
  eachConnection(lock, Connection::kClose);
  // Connections whose handler still runs end when it returns.
  cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return liveConnections.load() == 0; });
  return errors::New("context deadline exceeded");
}

void Listener::Impl::stopThreads(bool forced) {
  pool->stopSupervising();
  // Threads still inside a handler after a forced shutdown are left behind: they hold the
  // server alive and close their connection when the handler returns. The others end.
  ioStopped = true;
  stopTicks = true;
  for (auto& lane : lanes) lane->stop();
  pool->join(forced);
}

}  // namespace http
