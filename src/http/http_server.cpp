// The listener and connection state machine on Beast/Asio.
//
// Threads: the connections are spread over a few lanes, one io_context each, and each lane is
// run by one thread that also runs the handlers of its connections inline, so a request costs
// no thread switch at all. A supervisor looks at the lanes every few milliseconds: when every
// thread of a lane has been inside the same handler since the last look (a script that sleeps,
// waits on a database or on a slow peer, or waits for a Lua state), it lends the lane a spare
// thread, which keeps the lane's other connections moving and goes back to the spare pool once
// the lane has a free thread again. Connections live on strands, so a lane run by several
// threads stays safe. One connection handles one request at a time, which keeps pipelined
// responses in order: the bytes of a second request simply wait in the connection's buffer and
// are parsed, without another read, once the first response is written.
//
// Per request the connection costs one read into a reused buffer, an in-place parse (our own
// parser: Beast's reader stacks several composed operations per request), and one gathered
// sendmsg of head and body made on the spot; only when the socket does not take all of it does
// an async_write carry the rest, so a response usually costs no Asio operation at all. Timeouts
// are not timers: each connection keeps its deadline as a number and one ticker per lane closes
// those past it, so they may be late by up to a tick.
#include <utility>  // before Asio (Boost 1.74 uses std::exchange without it)

#include "common/strings.h"

#include "http/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/http/status.hpp>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/request_parser.h"
#include "http/url.h"
#include "utils/logger/logger.h"

namespace http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
// Concrete executor types all the way down: a strand behind the type-erased any_io_executor
// costs a heap allocation every time an operation asks it for work tracking.
using Strand = net::strand<net::io_context::executor_type>;
using Socket = net::basic_stream_socket<tcp, Strand>;

const Error& ErrServerClosed() {
  static const Error e = errors::New("http: Server closed");
  return e;
}

int SentStatus(int status) { return status < 200 || status > 999 ? 500 : status; }

bool StatusHasBody(int status) { return status != 204 && status != 304 && status >= 200; }

namespace {

// The whole Date header line, rebuilt at most once per second per thread.
std::string_view dateLine() {
  thread_local std::time_t last = 0;
  thread_local char buf[48];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
  }
  return {buf, len};
}

// Appends s at w and returns the end; the caller has made room.
inline char* put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}
// The same for a literal, whose length the compiler then knows.
template <size_t N>
inline char* put(char* w, const char (&s)[N]) {
  std::memcpy(w, s, N - 1);
  return w + N - 1;
}


char* putNumber(char* w, uint64_t v) {
  char num[24];
  char* end = num + sizeof num;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return put(w, std::string_view(p, static_cast<size_t>(end - p)));
}

class Connection;

struct Lane;

// One thread running a lane. seq is odd while the thread is inside a handler; the supervisor
// compares it between two looks to tell a stuck thread from a busy one.
struct LaneThread {
  std::atomic<uint64_t> seq{0};
  std::atomic<bool> exited{false};
  uint64_t lastSeen = 0;  // supervisor only
  int strikes = 0;        // supervisor only
  Lane* lane = nullptr;   // null while a spare is parked
};

thread_local LaneThread* tlsLaneThread = nullptr;

// Marks the calling thread as inside a handler for the supervisor.
class InHandler {
 public:
  InHandler() : t_(tlsLaneThread) {
    if (t_) t_->seq.fetch_add(1, std::memory_order_release);
  }
  ~InHandler() {
    if (t_) t_->seq.fetch_add(1, std::memory_order_release);
  }
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;

 private:
  LaneThread* t_;
};

struct Lane {
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<LaneThread*> threads;  // under Impl::threadsMu
  // The lane's connections, swept by its ticker for those past their deadline.
  std::mutex connsMu;
  std::unordered_set<Connection*> conns;
  std::optional<net::steady_timer> ticker;
};

constexpr int64_t kNoDeadline = INT64_MAX;

// Monotonic nanoseconds d from now. The coarse clock is enough for timeouts that may be late by
// a tick anyway, and costs a fraction of a precise reading, which every request takes a few of.
int64_t deadlineAfter(std::chrono::milliseconds d) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec +
         std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

struct Spare {
  LaneThread lt;
  std::thread thread;
  std::vector<std::pair<LaneThread*, uint64_t>> stuck;  // what the lane was lent for (threadsMu)
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerOptions opts;
  std::string serverLine;  // "Server: <name>\r\n", made once
  Handler handler;
  QuickHandler quickHandler;
  // Lane 0 also owns the acceptor. Lanes are made in the constructor and never change.
  std::vector<std::unique_ptr<Lane>> lanes;
  std::optional<tcp::acceptor> acceptor;
  bool acceptorClosed = false;
  size_t nextLane = 0;  // round robin for new connections (accept handler only)
  std::vector<std::unique_ptr<LaneThread>> primaries;
  std::vector<std::thread> ioThreads;
  int boundPort = 0;

  // Spare threads lent to stuck lanes; at most opts.workerThreads of them.
  std::mutex threadsMu;
  std::condition_variable spareCv;
  std::vector<std::unique_ptr<Spare>> spares;
  std::vector<Spare*> parked;
  std::deque<std::pair<Spare*, Lane*>> assignments;
  bool stopSpares = false;
  std::thread supervisor;
  std::mutex superMu;
  std::condition_variable superCv;
  bool stopSupervisor = false;

  void superviseLoop();
  void lendSpare(Lane& lane);  // threadsMu held
  void spareLoop(Spare* sp);
  void runLane(Lane& lane);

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
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<HttpServer::Impl> srv, Lane& lane, Socket&& socket)
      : srv_(std::move(srv)),
        lane_(lane),
        socket_(std::move(socket)),
        parser_(srv_->opts.maxHeaderSize, srv_->opts.maxBodySize) {}

  ~Connection() {
    {
      std::lock_guard lock(lane_.connsMu);
      lane_.conns.erase(this);
    }
    std::lock_guard lock(srv_->mu);
    srv_->conns.erase(this);
    if (srv_->conns.empty()) srv_->cv.notify_all();
  }

  // Registers with the server and its lane, then starts reading.
  void start() {
    {
      std::lock_guard lock(srv_->mu);
      srv_->conns.insert(this);
    }
    {
      std::lock_guard lock(lane_.connsMu);
      lane_.conns.insert(this);
    }
    error_code ec;
    auto endpoint = socket_.remote_endpoint(ec);
    if (!ec) {
      auto addr = endpoint.address();
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
      req_.remoteAddr = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(endpoint.port())
                                     : addr.to_string() + ":" + std::to_string(endpoint.port());
    }
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(true); });
  }

  // Runs on the connection's strand when the server begins shutting down. A connection that
  // waits for a request is closed unless request bytes have already arrived; those are still
  // read and answered (with Connection: close), like every request in progress.
  void onShutdown() {
    closeAfter_ = true;
    if (state_ == State::Idle && buffered() == 0 && !bytesWaiting()) closeNow();
  }

  void forceClose() { closeNow(); }

  // Runs on the connection's strand when the lane's ticker has seen the deadline pass; the
  // deadline may have moved on since.
  void onDeadline() {
    if (deadline_.load(std::memory_order_relaxed) <= deadlineAfter({})) closeNow();
  }

  bool pastDeadline(int64_t now) const { return deadline_.load(std::memory_order_relaxed) <= now; }

  Strand executor() { return socket_.get_executor(); }

 private:
  enum class State { Idle, Reading, Handling, Writing, Closing };

  // Between requests: a request already in the buffer (pipelined) is parsed at once; otherwise
  // wait for bytes under the idle timeout (the read timeout on a new connection).
  void waitForRequest(bool first) {
    if ((closeAfter_ || srv_->shuttingDown.load()) && buffered() == 0 && !bytesWaiting()) return closeNow();
    if (buffered() > 0) return beginRequest();
    state_ = State::Idle;
    // Idle connections keep small buffers.
    if (buf_.size() > kKeepBuffer) std::vector<char>(kReadChunk).swap(buf_);
    setDeadline(first ? srv_->opts.readTimeout : srv_->opts.idleTimeout);
    readMore();
  }

  size_t buffered() const { return end_ - begin_; }

  bool bytesWaiting() {
    error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }

  void beginRequest() {
    state_ = State::Reading;
    headSeen_ = false;
    sentContinue_ = false;
    setDeadline(srv_->opts.readTimeout);
    parser_.start(req_);
    parseBuffered();
  }

  // Reads whatever the peer has sent into the free end of the buffer. The parser consumes
  // bodies as they come, so the buffer only grows for a head that does not fit, and the
  // parser refuses heads over the limit.
  void readMore() {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(std::max(kReadChunk, buf_.size() * 2));
    socket_.async_read_some(net::buffer(buf_.data() + end_, buf_.size() - end_),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              self->end_ += n;
                              // The peer went away (possibly mid-request), or was too slow and
                              // the ticker closed the socket: nothing left to answer on.
                              if (ec) return self->closeNow();
                              if (self->state_ == State::Idle) {
                                self->beginRequest();
                              } else {
                                self->parseBuffered();
                              }
                              self->pump();
                            });
  }

  void parseBuffered() {
    size_t used = 0;
    auto st = parser_.parse(std::string_view(buf_.data() + begin_, buffered()), used);
    begin_ += used;
    if (begin_ == end_) begin_ = end_ = 0;
    if (st == RequestParser::Status::Error) return sendErrorAndClose(parser_.errorStatus(), parser_.errorText());
    if (st == RequestParser::Status::Done) return dispatchRequest();
    if (parser_.headDone()) {
      if (!headSeen_) {
        headSeen_ = true;
        setDeadline(srv_->opts.readTimeout);  // the body gets a read timeout of its own
      }
      if (parser_.expectsContinue() && !sentContinue_) return sendContinue();
    }
    readBody();
  }

  void sendContinue() {
    sentContinue_ = true;
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    setDeadline(srv_->opts.writeTimeout);
    net::async_write(socket_, net::buffer(kContinue, sizeof kContinue - 1),
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (ec) return self->closeNow();
                       self->setDeadline(self->srv_->opts.readTimeout);
                       self->readBody();
                     });
  }

  // A large fixed-length body is read straight into the request, sparing a copy through the
  // buffer; anything else goes through the buffer and the parser.
  void readBody() {
    size_t missing = parser_.bodyMissing();
    if (missing <= kDirectRead || buffered() > 0) return readMore();
    std::string& body = req_.body;
    size_t have = body.size();
    body.resize(have + missing);
    net::async_read(socket_, net::buffer(body.data() + have, missing),
                    [self = shared_from_this()](error_code ec, size_t n) {
                      if (ec) return self->closeNow();
                      self->parser_.bodyRead(n);
                      self->parseBuffered();
                      self->pump();
                    });
  }

  void dispatchRequest() {
    deadline_.store(kNoDeadline, std::memory_order_relaxed);
    state_ = State::Handling;
    if (!buildRequest()) return sendErrorAndClose(400, "Bad Request");
    {
      // Inline on this lane: if the handler blocks, the supervisor lends the lane a spare.
      InHandler mark;
      bool done = false;
      if (srv_->quickHandler) {
        try {
          done = srv_->quickHandler(req_, out_);
        } catch (const std::exception& e) {
          logger::error("HTTP handler failed: {}", e.what());
        }
        if (!done) out_.reset();
      }
      try {
        if (!done) srv_->handler(req_, out_);
      } catch (const std::exception& e) {
        logger::error("HTTP handler failed: {}", e.what());
        out_.reset();
        out_.status = 500;
        out_.body = "Internal Server Error";
      } catch (...) {
        out_.reset();
        out_.status = 500;
        out_.body = "Internal Server Error";
      }
    }
    if (srv_->ioStopped.load()) {
      // A forced shutdown left this handler behind and its lane no longer runs: starting an
      // operation would park the connection (and the server with it) in a queue nobody drains.
      return closeNow();
    }
    writeResponse();
  }

  // Completes req_ from what the parser filled in (method, uri, headers, host, body); false
  // when the target cannot be decoded.
  bool buildRequest() {
    keepAlive_ = parser_.keepAlive();
    version_ = parser_.version();
    isHead_ = parser_.isHead();
    std::string_view target = req_.uri;
    // Absolute form (a proxy-style request line): the host comes from the URI.
    if (target.size() > 7 && target[0] != '/' && (strncasecmp(target.data(), "http://", 7) == 0 ||
                              (target.size() > 8 && strncasecmp(target.data(), "https://", 8) == 0))) {
      size_t start = target.find("//") + 2;
      size_t slash = target.find_first_of("/?", start);
      std::string_view host = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      req_.host.resize(host.size());
      for (size_t i = 0; i < host.size(); ++i) req_.host[i] = strings::asciiLower(host[i]);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    req_.query.clear();
    if (q != std::string_view::npos) req_.query.append(target.substr(q + 1));
    std::string_view rawPath = target.substr(0, q);
    if (isPlainPath(rawPath)) {
      // What normalizePath would give, into the reused string.
      req_.path.clear();
      req_.path.append(rawPath);
      return true;
    }
    auto path = normalizePath(rawPath);
    if (!path) return false;
    req_.path = std::move(*path);
    return true;
  }

  // A path with nothing to decode or resolve: it begins with a slash and holds no escape, no
  // empty segment and no segment starting with a dot.
  static bool isPlainPath(std::string_view p) {
    if (p.empty() || p[0] != '/') return false;
    for (size_t i = 0; i < p.size(); ++i) {
      char c = p[i];
      if (c == '%') return false;
      if (c == '/' && i + 1 < p.size() && (p[i + 1] == '/' || p[i + 1] == '.')) return false;
    }
    return true;
  }

  // The response head as text in a reused buffer: the handler's headers minus the framing
  // ones, then Server, Date, a default Content-Type, Content-Length and Connection.
  void buildHead(size_t bodySize) {
    if (int sent = SentStatus(out_.status); sent != out_.status) {
      if (out_.status >= 100 && out_.status < 200) {
        logger::error("HTTP handler status {} is an interim answer, not a final one: sending 500", out_.status);
      } else {
        logger::error("HTTP handler status {} is outside 100-999: sending 500", out_.status);
      }
      out_.status = sent;
    }
    const int st = out_.status;
    static constexpr char kType[] = "Content-Type: text/plain; charset=utf-8\r\n";
    static constexpr char kLength[] = "Content-Length: ";
    static constexpr char kClose[] = "Connection: close\r\n";
    static constexpr char kKeepAlive[] = "Connection: keep-alive\r\n";
    const std::string_view date = dateLine(), server = srv_->serverLine;
    std::string_view reason = "OK";
    if (st != 200) {
      auto r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(st)));
      reason = std::string_view(r.data(), r.size());
    }
    // Room for everything at once, so the writing below needs no checks.
    size_t need = 16 + reason.size() + server.size() + date.size() + sizeof kType + sizeof kLength + 22 +
                  sizeof kKeepAlive + 2;
    for (const auto& [k, v] : out_.headers) need += k.size() + v.size() + 4;
    if (head_.size() < need) head_.resize(std::max(need, 2 * head_.size()));
    char* const begin = head_.data();
    char* w;
    if (st == 200 && version_ != 10) {
      w = put(begin, "HTTP/1.1 200 OK\r\n");
    } else {
      w = put(begin, version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
      w = putNumber(w, static_cast<uint64_t>(st));
      *w++ = ' ';
      w = put(w, reason);
      w = put(w, "\r\n");
    }
    bool haveServer = false, haveType = false;
    for (const auto& [k, v] : out_.headers) {
      if (headerNameIs<"server">(k)) {
        haveServer = true;
      } else if (headerNameIs<"content-type">(k)) {
        haveType = true;
      } else if (headerNameIs<"connection">(k) || headerNameIs<"content-length">(k) || headerNameIs<"transfer-encoding">(k)) {
        continue;
      }
      w = put(w, k);
      w = put(w, ": ");
      w = put(w, v);
      w = put(w, "\r\n");
    }
    if (!haveServer) w = put(w, server);
    w = put(w, date);
    const bool bodyless = !StatusHasBody(st);
    if (!haveType && !bodyless) w = put(w, kType);
    if (!bodyless) {
      w = put(w, kLength);
      w = putNumber(w, bodySize);
      w = put(w, "\r\n");
    }
    bool ka = keepAlive_ && !closeAfter_ && !srv_->shuttingDown.load();
    if (version_ >= 11 && !ka) w = put(w, kClose);
    if (version_ < 11 && ka) w = put(w, kKeepAlive);
    keepAliveReply_ = ka;
    w = put(w, "\r\n");
    headLen_ = static_cast<size_t>(w - begin);
  }

  net::const_buffer headBuffer() const { return net::const_buffer(head_.data(), headLen_); }

  // Sends what the socket takes at once, without waiting. True when all of it went; otherwise
  // bufs is advanced past what was sent (possibly nothing) for an async_write of the rest, or
  // ec holds why the connection failed.
  bool sendNow(std::array<net::const_buffer, 2>& bufs, error_code& ec) {
    iovec iov[2];
    msghdr msg{};
    size_t total = 0;
    for (size_t i = 0; i < 2; ++i) {
      iov[i].iov_base = const_cast<void*>(bufs[i].data());
      iov[i].iov_len = bufs[i].size();
      total += bufs[i].size();
    }
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n;
    do {
      n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
      return false;
    }
    size_t sent = static_cast<size_t>(n);
    if (sent == total) return true;
    if (sent >= bufs[0].size()) {
      bufs[1] += sent - bufs[0].size();
      bufs[0] = net::const_buffer();
    } else {
      bufs[0] += sent;
    }
    return false;
  }

  // The head and the body go out together: straight away when the socket takes them whole,
  // which is the common case, through an async_write of the rest otherwise.
  void writeResponse() {
    state_ = State::Writing;
    size_t size = out_.file ? out_.file->length : out_.body.size();
    buildHead(size);
    // After a HEAD request, or with a status that has none, a body would be read as the start
    // of the next response.
    const bool sendBody = !isHead_ && StatusHasBody(out_.status);
    if (out_.file && sendBody) {
      filePos_ = 0;
      return writeFileChunk(true);
    }
    std::array<net::const_buffer, 2> bufs{headBuffer(), net::buffer(out_.body.data(), sendBody ? out_.body.size() : 0)};
    error_code ec;
    if (sendNow(bufs, ec)) return afterWrite(ec, true);
    if (ec) return closeNow();
    writeAll(bufs, [self = shared_from_this()](error_code ec) { self->afterWrite(ec, false); });
  }

  // Writes bufs whole. The write timeout starts over whenever bytes go out, so it bounds the
  // time without progress: a slow reader may take as long as it keeps reading, one that stops
  // is dropped.
  template <class Done>
  void writeAll(std::array<net::const_buffer, 2> bufs, Done&& done) {
    setDeadline(srv_->opts.writeTimeout);
    socket_.async_write_some(bufs, [self = shared_from_this(), bufs, done = std::forward<Done>(done)](error_code ec,
                                                                                                      size_t n) mutable {
      if (ec) return done(ec);
      for (auto& b : bufs) {
        size_t part = std::min(n, b.size());
        b += part;
        n -= part;
      }
      if (bufs[0].size() + bufs[1].size() == 0) return done(ec);
      self->writeAll(bufs, std::move(done));
    });
  }

  // A file range goes out in pieces read with pread, so large static files are never read
  // into memory; the first piece travels with the head.
  void writeFileChunk(bool withHead) {
    const FileSlice& s = *out_.file;
    if (!fileBuf_) fileBuf_ = std::make_unique<char[]>(kFileChunk);
    size_t n = 0;
    if (uint64_t left = s.length - filePos_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(left, kFileChunk));
      ssize_t r;
      do {
        r = ::pread(s.file->fd(), fileBuf_.get(), want, static_cast<off_t>(s.offset + filePos_));
      } while (r < 0 && errno == EINTR);
      // The file shrank under us: end the connection rather than send garbage.
      if (r <= 0) return closeNow();
      n = static_cast<size_t>(r);
    }
    filePos_ += n;
    std::array<net::const_buffer, 2> bufs{withHead ? headBuffer() : net::const_buffer(),
                                          net::const_buffer(fileBuf_.get(), n)};
    writeAll(bufs, [self = shared_from_this()](error_code ec) {
      if (ec) return self->closeNow();
      if (self->filePos_ < self->out_.file->length) return self->writeFileChunk(false);
      self->afterWrite(ec, false);
    });
  }

  // inlineWrite: the response went out without waiting, so this still runs inside the handler
  // that read the request.
  void afterWrite(error_code ec, bool inlineWrite) {
    if (ec) return closeNow();
    out_.reset();
    if (out_.body.capacity() > kKeepBuffer) std::string().swap(out_.body);
    if (req_.body.capacity() > kKeepBuffer) std::string().swap(req_.body);
    if (!keepAliveReply_) return lingeringClose();
    if (inlineWrite) {
      // Still inside the handler that read this request: the next one is taken up by pump()
      // once the stack has unwound, so a pipeline does not deepen it request by request.
      pendingNext_ = true;
      return;
    }
    waitForRequest(false);
    pump();
  }

  // Ends every completion handler that may have answered a request inline.
  void pump() {
    for (int i = 0; pendingNext_; ++i) {
      pendingNext_ = false;
      if (i == kInlineRun) {
        // A long pipeline lets the lane's other connections in now and then.
        return net::post(socket_.get_executor(), [self = shared_from_this()] {
          self->waitForRequest(false);
          self->pump();
        });
      }
      waitForRequest(false);
    }
  }

  // A response the handler never sees (bad request, body too large ...), then close.
  void sendErrorAndClose(int status, std::string_view text) {
    state_ = State::Writing;
    out_.reset();
    out_.status = status;
    out_.body.assign(text);
    keepAlive_ = false;
    isHead_ = false;
    version_ = 11;
    buildHead(out_.body.size());
    std::array<net::const_buffer, 2> bufs{headBuffer(), net::buffer(out_.body)};
    error_code ec;
    if (sendNow(bufs, ec)) return lingeringClose();
    if (ec) return closeNow();
    writeAll(bufs, [self = shared_from_this()](error_code ec) {
      if (ec) return self->closeNow();
      self->lingeringClose();
    });
  }

  // Half-closes and discards what the client still sends for a moment, so that unread request
  // bytes do not turn our close into a reset that destroys the response in flight.
  void lingeringClose() {
    state_ = State::Closing;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return closeNow();
    setDeadline(std::chrono::seconds(1));
    if (buf_.size() < kReadChunk) buf_.resize(kReadChunk);
    drain();
  }

  void drain() {
    begin_ = end_ = 0;
    socket_.async_read_some(net::buffer(buf_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->closeNow();
      self->drain();
    });
  }

  void closeNow() {
    state_ = State::Closing;
    deadline_.store(kNoDeadline, std::memory_order_relaxed);
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void setDeadline(std::chrono::milliseconds d) { deadline_.store(deadlineAfter(d), std::memory_order_relaxed); }

  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kKeepBuffer = 64 * 1024;
  static constexpr size_t kDirectRead = 16 * 1024;
  static constexpr size_t kFileChunk = 32 * 1024;
  static constexpr int kInlineRun = 16;  // pipelined requests answered in a row before yielding

  std::shared_ptr<HttpServer::Impl> srv_;
  Lane& lane_;
  Socket socket_;
  // Written on the strand, read by the lane's ticker: a plain number instead of a timer per
  // operation, whose queue insert and cancel cost more than the I/O they guard.
  std::atomic<int64_t> deadline_{kNoDeadline};
  // Read buffer: [begin_, end_) holds bytes not yet consumed by the parser.
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  RequestParser parser_;
  Request req_;  // reused: the parser overwrites its strings in place
  Response out_;
  std::string head_;  // sized to the largest head so far; headLen_ bytes of it are in use
  size_t headLen_ = 0;
  std::unique_ptr<char[]> fileBuf_;  // static file pieces, made on first use
  uint64_t filePos_ = 0;
  State state_ = State::Idle;
  bool closeAfter_ = false;
  bool keepAlive_ = true;
  bool keepAliveReply_ = true;
  bool isHead_ = false;
  bool headSeen_ = false;
  bool sentContinue_ = false;
  bool pendingNext_ = false;  // a response went out inline; the next request waits for pump()
  unsigned version_ = 11;
};

Error listenError(std::string_view address, const error_code& ec, const char* op) {
  std::string msg = ec.message();  // "address already in use", as the C library words it
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] + 32);
  return errors::format("listen tcp {}: {}: {}", address, op, msg);
}

}  // namespace

void HttpServer::Impl::accept() {
  Lane& lane = *lanes[nextLane];
  nextLane = (nextLane + 1) % lanes.size();
  acceptor->async_accept(Strand(lane.ioc.get_executor()),
                         [self = shared_from_this(), &lane](error_code ec, Socket s) {
                           self->onAccept(ec, lane, std::move(s));
                         });
}

void HttpServer::Impl::tick(Lane& lane) {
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

void HttpServer::Impl::runLane(Lane& lane) {
  for (;;) {
    try {
      lane.ioc.run();  // returns once shutdown has released the work guard or stopped the lane
      return;
    } catch (const std::exception& e) {  // keep serving other connections
      logger::error("HTTP I/O thread: {}", e.what());
    }
  }
}

void HttpServer::Impl::superviseLoop() {
  // A thread that shows the same odd seq on three looks in a row has spent at least two whole
  // intervals inside one handler: blocked, not merely busy or preempted for a moment. Short
  // enough that a blocked script holds up its lane's other connections for a few milliseconds
  // only, long enough to cost nothing under load.
  constexpr auto kInterval = std::chrono::milliseconds(2);
  constexpr int kStrikes = 2;
  std::unique_lock superLock(superMu);
  while (!superCv.wait_for(superLock, kInterval, [&] { return stopSupervisor; })) {
    std::lock_guard lock(threadsMu);
    for (auto& lane : lanes) {
      size_t stuck = 0;
      for (LaneThread* t : lane->threads) {
        uint64_t s = t->seq.load(std::memory_order_acquire);
        if ((s & 1) && s == t->lastSeen) {
          if (++t->strikes >= kStrikes) ++stuck;
        } else {
          t->strikes = 0;
        }
        t->lastSeen = s;
      }
      if (stuck > 0 && stuck == lane->threads.size()) lendSpare(*lane);
    }
  }
}

void HttpServer::Impl::lendSpare(Lane& lane) {
  Spare* sp = nullptr;
  if (!parked.empty()) {
    sp = parked.back();
    parked.pop_back();
  } else if (spares.size() < opts.workerThreads) {
    spares.push_back(std::make_unique<Spare>());
    sp = spares.back().get();
    sp->thread = std::thread([self = shared_from_this(), sp] { self->spareLoop(sp); });
  } else {
    return;  // every spare is lent already; the lane catches up when a handler returns
  }
  // Counted on the lane at once, so the next look does not lend a second one for nothing.
  sp->lt.lastSeen = sp->lt.seq.load();
  sp->lt.strikes = 0;
  sp->stuck.clear();
  for (LaneThread* t : lane.threads) sp->stuck.emplace_back(t, t->lastSeen);
  sp->lt.lane = &lane;
  lane.threads.push_back(&sp->lt);
  assignments.emplace_back(sp, &lane);
  spareCv.notify_all();
}

void HttpServer::Impl::spareLoop(Spare* sp) {
  tlsLaneThread = &sp->lt;
  std::unique_lock lock(threadsMu);
  for (;;) {
    spareCv.wait(lock, [&] {
      if (stopSpares) return true;
      for (auto& a : assignments) {
        if (a.first == sp) return true;
      }
      return false;
    });
    if (stopSpares) break;
    Lane* lane = nullptr;
    for (auto it = assignments.begin(); it != assignments.end(); ++it) {
      if (it->first == sp) {
        lane = it->second;
        assignments.erase(it);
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
    while (!stopSpares && !lane->ioc.stopped() && !otherFree()) {
      lock.unlock();
      try {
        lane->ioc.run_one_for(std::chrono::milliseconds(10));
      } catch (const std::exception& e) {
        logger::error("HTTP I/O thread: {}", e.what());
      }
      lock.lock();
    }
    auto& ts = lane->threads;
    ts.erase(std::remove(ts.begin(), ts.end(), &sp->lt), ts.end());
    sp->lt.lane = nullptr;
    if (stopSpares) break;
    parked.push_back(sp);
  }
  sp->lt.exited = true;
}

void HttpServer::Impl::onAccept(error_code ec, Lane& lane, Socket socket) {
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
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  int secs = static_cast<int>(opts.tcpKeepAlive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  std::make_shared<Connection>(shared_from_this(), lane, std::move(socket))->start();
  accept();
}

HttpServer::HttpServer(ServerOptions options, Handler handler) : impl_(std::make_shared<Impl>()) {
  // A peer that closes early must only fail its own connection, never end the process.
  static std::once_flag sigpipeOnce;
  std::call_once(sigpipeOnce, [] { ::signal(SIGPIPE, SIG_IGN); });
  impl_->opts = std::move(options);
  impl_->serverLine = "Server: " + impl_->opts.name + "\r\n";
  if (impl_->opts.workerThreads == 0) impl_->opts.workerThreads = 1;
  if (impl_->opts.ioThreads == 0) impl_->opts.ioThreads = 1;
  for (size_t i = 0; i < impl_->opts.ioThreads; ++i) impl_->lanes.push_back(std::make_unique<Lane>());
  impl_->handler = std::move(handler);
}

HttpServer::~HttpServer() {
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    running = impl_->phase != Impl::Phase::Closed && impl_->phase != Impl::Phase::New;
  }
  if (running) (void)Shutdown(std::chrono::seconds(1));
}

int HttpServer::port() const { return impl_->boundPort; }

void HttpServer::setQuickHandler(QuickHandler h) { impl_->quickHandler = std::move(h); }

Error HttpServer::Listen(std::string_view address) {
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
  acc.bind(ep, ec);
  if (ec) return listenError(address, ec, "bind");
  acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return listenError(address, ec, "listen");
  impl_->boundPort = acc.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acc));
  impl_->phase = Impl::Phase::Listening;
  return {};
}

Error HttpServer::Serve() {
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
    {
      std::lock_guard tl(impl->threadsMu);
      for (auto& lane : impl->lanes) {
        lane->work.emplace(lane->ioc.get_executor());
        impl->primaries.push_back(std::make_unique<LaneThread>());
        LaneThread* lt = impl->primaries.back().get();
        lt->lane = lane.get();
        lane->threads.push_back(lt);
        impl->ioThreads.emplace_back([impl, lt] {
          tlsLaneThread = lt;
          impl->runLane(*lt->lane);
          lt->exited = true;
        });
      }
    }
    impl->supervisor = std::thread([impl] { impl->superviseLoop(); });
    impl->cv.wait(lock, [&] { return impl->phase == Impl::Phase::Closed; });
  }
  return ErrServerClosed();
}

Error HttpServer::ListenAndServe(std::string_view address) {
  if (Error err = Listen(address)) return err;
  return Serve();
}

Error HttpServer::Shutdown(std::chrono::milliseconds limit) {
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
  // The acceptor belongs to the I/O threads: close it there and wait until it is closed.
  net::post(impl->lanes[0]->ioc, [impl] {
    error_code ec;
    if (impl->acceptor) impl->acceptor->close(ec);
    std::lock_guard l(impl->mu);
    impl->acceptorClosed = true;
    impl->cv.notify_all();
  });
  impl->cv.wait(lock, [&] { return impl->acceptorClosed; });

  // Connection state is only touched on each connection's strand. The snapshot is released
  // outside the lock: dropping the last reference runs the destructor, which takes the lock.
  auto eachConnection = [&](void (*fn)(Connection&)) {
    std::vector<std::shared_ptr<Connection>> live;
    live.reserve(impl->conns.size());
    for (Connection* c : impl->conns) {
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
  };
  eachConnection([](Connection& c) { c.onShutdown(); });
  Error result;
  if (!impl->cv.wait_until(lock, deadline, [&] { return impl->conns.empty(); })) {
    result = errors::New("context deadline exceeded");
    eachConnection([](Connection& c) { c.forceClose(); });
    // Connections whose handler still runs end when it returns.
    impl->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return impl->conns.empty(); });
  }
  lock.unlock();
  {
    std::lock_guard sl(impl->superMu);
    impl->stopSupervisor = true;
  }
  impl->superCv.notify_all();
  impl->supervisor.join();
  // Threads still inside a handler after a forced shutdown are left behind: they hold the
  // server alive and close their connection when the handler returns. The others end.
  impl->ioStopped = true;
  impl->stopTicks = true;
  for (auto& lane : impl->lanes) {
    net::post(lane->ioc, [l = lane.get()] { l->ticker->cancel(); });
    lane->work.reset();
    if (result) lane->ioc.stop();
  }
  {
    std::lock_guard tl(impl->threadsMu);
    impl->stopSpares = true;
  }
  impl->spareCv.notify_all();
  // After a forced stop, a thread that has not ended shortly is taken to be inside a handler.
  auto graceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto finish = [&](std::thread& th, LaneThread& t) {
    if (result) {
      while (!t.exited.load() && std::chrono::steady_clock::now() < graceEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!t.exited.load()) return th.detach();
    }
    th.join();
  };
  for (size_t i = 0; i < impl->ioThreads.size(); ++i) finish(impl->ioThreads[i], *impl->primaries[i]);
  impl->ioThreads.clear();
  for (auto& sp : impl->spares) finish(sp->thread, sp->lt);
  lock.lock();
  impl->phase = Impl::Phase::Closed;
  impl->cv.notify_all();
  return result;
}

}  // namespace http
