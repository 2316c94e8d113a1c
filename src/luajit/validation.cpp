// Argument checks used by host functions.
#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {

Error State::CheckMinArgs(int n) {
  const int got = lua_gettop(L);
  if (got < n) return errors::format("expected at least {} arguments, got {}", n, got);
  return {};
}

Error State::CheckExactArgs(int n) {
  const int got = lua_gettop(L);
  if (got != n) return errors::format("expected exactly {} arguments, got {}", n, got);
  return {};
}

Error State::CheckArgs(std::span<const ArgSpec> specs) {
  const int got = lua_gettop(L);
  for (size_t k = 0; k < specs.size(); ++k) {
    const ArgSpec& want = specs[k];
    const int i = static_cast<int>(k) + 1;
    if (i > got) {
      // The remaining descriptions are not looked at.
      if (want.Required) return errors::format("missing argument {}: {}", i, want.Name);
      return {};
    }
    if (!want.Required && lua_type(L, i) == LUA_TNIL) continue;
    // An argument description without a predicate accepts any value that is present.
    if (want.Check && !want.Check(*this, i)) {
      return errors::format("argument {} ({}) must be {}", i, want.Name, want.Type);
    }
  }
  return {};
}

Error State::CheckArgs(std::initializer_list<ArgSpec> specs) {
  return CheckArgs(std::span<const ArgSpec>(specs.begin(), specs.size()));
}

}  // namespace luajit
