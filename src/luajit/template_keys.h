#pragma once
// A table constructor that mixes constant and computed fields, { ok = true, user = u }, is
// compiled to a copy of a template table followed by a store for each computed field. The
// parser gives the template a slot for every field, the computed ones holding nil, so that the
// copy is born at its full size. The engine's bytecode writer keeps only the slots that hold a
// value: a function loaded from bytecode then grows every such table once or twice as it is
// filled, on every run. KeepTemplateKeys puts the empty slots back into the dump.
#include <string>
#include <string_view>

struct lua_State;

namespace luajit {

// The dump with, in each template, a nil-valued slot for the string keys and array indices that
// the code stores into the copy right after making it (keys the template lacks only: a present
// key keeps its value). Anything the rewriter does not recognise leaves the dump as it is. L is
// any state of the engine that made the dump; it is used once, to learn the opcodes.
std::string KeepTemplateKeys(lua_State* L, std::string_view bytecode);

}  // namespace luajit
