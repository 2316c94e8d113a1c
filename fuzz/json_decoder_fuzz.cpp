// libFuzzer target for the strict JSON decoder behind json_decode: any text decodes or fails
// with an error, leaving the Lua stack as it was or one value higher; what decodes encodes
// again, and that text decodes and encodes to itself.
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
  check(!luajit::PushJSON(L, once));
  std::string twice;
  check(!luajit::AppendJSON(L, -1, twice));
  check(twice == once);
  L.SetTop(top);
  return 0;
}
