// The listener: binds, accepts onto the lanes round robin, starts the lanes' threads and the
// per-lane deadline tickers. See listener_impl.h for the threading, connection.h for what one
// connection does and listener_shutdown.cpp for the way down.
#include "http/listener_impl.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

#include "http/connection.h"
#include "utils/logger/logger.h"

namespace http {

const Error& ErrServerClosed() {
  static const Error e = errors::New("http: Server closed");
  return e;
}

namespace {

Error listenError(std::string_view address, const error_code& ec, const char* op) {
  std::string msg = ec.message();  // "address already in use", as the C library words it
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
  return errors::format("listen tcp {}: {}: {}", address, op, msg);
}

}  // namespace

void Lane::run() {
  for (;;) {
    try {
      ioc.run();  // returns once shutdown has released the work guard or stopped the lane
      return;
    } catch (const std::exception& e) {  // keep serving other connections
      logger::error("HTTP I/O thread: {}", e.what());
    }
  }
}

void Lane::runOneFor(std::chrono::milliseconds d) {
  try {
    ioc.run_one_for(d);
  } catch (const std::exception& e) {
    logger::error("HTTP I/O thread: {}", e.what());
  }
}

// Connections taken at once after an accept completes, before the next asynchronous accept.
constexpr int kAcceptBurst = 64;

void Listener::Impl::accept() {
  Lane& lane = *lanes[nextLane];
  nextLane = (nextLane + 1) % lanes.size();
  // The peer's address comes with the accept: no getpeername per connection.
  acceptor->async_accept(Strand(lane.ioc.get_executor()), acceptPeer,
                         [self = shared_from_this(), &lane](error_code ec, Socket s) {
                           self->onAccept(ec, lane, std::move(s));
                         });
}

void Listener::Impl::tick(Lane& lane) {
  lane.ticker->expires_after(tickInterval);
  // A plain pointer: the wait lives in the lane's io_context, which this object owns, so the
  // handler never outlives it, and a forced stop that leaves the wait queued leaks nothing.
  lane.ticker->async_wait([self = this, &lane](error_code ec) {
    if (ec || self->stopTicks.load()) return;
    int64_t now = deadlineAfter({});
    std::vector<std::shared_ptr<Connection>> late;
    {
      std::lock_guard lock(lane.connsMu);
      for (Connection* c : lane.conns) {
        if (!c->pastDeadline(now)) continue;
        if (auto sp = c->weak_from_this().lock()) late.push_back(std::move(sp));
      }
    }
    for (auto& c : late) net::post(c->executor(), [c] { c->onDeadline(); });
    late.clear();  // may run destructors, which take connsMu
    self->tick(lane);
  });
}

void Listener::Impl::onAccept(error_code ec, Lane& lane, Socket socket) {
  if (ec == net::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
  if (ec) {
    // Out of descriptors and the like: pause briefly instead of spinning.
    logger::warning("HTTP accept failed: {}", ec.message());
    auto timer = std::make_shared<net::steady_timer>(lanes[0]->ioc, std::chrono::milliseconds(50));
    timer->async_wait([self = shared_from_this(), timer](error_code) {
      if (self->acceptor && self->acceptor->is_open()) self->accept();
    });
    return;
  }
  if (shuttingDown.load()) {
    error_code ignored;
    socket.close(ignored);
    return;
  }
  std::make_shared<Connection>(shared_from_this(), lane, std::move(socket))->start(acceptPeer);
  // Take every connection already waiting before going back to the queue: under a burst of new
  // connections, one accept per pass through lane 0's queue left the rest of the backlog
  // waiting behind that lane's requests.
  if (!acceptor->non_blocking()) {
    error_code ignored;
    acceptor->non_blocking(true, ignored);
  }
  for (int taken = 0; taken < kAcceptBurst && !shuttingDown.load(); ++taken) {
    Lane& next = *lanes[nextLane];
    error_code aec;
    Socket more(Strand(next.ioc.get_executor()));
    acceptor->accept(more, acceptPeer, aec);
    if (aec) break;  // would block (the backlog is empty), or an error the next async accept reports
    nextLane = (nextLane + 1) % lanes.size();
    std::make_shared<Connection>(shared_from_this(), next, std::move(more))->start(acceptPeer);
  }
  accept();
}

Listener::Listener(ListenerOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  // A peer that closes early must only fail its own connection, never end the process.
  static std::once_flag sigpipeOnce;
  std::call_once(sigpipeOnce, [] { ::signal(SIGPIPE, SIG_IGN); });
  impl_->opts = std::move(options);
  impl_->serverLine = "Server: " + impl_->opts.name + "\r\n";
  if (impl_->opts.workerThreads == 0) impl_->opts.workerThreads = 1;
  if (impl_->opts.ioThreads == 0) impl_->opts.ioThreads = 1;
  for (size_t i = 0; i < impl_->opts.ioThreads; ++i) impl_->lanes.push_back(std::make_unique<Lane>());
  std::vector<lanes::Loop*> loops;
  for (auto& lane : impl_->lanes) loops.push_back(lane.get());
  impl_->pool = std::make_unique<lanes::LanePool>(std::move(loops), impl_->opts.workerThreads);
  impl_->handler = std::move(handler);
}

Listener::~Listener() {
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    running = impl_->phase != Impl::Phase::Closed && impl_->phase != Impl::Phase::New;
  }
  if (running) (void)Shutdown(std::chrono::seconds(1));
}

int Listener::port() const { return impl_->boundPort; }

size_t Listener::OpenConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

void Listener::setQuickHandler(QuickHandler h) { impl_->quickHandler = std::move(h); }

Error Listener::Listen(std::string_view address) {
  std::lock_guard lock(impl_->mu);
  if (impl_->phase != Impl::Phase::New) return errors::New("http: server already listening");
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return errors::format("listen tcp {}: missing port in address", address);
  std::string host(address.substr(0, colon));
  std::string portText(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
    return errors::format("listen tcp {}: invalid port", address);
  }
  error_code ec;
  tcp::endpoint ep;
  bool dualStack = host.empty();
  if (dualStack) {
    ep = tcp::endpoint(net::ip::address_v6::any(), static_cast<unsigned short>(port));
  } else {
    if (host == "localhost") host = "127.0.0.1";
    auto addr = net::ip::make_address(host, ec);
    if (ec) return listenError(address, ec, "lookup");
    ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
  }
  tcp::acceptor acc(impl_->lanes[0]->ioc);
  acc.open(ep.protocol(), ec);
  if (ec && dualStack) {  // no IPv6 on this host: every IPv4 interface then
    ep = tcp::endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port));
    dualStack = false;
    acc.open(ep.protocol(), ec);
  }
  if (ec) return listenError(address, ec, "socket");
  if (dualStack) acc.set_option(net::ip::v6_only(false), ec);
  acc.set_option(net::socket_base::reuse_address(true), ec);
  // Accepted sockets inherit these from the listening one (Linux copies the listener's socket
  // state into each new connection), so a connection costs no setsockopt calls of its own.
  acc.set_option(tcp::no_delay(true), ec);
  acc.set_option(net::socket_base::keep_alive(true), ec);
  {
    int secs = static_cast<int>(impl_->opts.tcpKeepAlive.count());
    ::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(acc.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  ec.clear();
  acc.bind(ep, ec);
  if (ec) return listenError(address, ec, "bind");
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, ec, "listen");
  impl_->boundPort = acc.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acc));
  impl_->phase = Impl::Phase::Listening;
  return {};
}

Error Listener::Serve() {
  std::shared_ptr<Impl> impl = impl_;
  {
    std::unique_lock lock(impl->mu);
    if (impl->phase == Impl::Phase::Closed) return ErrServerClosed();
    if (impl->phase != Impl::Phase::Listening) return errors::New("http: Serve called before Listen");
    impl->phase = Impl::Phase::Serving;
    auto shortest = std::min({impl->opts.readTimeout, impl->opts.writeTimeout, impl->opts.idleTimeout});
    impl->tickInterval = std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    for (auto& lane : impl->lanes) {
      lane->ticker.emplace(lane->ioc);
      impl->tick(*lane);
    }
    impl->accept();
    for (auto& lane : impl->lanes) lane->work.emplace(lane->ioc.get_executor());
    // The threads hold the listener: one left behind in a handler by a forced shutdown keeps
    // its lane alive until the handler returns.
    impl->pool->start(impl);
    impl->cv.wait(lock, [&] { return impl->phase == Impl::Phase::Closed; });
  }
  return ErrServerClosed();
}

Error Listener::ListenAndServe(std::string_view address) {
  if (Error err = Listen(address)) return err;
  return Serve();
}

}  // namespace http
