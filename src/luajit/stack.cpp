// Stack, type, scalar, table and field primitives: one engine call each, unprotected.
#include <cstdint>

#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {

int State::GetTop() const { return lua_gettop(L); }
void State::SetTop(int index) { lua_settop(L, index); }
void State::PushCopy(int index) { lua_pushvalue(L, index); }
void State::Pop(int n) {
  // Turns a count into an index from the top: with 5 values, Pop(2) becomes lua_settop(-3) and
  // leaves 3. The test matters for negative counts, since Pop(-1) would otherwise become
  // lua_settop(0) and empty the stack.
  if (n > 0) lua_settop(L, -n - 1);
}
void State::Remove(int index) { lua_remove(L, index); }
void State::Insert(int index) { lua_insert(L, index); }
bool State::CheckStack(int n) { return lua_checkstack(L, n) != 0; }

// Pins a top-relative index to a fixed slot so that it survives later pushes: with 5 values, -1
// gives 5 and -2 gives 4. The registry, environment, globals and upvalue pseudo-indices lie at or
// below LUA_REGISTRYINDEX and must not be shifted.
int State::absIndex(int index) const {
  if (index > 0 || index <= LUA_REGISTRYINDEX) return index;
  return lua_gettop(L) + index + 1;
}

LuaType State::GetType(int index) const { return static_cast<LuaType>(lua_type(L, index)); }
bool State::IsNil(int index) const { return lua_type(L, index) == LUA_TNIL; }
bool State::IsBoolean(int index) const { return lua_type(L, index) == LUA_TBOOLEAN; }
bool State::IsTable(int index) const { return lua_type(L, index) == LUA_TTABLE; }
bool State::IsFunction(int index) const { return lua_type(L, index) == LUA_TFUNCTION; }
bool State::IsNumber(int index) const { return lua_isnumber(L, index) != 0; }
bool State::IsString(int index) const { return lua_isstring(L, index) != 0; }
bool State::ToBoolean(int index) const { return lua_toboolean(L, index) != 0; }
double State::ToNumber(int index) const { return lua_tonumber(L, index); }
void* State::ToUserdata(int index) const { return lua_touserdata(L, index); }

// The in-place conversion of a number rewrites the stack slot, so this must not be used on a key
// that Next still needs. An empty view can mean an empty string or a value with no text form.
std::string_view State::ToStringView(int index) {
  size_t len = 0;
  const char* s = lua_tolstring(L, index, &len);
  return s ? std::string_view(s, len) : std::string_view();
}

std::string State::ToString(int index) { return std::string(ToStringView(index)); }

void State::PushNil() { lua_pushnil(L); }
void State::PushBoolean(bool b) { lua_pushboolean(L, b ? 1 : 0); }
void State::PushNumber(double n) { lua_pushnumber(L, n); }
void State::PushString(std::string_view s) { lua_pushlstring(L, s.data(), s.size()); }
void State::PushLightUserdata(void* p) { lua_pushlightuserdata(L, p); }
void State::PushCFunction(CFunction fn) { lua_pushcfunction(L, fn); }
void State::RaiseError() {
  lua_error(L);
  __builtin_unreachable();
}
const void* State::ToPointer(int index) const { return lua_topointer(L, index); }

void State::CreateTable(int narr, int nrec) { lua_createtable(L, narr, nrec); }
void State::NewTable() { lua_createtable(L, 0, 0); }
void State::GetTable(int index) { lua_gettable(L, index); }
void State::SetTable(int index) { lua_settable(L, index); }
void State::RawGet(int index) { lua_rawget(L, index); }
void State::RawSet(int index) { lua_rawset(L, index); }
void State::RawGetI(int index, int n) { lua_rawgeti(L, index, n); }
void State::RawSetI(int index, int n) { lua_rawseti(L, index, n); }
bool State::Next(int index) { return lua_next(L, index) != 0; }
void State::GetField(int index, ZString name) { lua_getfield(L, index, name.c_str()); }
void State::SetField(int index, ZString name) { lua_setfield(L, index, name.c_str()); }
int State::GetTableLength(int index) const { return static_cast<int>(lua_objlen(L, index)); }
void State::GetGlobal(ZString name) { lua_getfield(L, LUA_GLOBALSINDEX, name.c_str()); }
void State::SetGlobal(ZString name) { lua_setfield(L, LUA_GLOBALSINDEX, name.c_str()); }
void State::SetMetatable(int index) { lua_setmetatable(L, index); }
bool State::GetMetatable(int index) { return lua_getmetatable(L, index) != 0; }
// A nil on top yields LUA_REFNIL instead of a new slot; PushRef then pushes nil for it and Unref
// ignores it.
int State::Ref() { return luaL_ref(L, LUA_REGISTRYINDEX); }
void State::PushRef(int ref) { lua_rawgeti(L, LUA_REGISTRYINDEX, ref); }
void State::Unref(int ref) { luaL_unref(L, LUA_REGISTRYINDEX, ref); }
bool State::SetGlobalsEnvironment(int index) {
  // Resolved before the push below, after which an index of -1 would name the globals table
  // instead of the function. lua_setfenv pops that table even when it fails, so the stack ends as
  // it began.
  const int t = absIndex(index);
  lua_pushvalue(L, LUA_GLOBALSINDEX);
  return lua_setfenv(L, t) != 0;
}

std::string State::GetFieldString(int index, ZString name, std::string_view def) {
  lua_getfield(L, index, name.c_str());
  // The text is copied out before the pop, while the field is still on the stack. A number field
  // such as 42 reads as "42", and only the pushed copy is converted, not the value held in the
  // table.
  std::string out = lua_isstring(L, -1) ? ToString(-1) : std::string(def);
  lua_pop(L, 1);
  return out;
}

double State::GetFieldNumber(int index, ZString name, double def) {
  lua_getfield(L, index, name.c_str());
  double out = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : def;
  lua_pop(L, 1);
  return out;
}

bool State::GetFieldBool(int index, ZString name, bool def) {
  lua_getfield(L, index, name.c_str());
  // No truthiness here: a field holding 0 or "yes" gives def, although ToBoolean would call either
  // true.
  bool out = lua_type(L, -1) == LUA_TBOOLEAN ? lua_toboolean(L, -1) != 0 : def;
  lua_pop(L, 1);
  return out;
}

void State::forEachArray(int index, bool (*visit)(void*, int, State&), void* ctx) {
  const int t = absIndex(index);
  // The length is read once, so elements that visit appends are not reached, and a hole below n is
  // visited as nil.
  const int n = GetTableLength(t);
  for (int i = 1; i <= n; ++i) {
    lua_pushinteger(L, i);
    lua_gettable(L, t);  // [.. t[i]]
    const bool more = visit(ctx, i, *this);
    lua_pop(L, 1);
    if (!more) break;
  }
}

namespace {
// Tests the exact type, so lua_tolstring cannot return null for a value accepted here and the
// views built from it are valid.
bool isScalarText(lua_State* L, int idx) {
  const int t = lua_type(L, idx);
  return t == LUA_TSTRING || t == LUA_TNUMBER;
}
}  // namespace

// visit must not add new keys to the table being walked, because lua_next is undefined after such
// an assignment.
void State::forEachTableKV(int index, bool (*visit)(void*, std::string_view, std::string_view),
                           void* ctx) {
  const int t = absIndex(index);
  lua_pushnil(L);  // [.. nil] first key
  while (lua_next(L, t) != 0) {  // [.. key value]
    if (isScalarText(L, -2) && isScalarText(L, -1)) {
      // lua_tolstring on a numeric key would turn the key slot into a string and derail
      // lua_next, so numbers are read from a copy; the value slot may convert in place.
      lua_pushvalue(L, -2);  // [.. key value keycopy]
      size_t klen = 0, vlen = 0;
      const char* k = lua_tolstring(L, -1, &klen);
      const char* v = lua_tolstring(L, -2, &vlen);
      const bool more = visit(ctx, std::string_view(k, klen), std::string_view(v, vlen));
      lua_pop(L, 1);  // [.. key value]
      if (!more) {
        // An early stop has to drop the key as well; on a full walk the last lua_next consumes it
        // and pushes nothing.
        lua_pop(L, 2);
        return;
      }
    }
    lua_pop(L, 1);  // [.. key]
  }
}

Result<std::string> State::SafeToString(int index) {
  if (!lua_isstring(L, index)) return errors::format("value at index {} is not a string", index);
  return ToString(index);
}

// The check comes first because lua_tonumber returns 0 both for a real zero and for a value it
// cannot convert. A numeric string passes, so "12" gives 12.
Result<double> State::SafeToNumber(int index) {
  if (!lua_isnumber(L, index)) return errors::format("value at index {} is not a number", index);
  return lua_tonumber(L, index);
}

}  // namespace luajit
