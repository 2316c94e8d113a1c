// The listener: binds, accepts on each lane's socket, runs the lanes' event loops and
// their deadline ticks. See listener_impl.h for the threading, connection.h for what one
// connection does and listener_shutdown.cpp for the way down.
#include "http/listener_impl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/connection.h"
#include "http/socket_ring.h"
#include "utils/logger/logger.h"

namespace http {

const Error& ErrServerClosed() {
  static const Error e = errors::New("http: Server closed");
  return e;
}

namespace {

// The C library's wording, starting in lower case: "address already in use".
Error listenError(std::string_view address, int err, const char* op) {
  std::string msg = std::strerror(err);
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
  return errors::format("listen tcp {}: {}: {}", address, op, msg);
}

// A connection's key in the epoll set: its generation and slot in the lane.
constexpr uint64_t connectionKey(uint32_t slot, uint32_t gen) { return (static_cast<uint64_t>(gen) << 32) | slot; }
// The other keys.
constexpr uint64_t kWakeKey = ~uint64_t{0};
constexpr uint64_t kListenKey = ~uint64_t{0} - 1;

// Connections taken at once when the listening socket is ready, before other work.
constexpr int kAcceptBurst = 64;

// The lane whose loop the calling thread is running, if any.
thread_local Lane* tlsLane = nullptr;

// One event's or task's work: a failure is logged and the lane serves the others.
template <class Work>
void guarded(Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    logger::error("HTTP I/O thread: {}", e.what());
  }
}

// A lane's listening socket in its set, under its key: events 0 pauses the accepts.
int watchListening(int epfd, int op, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = kListenKey;
  return ::epoll_ctl(epfd, op, fd, &ev);
}

int64_t nowNanos() { return deadlineAfter({}); }

// The lane whose round of events the calling thread is in: its handlers' responses are held
// until the round ends.
thread_local Lane* tlsRound = nullptr;

constexpr int kMaxEvents = 64;  // taken by one epoll_wait: one round, one batch of the ring

// What a thread's batched rounds work in, made when the thread starts serving a lane: a round
// that made them, or the thread's ring, on first use would allocate at some later request.
struct RoundScratch {
  std::vector<std::shared_ptr<Connection>> conns;  // the round's connections, event by event
  std::vector<uint32_t> reads;                     // events whose read is in the batch, in order
  std::vector<int> readResults;
  std::vector<Connection*> sends;                  // connections whose send is in the batch
  std::vector<int> sendResults;
  RoundScratch() {
    reads.reserve(kMaxEvents);
    conns.reserve(kMaxEvents);
    readResults.reserve(kMaxEvents);
    sends.reserve(kMaxEvents);
    sendResults.reserve(kMaxEvents);
  }
};
thread_local RoundScratch tlsScratch;

void prepareThread(const ListenerOptions& opts) {
  (void)tlsScratch.conns.capacity();
  if (opts.batchedIo) SocketRing::forThisThread();
}

// How long a round holds its first response at most: a round of slow handlers sends as it goes.
constexpr int64_t kHoldNanos = 500'000;

}  // namespace

// ---- lanes --------------------------------------------------------------------------------

Lane::Lane(Listener::Impl& s) : srv(s) {
  epfd = ::epoll_create1(EPOLL_CLOEXEC);
  wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epfd < 0 || wakefd < 0) logger::fatal("HTTP lane: cannot make an event loop: {}", std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
}

Lane::~Lane() {
  // Connections still registered (a forced stop left them) let go of the server here.
  std::vector<Slot> left;
  {
    std::lock_guard lock(mu_);
    left.swap(slots_);
  }
  left.clear();
  ::close(wakefd);
  ::close(epfd);
}

bool Lane::add(const std::shared_ptr<Connection>& c, int fd) {
  {
    std::lock_guard lock(mu_);
    uint32_t slot;
    if (!freeSlots_.empty()) {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
    } else {
      slot = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    }
    Slot& s = slots_[slot];
    s.conn = c;
    c->slot = slot;
    c->gen = s.gen;
    open_.fetch_add(1, std::memory_order_relaxed);
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = connectionKey(c->slot, c->gen);
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  logger::warning("HTTP connection not watched: {}", std::strerror(errno));
  remove(*c);  // the caller's reference keeps it
  return false;
}

void Lane::remove(Connection& c) {
  std::shared_ptr<Connection> drop;  // released outside the lock (it may be the last one)
  std::lock_guard lock(mu_);
  if (c.slot >= slots_.size()) return;
  Slot& s = slots_[c.slot];
  if (s.gen != c.gen || s.conn.get() != &c) return;
  drop = std::move(s.conn);
  ++s.gen;
  freeSlots_.push_back(c.slot);
  open_.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<std::shared_ptr<Connection>> Lane::connections() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lock(mu_);
  for (Slot& s : slots_) {
    if (s.conn) out.push_back(s.conn);
  }
  return out;
}

void Lane::expire(int64_t now) {
  bool any = false;
  {
    std::lock_guard lock(mu_);
    for (uint32_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (s.conn && s.conn->pastDeadline(now)) {
        notices_.push_back(Notice{i, s.gen, Connection::kDeadline});
        any = true;
      }
    }
  }
  if (any) queued_.store(true, std::memory_order_release);
}

template <class Push>
void Lane::enqueue(Push push) {
  {
    std::lock_guard lock(mu_);
    push(notices_, tasks_);
  }
  queued_.store(true, std::memory_order_release);
  // The lane's own threads look at the queue before they wait again.
  if (tlsLane != this) wake();
}

void Lane::notify(const Connection& c, uint32_t bits) {
  enqueue([&](auto& notices, auto&) { notices.push_back(Notice{c.slot, c.gen, bits}); });
}

void Lane::post(std::function<void()> fn) {
  enqueue([&](auto&, auto& tasks) { tasks.push_back(std::move(fn)); });
}

void Lane::wake() {
  const uint64_t one = 1;
  ssize_t n = ::write(wakefd, &one, sizeof one);
  (void)n;  // a full counter is a wake-up as well
}

void Lane::stop() {
  stopping.store(true, std::memory_order_release);
  wake();
}

void Lane::run() {
  Lane* outer = tlsLane;
  tlsLane = this;
  prepareThread(srv.opts);
  while (!stopped()) poll(-1);
  tlsLane = outer;
}

void Lane::runOneFor(std::chrono::milliseconds d) {
  Lane* outer = tlsLane;
  tlsLane = this;
  prepareThread(srv.opts);
  if (!stopped()) poll(static_cast<int>(d.count()));
  tlsLane = outer;
}

void Lane::poll(int timeoutMs) {
  // What another thread of the lane held and could not send (it is stuck in a handler).
  flushHeld();
  // Never past the next tick, nor at all while work is queued.
  const int64_t now = nowNanos();
  const int64_t tickIn = (nextTick_.load(std::memory_order_relaxed) - now) / 1000000;
  int timeout = static_cast<int>(std::clamp<int64_t>(tickIn, 0, 1000));
  if (timeoutMs >= 0) timeout = std::min(timeout, timeoutMs);
  if (queued_.load(std::memory_order_acquire)) timeout = 0;
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(epfd, events, kMaxEvents, timeout);
  if (n < 0 && errno != EINTR) logger::error("HTTP I/O thread: epoll_wait: {}", std::strerror(errno));
  tlsRound = this;
  // With the ring, the round's reads are made first, in one batch, and the events' connections
  // are found once for it; then the events go in their order either way.
  auto& conns = tlsScratch.conns;
  if (SocketRing* ring = n > 1 && srv.opts.batchedIo ? SocketRing::forThisThread() : nullptr) batchReads(*ring, events, n);
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(i);
    if (k < conns.size() && conns[k]) {
      guarded([&] { conns[k]->signal(events[i].events); });
    } else {
      guarded([&] { dispatch(events[i].data.u64, events[i].events); });
    }
    if (heldTooLong()) flushHeld();
  }
  conns.clear();
  if (queued_.load(std::memory_order_acquire)) runQueued();
  tlsRound = nullptr;
  flushHeld();
  tickIfDue();
}

void Lane::dispatch(uint64_t key, uint32_t events) {
  if (key == kWakeKey) {
    uint64_t count;
    ssize_t r = ::read(wakefd, &count, sizeof count);
    (void)r;
    return;
  }
  if (key == kListenKey) return srv.acceptReady(*this);
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    c = connectionAt(key);
  }
  if (c) c->signal(events);
}

std::shared_ptr<Connection> Lane::connectionAt(uint64_t key) const {
  const uint32_t slot = static_cast<uint32_t>(key), gen = static_cast<uint32_t>(key >> 32);
  if (slot < slots_.size() && slots_[slot].gen == gen) return slots_[slot].conn;
  return nullptr;
}

void Lane::batchReads(SocketRing& ring, const epoll_event* events, int n) {
  // The connections the events name, found under one taking of the lock.
  auto& conns = tlsScratch.conns;
  auto& reads = tlsScratch.reads;
  auto& results = tlsScratch.readResults;
  conns.assign(static_cast<size_t>(n), nullptr);
  {
    std::lock_guard lock(mu_);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key != kWakeKey && key != kListenKey) conns[static_cast<size_t>(i)] = connectionAt(key);
    }
  }
  // The reads the events ask for, in one system call.
  reads.clear();
  for (int i = 0; i < n; ++i) {
    Connection* c = conns[static_cast<size_t>(i)].get();
    if (!c || ring.queued() == ring.capacity() || !c->claim()) continue;
    char* into;
    size_t want;
    int fd;
    if (c->batchedRecv(events[i].events, into, want, fd)) {
      ring.queueRecv(fd, into, want, MSG_DONTWAIT);
      reads.push_back(static_cast<uint32_t>(i));
    } else {
      c->release();
    }
  }
  if (!reads.empty()) {
    ring.complete(results);
    const int64_t doneAt = steadyNanos();
    for (size_t k = 0; k < reads.size(); ++k) conns[reads[k]]->keepRecv(results[k], doneAt);
  }
}

bool Lane::hold(Connection& c) {
  if (tlsRound != this) return false;
  std::lock_guard lock(heldMu_);
  if (held_.empty()) heldSince_.store(steadyNanos(), std::memory_order_relaxed);
  held_.push_back(c.shared_from_this());
  anyHeld_.store(true, std::memory_order_release);
  return true;
}

void Lane::flushHeld() {
  if (!anyHeld_.load(std::memory_order_acquire)) return;
  thread_local std::vector<std::shared_ptr<Connection>> out;
  {
    std::lock_guard lock(heldMu_);
    out.swap(held_);
    anyHeld_.store(false, std::memory_order_relaxed);
  }
  // Sending may take up a pipelined request: its answer is held again while this thread is in
  // its round (a flush for time), and goes at once otherwise.
  SocketRing* ring = out.size() > 1 && srv.opts.batchedIo ? SocketRing::forThisThread() : nullptr;
  if (!ring) {
    for (auto& c : out) guarded([&] { c->signal(Connection::kFlush); });
    out.clear();
    return;
  }
  // All the sends in one system call, then each connection goes on with its result.
  auto& batch = tlsScratch.sends;
  auto& results = tlsScratch.sendResults;
  for (size_t i = 0; i < out.size();) {
    const size_t from = i;
    batch.clear();
    for (; i < out.size() && ring->queued() < ring->capacity(); ++i) {
      Connection& c = *out[i];
      if (!c.claim()) continue;
      const msghdr* msg;
      int fd, flags;
      if (c.batchedSend(msg, fd, flags)) {
        ring->queueSend(fd, msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
        batch.push_back(&c);
      } else {
        c.release();
      }
    }
    ring->complete(results);
    for (size_t k = 0; k < batch.size(); ++k) batch[k]->keepSend(results[k]);
    for (size_t k = from; k < i; ++k) guarded([&] { out[k]->signal(Connection::kFlush); });
  }
  out.clear();
}

bool Lane::heldTooLong() {
  return anyHeld_.load(std::memory_order_acquire) &&
         steadyNanos() - heldSince_.load(std::memory_order_relaxed) > kHoldNanos;
}

void Lane::runQueued() {
  // Swapped with thread-kept vectors, which keep their capacity: no allocation per round.
  thread_local std::vector<Notice> notices;
  thread_local std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(mu_);
    notices.swap(notices_);
    tasks.swap(tasks_);
    queued_.store(false, std::memory_order_relaxed);
  }
  for (auto& t : tasks) guarded(t);
  tasks.clear();
  for (const Notice& n : notices) guarded([&] { dispatch(connectionKey(n.slot, n.gen), n.bits); });
  notices.clear();
}

void Lane::tickIfDue() {
  int64_t due = nextTick_.load(std::memory_order_relaxed);
  const int64_t now = nowNanos();
  if (now < due) return;
  const int64_t next = now + std::chrono::duration_cast<std::chrono::nanoseconds>(srv.tickInterval).count();
  // One of the lane's threads takes the tick.
  if (!nextTick_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return;
  srv.tick(*this);
}

// ---- the listener -------------------------------------------------------------------------

Listener::Impl::~Impl() { closeListening(); }

void Listener::Impl::closeListening() {
  for (auto& lane : lanes) lane->closeListening();
}

void Lane::closeListening() {
  std::lock_guard lock(acceptMu);
  if (listenFd < 0) return;
  ::epoll_ctl(epfd, EPOLL_CTL_DEL, listenFd, nullptr);  // not watched yet before Serve: no matter
  ::close(listenFd);
  listenFd = -1;
}

void Listener::Impl::tick(Lane& lane) {
  if (stopTicks.load()) return;
  {
    std::lock_guard lock(lane.acceptMu);
    if (lane.acceptPausedUntil != 0 && nowNanos() >= lane.acceptPausedUntil && lane.listenFd >= 0) {
      lane.acceptPausedUntil = 0;
      watchListening(lane.epfd, EPOLL_CTL_MOD, lane.listenFd, EPOLLIN);
    }
  }
  lane.expire(nowNanos());
}

// Each lane accepts on its own socket, and keeps what it accepts while it holds no more than two
// connections above an even share: the kernel spreads new connections over the sockets of the
// port, so no lane does the accepting work of the others (with one accepting lane, it ran at
// 100% against 84% for the other at two lanes, a new connection per request), and most
// connections start on the thread that serves them. The kernel's spread is by a hash of the
// addresses, uneven over a few dozen connections: past the bound, the emptiest lane takes it.
Lane& Listener::Impl::laneFor(Lane& accepting) {
  const size_t n = lanes.size();
  if (n == 1) return accepting;
  const uint32_t mine = accepting.open();
  size_t total = 0;
  Lane* least = &accepting;
  uint32_t leastOpen = mine;
  for (auto& l : lanes) {
    const uint32_t o = l->open();
    total += o;
    if (o < leastOpen) {
      leastOpen = o;
      least = l.get();
    }
  }
  if (size_t{mine} * n <= total + 2 * n) return accepting;
  return *least;
}

void Listener::Impl::acceptReady(Lane& lane) {
  std::lock_guard lock(lane.acceptMu);
  for (int taken = 0; taken < kAcceptBurst && !shuttingDown.load() && lane.listenFd >= 0; ++taken) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The peer's address comes with the accept: no getpeername per connection.
    int fd = ::accept4(lane.listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors and the like: pause briefly instead of spinning.
      logger::warning("HTTP accept failed: {}", std::strerror(errno));
      watchListening(lane.epfd, EPOLL_CTL_MOD, lane.listenFd, 0);
      lane.acceptPausedUntil = nowNanos() + 50'000'000;
      return;
    }
    auto c = std::make_shared<Connection>(shared_from_this(), laneFor(lane), fd);
    c->start(peer, len);
  }
}

Listener::Listener(ListenerOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  // A peer that closes early must only fail its own connection, never end the process.
  static std::once_flag sigpipeOnce;
  std::call_once(sigpipeOnce, [] { ::signal(SIGPIPE, SIG_IGN); });
  impl_->opts = std::move(options);
  impl_->serverLine = "Server: " + impl_->opts.name + "\r\n";
  if (impl_->opts.workerThreads == 0) impl_->opts.workerThreads = 1;
  if (impl_->opts.ioThreads == 0) impl_->opts.ioThreads = 1;
  for (size_t i = 0; i < impl_->opts.ioThreads; ++i) impl_->lanes.push_back(std::make_unique<Lane>(*impl_));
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
  return impl_->liveConnections.load(std::memory_order_acquire);
}

std::vector<size_t> Listener::ConnectionsPerLane() const {
  std::vector<size_t> out;
  for (const auto& lane : impl_->lanes) out.push_back(lane->open());
  return out;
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
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  bool dualStack = host.empty();
  auto v4 = [&](in_addr a) {
    auto& s = reinterpret_cast<sockaddr_in&>(addr);
    s.sin_family = AF_INET;
    s.sin_port = htons(static_cast<uint16_t>(port));
    s.sin_addr = a;
    addrLen = sizeof s;
  };
  auto v6 = [&](in6_addr a) {
    auto& s = reinterpret_cast<sockaddr_in6&>(addr);
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(static_cast<uint16_t>(port));
    s.sin6_addr = a;
    addrLen = sizeof s;
  };
  if (dualStack) {
    v6(in6addr_any);
  } else {
    if (host == "localhost") host = "127.0.0.1";
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      v4(a4);
    } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      v6(a6);
    } else {
      return errors::format("listen tcp {}: lookup: invalid address", address);
    }
  }
  // One listening socket per lane, all on the port (SO_REUSEPORT) when there are several.
  const bool shared = impl_->lanes.size() > 1;
  auto open = [&](bool reusePort) {
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fd;
    int on = 1, off = 0;
    if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // Accepted sockets inherit these from the listening one (Linux copies the listener's socket
    // state into each new connection), so a connection costs no setsockopt calls of its own.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int secs = static_cast<int>(impl_->opts.tcpKeepAlive.count());
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    return fd;
  };
  int first = open(false);
  if (first < 0 && dualStack) {  // no IPv6 on this host: every IPv4 interface then
    in_addr any{};
    any.s_addr = htonl(INADDR_ANY);
    v4(any);
    dualStack = false;
    first = open(false);
  }
  if (first < 0) return listenError(address, errno, "socket");
  std::vector<int> fds{first};
  auto failed = [&](const char* op) {
    const int err = errno;
    for (int fd : fds) ::close(fd);
    return listenError(address, err, op);
  };
  // The first socket binds without SO_REUSEPORT: a port another server holds (another
  // Quillmire's sockets included) fails here, as it should, instead of being shared with it.
  if (::bind(first, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) return failed("bind");
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(first, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  impl_->boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(bound).sin6_port)
                                                  : ntohs(reinterpret_cast<sockaddr_in&>(bound).sin_port);
  if (shared) {
    // The port is known to be free (and chosen, for port 0): the lanes' sockets take it over.
    ::close(first);
    fds.clear();
    addr = bound;
    addrLen = boundLen;
    for (size_t i = 0; i < impl_->lanes.size(); ++i) {
      int fd = open(true);
      if (fd < 0) return failed("socket");
      fds.push_back(fd);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) return failed("bind");
    }
  }
  for (int fd : fds) {
    if (::listen(fd, SOMAXCONN) != 0) return failed("listen");
  }
  for (size_t i = 0; i < impl_->lanes.size(); ++i) impl_->lanes[i]->listenFd = fds[i];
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
      if (watchListening(lane->epfd, EPOLL_CTL_ADD, lane->listenFd, EPOLLIN) != 0) {
        return errors::format("http: cannot watch the listening socket: {}", std::strerror(errno));
      }
    }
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
