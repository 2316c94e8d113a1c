#pragma once
// A thread's io_uring, used for one thing: making the reads and sends of a lane's round of
// events with one system call instead of one each. On a virtual machine a system call's entry
// and exit cost about as much as a small read's or send's own work, and a round has many.
//
// The calls are non-blocking (MSG_DONTWAIT), so the kernel makes them as it takes them in and
// reports each as recv or sendmsg would have: the byte count, or -EAGAIN. Where io_uring is not
// available (an old kernel, or one that forbids it) forThisThread gives nullptr and the lane
// makes its calls one by one.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct io_uring_sqe;

namespace http {

class SocketRing {
 public:
  // This thread's ring, made on first use; nullptr when the kernel has none to give.
  static SocketRing* forThisThread();

  ~SocketRing();
  SocketRing(const SocketRing&) = delete;
  SocketRing& operator=(const SocketRing&) = delete;

  // Sends queued at once at most.
  size_t capacity() const { return entries_; }
  size_t queued() const { return queued_; }
  // Queue sendmsg(fd, msg, flags) or recv(fd, into, size, flags), known as tag in the
  // completion; what they point to must live until complete returns. At most capacity() calls
  // go in one batch.
  void queueSend(int fd, const msghdr* msg, int flags, uint32_t tag);
  void queueRecv(int fd, void* into, size_t size, int flags, uint32_t tag);
  // Submits the queued sends, waits for them, and calls done(tag, result) for each that
  // completed: result is the byte count or -errno. Returns how many the kernel took, the first
  // ones queued: the others were never made, and the caller makes them on its own. One taken
  // whose completion did not come (the wait failed) may or may not have gone out.
  template <class Done>
  size_t complete(Done&& done) {
    const size_t taken = submitAndWait();
    uint32_t tag;
    int result;
    while (next(tag, result)) done(tag, result);
    ++batch_;
    return taken;
  }

 private:
  SocketRing() = default;
  bool setup();
  bool probe();
  io_uring_sqe& entry(uint8_t opcode, int fd, uint32_t tag);
  size_t submitAndWait();
  bool next(uint32_t& tag, int& result);

  int fd_ = -1;
  size_t entries_ = 0;
  size_t queued_ = 0;
  size_t waiting_ = 0;  // submitted, completion not yet taken
  // Numbers the batches: a completion left over from an earlier one (a wait that failed) is
  // dropped instead of being taken for a send of this one.
  uint32_t batch_ = 0;
  // The rings, mapped from the kernel.
  void* sqMap_ = nullptr;
  size_t sqMapSize_ = 0;
  void* cqMap_ = nullptr;
  size_t cqMapSize_ = 0;
  void* sqes_ = nullptr;
  size_t sqesSize_ = 0;
  uint32_t* sqHead_ = nullptr;
  uint32_t* sqTail_ = nullptr;
  uint32_t sqMask_ = 0;
  uint32_t* cqHead_ = nullptr;
  uint32_t* cqTail_ = nullptr;
  uint32_t cqMask_ = 0;
  void* cqes_ = nullptr;
};

}  // namespace http
