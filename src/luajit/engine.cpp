// Callbacks and one-step load/run helpers handed to the engine.
#include "luajit/detail/engine.h"

#include <cstdlib>
#include <cstring>

namespace luajit {

// Samples tables to classify their elements, moves bytecode in and out of the engine, and bundles
// loading with a protected call. The load and run helpers return the engine's status; a nonzero
// one comes with the error value on top of the stack, left for the caller to pop. The dump writer
// and the reader keep their progress in the struct passed as ud.
int sample_array_type(lua_State* L, int t, int n, bool raw) {
  bool allInts = true, allNums = true, allStrs = true, allBools = true;
  const int sample = n < 5 ? n : 5;
  for (int i = 1; i <= sample; ++i) {
    pushElement(L, t, i, raw);  // [.. v]
    const int type = lua_type(L, -1);
    if (type == LUA_TNUMBER) {
      const double x = lua_tonumber(L, -1);
      allStrs = allBools = false;
      // Whole within 64 bits; NaN and huge magnitudes fail the round trip. The range test
      // keeps the cast defined.
      const bool integral = x >= -9223372036854775808.0 && x < 9223372036854775808.0 &&
                            x == static_cast<double>(static_cast<int64_t>(x));
      if (!integral) allInts = false;
      // An earlier string or boolean has cleared allNums, so the mix is settled here. The element
      // is popped first to leave the stack unchanged.
      if (!allNums) { lua_pop(L, 1); return kArrayMixed; }
    } else if (type == LUA_TSTRING) {
      allInts = allNums = allBools = false;
      if (!allStrs) { lua_pop(L, 1); return kArrayMixed; }
    } else if (type == LUA_TBOOLEAN) {
      allInts = allNums = allStrs = false;
      if (!allBools) { lua_pop(L, 1); return kArrayMixed; }
    } else {
      lua_pop(L, 1);
      return kArrayMixed;
    }
    lua_pop(L, 1);
  }
  // Tested before allNums, because whole numbers leave both flags set: 1, 2 gives integers and 1,
  // 2.5 gives numbers.
  if (allInts) return kArrayIntegers;
  if (allNums) return kArrayNumbers;
  if (allStrs) return kArrayStrings;
  if (allBools) return kArrayBooleans;
  return kArrayMixed;
}

int buffered_bytecode_writer(lua_State*, const void* p, size_t len, void* ud) {
  auto* b = static_cast<BytecodeBuffer*>(ud);
  if (b->size + len > b->capacity) {
    // Doubling keeps reallocations few: with capacity 1024, 1000 bytes stored and 1500 arriving,
    // 2500 are needed and cap goes to 2048, then 4096.
    uint64_t cap = b->capacity ? b->capacity : 1024;
    while (cap < b->size + len) cap *= 2;
    void* grown = std::realloc(b->buf, cap);
    if (!grown) return 1;  // the old block stays valid; the dump stops with status 1
    b->buf = static_cast<char*>(grown);
    b->capacity = cap;
  }
  if (len) std::memcpy(b->buf + b->size, p, len);
  b->size += len;
  return 0;
}

const char* bytecode_reader(lua_State*, void* ud, size_t* size) {
  auto* r = static_cast<BytecodeReaderState*>(ud);
  if (r->remaining == 0) {
    *size = 0;
    return nullptr;
  }
  *size = r->remaining;
  // Makes the next call return null with size 0, which tells the engine the input has ended. The
  // block must stay valid until the load returns.
  r->remaining = 0;
  return r->data;
}

int load_bytecode(lua_State* L, const char* data, size_t len, const char* name) {
  BytecodeReaderState r{data, len};
  return lua_loadx(L, bytecode_reader, &r, name, "b");
}

int load_and_run_bytecode(lua_State* L, const char* data, size_t len, const char* name,
                          int nresults) {
  int status = load_bytecode(L, data, len, name);
  // A failed load leaves its message where a failed lua_pcall would, so callers handle both alike.
  if (status != 0) return status;
  return lua_pcall(L, 0, nresults, 0);
}

int do_string(lua_State* L, const char* code) {
  int status = luaL_loadstring(L, code);
  if (status != 0) return status;
  return lua_pcall(L, 0, 0, 0);
}

int do_file(lua_State* L, const char* path) {
  int status = luaL_loadfile(L, path);
  if (status != 0) return status;
  return lua_pcall(L, 0, 0, 0);
}

int execute_with_results(lua_State* L, const char* code, bool allResults) {
  int status = luaL_loadstring(L, code);
  if (status != 0) return status;
  return lua_pcall(L, 0, allResults ? LUA_MULTRET : 0, 0);
}

}  // namespace luajit
