// Guards against scripts that exhaust the native stack.
//
// The engine bounds recursion in Lua code by its own stack limit, but several library
// functions call back into Lua from C (a gsub replacement function, a sort comparator, a load
// reader, __tostring through print, the body of a coroutine): recursion through them grows the
// thread's C stack as well, and for gsub and coroutines it reaches the end of that stack long
// before the engine's limit (the process dies with SIGSEGV). Each of those functions is
// wrapped so that it first checks how much of the calling thread's stack is left, and fails
// with an ordinary Lua error when less than the reserve remains. The wrapper is a Lua function
// ending in a tail call, so error messages still name the function as called.
//
// string.format is left unwrapped: the JIT compiles it inline, and a wrapper would halve its
// speed in hot loops. Its only way back into Lua is __tostring, and recursion through it meets
// the engine's stack limit after at most about 4 MiB of C stack, so the reserve keeps that
// much free beyond the deepest guarded call.
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {
namespace {

// Stack kept free at every guarded call: unguarded recursion (string.format, see above) plus
// one guarded level (a gsub level takes about 8 KiB) and raising the error. On threads with
// small stacks it shrinks to a share of the stack, so that guarded functions stay usable.
constexpr uintptr_t kReserve = 4608 * 1024;

// The main thread's stack, without asking glibc: for that thread it reads all of
// /proc/self/maps, which costs a short script-mode run more than many scripts do. The kernel
// puts the program's file name first on a new stack, just under its top, and the stack may
// grow down to the stack limit from there. False on any other thread, or with no limit.
bool mainThreadStack(uintptr_t& bottom, size_t& size) {
  if (getpid() != gettid()) return false;
  rlimit rl{};
  if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  const long page = sysconf(_SC_PAGESIZE);
  if (name == nullptr || page <= 0) return false;
  const uintptr_t end = reinterpret_cast<uintptr_t>(name) + std::strlen(name) + 1 + sizeof(void*);
  const uintptr_t top = (end + page - 1) & ~static_cast<uintptr_t>(page - 1);
  if (top < rl.rlim_cur) return false;
  bottom = top - rl.rlim_cur;
  size = rl.rlim_cur;
  return true;
}

// The address below which the calling thread's stack counts as exhausted (stacks grow down),
// worked out once per thread; 0 when unknown.
uintptr_t stackLimit() {
  thread_local uintptr_t limit = [] {
    uintptr_t bottom = 0;
    size_t size = 0;
    if (!mainThreadStack(bottom, size)) {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
      void* addr = nullptr;
      const bool known = pthread_attr_getstack(&attr, &addr, &size) == 0;
      pthread_attr_destroy(&attr);
      if (!known) return uintptr_t{0};
      bottom = reinterpret_cast<uintptr_t>(addr);
    }
    const uintptr_t reserve = size / 8 * 5 < kReserve ? size / 8 * 5 : kReserve;
    return bottom + reserve;
  }();
  return limit;
}

int checkCStack(lua_State* L) {
  if (CStackLow()) {
    lua_pushliteral(L, "C stack overflow");
    return lua_error(L);
  }
  return 0;
}

constexpr const char* kGuardChunk = R"lua(
local check = ...
local function guard(f)
  return function(...)
    check()
    return f(...)
  end
end
string.gsub = guard(string.gsub)
table.sort = guard(table.sort)
load = guard(load)
dofile = guard(dofile)
print = guard(print)
local wrap = coroutine.wrap
coroutine.resume = guard(coroutine.resume)
coroutine.wrap = function(f)
  return guard(wrap(f))
end
)lua";

}  // namespace

bool CStackLow() {
  char here;
  const uintptr_t sp = reinterpret_cast<uintptr_t>(&here);
  const uintptr_t limit = stackLimit();
  return limit != 0 && sp < limit;
}

Error State::GuardCStack() {
  if (luaL_loadstring(L, kGuardChunk) != 0) {
    std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return errors::wrap("failed to install stack guards", errors::New(msg));
  }
  lua_pushcfunction(L, checkCStack);
  if (lua_pcall(L, 1, 0, 0) != 0) {
    std::string msg = lua_tostring(L, -1) ? lua_tostring(L, -1) : "";
    lua_pop(L, 1);
    return errors::wrap("failed to install stack guards", errors::New(msg));
  }
  return {};
}

}  // namespace luajit
