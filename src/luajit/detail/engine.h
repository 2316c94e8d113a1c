#pragma once
// The engine-facing part of the binding: the few functions that hand callbacks and raw
// buffers to LuaJIT. Internal to src/luajit (it includes lua.h; nothing outside may).
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace luajit {

// Growable block the writer appends dump pieces to (malloc/realloc, released by the owner).
struct BytecodeBuffer {
  char* buf = nullptr;
  uint64_t size = 0;
  uint64_t capacity = 0;
};

// The bytes of one load: handed to the engine in a single piece.
struct BytecodeReaderState {
  const char* data = nullptr;
  size_t remaining = 0;
};

// Sampling classes of a Lua table's first elements.
enum ArrayClass : int { kArrayMixed = 0, kArrayIntegers = 1, kArrayNumbers = 2, kArrayStrings = 3,
                        kArrayBooleans = 4 };

// Element reads go through lua_gettable so that __index applies; a table without a
// metatable has no metamethods, and the raw read gives the same value faster.
inline bool readsRaw(lua_State* L, int t) {
  if (!lua_getmetatable(L, t)) return true;
  lua_pop(L, 1);
  return false;
}
inline void pushElement(lua_State* L, int t, int i, bool raw) {
  if (raw) {
    lua_rawgeti(L, t, i);
  } else {
    lua_pushinteger(L, i);
    lua_gettable(L, t);
  }
}

// Classifies the table at the absolute index t (length n > 0) from its first min(n, 5)
// elements. Leaves the stack unchanged. raw: the table has no metatable (see readsRaw).
int sample_array_type(lua_State* L, int t, int n, bool raw);
inline int sample_array_type(lua_State* L, int t, int n) {
  return sample_array_type(L, t, n, readsRaw(L, t));
}

int buffered_bytecode_writer(lua_State* L, const void* p, size_t len, void* ud);
const char* bytecode_reader(lua_State* L, void* ud, size_t* size);

// Binary chunks only: source text handed to these fails to load.
int load_bytecode(lua_State* L, const char* data, size_t len, const char* name);
int load_and_run_bytecode(lua_State* L, const char* data, size_t len, const char* name,
                          int nresults);
int do_string(lua_State* L, const char* code);
int do_file(lua_State* L, const char* path);
int execute_with_results(lua_State* L, const char* code, bool allResults);

// The single native entry point of every host function closure.
int hostFunctionWrapper(lua_State* L);

}  // namespace luajit
