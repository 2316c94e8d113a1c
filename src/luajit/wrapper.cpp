// State creation and end, type texts, memory.
#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {

// The header mirrors the engine's constants so that it need not include lua.h.
static_assert(kRegistryIndex == LUA_REGISTRYINDEX);
static_assert(kEnvironIndex == LUA_ENVIRONINDEX);
static_assert(kGlobalsIndex == LUA_GLOBALSINDEX);
static_assert(UpvalueIndex(1) == lua_upvalueindex(1));
static_assert(kMultRet == LUA_MULTRET);
static_assert(kStatusYield == LUA_YIELD && kErrRun == LUA_ERRRUN && kErrSyntax == LUA_ERRSYNTAX &&
              kErrMem == LUA_ERRMEM && kErrErr == LUA_ERRERR && kErrFile == LUA_ERRFILE);
static_assert(static_cast<int>(LuaType::None) == LUA_TNONE &&
              static_cast<int>(LuaType::Nil) == LUA_TNIL &&
              static_cast<int>(LuaType::Boolean) == LUA_TBOOLEAN &&
              static_cast<int>(LuaType::LightUserdata) == LUA_TLIGHTUSERDATA &&
              static_cast<int>(LuaType::Number) == LUA_TNUMBER &&
              static_cast<int>(LuaType::String) == LUA_TSTRING &&
              static_cast<int>(LuaType::Table) == LUA_TTABLE &&
              static_cast<int>(LuaType::Function) == LUA_TFUNCTION &&
              static_cast<int>(LuaType::Userdata) == LUA_TUSERDATA &&
              static_cast<int>(LuaType::Thread) == LUA_TTHREAD);

std::string_view String(LuaType t) noexcept {
  switch (t) {
    case LuaType::None: return "none";
    case LuaType::Nil: return "nil";
    case LuaType::Boolean: return "boolean";
    case LuaType::LightUserdata: return "lightuserdata";
    case LuaType::Number: return "number";
    case LuaType::String: return "string";
    case LuaType::Table: return "table";
    case LuaType::Function: return "function";
    case LuaType::Userdata: return "userdata";
    case LuaType::Thread: return "thread";
  }
  return "unknown";
}

State State::New(bool openLibs) {
  lua_State* l = luaL_newstate();
  if (!l) return State();
  if (openLibs) luaL_openlibs(l);
  return State(l);
}

void State::Close() {
  if (!L) return;
  lua_close(L);
  L = nullptr;
}

void State::CollectGarbage() { lua_gc(L, LUA_GCCOLLECT, 0); }

size_t State::MemoryBytes() const {
  return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
         static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
}

}  // namespace luajit
