#include "luajit/stack_guard.h"

#include <gtest/gtest.h>

#include "luajit/scoped_state.h"

namespace {

// A function with early returns, as the guard's users have them.
int pushThenMaybeStop(luajit::State& L, int stopAfter, bool keep) {
  luajit::StackGuard stack(L);
  for (int i = 1; i <= 3; ++i) {
    L.PushNumber(i);
    if (i == stopAfter) return -1;
  }
  if (keep) stack.release(3);
  return 0;
}

TEST(StackGuard, EveryEarlyReturnLeavesTheStackAsItWasFound) {
  luajit::ScopedState L;
  L->PushString("below");
  for (int stop : {1, 2, 3}) {
    EXPECT_EQ(pushThenMaybeStop(*L, stop, true), -1);
    EXPECT_EQ(L->GetTop(), 1) << "stopped after " << stop;
  }
  EXPECT_EQ(pushThenMaybeStop(*L, 0, false), 0);
  EXPECT_EQ(L->GetTop(), 1);
  EXPECT_EQ(L->ToString(1), "below");
}

TEST(StackGuard, ReleasedKeepsWhatTheScopePushed) {
  luajit::ScopedState L;
  EXPECT_EQ(pushThenMaybeStop(*L, 0, true), 0);
  ASSERT_EQ(L->GetTop(), 3);
  EXPECT_EQ(L->ToNumber(3), 3);
}

TEST(StackGuard, PopsBelowTheBaseAreNotUndone) {
  // SetTop can only cut: a scope that popped what it found is the caller's bug to see.
  luajit::ScopedState L;
  L->PushNumber(1);
  L->PushNumber(2);
  {
    luajit::StackGuard stack(*L);
    EXPECT_EQ(stack.base(), 2);
    L->Pop(1);
    L->PushNumber(9);
    L->PushNumber(10);
  }
  ASSERT_EQ(L->GetTop(), 2);
  EXPECT_EQ(L->ToNumber(2), 9);
}

}  // namespace
