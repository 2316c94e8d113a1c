/*
 * Drives one HTTP/1.x connection through a loop: wait for bytes, parse a request, run the handler
 * on it, write the response, then wait again or close. The steps are chained by completion
 * callbacks that each hold a shared pointer to the connection, so it lives as long as an operation
 * is pending and is destroyed when the last callback lets go. Reads go into one buffer whose
 * unread part lies between begin_ and end_, and bytes left after a request are the start of the
 * next one. A single deadline is moved from phase to phase, and every failure ends in closeNow().
 */
#include "http/connection.h"

#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/strings.h"
#include "http/response_head.h"
#include "http/url.h"
#include "utils/logger/logger.h"

namespace http {

// Leaves both registries, taking the two locks one after the other and never together. The last
// connection to go wakes whoever waits on the server's condition variable for the set to become
// empty.
Connection::~Connection() {
  {
    std::lock_guard lock(lane_.connsMu);
    lane_.conns.erase(this);
  }
  std::lock_guard lock(srv_->mu);
  srv_->conns.erase(this);
  if (srv_->conns.empty()) srv_->cv.notify_all();
}

// The connection must already be owned by a shared_ptr, because shared_from_this() is used here.
// It is registered before the first read, so a shutdown can find it from the start.
void Connection::start(const tcp::endpoint& peer) {
  {
    std::lock_guard lock(srv_->mu);
    srv_->conns.insert(this);
  }
  {
    std::lock_guard lock(lane_.connsMu);
    lane_.conns.insert(this);
  }
  error_code ec;
  socket_.native_non_blocking(true, ec);  // sendfile has no per-call flag
  if (peer.port() != 0 || !peer.address().is_unspecified()) {
    const tcp::endpoint& endpoint = peer;
    auto addr = endpoint.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = addr.to_v6().to_v4();
    req_.remoteAddr = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(endpoint.port())
                                   : addr.to_string() + ":" + std::to_string(endpoint.port());
  }
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->waitForRequest(true); });
}

// Only a connection with no request begun and no bytes in the buffer or the socket is closed at
// once. In all other cases closeAfter_ makes the next response head announce the close, and the
// connection ends after that response.
void Connection::onShutdown() {
  closeAfter_ = true;
  if (state_ == State::Idle && buffered() == 0 && !bytesWaiting()) closeNow();
}

// The deadline is compared again here because it may have been moved since the caller looked.
void Connection::onDeadline() {
  if (deadline_.load(std::memory_order_relaxed) <= deadlineAfter({})) closeNow();
}

// Requests that have already arrived are still answered during a shutdown, so the close needs both
// the buffer and the socket to be empty. Buffered bytes skip the idle state and are parsed
// straight away.
void Connection::waitForRequest(bool first) {
  if ((closeAfter_ || srv_->shuttingDown.load()) && buffered() == 0 && !bytesWaiting()) return closeNow();
  if (buffered() > 0) return beginRequest();
  state_ = State::Idle;
  // Idle connections keep small buffers.
  if (buf_.size() > kKeepBuffer) std::vector<char>(kReadChunk).swap(buf_);
  // A new connection has to send its first bytes within the read timeout; the idle timeout applies
  // only between requests.
  setDeadline(first ? srv_->opts.readTimeout : srv_->opts.idleTimeout);
  readMore();
}

bool Connection::bytesWaiting() {
  error_code ec;
  return socket_.available(ec) > 0 && !ec;
}

void Connection::beginRequest() {
  state_ = State::Reading;
  headSeen_ = false;
  sentContinue_ = false;
  setDeadline(srv_->opts.readTimeout);
  parser_.start(req_);
  parseBuffered();
}

// Moves the unread bytes to the front before reading more: with begin_ 100 and end_ 300, 200 bytes
// move and end_ becomes 200. The buffer doubles only if it is still full after that. Both steps
// may relocate data, so no other read may be pending on buf_.
void Connection::readMore() {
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
                            // The first bytes after a pause start the request, which replaces the
                            // idle deadline with the read timeout.
                            if (self->state_ == State::Idle) {
                              self->beginRequest();
                            } else {
                              self->parseBuffered();
                            }
                            // A response written inline only flags the next request, so each
                            // callback that can lead to a dispatch has to call pump() last.
                            self->pump();
                          });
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
  setDeadline(srv_->opts.writeTimeout);
  net::async_write(socket_, net::buffer(kContinue, sizeof kContinue - 1),
                   [self = shared_from_this()](error_code ec, size_t) {
                     if (ec) return self->closeNow();
                     self->setDeadline(self->srv_->opts.readTimeout);
                     self->readBody();
                   });
}

// A large remainder is read straight into the request body, sparing a copy through buf_. That is
// allowed only with an empty buffer, since buffered bytes come earlier in the stream. The deadline
// is not renewed here, so progress does not extend the body's time.
void Connection::readBody() {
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
  // Only the first question mark separates: "/a?b?c" has the query "b?c".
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
  // Decided once per response and kept, so that what the head announces and what afterWrite() does
  // agree even if a shutdown starts in between.
  keepAliveReply_ = keepAlive_ && !closeAfter_ && !srv_->shuttingDown.load();
  headLen_ = writeResponseHead(head_, out_.status, out_.headers, bodySize,
                               HeadFacts{version_, keepAliveReply_, srv_->serverLine, dateHeaderLine()});
}

// Tries to send head and body in one non-blocking call. True means all of it went out; false with
// ec clear means bufs now holds the rest, and false with ec set means the connection failed. With
// a head of 200 bytes, a body of 1000 and 500 sent, the head becomes empty and the body skips 300,
// leaving 700.
bool Connection::sendNow(std::array<net::const_buffer, 2>& bufs, error_code& ec, int flags) {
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process.
    n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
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

void Connection::writeResponse() {
  state_ = State::Writing;
  // The head is built with the full size even when the body is then held back, as for HEAD.
  size_t size = out_.file ? out_.file->length : out_.body.size();
  buildHead(size);
  // After a HEAD request, or with a status that has none, a body would be read as the start
  // of the next response.
  const bool sendBody = !isHead_ && StatusHasBody(out_.status);
  net::const_buffer body = net::buffer(out_.body.data(), sendBody ? out_.body.size() : 0);
  if (out_.file && sendBody) {
    const FileSlice& f = *out_.file;
    if (!f.bytes) return writeFile();
    body = net::buffer(f.bytes->data() + f.offset, f.length);
  }
  std::array<net::const_buffer, 2> bufs{headBuffer(), body};
  error_code ec;
  if (sendNow(bufs, ec)) return afterWrite(ec, true);
  if (ec) return closeNow();
  writeAll(bufs, [self = shared_from_this()](error_code ec) { self->afterWrite(ec, false); });
}

// Writes the rest piece by piece, with a fresh write timeout for each piece. The buffers are only
// views, so head_, out_ and any file bytes must stay untouched until done is called.
void Connection::writeAll(std::array<net::const_buffer, 2> bufs, std::function<void(error_code)> done) {
  setDeadline(srv_->opts.writeTimeout);
  socket_.async_write_some(bufs, [self = shared_from_this(), bufs, done = std::move(done)](error_code ec, size_t n) mutable {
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

void Connection::writeFile() {
  filePos_ = 0;
  // The head waits in the socket for the file's first bytes (MSG_MORE), one segment for both.
  std::array<net::const_buffer, 2> bufs{headBuffer(), net::const_buffer()};
  error_code ec;
  // An empty file gets no MSG_MORE, since no further bytes would follow to push the head out.
  if (sendNow(bufs, ec, out_.file->length > 0 ? MSG_MORE : 0)) return sendFileRest(true);
  if (ec) return closeNow();
  writeAll(bufs, [self = shared_from_this()](error_code ec) {
    if (ec) return self->closeNow();
    self->sendFileRest(false);
  });
}

// Continues from filePos_, which survives waits and reposts. The offset is passed explicitly, so
// sendfile leaves the descriptor's own position alone. After one round's quota the rest is posted,
// letting other connections run; from then on the write no longer counts as inline.
void Connection::sendFileRest(bool inlineWrite) {
  const FileSlice& s = *out_.file;
  size_t round = 0;
  while (filePos_ < s.length) {
    if (round >= kSendfileRound) {
      return net::post(socket_.get_executor(), [self = shared_from_this()] { self->sendFileRest(false); });
    }
    off_t off = static_cast<off_t>(s.offset + filePos_);
    size_t want = static_cast<size_t>(std::min<uint64_t>(s.length - filePos_, kSendfileRound - round));
    ssize_t n = ::sendfile(socket_.native_handle(), s.file->fd(), &off, want);
    if (n > 0) {
      filePos_ += static_cast<uint64_t>(n);
      round += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Every wait after progress starts the write timeout over.
      setDeadline(srv_->opts.writeTimeout);
      return socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
        if (ec) return self->closeNow();
        self->sendFileRest(false);
      });
    }
    // The file shrank under us (0), or the peer is gone: end the connection rather than
    // leave the response short on a kept-alive one.
    return closeNow();
  }
  afterWrite({}, inlineWrite);
}

// The common end of a successful handler response. Oversized strings are freed so that one large
// exchange does not hold its memory for the life of the connection.
void Connection::afterWrite(error_code ec, bool inlineWrite) {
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

// Runs flagged requests in a loop instead of by recursion. The flag is cleared first because
// waitForRequest() may answer a buffered request inline and set it again; the loop ends when a
// step has to wait for the socket or closes.
void Connection::pump() {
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

// The request may have failed before its method and version were known, so the facts left from an
// earlier request are overwritten: the error goes out as HTTP/1.1 with a body and a close.
void Connection::sendErrorAndClose(int status, std::string_view text) {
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

// Closing a socket with unread input makes TCP send a reset, which can destroy the response before
// the client has read it. So only the sending side is shut, and input is discarded until the peer
// closes or the deadline passes.
void Connection::lingeringClose() {
  state_ = State::Closing;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return closeNow();
  setDeadline(std::chrono::seconds(1));
  // A read into an empty buffer would complete at once with nothing, and drain() would spin.
  if (buf_.size() < kReadChunk) buf_.resize(kReadChunk);
  drain();
}

// The deadline is not renewed, so a peer that keeps sending cannot hold the connection open.
void Connection::drain() {
  begin_ = end_ = 0;
  socket_.async_read_some(net::buffer(buf_), [self = shared_from_this()](error_code ec, size_t) {
    if (ec) return self->closeNow();
    self->drain();
  });
}

// May be called repeatedly, as errors from an already closed socket are ignored. Closing cancels
// pending operations; their callbacks arrive with an error, come back here and release their hold
// on the connection.
void Connection::closeNow() {
  state_ = State::Closing;
  deadline_.store(kNoDeadline, std::memory_order_relaxed);
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}
}  // namespace http
