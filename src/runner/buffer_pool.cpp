#include "runner/buffer_pool.h"

#include "common/object_pool.h"

namespace runner {

namespace {
// Buffers that grew beyond this are freed instead of pinning their memory in the pool.
constexpr size_t kMaxKeptCapacity = 1 << 20;

ObjectPool<ByteBuffer>& pool() {
  static ObjectPool<ByteBuffer> p;
  return p;
}
}  // namespace

std::unique_ptr<ByteBuffer> GetByteBuffer() { return pool().Get(); }

void PutByteBuffer(std::unique_ptr<ByteBuffer> buf) {
  if (!buf || buf->capacity() > kMaxKeptCapacity) return;
  buf->clear();
  pool().Put(std::move(buf));
}

}  // namespace runner
