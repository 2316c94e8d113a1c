#pragma once
// Context: the values one execution hands to its script as the context table (__ctx / ctx).
// Contexts are pooled: take one with AcquireContext, and it goes back (emptied) when the
// ContextPtr lets go or Release is called.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/host_value.h"
#include "runner/buffer_pool.h"

namespace http {
class Request;
}
namespace luajit {
class State;
}

namespace runner {

// Builds a context table straight on a state, in place of Values: a caller that holds the data
// in records of its own (the HTTP front end, once per request) skips the intermediate maps.
class ContextPusher {
 public:
  // Pushes exactly one table, or nothing and an error.
  virtual Error Push(luajit::State& L) = 0;

 protected:
  ~ContextPusher() = default;
};

class Context {
 public:
  Context();

  // The entries that become the script's context table.
  Map Values;
  // The HTTP request being served, or null (script mode).
  const http::Request* RequestCtx = nullptr;
  // When set, the script's context table comes from here and Values is not used.
  ContextPusher* Pusher = nullptr;

  // Reuses the map nodes (and key storage) of the context's earlier requests.
  void Set(std::string_view key, HostValue value);
  // The entry, or null when missing.
  const HostValue* Get(const std::string& key) const;
  // Scratch space for this request, taken from the shared buffer pool on first use.
  ByteBuffer& GetBuffer();

 private:
  friend void Release(Context* c);
  std::unique_ptr<ByteBuffer> buffer;
  std::vector<Map::node_type> spareNodes;  // emptied entries, kept for the next Set calls
};

struct ContextReleaser {
  void operator()(Context* c) const noexcept;
};
using ContextPtr = std::unique_ptr<Context, ContextReleaser>;

// A context from the pool, with no entries.
ContextPtr AcquireContext();
// Empties the context (the map keeps its storage), drops the request reference, gives the
// buffer back and returns the context to the pool. Null is ignored.
void Release(Context* c);

}  // namespace runner
