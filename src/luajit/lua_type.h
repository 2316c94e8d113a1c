#pragma once
// LuaType: the engine's type codes as an enumeration, with their text forms ("nil", "table",
// "none" for an index with no value, "unknown" for codes the engine never produces).
#include <fmt/format.h>

#include <string_view>

namespace luajit {

// The values equal the engine's LUA_T* codes; any int converts with static_cast.
enum class LuaType : int {
  None = -1,
  Nil = 0,
  Boolean = 1,
  LightUserdata = 2,
  Number = 3,
  String = 4,
  Table = 5,
  Function = 6,
  Userdata = 7,
  Thread = 8,
};

// "none", "nil", "boolean", "lightuserdata", "number", "string", "table", "function",
// "userdata", "thread"; "unknown" for any other value.
std::string_view String(LuaType t) noexcept;

}  // namespace luajit

template <>
struct fmt::formatter<luajit::LuaType> : fmt::formatter<std::string_view> {
  auto format(luajit::LuaType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(luajit::String(t), ctx);
  }
};
