// TableBuilder: field-by-field filling of a table that already sits on the stack.
#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {

// Creates an empty Lua table on the stack and fills it through chained setters. Each setter pushes
// a value, then stores it with SetField in the table at index. That index is absolute, so it stays
// right while values are pushed above the table, but the table must keep its slot until the last
// setter has run.
TableBuilder State::NewTableBuilder() {
  lua_createtable(L, 0, 0);
  return TableBuilder(*this, lua_gettop(L));
}

TableBuilder& TableBuilder::SetString(ZString key, std::string_view value) {
  state->PushString(value);
  state->SetField(index, key);
  return *this;
}

TableBuilder& TableBuilder::SetNumber(ZString key, double value) {
  state->PushNumber(value);
  state->SetField(index, key);
  return *this;
}

TableBuilder& TableBuilder::SetBool(ZString key, bool value) {
  state->PushBoolean(value);
  state->SetField(index, key);
  return *this;
}

TableBuilder& TableBuilder::SetNil(ZString key) {
  state->PushNil();
  state->SetField(index, key);
  return *this;
}

// A value that PushValue rejects is skipped, and the chain goes on without that field.
TableBuilder& TableBuilder::SetTable(ZString key, const HostValue& value) {
  if (!state->PushValue(value)) state->SetField(index, key);
  return *this;
}

TableBuilder& TableBuilder::SetArray(ZString key, const Array& values) {
  state->CreateTable(static_cast<int>(values.size()), 0);
  const int arr = state->GetTop();
  for (size_t i = 0; i < values.size(); ++i) {
    // Host positions count from 0 and Lua's from 1, so values[0] lands at 1.
    if (!state->PushValue(values[i])) state->RawSetI(arr, static_cast<int>(i + 1));
  }
  state->SetField(index, key);
  return *this;
}

}  // namespace luajit
