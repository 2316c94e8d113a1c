#include "http/socket_ring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace http {

namespace {

constexpr unsigned kEntries = 64;

int ringSetup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}

int ringEnter(int fd, unsigned submit, unsigned minComplete, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, minComplete, flags, nullptr, 0));
}

template <class T>
T* at(void* base, uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

SocketRing* SocketRing::forThisThread() {
  // Tried once per thread: a kernel that refuses refuses every time.
  thread_local std::unique_ptr<SocketRing> ring;
  thread_local bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<SocketRing> r(new SocketRing);
    if (r->setup()) ring = std::move(r);
  }
  return ring.get();
}

bool SocketRing::setup() {
  io_uring_params p{};
  // The thread that makes the ring is the only one to use it, and completions need no work
  // from it beyond taking them. These flags also keep out kernels older than 6.0, on which a
  // call that would block is not sure to come back with EAGAIN (it may wait for the socket,
  // and the lane with it): those get no ring.
  p.flags = IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER;
  fd_ = ringSetup(kEntries, &p);
  if (fd_ < 0) return false;
  if (!(p.features & IORING_FEAT_NODROP)) return false;  // completions could be lost
  entries_ = p.sq_entries;
  sqMapSize_ = p.sq_off.array + p.sq_entries * sizeof(uint32_t);
  cqMapSize_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  const bool single = p.features & IORING_FEAT_SINGLE_MMAP;
  if (single) sqMapSize_ = cqMapSize_ = std::max(sqMapSize_, cqMapSize_);
  sqMap_ = ::mmap(nullptr, sqMapSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
  if (sqMap_ == MAP_FAILED) {
    sqMap_ = nullptr;
    return false;
  }
  if (single) {
    cqMap_ = sqMap_;
  } else {
    cqMap_ = ::mmap(nullptr, cqMapSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
    if (cqMap_ == MAP_FAILED) {
      cqMap_ = nullptr;
      return false;
    }
  }
  sqesSize_ = p.sq_entries * sizeof(io_uring_sqe);
  sqes_ = ::mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
  if (sqes_ == MAP_FAILED) {
    sqes_ = nullptr;
    return false;
  }
  sqHead_ = at<uint32_t>(sqMap_, p.sq_off.head);
  sqTail_ = at<uint32_t>(sqMap_, p.sq_off.tail);
  sqMask_ = *at<uint32_t>(sqMap_, p.sq_off.ring_mask);
  // Entry i of the queue always names sqe i: the sqes are filled in ring order.
  uint32_t* array = at<uint32_t>(sqMap_, p.sq_off.array);
  for (uint32_t i = 0; i < p.sq_entries; ++i) array[i] = i;
  cqHead_ = at<uint32_t>(cqMap_, p.cq_off.head);
  cqTail_ = at<uint32_t>(cqMap_, p.cq_off.tail);
  cqMask_ = *at<uint32_t>(cqMap_, p.cq_off.ring_mask);
  cqes_ = at<void>(cqMap_, p.cq_off.cqes);
  return probe();
}

bool SocketRing::probe() {
  // A kernel (or a sandbox standing in for one) may take the ring and still refuse these
  // calls, or park a call that would block instead of answering EAGAIN: either would stall or
  // fail every connection, so the ring must show both answers first, without waiting for them.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  thread_local char byte = 'x';
  thread_local char sink[2];
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  queueRecv(pair[0], sink, sizeof sink, MSG_DONTWAIT);  // nothing there yet: EAGAIN
  queueSend(pair[1], &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  std::vector<int> results(2, kNotMade);
  if (submit(0) == 2) collect(results);
  ::close(pair[0]);
  ::close(pair[1]);
  return results[0] == -EAGAIN && results[1] == 1;
}

SocketRing::~SocketRing() {
  if (sqes_) ::munmap(sqes_, sqesSize_);
  if (cqMap_ && cqMap_ != sqMap_) ::munmap(cqMap_, cqMapSize_);
  if (sqMap_) ::munmap(sqMap_, sqMapSize_);
  if (fd_ >= 0) ::close(fd_);
}

io_uring_sqe& SocketRing::entry(uint8_t opcode, int fd) {
  const uint32_t tail = *sqTail_ + static_cast<uint32_t>(queued_);
  io_uring_sqe& e = static_cast<io_uring_sqe*>(sqes_)[tail & sqMask_];
  std::memset(&e, 0, sizeof e);
  e.opcode = opcode;
  e.fd = fd;
  // The batch's number and the call's place in it.
  e.user_data = (static_cast<uint64_t>(batch_) << 32) | queued_;
  ++queued_;
  return e;
}

void SocketRing::queueSend(int fd, const msghdr* msg, int flags) {
  io_uring_sqe& e = entry(IORING_OP_SENDMSG, fd);
  e.addr = reinterpret_cast<uint64_t>(msg);
  e.len = 1;
  e.msg_flags = static_cast<uint32_t>(flags);
}

void SocketRing::queueRecv(int fd, void* into, size_t size, int flags) {
  io_uring_sqe& e = entry(IORING_OP_RECV, fd);
  e.addr = reinterpret_cast<uint64_t>(into);
  e.len = static_cast<uint32_t>(std::min<size_t>(size, INT32_MAX));
  e.msg_flags = static_cast<uint32_t>(flags);
}

size_t SocketRing::submit(unsigned minComplete) {
  if (queued_ == 0) return 0;
  // The kernel reads the entries once it sees the new tail.
  __atomic_store_n(sqTail_, *sqTail_ + static_cast<uint32_t>(queued_), __ATOMIC_RELEASE);
  const unsigned n = static_cast<unsigned>(queued_);
  queued_ = 0;
  int r;
  do {
    r = ringEnter(fd_, n, minComplete, minComplete > 0 ? IORING_ENTER_GETEVENTS : 0);
  } while (r < 0 && errno == EINTR);
  // Entries the kernel did not take are taken back: only this thread's calls would take them
  // (no polling thread), and their calls are made by the caller.
  const uint32_t head = __atomic_load_n(sqHead_, __ATOMIC_ACQUIRE);
  if (head != *sqTail_) __atomic_store_n(sqTail_, head, __ATOMIC_RELEASE);
  if (r <= 0) return 0;
  waiting_ += static_cast<size_t>(r);
  return static_cast<size_t>(r);
}

void SocketRing::complete(std::vector<int>& results) {
  results.assign(queued_, kNotMade);
  const size_t taken = submit(static_cast<unsigned>(queued_));
  // Non-blocking calls complete as they are taken; the wait covers a call cut short.
  while (static_cast<size_t>(__atomic_load_n(cqTail_, __ATOMIC_ACQUIRE) - *cqHead_) < waiting_) {
    if (ringEnter(fd_, 0, static_cast<unsigned>(waiting_), IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) break;
  }
  for (size_t k = 0; k < taken; ++k) results[k] = -EIO;  // until its completion says otherwise
  collect(results);
}

void SocketRing::collect(std::vector<int>& results) {
  uint32_t tag;
  int result;
  while (next(tag, result)) {
    if (tag < results.size()) results[tag] = result;
  }
  ++batch_;
}

bool SocketRing::next(uint32_t& tag, int& result) {
  for (;;) {
    const uint32_t head = *cqHead_;
    if (head == __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE)) return false;
    const io_uring_cqe& c = static_cast<const io_uring_cqe*>(cqes_)[head & cqMask_];
    const bool current = static_cast<uint32_t>(c.user_data >> 32) == batch_;
    tag = static_cast<uint32_t>(c.user_data);
    result = c.res;
    __atomic_store_n(cqHead_, head + 1, __ATOMIC_RELEASE);
    if (waiting_ > 0) --waiting_;
    if (current) return true;
  }
}

}  // namespace http
