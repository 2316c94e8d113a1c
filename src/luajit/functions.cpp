// Host functions: the process-wide registry and the single native entry point.
//
// Every push of a host function allocates a fresh 8-byte key block; the closure carries its
// address as a light userdata upvalue and the registry maps it to the HostFunction. Calls look
// the key up under a shared lock, release it, and run the function on the calling thread's
// State. Functions are held by shared_ptr so that a call in flight keeps its function alive
// even if Cleanup runs meanwhile; each thread keeps the functions it calls (CallCache), so that
// a repeated call takes neither the lock nor a reference.
//
// Cleanup drops every function but retires the key blocks instead of freeing them: a closure
// still alive in some open state keeps its key's address, and if the allocator handed that
// address to a later registration, the old closure would silently call the new function.
// Retired blocks are 8 bytes per registration and Cleanup runs at shutdown.
//
// Nothing thrown by host code may cross the engine's frames: invokeHostFunction catches every
// host exception and turns it into a pushed message; only after it has returned, with all of
// its C++ objects destroyed, does the entry point raise the Lua error. Lua errors raised by
// primitives inside a host function are the engine's own unwinding and pass through untouched.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {
namespace {

constexpr size_t kRegistryInitialSize = 64;
constexpr size_t kKeyBlockSize = 8;

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<void*, std::shared_ptr<const HostFunction>> functions;
  std::vector<void*> retiredKeys;  // released keys, never handed out again
  // Bumped by every Cleanup, under mu: what a thread kept from before is stale.
  std::atomic<uint64_t> generation{1};
  Registry() { functions.reserve(kRegistryInitialSize); }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: states may outlive static teardown
  return *r;
}

// The functions a thread called lately, by key, so that a call costs neither the shared lock
// nor a reference count change on a line every thread writes. An entry holds its function
// alive, as the registry does; a Cleanup makes every entry stale. Entries are only written
// when no host call is running on the thread: a nested call must not release the function of
// the call around it.
struct CallCache {
  static constexpr size_t kSlots = 64;
  struct Slot {
    void* key = nullptr;
    uint64_t generation = 0;
    std::shared_ptr<const HostFunction> fn;
  };
  std::array<Slot, kSlots> slots;
  int depth = 0;  // host calls running on this thread

  static size_t slotOf(void* key) { return (reinterpret_cast<uintptr_t>(key) >> 3) % kSlots; }
  void clear() {
    if (depth > 0) return;
    for (Slot& s : slots) s = Slot();
  }
};
thread_local CallCache callCache;

// Runs the host function; returns its result count, or -1 with the message on top.
int invokeHostFunction(lua_State* L) {
  void* key = lua_touserdata(L, lua_upvalueindex(1));
  if (!key || lua_type(L, lua_upvalueindex(1)) != LUA_TLIGHTUSERDATA) {
    lua_pushliteral(L, "error: function pointer not found");
    return -1;
  }
  Registry& r = registry();
  CallCache& cache = callCache;
  CallCache::Slot& slot = cache.slots[CallCache::slotOf(key)];
  const uint64_t generation = r.generation.load(std::memory_order_acquire);
  const HostFunction* fn = nullptr;
  std::shared_ptr<const HostFunction> held;  // when the function could not be kept in the slot
  if (slot.key == key && slot.generation == generation && slot.fn) {
    fn = slot.fn.get();
  } else {
    {
      std::shared_lock lock(r.mu);
      auto it = r.functions.find(key);
      if (it != r.functions.end()) held = it->second;
    }
    fn = held.get();
    if (cache.depth == 0) {
      // Also when nothing was found: the slot lets go of a function from before a Cleanup.
      slot.key = key;
      slot.generation = generation;
      slot.fn = std::move(held);
    }
    if (!fn) {
      lua_pushliteral(L, "error: function not found in registry");
      return -1;
    }
  }
  State s(L);
  std::string failure;
  struct Depth {
    int& d;
    explicit Depth(int& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(cache.depth);
  try {
    const int n = (*fn)(s);
    if (n < 0) return -1;
    // A count beyond the frame would hand the engine slots that are not this call's.
    const int top = lua_gettop(L);
    return n > top ? top : n;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    // The engine unwinds Lua errors as foreign exceptions, which current_exception cannot
    // capture; those must continue to the engine's own handler.
    if (!std::current_exception()) throw;
    failure = "unknown C++ exception in host function";
  }
  lua_pushlstring(L, failure.data(), failure.size());
  return -1;
}

}  // namespace

int hostFunctionWrapper(lua_State* L) {
  const int n = invokeHostFunction(L);
  if (n < 0) return lua_error(L);  // no C++ object of the call is alive here
  return n;
}

Error State::PushHostFunction(HostFunction fn) {
  if (!fn) return errors::New("cannot register an empty host function");
  void* key = std::malloc(kKeyBlockSize);
  if (!key) return errors::New("failed to allocate memory for function pointer");
  try {
    auto shared = std::make_shared<const HostFunction>(std::move(fn));
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    r.functions.emplace(key, std::move(shared));
  } catch (const std::bad_alloc&) {
    std::free(key);
    return errors::New("failed to allocate memory for function pointer");
  }
  lua_pushlightuserdata(L, key);
  lua_pushcclosure(L, hostFunctionWrapper, 1);
  return {};
}

Error State::RegisterHostFunction(ZString name, HostFunction fn) {
  if (Error err = PushHostFunction(std::move(fn))) return err;
  lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
  return {};
}

void State::UnregisterHostFunction(ZString name) {
  lua_pushnil(L);
  lua_setfield(L, LUA_GLOBALSINDEX, name.c_str());
}

void State::Cleanup() {
  std::unordered_map<void*, std::shared_ptr<const HostFunction>> released;
  {
    Registry& r = registry();
    std::unique_lock lock(r.mu);
    r.generation.fetch_add(1, std::memory_order_acq_rel);
    released.swap(r.functions);
    r.functions.reserve(kRegistryInitialSize);
    r.retiredKeys.reserve(r.retiredKeys.size() + released.size());
    for (const auto& entry : released) r.retiredKeys.push_back(entry.first);
  }
  // This thread's kept functions go with them; other threads' are dropped on their next call
  // or when they end. Functions are destroyed outside the lock: a destructor may touch the
  // registry.
  callCache.clear();
  released.clear();
}

size_t State::RegisteredFunctionCount() {
  Registry& r = registry();
  std::shared_lock lock(r.mu);
  return r.functions.size();
}

}  // namespace luajit
