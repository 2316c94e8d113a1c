#pragma once
// The 64-bit FNV-1a hash that keys the route and bytecode caches, and its fixed 8-byte form
// (least significant byte first) used as the cache key.
#include <array>
#include <cstdint>
#include <string_view>

namespace router {

inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;
inline constexpr uint64_t kFnvPrime = 1099511628211ull;

// Continues an FNV-1a hash over more bytes, so composite texts need not be concatenated.
constexpr uint64_t hashAppend(uint64_t h, std::string_view s) noexcept {
  for (unsigned char c : s) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

constexpr uint64_t hashString(std::string_view s) noexcept { return hashAppend(kFnvOffset, s); }

// The route-cache key text is method + ":" + path.
constexpr uint64_t routeHash(std::string_view method, std::string_view path) noexcept {
  return hashAppend(hashAppend(hashAppend(kFnvOffset, method), ":"), path);
}

struct HashKey {
  std::array<char, 8> bytes{};
  explicit constexpr HashKey(uint64_t h) noexcept {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((h >> (8 * i)) & 0xff);
  }
  std::string_view view() const noexcept { return {bytes.data(), bytes.size()}; }
};

}  // namespace router
