#pragma once
// Interruptible: a call into Lua that another thread may stop (the runner's time budget). The
// owning thread runs the call with CallInterruptible; a watchdog thread calls RequestStop when
// the time is up. The stop is a Lua error raised by a hook at the next bytecode the
// interpreter runs, and, for machine code the JIT compiled (which never looks at hooks), a
// signal that abandons the call outright: the engine state is then left in the middle of a
// trace and must be dropped with State::Abandon, never used or closed again.
#include <pthread.h>
#include <setjmp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

struct lua_State;

namespace luajit {

class State;

struct Interruptible {
  std::mutex mu;                 // orders a stop request against the end of the call
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};  // a stop was requested for the running call
  std::atomic<bool> abandoned{false};  // the call was left by the signal; the state is unusable
  std::chrono::steady_clock::time_point started{};
  std::chrono::steady_clock::time_point stopRequested{};
  pthread_t thread{};
  ::lua_State* L = nullptr;  // the engine state of the running call
  sigjmp_buf jump;
};

// From another thread: asks the running call to stop with the error message "request timed
// out" (a no-op when it is not running). Safe to repeat; from the second request on, the
// signal is sent as well when the call has not ended after the first.
void RequestStop(Interruptible& token);

}  // namespace luajit
