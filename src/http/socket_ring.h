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

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

struct io_uring_sqe;

namespace http {

class SocketRing {
 public:
  // This thread's ring, made on first use; nullptr when the kernel has none to give.
  static SocketRing* forThisThread();

  ~SocketRing();
  SocketRing(const SocketRing&) = delete;
  SocketRing& operator=(const SocketRing&) = delete;

  // Calls queued at once at most.
  size_t capacity() const { return entries_; }
  size_t queued() const { return queued_; }
  // Queue sendmsg(fd, msg, flags) or recv(fd, into, size, flags); what they point to must live
  // until complete returns. At most capacity() calls go in one batch.
  void queueSend(int fd, const msghdr* msg, int flags);
  void queueRecv(int fd, void* into, size_t size, int flags);
  // What a call the kernel did not take comes back as: the caller makes it on its own.
  static constexpr int kNotMade = INT32_MIN;
  // Submits the queued calls, waits for them, and sets results to each one's result, in the
  // order queued: the byte count or -errno, kNotMade, or -EIO for a call the kernel took
  // without telling how it went (a failed wait): it may have happened, so it can be neither
  // made again nor trusted.
  void complete(std::vector<int>& results);

 private:
  SocketRing() = default;
  bool setup();
  bool probe();
  io_uring_sqe& entry(uint8_t opcode, int fd);
  // Hands the queued calls to the kernel, waiting for minComplete of them; how many it took.
  size_t submit(unsigned minComplete);
  // The results of the current batch's calls that have completed, into results (sized to the
  // batch); then the next batch begins.
  void collect(std::vector<int>& results);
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
