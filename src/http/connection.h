#pragma once
// One connection of the listener: read -> parse -> handle -> write -> read, one request at a
// time, which keeps pipelined responses in order: the bytes of a second request simply wait in
// the connection's buffer and are parsed, without another read, once the first response is
// written.
//
// Per request the connection costs one read into a reused buffer, an in-place parse, and one
// gathered sendmsg of head and body, made as the lane's round of events ends (Lane::hold);
// the lane may make that read and send for many connections in one system call.
// What cannot be done at once (the socket holds no more bytes, or takes no more) is noted as
// the one read or write the connection waits for, and taken up again when the lane's epoll set
// reports the socket ready: the steps run in a loop (progress), never nested, so a long
// pipeline does not deepen the stack.
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/facade.h"
#include "http/listener_impl.h"
#include "http/request_parser.h"
#include "http/socket_ring.h"

namespace http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Bits of signal() besides the epoll events: work handed over by the lane or the server.
  static constexpr uint32_t kDeadline = 1u << 27;  // the lane saw the deadline pass
  static constexpr uint32_t kShutdown = 1u << 28;  // the server begins shutting down
  static constexpr uint32_t kClose = 1u << 29;     // the server closes what is left
  static constexpr uint32_t kResume = 1u << 30;    // a step that yielded the lane goes on
  static constexpr uint32_t kFlush = 1u << 26;     // a held response goes out now

  Connection(std::shared_ptr<Listener::Impl> srv, Lane& lane, int fd)
      : srv_(std::move(srv)), lane_(lane), fd_(fd), parser_(srv_->opts.maxHeaderSize, srv_->opts.maxBodySize) {
    srv_->liveConnections.fetch_add(1, std::memory_order_acq_rel);
  }

  ~Connection();

  // Registers with the server and its lane (which then watches the socket); peer: the address
  // accept reported. False when the lane could not take it (the socket is closed).
  bool start(const sockaddr_storage& peer, socklen_t peerLen);

  // Epoll events and the bits above, from any thread: the connection runs them one thread at a
  // time, and a thread that finds it busy leaves its bits to the thread running it.
  void signal(uint32_t bits);

  // A lane's batch of reads or sends made with one system call (Lane::batchReads, flushHeld).
  // claim takes the connection for this thread without running it; false when another thread
  // runs it. A claimed connection describes the call that bits (an event's, or kFlush) would
  // lead it to, the read of its next bytes or the send of its held answer, if there is one the
  // socket is not known to refuse and, for a send, the connection stays open after it (else
  // false). keep stores that call's result as the ring gave it (kNotMade: the connection makes
  // the call itself) for its next run to take as its own call's, and lets it go; release lets
  // it go with nothing. Neither runs it: the lane signals it after the batch, and no handler
  // runs while the batch holds connections.
  static constexpr int kNotMade = SocketRing::kNotMade;
  bool claim() { return !busy_.exchange(true, std::memory_order_acquire); }
  bool batchedRecv(uint32_t bits, char*& into, size_t& want, int& fd);
  bool batchedSend(const msghdr*& msg, int& fd, int& flags);
  void keepRecv(int result, int64_t doneAt);  // doneAt: steadyNanos() once the batch was back
  void keepSend(int result);
  void release() { busy_.store(false, std::memory_order_release); }

  bool pastDeadline(int64_t now) const { return deadline_.load(std::memory_order_relaxed) <= now; }

  // Where the lane keeps it; set by the lane when it registers the connection.
  uint32_t slot = 0;
  uint32_t gen = 0;

 private:
  enum class State { Idle, Reading, Handling, Writing, Closing };
  // The read the connection waits for, if any.
  enum class ReadOp { None, Head, Body, Drain };
  // The write in progress, if any, and what follows once its bytes are out.
  enum class WriteOp { None, Bytes, File };
  enum class Then { Response, Close, Continue, FileRest, Pipelined };

  struct Buf {
    const char* data = nullptr;
    size_t size = 0;
  };

  // The loop of signal, once this thread has the connection.
  void run();
  void handle(uint32_t bits);
  // Takes the pending read, write or next request as far as the socket allows.
  void progress();
  // One step of the pending read or write; false when it has to wait for the socket.
  bool stepRead();
  // Where the pending read goes; false when none is pending.
  bool readTarget(char*& into, size_t& want);
  // Takes a result the lane's batch kept (readAhead_ or sentAhead_) as n, with errno, as the
  // call would have returned it; false when there is none and the call is to be made.
  static bool takeAhead(int& ahead, ssize_t& n);
  bool stepWrite();

  // Runs when the server begins shutting down. A connection that waits for a request is closed
  // unless request bytes have already arrived; those are still read and answered (with
  // Connection: close), like every request in progress.
  void onShutdown();
  // The deadline may have moved on since the lane saw it pass.
  void onDeadline();

  // Between requests: a request already in the buffer (pipelined) is parsed at once; otherwise
  // wait for bytes under the idle timeout (the read timeout on a new connection).
  void waitForRequest(bool first);

  size_t buffered() const { return end_ - begin_; }

  // No byte of the client's is buffered here or waiting in the socket.
  bool inputDrained();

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

  // Sends what the socket takes of bufs_ at once. True when all of it went; otherwise bufs_
  // is advanced past what was sent and false comes back, with failed_ set when the connection
  // failed rather than filled the socket.
  bool sendNow(int flags = 0);
  // msg_ and iov_ describe bufs_.
  void describeSend();

  // The head and the body go out together: straight away when the socket takes them whole,
  // which is the common case, as a pending write of the rest otherwise.
  void writeResponse();

  // Writes bufs_ whole (at once when the socket takes it, which is the common case; flags go
  // with that first attempt), then goes on as then says. While it waits, the write timeout
  // starts over whenever bytes go out, so it bounds the time without progress: a slow reader
  // may take as long as it keeps reading, one that stops is dropped.
  void writeAll(Then then, int flags);
  void afterBytes();

  // A file range goes out with sendfile after the head, never read into memory here. A large
  // one yields the lane to its other connections between rounds.
  void writeFile();
  void sendFileRest();

  // The response is out: the connection closes or waits for the next request.
  void afterWrite();

  // A response the handler never sees (bad request, body too large ...), then close.
  void sendErrorAndClose(int status, std::string_view text);

  // Half-closes and discards what the client still sends for a moment, so that unread request
  // bytes do not turn our close into a reset that destroys the response in flight.
  void lingeringClose();

  void closeNow();

  void setDeadline(std::chrono::milliseconds d) { deadline_.store(deadlineAfter(d), std::memory_order_relaxed); }

  static constexpr size_t kReadChunk = 4096;
  static constexpr size_t kKeepBuffer = 64 * 1024;
  static constexpr size_t kDirectRead = 16 * 1024;
  static constexpr size_t kSendfileRound = 4u << 20;  // file bytes sent before other connections' turn
  static constexpr int kInlineRun = 16;  // pipelined requests answered in a row before yielding
  static constexpr size_t kPipelinedOut = 32 * 1024;  // answers gathered for one send at most

  std::shared_ptr<Listener::Impl> srv_;
  Lane& lane_;
  int fd_;
  std::atomic<uint32_t> pending_{0};
  std::atomic<bool> busy_{false};
  // Written by the thread running the connection, read by the lane's tick: a plain number
  // instead of a timer per operation, whose queue insert and cancel cost more than the I/O
  // they guard.
  std::atomic<int64_t> deadline_{kNoDeadline};
  // What the socket is known to allow: cleared by a read that came back short or a write that
  // did not go whole, set again by the next epoll event.
  bool canRead_ = false;
  bool canWrite_ = true;
  bool peerDone_ = false;  // the peer has shut its side: reads go on until they see the end
  bool closed_ = false;
  bool failed_ = false;
  ReadOp rd_ = ReadOp::None;
  WriteOp wr_ = WriteOp::None;
  Then then_ = Then::Response;
  int sendFlags_ = 0;  // the pending write's own (MSG_MORE before a file's bytes)
  Buf bufs_[2];
  msghdr msg_{};
  iovec iov_[2];
  // What the lane's batch sent of bufs_ or read into the read target, for the next step to
  // take: a connection runs at least once after the batch, and bytes read count as input.
  int sentAhead_ = kNotMade;
  int readAhead_ = kNotMade;
  size_t bodyWant_ = 0, bodyGot_ = 0;  // a body read straight into the request
  int64_t readAt_ = 0;  // steadyNanos() after the last read that brought bytes (or later)
  // Read buffer: [begin_, end_) holds bytes not yet consumed by the parser.
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
  RequestParser parser_;
  Request req_;  // reused: the parser overwrites its strings in place
  Response out_;
  std::string head_;  // sized to the largest head so far; headLen_ bytes of it are in use
  // Answers to pipelined requests not sent yet: each one whose next request was already in
  // the buffer waits here, and the next send carries them all in front of its own bytes.
  std::string pipelined_;
  size_t headLen_ = 0;
  uint64_t filePos_ = 0;
  State state_ = State::Idle;
  bool closeAfter_ = false;
  bool keepAlive_ = true;
  bool keepAliveReply_ = true;
  bool isHead_ = false;
  bool headSeen_ = false;
  bool sentContinue_ = false;
  bool pendingNext_ = false;  // a response went out; the next request waits for progress()
  bool yieldedFile_ = false;  // a file round gave the lane back; kResume goes on with it
  bool yieldedNext_ = false;  // a long pipeline gave the lane back; kResume goes on with it
  bool held_ = false;  // the response waits for the lane's round to end (kFlush sends it)
  unsigned version_ = 11;
};

}  // namespace http
