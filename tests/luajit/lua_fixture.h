#pragma once
// A fresh state with the standard libraries per test, and a helper that runs setup code.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/text.h"
#include "luajit/state.h"

// Readable failure output: the kind and the %v form.
inline void PrintTo(const HostValue& v, std::ostream* os) {
  *os << text::typeName(v) << " " << text::toText(v);
}

class LuaTest : public ::testing::Test {
 protected:
  luajit::ScopedState owned;
  luajit::State& s = owned.get();

  // Runs code that must succeed and leaves its results on the stack.
  int run(const std::string& code) {
    auto n = s.Execute(code);
    EXPECT_TRUE(n.ok()) << n.error().text();
    return n.ok() ? *n : 0;
  }
};
