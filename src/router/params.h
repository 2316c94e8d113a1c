#pragma once
// Params: the path parameters bound by one route match, at most 20 name/value pairs in the
// order they were bound (outermost directory first). Names may repeat; a reader that wants one
// value per name takes the last binding, which is the innermost directory's.
#include <array>
#include <string>
#include <string_view>

namespace router {

struct Params {
  static constexpr int kCapacity = 20;

  std::array<std::string, kCapacity> Keys;
  std::array<std::string, kCapacity> Values;
  int Count = 0;

  // Appends a binding; a binding beyond the capacity is dropped (the match itself goes on).
  void add(std::string_view key, std::string_view value) {
    if (Count >= kCapacity) return;
    Keys[Count].assign(key);
    Values[Count].assign(value);
    ++Count;
  }

  // Value of the innermost binding named key, or nullptr.
  const std::string* find(std::string_view key) const {
    for (int i = Count - 1; i >= 0; --i) {
      if (Keys[i] == key) return &Values[i];
    }
    return nullptr;
  }
};

}  // namespace router
