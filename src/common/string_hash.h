#pragma once
// Transparent string hashing, so hash maps keyed by std::string can be probed with string_view.
#include <functional>
#include <string>
#include <string_view>

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
