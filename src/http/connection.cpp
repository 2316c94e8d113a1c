#include "http/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/strings.h"
#include "http/response_head.h"
#include "http/url.h"
#include "utils/logger/logger.h"

namespace http {

namespace {

// "a.b.c.d:port" or "[v6]:port" (a v4-mapped address as v4), as the request's remoteAddr.
std::string formatPeer(const sockaddr_storage& peer, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (peer.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    const uint16_t port = ntohs(a.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      inet_ntop(AF_INET, a.sin6_addr.s6_addr + 12, host, sizeof host);
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return {};
}

}  // namespace

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  if (srv_->liveConnections.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // A shutdown may be waiting for the last one: its check and wait happen under mu.
    std::lock_guard lock(srv_->mu);
    srv_->cv.notify_all();
  }
}

bool Connection::start(const sockaddr_storage& peer, socklen_t peerLen) {
  req_.remoteAddr = formatPeer(peer, peerLen);
  // Set up before the lane watches the socket: from then on another thread may run it.
  waitForRequest(true);
  if (closed_) return false;  // the server is shutting down
  if (!lane_.add(shared_from_this(), fd_)) {
    closed_ = true;
    return false;
  }
  return true;
}

void Connection::signal(uint32_t bits) {
  pending_.fetch_or(bits, std::memory_order_acq_rel);
  if (busy_.exchange(true, std::memory_order_acquire)) return;  // its thread takes the bits
  run();
}

bool Connection::batchedRecv(uint32_t bits, char*& into, size_t& want, int& fd) {
  // Only when progress would read first: nothing to send, no next request waiting.
  if (!(bits & EPOLLIN) || closed_ || pendingNext_ || wr_ != WriteOp::None) return false;
  if (!readTarget(into, want)) return false;
  fd = fd_;
  return true;
}

bool Connection::batchedSend(const msghdr*& msg, int& fd, int& flags) {
  // An answer the connection closes after goes on its own, with the close right behind it:
  // closed later than the client closes its end, the connection would leave its TIME-WAIT with
  // the client, where it slows every new connect (half the requests a second with wrk).
  if (closed_ || !held_ || wr_ != WriteOp::Bytes || !canWrite_ || !keepAliveReply_) return false;
  describeSend();
  msg = &msg_;
  fd = fd_;
  flags = sendFlags_;
  return true;
}

void Connection::keepRecv(int result, int64_t doneAt) {
  readAhead_ = result;
  readAt_ = doneAt;  // later than the read, as a read's time may be
  release();
}

void Connection::keepSend(int result) {
  sentAhead_ = result;
  release();
}

void Connection::run() {
  for (;;) {
    handle(pending_.exchange(0, std::memory_order_acq_rel));
    sentAhead_ = readAhead_ = kNotMade;
    busy_.store(false, std::memory_order_release);
    // Bits left while this thread was finishing: take them, unless another thread has.
    if (pending_.load(std::memory_order_acquire) == 0 || busy_.exchange(true, std::memory_order_acquire)) return;
  }
}

void Connection::handle(uint32_t bits) {
  if (closed_) return;
  if ((bits & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || readAhead_ != kNotMade) canRead_ = true;
  // The peer has finished sending: the event that said so will not come again, so the socket
  // stays readable until a read has seen the end.
  if (bits & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerDone_ = true;
  if (bits & (EPOLLOUT | EPOLLHUP | EPOLLERR)) canWrite_ = true;
  // A batch's result is taken by this run, whatever bits brought it.
  if ((bits & kFlush) || sentAhead_ != kNotMade) held_ = false;
  if (bits & kClose) return closeNow();
  if (bits & kShutdown) onShutdown();
  if (bits & kDeadline) onDeadline();
  if (closed_) return;
  if (bits & kResume) {
    if (yieldedNext_) {
      yieldedNext_ = false;
      pendingNext_ = true;
    }
    if (yieldedFile_) {
      yieldedFile_ = false;
      sendFileRest();
    }
  }
  progress();
}

void Connection::progress() {
  int inlineRuns = 0;
  while (!closed_) {
    if (pendingNext_) {
      pendingNext_ = false;
      if (++inlineRuns > kInlineRun) {
        // A long pipeline lets the lane's other connections in now and then.
        yieldedNext_ = true;
        return lane_.notify(*this, kResume);
      }
      waitForRequest(false);
      continue;
    }
    if (wr_ != WriteOp::None) {
      if (held_ || !canWrite_ || !stepWrite()) return;
      continue;
    }
    if (rd_ != ReadOp::None) {
      if (canRead_ && stepRead()) continue;
      // Answers gathered for one send must not wait for input the client may only send once
      // it has them.
      if (closed_ || pipelined_.empty()) return;
      bufs_[0] = bufs_[1] = {};
      writeAll(Then::Pipelined, 0);
      continue;
    }
    return;
  }
}

bool Connection::takeAhead(int& ahead, ssize_t& n) {
  // An interrupted call is made again, here.
  if (ahead == kNotMade || ahead == -EINTR) return false;
  n = ahead;
  ahead = kNotMade;
  if (n < 0) {
    errno = static_cast<int>(-n);
    n = -1;
  }
  return true;
}

bool Connection::readTarget(char*& into, size_t& want) {
  switch (rd_) {
    case ReadOp::Head: into = buf_.data() + end_; want = buf_.size() - end_; return true;
    case ReadOp::Body: into = req_.body.data() + (req_.body.size() - bodyWant_) + bodyGot_; want = bodyWant_ - bodyGot_; return true;
    case ReadOp::Drain: into = buf_.data(); want = buf_.size(); return true;
    default: return false;
  }
}

bool Connection::stepRead() {
  char* into;
  size_t want;
  if (!readTarget(into, want)) return false;
  ssize_t n;
  // The lane's batch may have made this read, into the same place, and noted its time.
  const bool kept = takeAhead(readAhead_, n);
  if (!kept) {
    do {
      n = ::recv(fd_, into, want, 0);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    canRead_ = false;
    return false;
  }
  // The peer went away (possibly mid-request), or was too slow and the lane closed the
  // socket: nothing left to answer on.
  if (n <= 0) {
    closeNow();
    return false;
  }
  if (!kept) readAt_ = steadyNanos();
  // A short read emptied the socket: the next bytes bring an event of their own.
  if (static_cast<size_t>(n) < want && !peerDone_) canRead_ = false;
  const ReadOp op = rd_;
  rd_ = ReadOp::None;
  switch (op) {
    case ReadOp::Head:
      end_ += static_cast<size_t>(n);
      if (state_ == State::Idle) {
        beginRequest();
      } else {
        parseBuffered();
      }
      break;
    case ReadOp::Body:
      bodyGot_ += static_cast<size_t>(n);
      if (bodyGot_ < bodyWant_) {
        rd_ = ReadOp::Body;
        break;
      }
      parser_.bodyRead(bodyWant_);
      parseBuffered();
      break;
    case ReadOp::Drain:
      rd_ = ReadOp::Drain;
      break;
    default: break;
  }
  return true;
}

bool Connection::stepWrite() {
  if (wr_ == WriteOp::File) {
    wr_ = WriteOp::None;
    sendFileRest();
    return !closed_ && wr_ == WriteOp::None;
  }
  const size_t before = bufs_[0].size + bufs_[1].size;
  if (sendNow(sendFlags_)) {
    wr_ = WriteOp::None;
    afterBytes();
    return true;
  }
  if (failed_) {
    closeNow();
    return false;
  }
  // Every wait after progress starts the write timeout over.
  if (bufs_[0].size + bufs_[1].size < before) setDeadline(srv_->opts.writeTimeout);
  return false;
}

void Connection::onShutdown() {
  closeAfter_ = true;
  if (state_ == State::Idle && inputDrained()) closeNow();
}

// The deadline is compared again here because it may have been moved since the caller looked.
void Connection::onDeadline() {
  if (deadline_.load(std::memory_order_relaxed) <= deadlineAfter({})) closeNow();
}

void Connection::waitForRequest(bool first) {
  if ((closeAfter_ || srv_->shuttingDown.load()) && inputDrained()) return closeNow();
  if (buffered() > 0) return beginRequest();
  state_ = State::Idle;
  // Idle connections keep small buffers.
  if (buf_.size() > kKeepBuffer) std::vector<char>(kReadChunk).swap(buf_);
  setDeadline(first ? srv_->opts.readTimeout : srv_->opts.idleTimeout);
  readMore();
}

bool Connection::inputDrained() {
  if (buffered() > 0 || readAhead_ > 0) return false;
  int n = 0;
  return ::ioctl(fd_, FIONREAD, &n) != 0 || n == 0;
}

void Connection::beginRequest() {
  state_ = State::Reading;
  headSeen_ = false;
  sentContinue_ = false;
  setDeadline(srv_->opts.readTimeout);
  parser_.start(req_);
  parseBuffered();
}

void Connection::readMore() {
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(std::max(kReadChunk, buf_.size() * 2));
  rd_ = ReadOp::Head;
}

// Gives the parser what is buffered and drops what it used. An emptied buffer rewinds to zero,
// which saves the next read its move. Bytes beyond a complete request stay for the next round.
void Connection::parseBuffered() {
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
    // Reached only while the body is incomplete: a client that sent it without waiting gets no
    // interim answer. The flag keeps later passes from sending a second one.
    if (parser_.expectsContinue() && !sentContinue_) return sendContinue();
  }
  readBody();
}

void Connection::sendContinue() {
  sentContinue_ = true;
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  bufs_[0] = {kContinue, sizeof kContinue - 1};
  bufs_[1] = {};
  writeAll(Then::Continue, 0);
}

void Connection::readBody() {
  size_t missing = parser_.bodyMissing();
  if (missing <= kDirectRead || buffered() > 0) return readMore();
  std::string& body = req_.body;
  body.resize(body.size() + missing);
  bodyWant_ = missing;
  bodyGot_ = 0;
  rd_ = ReadOp::Body;
}

void Connection::dispatchRequest() {
  // No deadline runs while the handler works, otherwise a slow handler would have its connection
  // closed under it.
  deadline_.store(kNoDeadline, std::memory_order_relaxed);
  state_ = State::Handling;
  if (!buildRequest()) return sendErrorAndClose(400, "Bad Request");
  {
    // Inline on this lane: if the handler blocks, the supervisor lends the lane a spare.
    lanes::InHandler mark;
    bool done = false;
    if (srv_->quickHandler) {
      try {
        done = srv_->quickHandler(req_, out_);
      } catch (const std::exception& e) {
        logger::error("HTTP handler failed: {}", e.what());
      }
      // A quick handler that declined or threw may have filled part of the response; the full
      // handler must start from an empty one.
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

bool Connection::buildRequest() {
  keepAlive_ = parser_.keepAlive();
  version_ = parser_.version();
  req_.receivedAt = readAt_;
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

// A cheap, cautious test: a percent sign, a double slash or a segment starting with a dot sends
// the path to normalizePath. "/a/b.txt" passes, while "/a/../b" and "/.x" do not.
bool Connection::isPlainPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '%') return false;
    if (c == '/' && i + 1 < p.size() && (p[i + 1] == '/' || p[i + 1] == '.')) return false;
  }
  return true;
}

void Connection::buildHead(size_t bodySize) {
  if (int sent = SentStatus(out_.status); sent != out_.status) {
    if (out_.status >= 100 && out_.status < 200) {
      logger::error("HTTP handler status {} is an interim answer, not a final one: sending 500", out_.status);
    } else {
      logger::error("HTTP handler status {} is outside 100-999: sending 500", out_.status);
    }
    out_.status = sent;
  }
  keepAliveReply_ = keepAlive_ && !closeAfter_ && !srv_->shuttingDown.load();
  headLen_ = writeResponseHead(head_, out_.status, out_.headers, bodySize,
                               HeadFacts{version_, keepAliveReply_, srv_->serverLine, dateHeaderLine(),
                                         out_.headLines.get()});
}

void Connection::describeSend() {
  for (size_t i = 0; i < 2; ++i) {
    iov_[i].iov_base = const_cast<char*>(bufs_[i].data);
    iov_[i].iov_len = bufs_[i].size;
  }
  msg_.msg_iov = iov_;
  msg_.msg_iovlen = 2;
}

bool Connection::sendNow(int flags) {
  const size_t total = bufs_[0].size + bufs_[1].size;
  ssize_t n;
  // The lane's batch may have made this send, with these flags.
  if (!takeAhead(sentAhead_, n)) {
    describeSend();
    do {
      n = ::sendmsg(fd_, &msg_, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    } while (n < 0 && errno == EINTR);
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      canWrite_ = false;
    } else {
      failed_ = true;
    }
    return false;
  }
  size_t sent = static_cast<size_t>(n);
  if (sent == total) return true;
  // The socket took part of it: it is full now, and says so with an event once it drains.
  canWrite_ = false;
  if (sent >= bufs_[0].size) {
    bufs_[1].data += sent - bufs_[0].size;
    bufs_[1].size -= sent - bufs_[0].size;
    bufs_[0] = {};
  } else {
    bufs_[0].data += sent;
    bufs_[0].size -= sent;
  }
  return false;
}

void Connection::writeResponse() {
  state_ = State::Writing;
  size_t size = out_.file ? out_.file->length : out_.body.size();
  buildHead(size);
  // After a HEAD request, or with a status that has none, a body would be read as the start
  // of the next response.
  const bool sendBody = !isHead_ && StatusHasBody(out_.status);
  Buf body{out_.body.data(), sendBody ? out_.body.size() : 0};
  if (out_.file && sendBody) {
    const FileSlice& f = *out_.file;
    if (!f.bytes) return writeFile();
    body = {f.bytes->data() + f.offset, f.length};
  }
  // The next request is here already (pipelined): a small answer waits for the next send,
  // one send and one segment for several answers instead of one each.
  if (keepAliveReply_ && buffered() > 0 && pipelined_.size() + headLen_ + body.size <= kPipelinedOut) {
    pipelined_.append(head_.data(), headLen_).append(body.data, body.size);
    return afterWrite();
  }
  bufs_[0] = {head_.data(), headLen_};
  bufs_[1] = body;
  writeAll(Then::Response, 0);
}

void Connection::writeAll(Then then, int flags) {
  then_ = then;
  sendFlags_ = flags;
  if (!pipelined_.empty()) {
    // The gathered answers go first, with the first part of these bytes behind them.
    pipelined_.append(bufs_[0].data, bufs_[0].size);
    bufs_[0] = {pipelined_.data(), pipelined_.size()};
  }
  // Answers, and the heads of files (whose bytes follow at once), wait for the round's end.
  if ((then == Then::Response || then == Then::FileRest || then == Then::Pipelined) && lane_.hold(*this)) {
    held_ = true;
    wr_ = WriteOp::Bytes;
    return;
  }
  if (sendNow(flags)) return afterBytes();
  if (failed_) return closeNow();
  setDeadline(srv_->opts.writeTimeout);
  wr_ = WriteOp::Bytes;
}

void Connection::afterBytes() {
  pipelined_.clear();  // sent with these bytes, if any were waiting
  switch (then_) {
    case Then::Pipelined:
      // Back to the read the answers were sent ahead of.
      setDeadline(srv_->opts.readTimeout);
      return;
    case Then::Response: return afterWrite();
    case Then::Close: return lingeringClose();
    case Then::Continue:
      setDeadline(srv_->opts.readTimeout);
      return readBody();
    case Then::FileRest: return sendFileRest();
  }
}

void Connection::writeFile() {
  filePos_ = 0;
  // The head waits in the socket for the file's first bytes (MSG_MORE), one segment for both.
  bufs_[0] = {head_.data(), headLen_};
  bufs_[1] = {};
  writeAll(Then::FileRest, out_.file->length > 0 ? MSG_MORE : 0);
}

void Connection::sendFileRest() {
  const FileSlice& s = *out_.file;
  size_t round = 0;
  while (filePos_ < s.length) {
    if (round >= kSendfileRound) {
      yieldedFile_ = true;
      return lane_.notify(*this, kResume);
    }
    off_t off = static_cast<off_t>(s.offset + filePos_);
    size_t want = static_cast<size_t>(std::min<uint64_t>(s.length - filePos_, kSendfileRound - round));
    ssize_t n = ::sendfile(fd_, s.file->fd(), &off, want);
    if (n > 0) {
      filePos_ += static_cast<uint64_t>(n);
      round += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Every wait after progress starts the write timeout over.
      setDeadline(srv_->opts.writeTimeout);
      canWrite_ = false;
      wr_ = WriteOp::File;
      return;
    }
    // The file shrank under us (0), or the peer is gone: end the connection rather than
    // leave the response short on a kept-alive one.
    return closeNow();
  }
  afterWrite();
}

void Connection::afterWrite() {
  out_.reset();
  if (out_.body.capacity() > kKeepBuffer) std::string().swap(out_.body);
  if (req_.body.capacity() > kKeepBuffer) std::string().swap(req_.body);
  if (!keepAliveReply_) {
    // A client that said this was its last request, with nothing more of it here or in the
    // socket, sends nothing a close could answer with a reset: the socket closes at once. The
    // lingering close (our side shut, the client's end awaited) costs three calls and a wait;
    // it stays for a client that may still be sending, or that we stop on our own account.
    if (!keepAlive_ && inputDrained()) return closeNow();
    return lingeringClose();
  }
  // The next request is taken up by progress(), once this one's steps have returned, so a
  // pipeline does not deepen the stack request by request.
  pendingNext_ = true;
}

void Connection::sendErrorAndClose(int status, std::string_view text) {
  state_ = State::Writing;
  out_.reset();
  out_.status = status;
  out_.body.assign(text);
  keepAlive_ = false;
  isHead_ = false;
  version_ = 11;
  buildHead(out_.body.size());
  bufs_[0] = {head_.data(), headLen_};
  bufs_[1] = {out_.body.data(), out_.body.size()};
  writeAll(Then::Close, 0);
}

void Connection::lingeringClose() {
  state_ = State::Closing;
  if (::shutdown(fd_, SHUT_WR) != 0) return closeNow();
  setDeadline(std::chrono::seconds(1));
  if (buf_.size() < kReadChunk) buf_.resize(kReadChunk);
  begin_ = end_ = 0;
  rd_ = ReadOp::Drain;
}

void Connection::closeNow() {
  if (closed_) return;
  closed_ = true;
  state_ = State::Closing;
  rd_ = ReadOp::None;
  wr_ = WriteOp::None;
  deadline_.store(kNoDeadline, std::memory_order_relaxed);
  // No shutdown first: nothing else holds the socket, so closing it ends the connection.
  ::close(fd_);
  fd_ = -1;
  // The lane lets go of it; whoever runs it now holds the last reference.
  lane_.remove(*this);
}
}  // namespace http
