#include "runner/context.h"

#include "common/object_pool.h"

namespace runner {

namespace {
ObjectPool<Context>& contextPool() {
  static ObjectPool<Context> p;
  return p;
}
}  // namespace

Context::Context() { Values.reserve(32); }

const HostValue* Context::Get(const std::string& key) const {
  auto it = Values.find(key);
  return it == Values.end() ? nullptr : &it->second;
}

ByteBuffer& Context::GetBuffer() {
  if (!buffer) buffer = GetByteBuffer();
  return *buffer;
}

void ContextReleaser::operator()(Context* c) const noexcept { Release(c); }

ContextPtr AcquireContext() { return ContextPtr(contextPool().Get().release()); }

void Release(Context* c) {
  if (!c) return;
  c->Values.clear();
  c->RequestCtx = nullptr;
  if (c->buffer) PutByteBuffer(std::move(c->buffer));
  contextPool().Put(std::unique_ptr<Context>(c));
}

}  // namespace runner
