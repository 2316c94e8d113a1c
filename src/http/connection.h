#pragma once
// One connection of the listener: read -> parse -> handle -> write -> read, one request at a
// time, which keeps pipelined responses in order: the bytes of a second request simply wait in
// the connection's buffer and are parsed, without another read, once the first response is
// written.
//
// Per request the connection costs one read into a reused buffer, an in-place parse (our own
// parser: Beast's reader stacks several composed operations per request), and one gathered
// sendmsg of head and body made on the spot; only when the socket does not take all of it does
// an async_write carry the rest, so a response usually costs no Asio operation at all.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/facade.h"
#include "http/listener_impl.h"
#include "http/request_parser.h"

namespace http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Listener::Impl> srv, Lane& lane, Socket&& socket)
      : srv_(std::move(srv)),
        lane_(lane),
        socket_(std::move(socket)),
        parser_(srv_->opts.maxHeaderSize, srv_->opts.maxBodySize) {}

  ~Connection();

  // Registers with the server and its lane, then starts reading.
  void start(const tcp::endpoint& peer);  // peer: the address accept reported

  // Runs on the connection's strand when the server begins shutting down. A connection that
  // waits for a request is closed unless request bytes have already arrived; those are still
  // read and answered (with Connection: close), like every request in progress.
  void onShutdown();

  void forceClose() { closeNow(); }

  // Runs on the connection's strand when the lane's ticker has seen the deadline pass; the
  // deadline may have moved on since.
  void onDeadline();

  bool pastDeadline(int64_t now) const { return deadline_.load(std::memory_order_relaxed) <= now; }

  Strand executor() { return socket_.get_executor(); }

 private:
  enum class State { Idle, Reading, Handling, Writing, Closing };

  // Between requests: a request already in the buffer (pipelined) is parsed at once; otherwise
  // wait for bytes under the idle timeout (the read timeout on a new connection).
  void waitForRequest(bool first);

  size_t buffered() const { return end_ - begin_; }

  bool bytesWaiting();

  void beginRequest();

  // Reads whatever the peer has sent into the free end of the buffer. The parser consumes
  // bodies as they come, so the buffer only grows for a head that does not fit, and the
  // parser refuses heads over the limit.
  void readMore();

  void parseBuffered();

  void sendContinue();

  // A large fixed-length body is read straight into the request, sparing a copy through the
  // buffer; anything else goes through the buffer and the parser.
  void readBody();

  void dispatchRequest();

  // Completes req_ from what the parser filled in (method, uri, headers, host, body); false
  // when the target cannot be decoded.
  bool buildRequest();

  // A path with nothing to decode or resolve: it begins with a slash and holds no escape, no
  // empty segment and no segment starting with a dot.
  static bool isPlainPath(std::string_view p);

  // The response head into head_ (see writeResponseHead), deciding whether the connection
  // stays open after it.
  void buildHead(size_t bodySize);

  net::const_buffer headBuffer() const { return net::const_buffer(head_.data(), headLen_); }

  // Sends what the socket takes at once, without waiting. True when all of it went; otherwise
  // bufs is advanced past what was sent (possibly nothing) for an async_write of the rest, or
  // ec holds why the connection failed.
  bool sendNow(std::array<net::const_buffer, 2>& bufs, error_code& ec, int flags = 0);

  // The head and the body go out together: straight away when the socket takes them whole,
  // which is the common case, through an async_write of the rest otherwise.
  void writeResponse();

  // Writes bufs whole. The write timeout starts over whenever bytes go out, so it bounds the
  // time without progress: a slow reader may take as long as it keeps reading, one that stops
  // is dropped.
  void writeAll(std::array<net::const_buffer, 2> bufs, std::function<void(error_code)> done);

  // A file range goes out with sendfile after the head, never read into memory here. A large
  // one yields the lane to its other connections between rounds.
  void writeFile();
  void sendFileRest(bool inlineWrite);

  // inlineWrite: the response went out without waiting, so this still runs inside the handler
  // that read the request.
  void afterWrite(error_code ec, bool inlineWrite);

  // Ends every completion handler that may have answered a request inline.
  void pump();

  // A response the handler never sees (bad request, body too large ...), then close.
  void sendErrorAndClose(int status, std::string_view text);

  // Half-closes and discards what the client still sends for a moment, so that unread request
  // bytes do not turn our close into a reset that destroys the response in flight.
  void lingeringClose();

  void drain();

  void closeNow();

  void setDeadline(std::chrono::milliseconds d) { deadline_.store(deadlineAfter(d), std::memory_order_relaxed); }

  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kKeepBuffer = 64 * 1024;
  static constexpr size_t kDirectRead = 16 * 1024;
  static constexpr size_t kSendfileRound = 4u << 20;  // file bytes sent before other connections' turn
  static constexpr int kInlineRun = 16;  // pipelined requests answered in a row before yielding

  std::shared_ptr<Listener::Impl> srv_;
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

}  // namespace http
