#pragma once
// TableBuilder: fills one new Lua table field by field. State::NewTableBuilder pushes the table;
// it stays on the stack for the caller. Values that cannot be pushed are skipped silently.
#include <string_view>

#include "common/host_value.h"
#include "luajit/zstring.h"

namespace luajit {

class State;

class TableBuilder {
 public:
  TableBuilder(State& s, int idx) : state(&s), index(idx) {}

  TableBuilder& SetString(ZString key, std::string_view value);
  TableBuilder& SetNumber(ZString key, double value);
  TableBuilder& SetBool(ZString key, bool value);
  TableBuilder& SetNil(ZString key);  // removes the key
  // PushValue(value) under key; on a push failure the key is left unset.
  TableBuilder& SetTable(ZString key, const HostValue& value);
  // A new table with the elements at 1..n (an element that fails to push leaves a hole).
  TableBuilder& SetArray(ZString key, const Array& values);
  // The table is complete at `index` already; kept for call chains that end explicitly.
  void Build() {}

  State* state;  // the state the table lives in
  int index;     // absolute stack index of the table
};

}  // namespace luajit
