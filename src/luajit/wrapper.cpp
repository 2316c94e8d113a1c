// State creation and end, type texts, memory.
#include "luajit/detail/engine.h"
#include "luajit/state.h"

extern "C" {
#include <luajit.h>
}

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace luajit {

// The header mirrors the engine's constants so that it need not include lua.h.
static_assert(kRegistryIndex == LUA_REGISTRYINDEX);
static_assert(kEnvironIndex == LUA_ENVIRONINDEX);
static_assert(kGlobalsIndex == LUA_GLOBALSINDEX);
static_assert(UpvalueIndex(1) == lua_upvalueindex(1));
static_assert(kMultRet == LUA_MULTRET);
static_assert(kStatusYield == LUA_YIELD && kErrRun == LUA_ERRRUN && kErrSyntax == LUA_ERRSYNTAX &&
              kErrMem == LUA_ERRMEM && kErrErr == LUA_ERRERR && kErrFile == LUA_ERRFILE);
static_assert(static_cast<int>(LuaType::None) == LUA_TNONE &&
              static_cast<int>(LuaType::Nil) == LUA_TNIL &&
              static_cast<int>(LuaType::Boolean) == LUA_TBOOLEAN &&
              static_cast<int>(LuaType::LightUserdata) == LUA_TLIGHTUSERDATA &&
              static_cast<int>(LuaType::Number) == LUA_TNUMBER &&
              static_cast<int>(LuaType::String) == LUA_TSTRING &&
              static_cast<int>(LuaType::Table) == LUA_TTABLE &&
              static_cast<int>(LuaType::Function) == LUA_TFUNCTION &&
              static_cast<int>(LuaType::Userdata) == LUA_TUSERDATA &&
              static_cast<int>(LuaType::Thread) == LUA_TTHREAD);

std::string_view String(LuaType t) noexcept {
  switch (t) {
    case LuaType::None: return "none";
    case LuaType::Nil: return "nil";
    case LuaType::Boolean: return "boolean";
    case LuaType::LightUserdata: return "lightuserdata";
    case LuaType::Number: return "number";
    case LuaType::String: return "string";
    case LuaType::Table: return "table";
    case LuaType::Function: return "function";
    case LuaType::Userdata: return "userdata";
    case LuaType::Thread: return "thread";
  }
  return "unknown";
}

namespace {

// The memory of one state. A request makes and drops a few dozen small engine objects (tables,
// their parts, strings); taking them from per-size free lists carved out of slabs costs a
// fraction of a general-purpose allocation and free. Blocks above kMaxSmall go to malloc.
// Freed small blocks stay on their list for reuse (a state's peak of small objects is kept).
// A state is used by one thread at a time, so nothing here locks.
class StateAllocator {
 public:
  ~StateAllocator() {
    for (void* slab : slabs_) std::free(slab);
    // Only an abandoned state still holds large blocks here; a closed one gave them all back.
    while (large_.next != &large_) {
      LargeBlock* b = large_.next;
      unlink(b);
      std::free(b);
    }
  }

  static void* Alloc(void* ud, void* ptr, size_t osize, size_t nsize) {
    auto* self = static_cast<StateAllocator*>(ud);
    // The two calls of nearly every request come first: a new small block, a freed small one.
    if (!ptr) {
      if (nsize == 0) return nullptr;
      // For a new block the engine passes a type code in osize.
      if (nsize <= kMaxSmall && self->used_ + nsize <= self->cap_) {
        if (FreeBlock* b = self->free_[classOf(nsize)]) {
          self->free_[classOf(nsize)] = b->next;
          // Freed blocks come back cold (the collector sweeps long after their last use); the
          // next one of this size is fetched while the engine fills this one.
          __builtin_prefetch(b->next);
          self->used_ += nsize;
          return b;
        }
      }
      osize = 0;
    } else if (nsize == 0) {
      self->release(ptr, osize);
      self->used_ -= osize;
      return nullptr;
    }
    // Growth past the limit is refused: the engine raises "not enough memory" in the script
    // that asked, and the state stays usable. Shrinking and freeing always succeed. Once a
    // request was refused, an eighth more is allowed until the host has collected (the engine
    // does not collect on a failure): a script that caught the error can still end, and the
    // executor still build its result.
    if (nsize > osize && self->used_ + (nsize - osize) > self->cap_) {
      self->refused_ = true;
      self->updateCap();
      return nullptr;
    }
    void* out = self->resize(ptr, osize, nsize);
    if (out) self->used_ = self->used_ - osize + nsize;
    return out;
  }

  void setLimit(size_t bytes) {
    limit_ = bytes;
    updateCap();
  }
  // The refusal flag, cleared as it is read (the host has collected since).
  bool takeRefusal() {
    if (!refused_) return false;
    refused_ = false;
    updateCap();
    return true;
  }

  size_t used_ = 0;  // bytes of the blocks the engine holds

 private:
  void updateCap() {
    if (limit_ == 0) {
      cap_ = SIZE_MAX;
    } else {
      cap_ = refused_ ? limit_ + limit_ / 8 : limit_;
    }
  }

  size_t limit_ = 0;       // 0: none
  // What used_ may reach (the limit, an eighth more after a refusal), kept so that the common
  // path makes one comparison.
  size_t cap_ = SIZE_MAX;
  bool refused_ = false;   // a request was refused since the flag was last taken

  static constexpr size_t kGranule = 16;  // the engine's alignment
  static constexpr size_t kMaxSmall = 512;
  static constexpr size_t kClasses = kMaxSmall / kGranule;
  static constexpr size_t kSlabBytes = 64 * 1024;

  struct FreeBlock {
    FreeBlock* next;
  };
  // Large blocks carry a link in front, so that an abandoned state's memory can be given back
  // without the engine's help. 16 bytes keep the engine's alignment.
  struct LargeBlock {
    LargeBlock* prev;
    LargeBlock* next;
  };
  static_assert(sizeof(LargeBlock) == kGranule);
  LargeBlock large_{&large_, &large_};

  void link(LargeBlock* b) {
    b->prev = &large_;
    b->next = large_.next;
    large_.next->prev = b;
    large_.next = b;
  }
  static void unlink(LargeBlock* b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
  }
  void* takeLarge(size_t size) {
    auto* b = static_cast<LargeBlock*>(std::malloc(size + sizeof(LargeBlock)));
    if (!b) return nullptr;
    link(b);
    return b + 1;
  }
  void* resizeLarge(void* ptr, size_t size) {
    LargeBlock* b = static_cast<LargeBlock*>(ptr) - 1;
    unlink(b);
    auto* grown = static_cast<LargeBlock*>(std::realloc(b, size + sizeof(LargeBlock)));
    if (!grown) {
      link(b);  // the old block stays valid, as the engine expects
      return nullptr;
    }
    link(grown);
    return grown + 1;
  }
  void releaseLarge(void* ptr) {
    LargeBlock* b = static_cast<LargeBlock*>(ptr) - 1;
    unlink(b);
    std::free(b);
  }

  static size_t classOf(size_t size) { return (size + kGranule - 1) / kGranule - 1; }

  void* resize(void* ptr, size_t osize, size_t nsize) {
    if (!ptr) return take(nsize);
    // The engine gives a block's exact size back with it, which tells its class.
    if (osize <= kMaxSmall && nsize <= kMaxSmall && classOf(osize) == classOf(nsize)) return ptr;
    if (osize > kMaxSmall && nsize > kMaxSmall) return resizeLarge(ptr, nsize);
    void* fresh = take(nsize);
    if (!fresh) return nullptr;  // the old block stays valid, as the engine expects
    std::memcpy(fresh, ptr, osize < nsize ? osize : nsize);
    release(ptr, osize);
    return fresh;
  }

  void* take(size_t size) {
    if (size > kMaxSmall) return takeLarge(size);
    const size_t c = classOf(size);
    if (FreeBlock* b = free_[c]) {
      free_[c] = b->next;
      return b;
    }
    const size_t bytes = (c + 1) * kGranule;
    if (left_ < bytes) {
      void* slab = std::aligned_alloc(kGranule, kSlabBytes);
      if (!slab) return nullptr;
      slabs_.push_back(slab);
      cursor_ = static_cast<char*>(slab);
      left_ = kSlabBytes;
    }
    void* p = cursor_;
    cursor_ += bytes;
    left_ -= bytes;
    return p;
  }

  void release(void* ptr, size_t size) {
    if (size > kMaxSmall) return releaseLarge(ptr);
    auto* b = static_cast<FreeBlock*>(ptr);
    const size_t c = classOf(size);
    b->next = free_[c];
    free_[c] = b;
  }

  FreeBlock* free_[kClasses] = {};
  char* cursor_ = nullptr;
  size_t left_ = 0;
  std::vector<void*> slabs_;
};

int panic(lua_State* l) {
  const char* msg = lua_tostring(l, -1);
  std::fprintf(stderr, "PANIC: unprotected error in call to Lua API (%s)\n", msg ? msg : "?");
  std::fflush(stderr);
  return 0;
}

}  // namespace

State State::New(bool openLibs) {
  auto* memory = new StateAllocator();
  lua_State* l = lua_newstate(&StateAllocator::Alloc, memory);
  if (!l) {
    delete memory;
    return State();
  }
  lua_atpanic(l, panic);
  if (openLibs) luaL_openlibs(l);
  return State(l);
}

void State::Close() {
  if (!L) return;
  void* memory = nullptr;
  lua_Alloc alloc = lua_getallocf(L, &memory);
  lua_close(L);
  if (alloc == &StateAllocator::Alloc) delete static_cast<StateAllocator*>(memory);
  L = nullptr;
}

namespace {
StateAllocator* allocatorOf(lua_State* L) {
  void* memory = nullptr;
  lua_Alloc alloc = lua_getallocf(L, &memory);
  return alloc == &StateAllocator::Alloc ? static_cast<StateAllocator*>(memory) : nullptr;
}
}  // namespace

void State::SetMemoryLimit(size_t bytes) {
  if (StateAllocator* a = allocatorOf(L)) a->setLimit(bytes);
}

bool State::TakeMemoryRefusal() {
  StateAllocator* a = allocatorOf(L);
  return a && a->takeRefusal();
}

void State::Abandon() {
  if (!L) return;
  StateAllocator* a = allocatorOf(L);
  // The JIT's machine code lives in areas it maps itself, outside the allocator. Flushing
  // unmaps them and only touches the engine's own trace records, never running Lua code
  // (no trace event handler is ever attached here).
  luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_FLUSH);
  L = nullptr;
  delete a;  // every block of the state, without a look inside
}

void State::CollectGarbage() { lua_gc(L, LUA_GCCOLLECT, 0); }
void State::SetCollecting(bool on) { lua_gc(L, on ? LUA_GCRESTART : LUA_GCSTOP, 0); }

size_t State::MemoryBytes() const {
  return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
         static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

}  // namespace luajit
