/*
 * Gives each Kind its fixed text and holds the one empty map that is handed out by reference.
 */
#include "common/host_value.h"

const char* kindName(Kind k) noexcept {
  switch (k) {
    case Kind::Nil: return "nil";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::IntArray: return "integer array";
    case Kind::FloatArray: return "float array";
    case Kind::StringArray: return "string array";
    case Kind::BoolArray: return "boolean array";
    case Kind::Map: return "map";
    case Kind::StringMap: return "string map";
    case Kind::IntMap: return "integer-valued map";
    case Kind::IntKeyMap: return "integer-keyed map";
    case Kind::MapArray: return "map array";
  }
  // Reached for a value that is no enumerator, such as the 255 that kind() yields for a valueless
  // variant.
  return "unknown";
}

const Map& emptyMap() noexcept {
  // Built on the first call, which C++ makes thread-safe, and alive until the program exits.
  static const Map empty;
  return empty;
}
