// Stopping a running call from another thread.
//
// A count hook, set from the watchdog thread (lua_sethook is safe to call asynchronously, it
// is how the engine's own command line handles Ctrl-C), raises the error at the next
// instruction the interpreter executes, and at every instruction after that, so a script that
// catches it with pcall cannot carry on. Compiled traces never consult hooks, so a loop the
// JIT compiled (`while true do end`) never sees it. For those the watchdog sends a signal to
// the running thread; the handler leaves the call with siglongjmp, but only when the thread
// was interrupted in machine code of no loaded object, i.e. in a trace: there it holds no lock
// and is inside no allocation, so jumping out loses nothing but the engine state itself. When
// the signal lands in C code (the interpreter, a library function, malloc) the handler
// returns and the next tick tries again.
#include "luajit/interrupt.h"

#include <link.h>
#include <signal.h>
#include <ucontext.h>

#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {
namespace {

thread_local Interruptible* tRunning = nullptr;

int stopSignal() { return SIGRTMIN + 5; }

// Executable segments of every loaded object, refreshed by the watchdog before each signal
// and read by the handler (plain loads of values published before pthread_kill).
constexpr int kMaxRanges = 1024;
struct Range {
  uintptr_t lo, hi;
};
Range gRanges[kMaxRanges];
std::atomic<int> gRangeCount{0};
std::mutex gRangesMu;

int collectRange(dl_phdr_info* info, size_t, void* data) {
  int& n = *static_cast<int*>(data);
  for (int i = 0; i < info->dlpi_phnum && n < kMaxRanges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    gRanges[n++] = {lo, lo + ph.p_memsz};
  }
  return 0;
}

void refreshRanges() {
  std::lock_guard lock(gRangesMu);
  gRangeCount.store(0, std::memory_order_release);
  int n = 0;
  dl_iterate_phdr(collectRange, &n);
  gRangeCount.store(n, std::memory_order_release);
}

bool inLoadedCode(uintptr_t pc) {
  const int n = gRangeCount.load(std::memory_order_acquire);
  if (n == 0) return true;  // unknown: never jump
  for (int i = 0; i < n; ++i) {
    if (pc >= gRanges[i].lo && pc < gRanges[i].hi) return true;
  }
  return false;
}

void onStopSignal(int, siginfo_t*, void* context) {
  Interruptible* t = tRunning;
  if (!t || !t->running.load() || !t->stopping.load()) return;
  const auto* uc = static_cast<const ucontext_t*>(context);
  const auto pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  if (inLoadedCode(pc)) return;
  t->abandoned.store(true);
  siglongjmp(t->jump, 1);
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onStopSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(stopSignal(), &sa, nullptr);
  });
}

void timeoutHook(lua_State* L, lua_Debug*) {
  Interruptible* t = tRunning;
  // Only inside the interruptible call: the hook may fire in code the host runs later (a
  // metamethod met while converting the result), where an error would not be caught.
  if (t && t->running.load() && t->stopping.load()) luaL_error(L, "request timed out");
}

}  // namespace

void RequestStop(Interruptible& token) {
  std::lock_guard lock(token.mu);
  if (!token.running.load()) return;
  if (!token.stopping.load()) {
    token.stopping.store(true);
    token.stopRequested = std::chrono::steady_clock::now();
    lua_sethook(token.L, timeoutHook, LUA_MASKCOUNT | LUA_MASKCALL | LUA_MASKRET, 1);
    return;
  }
  installHandler();
  refreshRanges();
  pthread_kill(token.thread, stopSignal());
}

Error State::CallInterruptible(int nargs, int nresults, Interruptible& token) {
  installHandler();
  {
    std::lock_guard lock(token.mu);
    token.L = L;
    token.thread = pthread_self();
    token.abandoned.store(false);
    token.stopping.store(false);
    token.started = std::chrono::steady_clock::now();
    tRunning = &token;
    token.running.store(true);
  }
  Error err;
  if (sigsetjmp(token.jump, 0) == 0) {
    err = Call(nargs, nresults);
  } else {
    // Left by the signal: it is still blocked on this thread (the mask was not saved, which
    // would cost a system call on every execution).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, stopSignal());
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    err = errors::New("request timed out (stopped in compiled code)");
  }
  std::lock_guard lock(token.mu);
  token.running.store(false);
  tRunning = nullptr;
  if (token.stopping.load()) {
    if (!token.abandoned.load()) lua_sethook(L, nullptr, 0, 0);
    token.stopping.store(false);
  }
  return err;
}

}  // namespace luajit
