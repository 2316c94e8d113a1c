/*
 * Checks whether a value can be stored in a session and compares values by content. Both walk
 * nested lists and tables by recursion. Comparison first unpacks each side into its concrete
 * container, then compares element by element, so a typed container and a generic one with the
 * same content are equal. The templates exist to cover those mixed pairs.
 */
#include "sessions/values.h"

#include <type_traits>

#include "common/text.h"

namespace sessions {

bool isListKind(Kind k) noexcept {
  switch (k) {
    case Kind::Array:
    case Kind::IntArray:
    case Kind::FloatArray:
    case Kind::StringArray:
    case Kind::BoolArray:
    case Kind::MapArray:
      return true;
    default:
      return false;
  }
}

bool isTableKind(Kind k) noexcept { return k == Kind::Map || k == Kind::StringMap || k == Kind::IntMap; }

namespace {

// Recurses with validate and stops at the first bad entry. Each level adds its key or index, so
// the message reads as a path from the outside in.
Error validateMap(const Map& m) {
  for (const auto& [key, value] : m) {
    if (Error err = validate(value)) {
      return errors::wrap(fmt::format("invalid value for key {}", text::quote(key)), err);
    }
  }
  return {};
}

// Calls f with the container of a list value; the value must be of a list kind.
template <class F>
bool visitList(const HostValue& v, F&& f) {
  // f is instantiated for each container type, so it must compile for all six and return bool.
  switch (v.kind()) {
    case Kind::Array: return f(v.get<Array>());
    case Kind::IntArray: return f(v.get<IntArray>());
    case Kind::FloatArray: return f(v.get<FloatArray>());
    case Kind::StringArray: return f(v.get<StringArray>());
    case Kind::BoolArray: return f(v.get<BoolArray>());
    case Kind::MapArray: return f(v.get<MapArray>());
    default: return false;
  }
}

template <class F>
bool visitTable(const HostValue& v, F&& f) {
  switch (v.kind()) {
    case Kind::Map: return f(v.get<Map>());
    case Kind::StringMap: return f(v.get<StringMap>());
    case Kind::IntMap: return f(v.get<IntMap>());
    default: return false;
  }
}

// Declared ahead because tablesEqual and listsEqual call it and it calls tablesEqual in turn.
template <class A, class B>
bool elemEqual(const A& a, const B& b);

template <class A, class B>
bool tablesEqual(const A& a, const B& b) {
  // With equal sizes and unique keys, looking up a's keys in b is enough: {x, y} against {x, z}
  // fails at y.
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || !elemEqual(value, it->second)) return false;
  }
  return true;
}

template <class A, class B>
bool listsEqual(const A& a, const B& b) {
  // Two empty lists are equal whatever their kinds, since no elements get compared.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // value_type binds the bool of a vector<bool> proxy as well as a real element.
    const typename A::value_type& x = a[i];
    const typename B::value_type& y = b[i];
    if (!elemEqual(x, y)) return false;
  }
  return true;
}

// A HostValue against a plain element of a typed container.
template <class T>
bool hostEqualsElem(const HostValue& h, const T& t) {
  if constexpr (std::is_same_v<T, Map>) {
    return visitTable(h, [&](const auto& m) { return tablesEqual(m, t); });
  } else {
    // getIf gives null for another kind, so an Int 1 does not equal a double 1.0.
    const T* p = h.getIf<T>();
    return p != nullptr && *p == t;
  }
}

template <class A, class B>
bool elemEqual(const A& a, const B& b) {
  // The case with two HostValues must come first, or the next branch would take it and treat b as
  // a plain element. The last branch lets pairs such as int64_t and std::string compile, and makes
  // them unequal.
  if constexpr (std::is_same_v<A, HostValue> && std::is_same_v<B, HostValue>) {
    return deepEqual(a, b);
  } else if constexpr (std::is_same_v<A, HostValue>) {
    return hostEqualsElem(a, b);
  } else if constexpr (std::is_same_v<B, HostValue>) {
    return hostEqualsElem(b, a);
  } else if constexpr (std::is_same_v<A, Map> && std::is_same_v<B, Map>) {
    return tablesEqual(a, b);
  } else if constexpr (std::is_same_v<A, B>) {
    return a == b;  // doubles by ==, so NaN stays unequal
  } else {
    return false;  // elements of different kinds
  }
}

}  // namespace

// Typed containers of scalars pass without a walk, as their elements cannot hold anything
// unsupported. Only Array, MapArray and Map can nest other values and need one.
Error validate(const HostValue& v) {
  switch (v.kind()) {
    case Kind::Nil:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::String:
    case Kind::IntArray:
    case Kind::FloatArray:
    case Kind::StringArray:
    case Kind::BoolArray:
    case Kind::StringMap:
    case Kind::IntMap:
      return {};
    case Kind::Array: {
      const Array& a = v.get<Array>();
      for (size_t i = 0; i < a.size(); ++i) {
        if (Error err = validate(a[i])) return errors::wrap(fmt::format("invalid value at index {}", i), err);
      }
      return {};
    }
    case Kind::MapArray: {
      const MapArray& a = v.get<MapArray>();
      for (size_t i = 0; i < a.size(); ++i) {
        if (Error err = validateMap(a[i])) return errors::wrap(fmt::format("invalid value at index {}", i), err);
      }
      return {};
    }
    case Kind::Map:
      return validateMap(v.get<Map>());
    case Kind::IntKeyMap:
      // Leaves the switch for the error below, so one integer-keyed map deep inside a value
      // rejects the whole value.
      break;
  }
  return errors::format("unsupported type: {}", text::typeName(v));
}

HostValue deepCopy(const HostValue& v) { return v; }

bool deepEqual(const HostValue& a, const HostValue& b) {
  const Kind ka = a.kind();
  const Kind kb = b.kind();
  if (ka == Kind::Nil || kb == Kind::Nil) return ka == kb;
  // Lists and tables are handled before the kinds are compared, because the kinds may differ: an
  // IntArray of 1, 2 equals an Array holding Int 1 and Int 2. The nested visits give listsEqual
  // both concrete types.
  if (isListKind(ka) && isListKind(kb)) {
    return visitList(a, [&](const auto& x) { return visitList(b, [&](const auto& y) { return listsEqual(x, y); }); });
  }
  if (isTableKind(ka) && isTableKind(kb)) {
    return visitTable(a, [&](const auto& x) { return visitTable(b, [&](const auto& y) { return tablesEqual(x, y); }); });
  }
  // Also ends the comparison of a list with a table, and of an Int with a Float, even when the
  // numbers match.
  if (ka != kb) return false;
  switch (ka) {
    case Kind::Bool: return a.get<bool>() == b.get<bool>();
    case Kind::Int: return a.get<int64_t>() == b.get<int64_t>();
    case Kind::Float: return a.get<double>() == b.get<double>();
    case Kind::String: return a.get<std::string>() == b.get<std::string>();
    // Two identical integer-keyed maps therefore compare as unequal.
    default: return false;  // integer-keyed maps and anything else unsupported
  }
}

}  // namespace sessions
