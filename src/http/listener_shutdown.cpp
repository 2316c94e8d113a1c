// Shutdown in three phases: stop accepting on the accepting lane's own thread; let the
// connections finish within the limit, closing what is left past it; end the lanes' threads.
#include <sys/epoll.h>
#include <unistd.h>

#include "http/connection.h"
#include "http/listener_impl.h"

namespace http {

Error Listener::Shutdown(std::chrono::milliseconds limit) {
  std::shared_ptr<Impl> impl = impl_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(impl->mu);
  if (impl->phase == Impl::Phase::Closed) return {};
  if (impl->phase != Impl::Phase::Serving) {
    // Nothing runs yet: close the listener directly.
    if (impl->listenFd >= 0) ::close(impl->listenFd);
    impl->listenFd = -1;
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
  // The listening socket belongs to lane 0's threads, which may be accepting on it: close it
  // there and wait until it is closed.
  lanes[0]->post([self = shared_from_this()] {
    std::lock_guard accepting(self->acceptMu);
    if (self->listenFd >= 0) {
      ::epoll_ctl(self->lanes[0]->epfd, EPOLL_CTL_DEL, self->listenFd, nullptr);
      ::close(self->listenFd);
      self->listenFd = -1;
    }
    std::lock_guard l(self->mu);
    self->acceptorClosed = true;
    self->cv.notify_all();
  });
  cv.wait(lock, [&] { return acceptorClosed; });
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
  if (cv.wait_until(lock, deadline, [&] { return conns.empty(); })) return {};
  eachConnection(lock, Connection::kClose);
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
  for (auto& lane : lanes) lane->stop();
  pool->join(forced);
}

}  // namespace http
