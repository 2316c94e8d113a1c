/*
 * Recycles contexts through one process-wide pool, together with the map nodes they filled.
 * Release moves entries out of Values into spareNodes, and Set uses those up before it allocates
 * new nodes.
 */
#include "runner/context.h"

#include "common/object_pool.h"

namespace runner {

namespace {
ObjectPool<Context>& contextPool() {
  static ObjectPool<Context> p;
  return p;
}
}  // namespace

Context::Context() {
  Values.reserve(32);
  spareNodes.reserve(32);
}

void Context::Set(std::string_view key, HostValue value) {
  if (spareNodes.empty()) {
    Values.insert_or_assign(std::string(key), std::move(value));
    return;
  }
  Map::node_type node = std::move(spareNodes.back());
  spareNodes.pop_back();
  node.key().assign(key);
  node.mapped() = std::move(value);
  auto res = Values.insert(std::move(node));
  // The key was already present, so insert hands the node back: its value replaces the old one and
  // the node rejoins the spares.
  if (!res.inserted) {
    res.position->second = std::move(res.node.mapped());
    res.node.mapped() = HostValue();
    spareNodes.push_back(std::move(res.node));
  }
}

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

// A caller that holds a ContextPtr must call release() on it first, or the context enters the pool
// twice.
void Release(Context* c) {
  if (!c) return;
  // The entries' nodes stay with the context (their values freed now), up to a bound.
  while (!c->Values.empty()) {
    Map::node_type node = c->Values.extract(c->Values.begin());
    // Starting with no spares, 70 entries leave 64 nodes kept and 6 freed.
    if (c->spareNodes.size() < 64) {
      node.mapped() = HostValue();
      c->spareNodes.push_back(std::move(node));
    }
  }
  c->RequestCtx = nullptr;
  c->Pusher = nullptr;
  if (c->buffer) PutByteBuffer(std::move(c->buffer));
  contextPool().Put(std::unique_ptr<Context>(c));
}

}  // namespace runner
