#pragma once
// StackGuard: puts the stack top back where it found it on every way out of a scope (early
// returns on errors included), unless released. release(pushed) says the scope leaves
// `pushed` more slots than it found, and checks that in builds with assertions.
#include <cassert>

#include "luajit/state.h"

namespace luajit {

class StackGuard {
 public:
  explicit StackGuard(State& L) : L_(L), base_(L.GetTop()) {}
  ~StackGuard() {
    if (!released_) L_.SetTop(base_);
  }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

  // The top when the guard was made.
  int base() const { return base_; }
  // Keeps what the scope pushed.
  void release(int pushed) {
    assert(L_.GetTop() == base_ + pushed);
    (void)pushed;
    released_ = true;
  }
  // Leaves the stack alone: the state must not be touched again (see State::Abandon).
  void forget() { released_ = true; }

 private:
  State& L_;
  const int base_;
  bool released_ = false;
};

}  // namespace luajit
