#pragma once
// Small helpers shared by the session tests: hex texts for exact byte layouts, and a guard
// that moves the session clock for one test and puts it back.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "sessions/clock.h"

namespace sessions_test {

// "01 03 61" -> the bytes; blanks are ignored.
inline std::string fromHex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline std::string toHex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out.push_back(' ');
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

class ClockShift {
 public:
  ClockShift() = default;
  ~ClockShift() { sessions::SetClockOffsetForTesting(std::chrono::seconds(0)); }
  void set(int64_t seconds) { sessions::SetClockOffsetForTesting(std::chrono::seconds(seconds)); }
};

}  // namespace sessions_test
