#include "luajit/template_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace {

// Counts the engine's allocations, so that a table growing after it was made shows.
struct Counter {
  long allocations = 0;
};

void* countingAlloc(void* ud, void* ptr, size_t osize, size_t nsize) {
  (void)osize;
  if (nsize == 0) {
    std::free(ptr);
    return nullptr;
  }
  if (nsize > (ptr ? osize : 0)) ++static_cast<Counter*>(ud)->allocations;
  return std::realloc(ptr, nsize);
}

int appendDump(lua_State*, const void* p, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
  return 0;
}

// A deterministic text of a value: tables with their keys sorted.
constexpr const char* kShow = R"(
local function show(v)
  if type(v) ~= "table" then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}#" .. #v
end
return show
)";

class TemplateKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    L = lua_newstate(countingAlloc, &count);
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    ASSERT_EQ(luaL_dostring(L, kShow), 0);
    showRef = luaL_ref(L, LUA_REGISTRYINDEX);
  }
  void TearDown() override { lua_close(L); }

  std::string dump(const std::string& source) {
    EXPECT_EQ(luaL_loadbuffer(L, source.data(), source.size(), "=case"), 0) << lua_tostring(L, -1);
    std::string bc;
    lua_dump(L, appendDump, &bc);
    lua_pop(L, 1);
    return bc;
  }
  // Loads a chunk (source or bytecode), runs it with arg, and gives the shown result and the
  // allocations the run made.
  std::pair<std::string, long> run(const std::string& chunk, bool arg) {
    EXPECT_EQ(luaL_loadbuffer(L, chunk.data(), chunk.size(), "=case"), 0) << lua_tostring(L, -1);
    lua_gc(L, LUA_GCSTOP, 0);
    const long before = count.allocations;
    lua_pushboolean(L, arg);
    EXPECT_EQ(lua_pcall(L, 1, 1, 0), 0) << lua_tostring(L, -1);
    const long made = count.allocations - before;
    lua_gc(L, LUA_GCRESTART, 0);
    lua_rawgeti(L, LUA_REGISTRYINDEX, showRef);
    lua_insert(L, -2);
    EXPECT_EQ(lua_pcall(L, 1, 1, 0), 0);
    std::string shown = lua_tostring(L, -1);
    lua_pop(L, 1);
    return {shown, made};
  }

  Counter count;
  lua_State* L = nullptr;
  int showRef = LUA_NOREF;
};

// Every case is a table built by a constructor that mixes constant and computed fields. The
// chunk loaded from the rewritten dump must build the same value as the source, with no more
// allocations than the source's (the table born at its size), where the plain dump grows it.
TEST_F(TemplateKeys, LoadedCodeBuildsTheSameTablesAtTheirFullSize) {
  struct Case {
    const char* name;
    const char* source;
    bool plainGrows;  // the plain dump makes the table grow: the fault this rewriting mends
  } cases[] = {
      {"nested records", R"(local x = ...
        return { ok = true, name = "bench", items = { 1, 2 }, user = { id = 42, roles = { "admin", tostring(x) } } })", true},
      {"computed array items after constant ones", "local x = ... return { 'a', 'b', tostring(x), x }", true},
      {"a later store may not happen", R"(local x = ... local t = { a = 1, b = {} }
        if x then t.a = 'changed' end return t)", false},
      {"a key given twice", "local x = ... return { a = 1, b = 2, a = x }", false},
      {"integer keys beside computed ones", "local x = ... return { [3] = 'c', k = 1, x, tostring(x) }", false},
      {"a constructor in a loop", R"(local x = ... local out = {}
        for i = 1, 3 do out[i] = { i = 1, v = i, w = x } end return out)", true},
  };
  for (const Case& c : cases) {
    const std::string plain = dump(c.source);
    const std::string kept = luajit::KeepTemplateKeys(L, plain);
    for (bool arg : {true, false}) {
      auto [want, sourceAllocs] = run(c.source, arg);
      auto [plainShown, plainAllocs] = run(plain, arg);
      auto [got, keptAllocs] = run(kept, arg);
      EXPECT_EQ(got, want) << c.name;
      EXPECT_EQ(plainShown, want) << c.name;
      EXPECT_EQ(keptAllocs, sourceAllocs) << c.name << " (plain dump: " << plainAllocs << ")";
      if (c.plainGrows) {
        EXPECT_GT(plainAllocs, sourceAllocs) << c.name;
      }
    }
  }
}

TEST_F(TemplateKeys, WhatItCannotReadIsLeftAsItIs) {
  const std::string plain = dump("return { a = 1, b = ... }");
  const std::string cases[] = {
      "",
      "not bytecode at all",
      plain.substr(0, plain.size() / 2),  // cut short
      plain + "trailing",
  };
  for (const std::string& bc : cases) EXPECT_EQ(luajit::KeepTemplateKeys(L, bc), bc);
  // A dump with nothing to add comes back byte for byte.
  const std::string none = dump("local t = {} t.a = 1 return t");
  EXPECT_EQ(luajit::KeepTemplateKeys(L, none), none);
}

}  // namespace
