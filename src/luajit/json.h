#pragma once
// JSON straight between Lua values and text, for the script functions __json_marshal and
// __json_unmarshal. Going through HostValue would copy every string and build a map per
// table; these walk the Lua values themselves and give the same results as converting the
// value (ToValue) and writing it with the common encoder (common/json.h), with two exceptions:
// each array element is written by its own type, where the conversion reads all elements with
// the kind its first five suggest (so {1, 2, 3, 4, 5, 1.5} is not written as [1,2,3,4,5,1]);
// and a number key is named as JSON writes the number (1000000, where the conversion's map
// key reads 1e+06).
#include <string>
#include <string_view>

#include "common/error.h"
#include "luajit/state.h"

namespace luajit {

// Containers nest at most this deep either way, as in the value conversion.
inline constexpr int kMaxJSONDepth = kMaxConversionDepth;

// Appends the JSON text of the value at index. A table of length 0 is an object (string and
// number keys, the latter as their JSON number text; other keys, and members whose values are
// functions, threads or userdata, are dropped); any other table an array of 1..length (such
// values there are null). Fails for a function, thread or userdata given itself, a table
// inside itself, nesting deeper than kMaxJSONDepth, and NaN or an infinity. The stack is
// unchanged.
Error AppendJSON(State& L, int index, std::string& out);

// Decodes text strictly (RFC 8259: one value with only white space around it, valid UTF-8,
// valid escapes with surrogate pairs joined, no trailing commas or comments; integers within
// 64 bits, other numbers within the range of a double) and pushes the value: objects and
// arrays as tables, numbers as Lua numbers, null as nil (absent member, hole in an array).
// Containers nest at most maxDepth deep. On failure nothing is pushed.
Error PushJSON(State& L, std::string_view text, int maxDepth = kMaxJSONDepth);

}  // namespace luajit
