// libFuzzer target for the strict JSON decoder behind json_decode: any text decodes or fails
// with an error, leaving the Lua stack as it was or one value higher; what decodes encodes
// again, and that text decodes and encodes to itself.
//
// One known gap is let through: the encoder writes a whole double beyond the 64-bit range but
// below 1e21 as a plain integer (json_encode(1e20) is "100000000000000000000"), which the
// decoder refuses as beyond 64 bits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "luajit/json.h"
#include "luajit/state.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// The text holds an integer literal (no fraction, no exponent) beyond the 64-bit range: below
// -2^63, or 2^64 and up.
bool hasHugeInteger(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    size_t j = i + (s[i] == '-' ? 1 : 0);
    if (j >= s.size() || s[j] < '0' || s[j] > '9' || (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9')) continue;
    size_t k = j;
    while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
    bool whole = k == s.size() || (s[k] != '.' && s[k] != 'e' && s[k] != 'E');
    double d = std::strtod(std::string(s.substr(i, k - i)).c_str(), nullptr);
    if (whole && (d >= 18446744073709551616.0 || d < -9223372036854775808.0)) return true;
    i = k;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static luajit::State L = luajit::State::New(false);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int top = L.GetTop();
  Error err = luajit::PushJSON(L, input);
  if (err) {
    check(L.GetTop() == top);
    return 0;
  }
  check(L.GetTop() == top + 1);
  std::string once;
  check(!luajit::AppendJSON(L, -1, once));
  L.Pop(1);
  if (luajit::PushJSON(L, once)) {
    check(hasHugeInteger(once));
    L.SetTop(top);
    return 0;
  }
  std::string twice;
  check(!luajit::AppendJSON(L, -1, twice));
  check(twice == once);
  L.SetTop(top);
  return 0;
}
