/*
 * Checks the State wrapper around the Lua stack: opening and closing, stack moves, index
 * translation, typed reads, table access and the iteration helpers. Fixture tests begin with a
 * fresh state and an empty stack, so the positive indices in their case tables are the slots
 * filled by the test's own pushes or by the return list given to run. Many checks are paired with
 * a height check, because one slot left behind would shift what later negative indices refer to.
 */
#include <map>
#include <string>
#include <vector>

#include "lua_fixture.h"

using luajit::LuaType;

// The cast also lets through numbers that have no type name, such as 42 and -2, and these must
// give "unknown". The String function and the fmt formatter have to agree.
TEST(LuaTypeText, AllCodes) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {{-1, "none"},    {0, "nil"},   {1, "boolean"},  {2, "lightuserdata"},
               {3, "number"},   {4, "string"}, {5, "table"},   {6, "function"},
               {7, "userdata"}, {8, "thread"}, {42, "unknown"}, {-2, "unknown"}};
  for (const auto& c : cases) {
    EXPECT_EQ(luajit::String(static_cast<LuaType>(c.code)), c.want) << c.code;
    EXPECT_EQ(fmt::format("{}", static_cast<LuaType>(c.code)), c.want);
  }
}

TEST(StateLifecycle, NewCloseTwice) {
  luajit::State st = luajit::State::New();
  ASSERT_TRUE(st);
  st.GetGlobal("string");
  EXPECT_TRUE(st.IsTable(-1));  // libraries are open by default
  st.Close();
  EXPECT_FALSE(st);
  // Close leaves the pointer null, so the second Close has nothing left to free.
  EXPECT_EQ(st.L, nullptr);
  st.Close();  // harmless
}

TEST(StateLifecycle, WithoutLibraries) {
  luajit::ScopedState bare(false);
  ASSERT_TRUE(bare);
  // Reading a global that does not exist pushes nil and is not an error.
  bare->GetGlobal("string");
  EXPECT_TRUE(bare->IsNil(-1));
}

TEST_F(LuaTest, StackOperationsKeepHeights) {
  EXPECT_EQ(s.GetTop(), 0);
  s.PushNumber(1);
  s.PushString("two");
  s.PushBoolean(true);
  EXPECT_EQ(s.GetTop(), 3);
  s.Pop(0);
  EXPECT_EQ(s.GetTop(), 3);
  // From here the stack goes from 1, "two", true, 1 to 1, true, 1 after Remove and to 1, 1, true
  // after Insert, which moves the top value down to the given slot. Pop(2) then leaves a single 1.
  s.PushCopy(1);
  EXPECT_EQ(s.GetTop(), 4);
  EXPECT_EQ(s.ToNumber(-1), 1);
  s.Remove(2);  // drops "two", shifts the rest down
  EXPECT_EQ(s.GetTop(), 3);
  EXPECT_TRUE(s.IsBoolean(2));
  s.Insert(1);  // the copy of 1 goes to the bottom
  EXPECT_EQ(s.GetType(3), LuaType::Boolean);
  s.Pop(2);
  EXPECT_EQ(s.GetTop(), 1);
  s.SetTop(4);  // fills with nil
  EXPECT_EQ(s.GetTop(), 4);
  EXPECT_TRUE(s.IsNil(4));
  s.SetTop(0);
  EXPECT_EQ(s.GetTop(), 0);
}

// With three values on the stack a negative index becomes index + 3 + 1, so -1 gives 3, and 0
// follows the same sum to 4. Positive indices pass through even above the top. The registry,
// globals and upvalue indices are not stack slots and must stay as they are, or they would turn
// into meaningless positions.
TEST_F(LuaTest, AbsIndex) {
  s.PushNil();
  s.PushNil();
  s.PushNil();
  struct Case {
    int in, want;
  } cases[] = {{-1, 3}, {-3, 1}, {0, 4}, {3, 3}, {7, 7}, {luajit::kGlobalsIndex, -10002},
               {luajit::kRegistryIndex, -10000}, {luajit::UpvalueIndex(2), -10004}};
  for (const auto& c : cases) EXPECT_EQ(s.absIndex(c.in), c.want) << c.in;
}

// Number and string checks ask whether the value converts: 12 also counts as a string and '12'
// also as a number, while GetType reports the real type. Slot 9 lies above the eight values and is
// None, which is not the same as nil.
TEST_F(LuaTest, TypesOfValues) {
  run("return nil, true, 12, '12', 'x', {}, print, coroutine.create(function() end)");
  struct Case {
    int idx;
    LuaType type;
    bool isNil, isBool, isTable, isFunc, isNumber, isString, truthy;
  } cases[] = {
      {1, LuaType::Nil, true, false, false, false, false, false, false},
      {2, LuaType::Boolean, false, true, false, false, false, false, true},
      {3, LuaType::Number, false, false, false, false, true, true, true},
      {4, LuaType::String, false, false, false, false, true, true, true},
      {5, LuaType::String, false, false, false, false, false, true, true},
      {6, LuaType::Table, false, false, true, false, false, false, true},
      {7, LuaType::Function, false, false, false, true, false, false, true},
      {8, LuaType::Thread, false, false, false, false, false, false, true},
      {9, LuaType::None, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idx);
    EXPECT_EQ(s.GetType(c.idx), c.type);
    EXPECT_EQ(s.IsNil(c.idx), c.isNil);
    EXPECT_EQ(s.IsBoolean(c.idx), c.isBool);
    EXPECT_EQ(s.IsTable(c.idx), c.isTable);
    EXPECT_EQ(s.IsFunction(c.idx), c.isFunc);
    EXPECT_EQ(s.IsNumber(c.idx), c.isNumber);
    EXPECT_EQ(s.IsString(c.idx), c.isString);
    EXPECT_EQ(s.ToBoolean(c.idx), c.truthy);
  }
  EXPECT_EQ(s.GetTop(), 8);
}

TEST_F(LuaTest, ScalarReads) {
  run("return 0, false, '  0x10 ', 'abc', {}, 2.5");
  EXPECT_TRUE(s.ToBoolean(1));   // 0 is true in Lua
  EXPECT_FALSE(s.ToBoolean(2));
  EXPECT_EQ(s.ToNumber(3), 16);  // numeric string converts
  // A 0 can mean a real zero or a value that does not convert. SafeToNumber tells the two apart.
  EXPECT_EQ(s.ToNumber(4), 0);
  EXPECT_EQ(s.ToNumber(5), 0);
  EXPECT_EQ(s.ToString(5), "");  // a table has no string form
  EXPECT_EQ(s.ToString(1), "0");
  EXPECT_EQ(s.ToString(6), "2.5");
  EXPECT_EQ(s.ToString(7), "");  // none
}

// Reading a number as a string rewrites the stack slot itself. Code that needs the original type
// afterwards, or that is using the slot as the key of a running Next loop, must read a copy.
TEST_F(LuaTest, ToStringConvertsNumberInPlace) {
  s.PushNumber(12);
  EXPECT_EQ(s.GetType(-1), LuaType::Number);
  EXPECT_EQ(s.ToString(-1), "12");
  EXPECT_EQ(s.GetType(-1), LuaType::String);
  EXPECT_EQ(s.GetTop(), 1);
}

TEST_F(LuaTest, PushStringKeepsBytes) {
  // The lengths are given explicitly because a string built from a plain literal would end at the
  // first zero byte.
  const std::vector<std::string> cases = {std::string("a\0b", 3), std::string(), std::string("\0", 1),
                                          std::string(1000, 'x') + std::string("\0z", 2)};
  for (const auto& in : cases) {
    s.PushString(in);
    EXPECT_TRUE(s.IsString(-1));
    EXPECT_EQ(s.GetTableLength(-1), static_cast<int>(in.size()));
    EXPECT_EQ(s.ToString(-1), in);
    // The view owns no bytes, so it is compared while the string is still on the stack.
    EXPECT_EQ(s.ToStringView(-1), in);
    s.Pop(1);
  }
  EXPECT_EQ(s.GetTop(), 0);
}

TEST_F(LuaTest, TablesFieldsAndGlobals) {
  s.CreateTable(2, 1);
  // The position is kept as an absolute index, since the pushes below would shift a negative one.
  const int t = s.GetTop();
  s.PushString("k");
  s.PushNumber(5);
  s.SetTable(t);
  EXPECT_EQ(s.GetTop(), 1);
  s.PushString("v");
  s.SetField(t, "name");
  s.PushString("name");
  s.GetTable(t);
  EXPECT_EQ(s.ToString(-1), "v");
  s.Pop(1);
  s.GetField(t, "k");
  EXPECT_EQ(s.ToNumber(-1), 5);
  s.Pop(1);
  s.PushNumber(7);
  s.RawSetI(t, 1);
  s.RawGetI(t, 1);
  EXPECT_EQ(s.ToNumber(-1), 7);
  s.Pop(1);
  // Only the entry at index 1 counts toward the length; "k" and "name" do not.
  EXPECT_EQ(s.GetTableLength(t), 1);
  s.PushCopy(t);
  s.SetGlobal("myTable");
  s.GetGlobal("myTable");
  EXPECT_EQ(s.GetFieldString(-1, "name", ""), "v");
  // Two values go: the table fetched through the global and the original at t. The copy was
  // already popped by SetGlobal.
  s.Pop(2);
  EXPECT_EQ(s.GetTop(), 0);
  // A name ends at its first zero byte.
  s.PushNumber(3);
  s.SetGlobal(std::string("abc\0def", 7));
  s.GetGlobal("abc");
  EXPECT_EQ(s.ToNumber(-1), 3);
}

TEST_F(LuaTest, NextWalksAllEntries) {
  run("return {a = 1, b = 2, 10}");
  int count = 0;
  s.PushNil();
  while (s.Next(1)) {
    ++count;
    // Next takes the key from the top and pushes the following key and its value. Popping just the
    // value leaves the key in place for the next step. At the end Next pops the last key and
    // pushes nothing, so only the table remains.
    s.Pop(1);
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(s.GetTop(), 1);
}

TEST_F(LuaTest, Metatables) {
  run("return {}, {__index = function(t, k) return k .. '!' end}");
  // Without a metatable the call returns false and pushes nothing, so the caller must pop only
  // after a true result.
  EXPECT_FALSE(s.GetMetatable(1));
  EXPECT_EQ(s.GetTop(), 2);
  s.SetMetatable(1);  // pops the metatable
  EXPECT_EQ(s.GetTop(), 1);
  EXPECT_TRUE(s.GetMetatable(1));
  EXPECT_EQ(s.GetTop(), 2);
  s.Pop(1);
  s.GetField(1, "hey");  // metamethods apply
  EXPECT_EQ(s.ToString(-1), "hey!");
  s.Pop(1);
  // Setting nil as the metatable removes it.
  s.PushNil();
  s.SetMetatable(1);
  EXPECT_FALSE(s.GetMetatable(1));
  EXPECT_EQ(s.GetTop(), 1);
}

// The default replaces missing fields and values that do not convert: a boolean has no text or
// number form here, but the string '42' reads as 42. A stored 0 is returned as 0 and not swapped
// for the default.
TEST_F(LuaTest, FieldReadersWithDefaults) {
  run("return {s = 'text', n = 42, ns = '42', b = false, bs = 'true', t = {}, z = 0}");
  struct StrCase {
    const char* name;
    const char* want;
  } strs[] = {{"s", "text"}, {"n", "42"}, {"ns", "42"}, {"b", "dflt"}, {"t", "dflt"}, {"none", "dflt"}};
  for (const auto& c : strs) {
    EXPECT_EQ(s.GetFieldString(1, c.name, "dflt"), c.want) << c.name;
    EXPECT_EQ(s.GetTop(), 1);
  }
  struct NumCase {
    const char* name;
    double want;
  } nums[] = {{"n", 42}, {"ns", 42}, {"s", -1}, {"b", -1}, {"none", -1}, {"z", 0}};
  for (const auto& c : nums) {
    EXPECT_EQ(s.GetFieldNumber(1, c.name, -1), c.want) << c.name;
    EXPECT_EQ(s.GetTop(), 1);
  }
  // Only a real boolean is accepted. The string 'true' and the number 0 are tried with both
  // defaults to show that the result follows the default and not the value.
  struct BoolCase {
    const char* name;
    bool def, want;
  } bools[] = {{"b", true, false}, {"bs", false, false}, {"bs", true, true}, {"z", false, false},
               {"z", true, true},  {"none", true, true}};
  for (const auto& c : bools) {
    EXPECT_EQ(s.GetFieldBool(1, c.name, c.def), c.want) << c.name << c.def;
    EXPECT_EQ(s.GetTop(), 1);
  }
  // The numeric field read as a string is not converted in the table itself.
  s.GetField(1, "n");
  EXPECT_EQ(s.GetType(-1), LuaType::Number);
}

TEST_F(LuaTest, ForEachArray) {
  run("return {'a', 'b', 'c', 'd'}");
  std::vector<std::string> seen;
  // The element is on top when the visitor runs. Its result decides whether to go on, so the third
  // element is still seen and 'd' is not. The table is passed as -1, which has to keep meaning the
  // table although elements are pushed above it.
  s.ForEachArray(-1, [&](int i, luajit::State& st) {
    seen.push_back(std::to_string(i) + st.ToString(-1));
    st.PushNil();  // visitors may push and pop freely
    st.Pop(1);
    return i < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1a", "2b", "3c"}));
  EXPECT_EQ(s.GetTop(), 1);
}

TEST_F(LuaTest, ForEachTableKVNumericKeysAsText) {
  // The entry with a table as its value and the one with a boolean key have no text form and are
  // skipped; numbers are given as text on both sides.
  run("return {10, 20, [2.5] = 'x', name = 'v', n = 3, skip = {}, [true] = 'no'}");
  std::map<std::string, std::string> seen;
  s.ForEachTableKV(1, [&](std::string_view k, std::string_view v) {
    // The views are copied into strings because the map is read after the walk has ended.
    seen.emplace(std::string(k), std::string(v));
    return true;
  });
  std::map<std::string, std::string> want = {
      {"1", "10"}, {"2", "20"}, {"2.5", "x"}, {"name", "v"}, {"n", "3"}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(s.GetTop(), 1);
  // Keys stayed numbers: the array part is intact.
  s.RawGetI(1, 2);
  EXPECT_EQ(s.ToNumber(-1), 20);
}

TEST_F(LuaTest, ForEachTableKVStopsEarly) {
  run("return {a = '1', b = '2', c = '3'}");
  s.PushString("marker");
  int visits = 0;
  // The counter gives true at the first visit and false at the second, so two visits are made.
  // Leaving early must drop the pending key and value but not the marker, which was on the stack
  // before.
  s.ForEachTableKV(1, [&](std::string_view, std::string_view) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(s.GetTop(), 2);
  EXPECT_EQ(s.ToString(-1), "marker");
}

// These readers return an error where the plain ones give 0 or an empty string. Slot 9, above the
// top, is reported the same way as a value of the wrong type.
TEST_F(LuaTest, CheckedReaders) {
  run("return 'x', 5, {}, '7'");
  struct Case {
    int idx;
    bool strOk;
    std::string str;
    bool numOk;
    double num;
  } cases[] = {
      {1, true, "x", false, 0}, {2, true, "5", true, 5}, {3, false, "", false, 0},
      {4, true, "7", true, 7},  {9, false, "", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idx);
    auto n = s.SafeToNumber(c.idx);
    EXPECT_EQ(n.ok(), c.numOk);
    if (n.ok()) EXPECT_EQ(*n, c.num);
    else EXPECT_EQ(n.error().text(), fmt::format("value at index {} is not a number", c.idx));
    auto str = s.SafeToString(c.idx);
    EXPECT_EQ(str.ok(), c.strOk);
    if (str.ok()) EXPECT_EQ(*str, c.str);
    else EXPECT_EQ(str.error().text(), fmt::format("value at index {} is not a string", c.idx));
    EXPECT_EQ(s.GetTop(), 4);
  }
  // Negative indices are reported as given.
  EXPECT_EQ(s.SafeToString(-2).error().text(), "value at index -2 is not a string");
  EXPECT_EQ(s.SafeToTable(-4).error().text(), "value at index -4 is not a table");
  EXPECT_TRUE(s.SafeToTable(-2).ok());
}

TEST_F(LuaTest, LightUserdataRoundTrip) {
  int anchor = 0;
  // Lua stores only the address and does not own the object, so the pointer comes back unchanged.
  // A value that is no userdata gives null.
  s.PushLightUserdata(&anchor);
  EXPECT_EQ(s.GetType(-1), LuaType::LightUserdata);
  EXPECT_EQ(s.ToUserdata(-1), &anchor);
  s.PushNumber(1);
  EXPECT_EQ(s.ToUserdata(-1), nullptr);
}
