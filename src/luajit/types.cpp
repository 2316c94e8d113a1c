// Conversion between HostValue and Lua values.
//
// Lua to host: a table of length 0 becomes a map; otherwise its first five elements choose one
// array kind (integers, numbers, strings, booleans, or mixed) and all n elements are read with
// that kind's reader. Numbers become integers only when whole and within 32 bits.
// Host to Lua: each kind becomes one value, containers presized from their counts.
//
// Cycles: a Lua table can contain itself, so the conversion keeps the chain of tables it is
// inside (lua_topointer identities) and fails when it meets one of them again; the chain is
// also capped at kMaxConversionDepth levels. Shared subtables that are not cycles convert
// normally. These structural errors propagate even where an unconvertible element would be
// dropped silently, so a caller never gets a truncated tree.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "common/text.h"
#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {
namespace {

constexpr int kStackSlotsPerLevel = 4;

// The tables the conversion is currently inside. The user-provided constructor leaves the
// array uninitialised: only the first `depth` slots are ever read.
struct Ancestors {
  Ancestors() {}  // NOLINT: no zero-fill on every conversion
  const void* tables[kMaxConversionDepth];
  int depth = 0;
};

// Structural failures are marked so that element-level "drop silently" rules pass them on.
struct Converter {
  State& s;
  lua_State* L;
  Ancestors path;
  Error fatal;  // set once a structural error occurred

  Result<HostValue> value(int idx);
  Result<HostValue> table(int idx);
  Map toMap(int t);
  template <class Vec, class Read>
  Vec extract(int t, int n, bool raw, Read read);
};

bool whole32(double x) {
  return x >= -2147483648.0 && x <= 2147483647.0 &&
         x == static_cast<double>(static_cast<int64_t>(x));
}

// Truncation toward zero with the out-of-range and NaN cases pinned (the cast would be
// undefined there): NaN gives 0, magnitudes beyond 64 bits saturate.
int64_t truncInt64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return INT64_MAX;
  if (x < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(x);
}

Result<HostValue> Converter::value(int idx) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL: return HostValue();
    case LUA_TBOOLEAN: return HostValue(lua_toboolean(L, idx) != 0);
    case LUA_TNUMBER: {
      const double x = lua_tonumber(L, idx);
      if (whole32(x)) return HostValue(static_cast<int64_t>(x));
      return HostValue(x);
    }
    case LUA_TSTRING: {
      size_t len = 0;
      const char* p = lua_tolstring(L, idx, &len);
      return HostValue(std::string(p, len));
    }
    case LUA_TTABLE: return table(idx);
    default:
      return errors::format("unsupported type: {}", String(static_cast<LuaType>(lua_type(L, idx))));
  }
}

Map Converter::toMap(int t) {
  // Counting first (no allocation) lets the map be built without rehashing.
  size_t count = 0;
  lua_pushnil(L);
  while (lua_next(L, t) != 0) {
    ++count;
    lua_pop(L, 1);
  }
  Map m;
  if (count == 0) return m;
  m.reserve(count);
  lua_pushnil(L);  // [.. nil]
  while (lua_next(L, t) != 0) {  // [.. key value]
    const int kt = lua_type(L, -2);
    if (kt == LUA_TSTRING || kt == LUA_TNUMBER) {
      Result<HostValue> v = value(-1);
      if (fatal) {
        lua_pop(L, 2);
        return m;
      }
      if (v.ok()) {
        if (kt == LUA_TSTRING) {
          size_t len = 0;
          const char* k = lua_tolstring(L, -2, &len);  // a string key: no conversion happens
          m.insert_or_assign(std::string(k, len), std::move(v).value());
        } else {
          m.insert_or_assign(text::formatFloat(lua_tonumber(L, -2)), std::move(v).value());
        }
      }
    }
    lua_pop(L, 1);  // [.. key]
  }
  return m;
}

template <class Vec, class Read>
Vec Converter::extract(int t, int n, bool raw, Read read) {
  Vec out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; ++i) {
    pushElement(L, t, i, raw);  // [.. t[i]]
    out.push_back(read(-1));
    lua_pop(L, 1);
    if (fatal) break;
  }
  return out;
}

Result<HostValue> Converter::table(int idx) {
  const int t = s.absIndex(idx);
  if (lua_type(L, t) != LUA_TTABLE) return errors::format("value at index {} is not a table", idx);
  const void* id = lua_topointer(L, t);
  for (int i = 0; i < path.depth; ++i) {
    if (path.tables[i] == id) {
      fatal = errors::New("cannot convert a table that contains itself");
      return fatal;
    }
  }
  if (path.depth >= kMaxConversionDepth) {
    fatal = errors::format("table nesting deeper than {} levels", kMaxConversionDepth);
    return fatal;
  }
  if (!lua_checkstack(L, kStackSlotsPerLevel)) {
    fatal = errors::New("stack overflow while converting a table");
    return fatal;
  }
  path.tables[path.depth++] = id;

  HostValue out;
  const int n = static_cast<int>(lua_objlen(L, t));
  if (n <= 0) {
    out = toMap(t);
  } else {
    const bool raw = readsRaw(L, t);
    switch (sample_array_type(L, t, n, raw)) {
      case kArrayIntegers:
        out = extract<IntArray>(t, n, raw, [&](int i) { return truncInt64(lua_tonumber(L, i)); });
        break;
      case kArrayNumbers:
        out = extract<FloatArray>(t, n, raw, [&](int i) { return static_cast<double>(lua_tonumber(L, i)); });
        break;
      case kArrayStrings:
        out = extract<StringArray>(t, n, raw, [&](int i) {
          size_t len = 0;
          const char* p = lua_tolstring(L, i, &len);
          return p ? std::string(p, len) : std::string();
        });
        break;
      case kArrayBooleans:
        out = extract<BoolArray>(t, n, raw, [&](int i) { return lua_toboolean(L, i) != 0; });
        break;
      default:
        out = extract<Array>(t, n, raw, [&](int i) {
          Result<HostValue> v = value(i);
          return v.ok() ? std::move(v).value() : HostValue();
        });
        break;
    }
  }
  --path.depth;
  if (fatal) return fatal;
  return out;
}

// ---- host to Lua ------------------------------------------------------------------------------

struct Pusher {
  State& s;
  lua_State* L;
  int depth = 0;

  Error push(const HostValue& v);
  void pushMap(const Map& m, Error& err);
};

void pushScalarString(lua_State* L, const std::string& str) {
  lua_pushlstring(L, str.data(), str.size());
}

Error Pusher::push(const HostValue& v) {
  if (depth >= kMaxConversionDepth) {
    return errors::format("value nesting deeper than {} levels", kMaxConversionDepth);
  }
  if (!lua_checkstack(L, kStackSlotsPerLevel)) return errors::New("stack overflow while pushing a value");
  const int base = lua_gettop(L);
  Error err;
  ++depth;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          lua_pushnil(L);
        } else if constexpr (std::is_same_v<T, bool>) {
          lua_pushboolean(L, x ? 1 : 0);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          lua_pushnumber(L, static_cast<lua_Number>(x));
        } else if constexpr (std::is_same_v<T, double>) {
          lua_pushnumber(L, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          pushScalarString(L, x);
        } else if constexpr (std::is_same_v<T, Array>) {
          lua_createtable(L, static_cast<int>(x.size()), 0);
          for (size_t i = 0; i < x.size(); ++i) {
            if ((err = push(x[i]))) return;
            lua_rawseti(L, -2, static_cast<int>(i + 1));
          }
        } else if constexpr (std::is_same_v<T, IntArray> || std::is_same_v<T, FloatArray>) {
          lua_createtable(L, static_cast<int>(x.size()), 0);
          for (size_t i = 0; i < x.size(); ++i) {
            lua_pushnumber(L, static_cast<lua_Number>(x[i]));
            lua_rawseti(L, -2, static_cast<int>(i + 1));
          }
        } else if constexpr (std::is_same_v<T, StringArray>) {
          lua_createtable(L, static_cast<int>(x.size()), 0);
          for (size_t i = 0; i < x.size(); ++i) {
            pushScalarString(L, x[i]);
            lua_rawseti(L, -2, static_cast<int>(i + 1));
          }
        } else if constexpr (std::is_same_v<T, BoolArray>) {
          lua_createtable(L, static_cast<int>(x.size()), 0);
          for (size_t i = 0; i < x.size(); ++i) {
            lua_pushboolean(L, x[i] ? 1 : 0);
            lua_rawseti(L, -2, static_cast<int>(i + 1));
          }
        } else if constexpr (std::is_same_v<T, MapArray>) {
          lua_createtable(L, static_cast<int>(x.size()), 0);
          for (size_t i = 0; i < x.size(); ++i) {
            pushMap(x[i], err);
            if (err) return;
            lua_rawseti(L, -2, static_cast<int>(i + 1));
          }
        } else if constexpr (std::is_same_v<T, Map>) {
          pushMap(x, err);
        } else if constexpr (std::is_same_v<T, StringMap>) {
          lua_createtable(L, 0, static_cast<int>(x.size()));
          for (const auto& [k, val] : x) {
            pushScalarString(L, k);
            pushScalarString(L, val);
            lua_rawset(L, -3);
          }
        } else if constexpr (std::is_same_v<T, IntMap>) {
          lua_createtable(L, 0, static_cast<int>(x.size()));
          for (const auto& [k, val] : x) {
            pushScalarString(L, k);
            lua_pushnumber(L, static_cast<lua_Number>(val));
            lua_rawset(L, -3);
          }
        } else if constexpr (std::is_same_v<T, IntKeyMap>) {
          lua_createtable(L, 0, static_cast<int>(x.size()));
          for (const auto& [k, val] : x) {
            lua_pushnumber(L, static_cast<lua_Number>(k));
            if ((err = push(val))) return;
            lua_rawset(L, -3);
          }
        } else {
          static_assert(sizeof(T) == 0, "every HostValue kind has a Lua form");
        }
      },
      v.variant());
  --depth;
  if (err) lua_settop(L, base);  // the partly built table and any pending key
  return err;
}

// Pushes one table for m; on failure err is set and the caller restores the stack.
void Pusher::pushMap(const Map& m, Error& err) {
  lua_createtable(L, 0, static_cast<int>(m.size()));
  for (const auto& [k, val] : m) {
    pushScalarString(L, k);
    if ((err = push(val))) return;
    lua_rawset(L, -3);
  }
}

}  // namespace

Error State::PushValue(const HostValue& value) {
  Pusher p{*this, L};
  return p.push(value);
}

Result<HostValue> State::ToValue(int index) {
  Converter c{*this, L, {}, {}};
  return c.value(index);
}

Result<HostValue> State::ToTable(int index) {
  Converter c{*this, L, {}, {}};
  return c.table(index);
}

Result<HostValue> State::SafeToTable(int index) {
  if (lua_type(L, index) != LUA_TTABLE) return errors::format("value at index {} is not a table", index);
  return ToTable(index);
}

std::pair<HostValue, bool> State::GetFieldTable(int index, ZString name) {
  lua_getfield(L, index, name.c_str());  // [.. field]
  std::pair<HostValue, bool> out;
  if (lua_type(L, -1) == LUA_TTABLE) {
    Result<HostValue> r = ToTable(-1);
    if (r.ok()) out = {std::move(r).value(), true};
  }
  lua_pop(L, 1);
  return out;
}

}  // namespace luajit
