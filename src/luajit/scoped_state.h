#pragma once
// ScopedState: owns a State and closes it when it goes out of scope (tests, short-lived
// compile states). It does not touch the host function registry: Cleanup stays explicit.
#include <utility>

#include "luajit/state.h"

namespace luajit {

class ScopedState {
 public:
  explicit ScopedState(bool openLibs = true) : s_(State::New(openLibs)) {}
  explicit ScopedState(State s) noexcept : s_(s) {}
  ScopedState(const ScopedState&) = delete;
  ScopedState& operator=(const ScopedState&) = delete;
  ScopedState(ScopedState&& o) noexcept : s_(std::exchange(o.s_, State())) {}
  ScopedState& operator=(ScopedState&& o) noexcept {
    if (this != &o) {
      s_.Close();
      s_ = std::exchange(o.s_, State());
    }
    return *this;
  }
  ~ScopedState() { s_.Close(); }

  State& operator*() noexcept { return s_; }
  State* operator->() noexcept { return &s_; }
  State& get() noexcept { return s_; }
  explicit operator bool() const noexcept { return static_cast<bool>(s_); }

 private:
  State s_;
};

}  // namespace luajit
