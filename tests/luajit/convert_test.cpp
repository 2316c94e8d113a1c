/*
 * Checks the conversion between Lua values and host values in both directions. Reading a table
 * means choosing a typed array, a mixed array or a map from its first elements, and cycles and
 * deep nesting must end in an error. Pushing goes the other way and is checked by Lua expressions
 * as well as by converting back. Throughout, the height of the stack must be the same after a
 * conversion, or grow by just the pushed value.
 */
#include <cmath>
#include <limits>
#include <string>

#include "common/text.h"
#include "lua_fixture.h"

namespace {

// Evaluates a Lua expression and converts it with ToValue; the stack must be unchanged.
HostValue eval(luajit::State& s, const std::string& expr) {
  auto n = s.Execute("return " + expr);
  EXPECT_TRUE(n.ok()) << expr << ": " << n.error().text();
  // Taken before the conversion, so that anything ToValue leaves behind is noticed.
  const int top = s.GetTop();
  auto v = s.ToValue(-1);
  EXPECT_TRUE(v.ok()) << expr << ": " << v.error().text();
  EXPECT_EQ(s.GetTop(), top) << expr;
  s.SetTop(0);
  return v.ok() ? *v : HostValue();
}

}  // namespace

// Covers how a table's class is chosen. A table with a sequence part becomes an array and loses
// its named fields; otherwise it becomes a map, from which values without a host form and keys
// that are neither text nor numbers are dropped. An empty table counts as a map.
TEST_F(LuaTest, ToValueClassifiesTables) {
  struct Case {
    const char* expr;
    HostValue want;
  } cases[] = {
      {"{}", Map{}},
      {"{1, 2, 3}", IntArray{1, 2, 3}},
      {"{1, 2.5}", FloatArray{1, 2.5}},
      {"{'a', 'b'}", StringArray{"a", "b"}},
      {"{true, false}", BoolArray{true, false}},
      {"{1, 'x'}", Array{1, "x"}},
      {"{'x', 1}", Array{"x", 1}},
      {"{true, 1}", Array{true, 1}},
      {"{1, {}}", Array{1, Map{}}},
      {"{1, {2, 3}}", Array{1, IntArray{2, 3}}},
      {"{1, 2, name = 'lost'}", IntArray{1, 2}},
      {"{[10] = 'a', [20] = 'b'}", Map{{"10", "a"}, {"20", "b"}}},
      {"{a = 1, b = {c = 'd'}}", Map{{"a", 1}, {"b", Map{{"c", "d"}}}}},
      {"{f = print, keep = 1}", Map{{"keep", 1}}},
      {"{[true] = 1, [{}] = 2, ok = 3}", Map{{"ok", 3}}},
      // Past the sample, elements go through the class's reader whatever their type.
      {"{1, 2, 3, 4, 5, 'str'}", IntArray{1, 2, 3, 4, 5, 0}},
      {"{1, 2, 3, 4, 5, 6.5}", IntArray{1, 2, 3, 4, 5, 6}},
      {"{1, 2, 3, 4, 5, -6.5}", IntArray{1, 2, 3, 4, 5, -6}},
      {"{'a', 'b', 'c', 'd', 'e', {}}", StringArray{"a", "b", "c", "d", "e", ""}},
      {"{'a', 'b', 'c', 'd', 'e', 7}", StringArray{"a", "b", "c", "d", "e", "7"}},
      {"{true, true, true, true, true, 0}", BoolArray{true, true, true, true, true, true}},
      {"{true, true, true, true, true, false}", BoolArray{true, true, true, true, true, false}},
      {"{1.5, 2, 3, 4, 5, 'x'}", FloatArray{1.5, 2, 3, 4, 5, 0}},
      // The sample's integral test has no 32-bit limit.
      {"{3000000000, 1}", IntArray{3000000000LL, 1}},
      {"{1, 2, 3, 4, 5, {}}", IntArray{1, 2, 3, 4, 5, 0}},
      {"{1, 'a', true}", Array{1, "a", true}},
      // An element of a mixed array that does not convert becomes nil.
      {"{1, print, 'z'}", Array{1, HostValue(), "z"}},
  };
  for (const auto& c : cases) {
    HostValue got = eval(s, c.expr);
    EXPECT_EQ(got, c.want) << c.expr << " gave " << text::typeName(got) << " " << text::toText(got);
  }
  // NaN does not equal itself, so it cannot be compared through the table of cases. It is not
  // integral either, which makes the array a float array.
  HostValue nan = eval(s, "{0/0}");
  ASSERT_TRUE(nan.is<FloatArray>()) << text::typeName(nan);
  EXPECT_TRUE(std::isnan(nan.get<FloatArray>()[0]));
}

// A whole number becomes an integer only within the 32-bit range, from -2147483648 to 2147483647;
// one step beyond either end it stays a double. Arrays do not have this limit.
TEST_F(LuaTest, ToValueScalars) {
  struct Case {
    const char* expr;
    HostValue want;
  } cases[] = {
      {"nil", HostValue()},
      {"true", true},
      {"3", 3},
      {"3.5", 3.5},
      {"1e10", 1e10},
      {"2147483647", 2147483647},
      {"2147483648", 2147483648.0},
      {"-2147483648", static_cast<int64_t>(-2147483648LL)},
      {"-2147483649", -2147483649.0},
      {"-0.0", 0},
      {"'a\\0b'", std::string("a\0b", 3)},
      {"1/0", std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    HostValue got = eval(s, c.expr);
    EXPECT_EQ(got, c.want) << c.expr << " gave " << text::typeName(got) << " " << text::toText(got);
  }
  // These look at the held type directly, so they do not depend on how integers and doubles
  // compare.
  EXPECT_TRUE(eval(s, "2147483647").is<int64_t>());
  EXPECT_TRUE(eval(s, "2147483648").is<double>());
  EXPECT_TRUE(eval(s, "0/0").is<double>());
}

// Pins the text form of number keys at the points where it changes. Plain digits are used for
// 123456 and 0.0001, an exponent for 1000000 and 0.00001, and no digits are lost: 1234567 becomes
// 1.234567e+06.
TEST_F(LuaTest, NumberKeysBecomeText) {
  struct Case {
    const char* key;
    const char* want;
  } cases[] = {{"1000000", "1e+06"}, {"1234567", "1.234567e+06"}, {"0.00001", "1e-05"},
               {"123456", "123456"}, {"2.5", "2.5"},              {"0", "0"},
               {"1/0", "+Inf"},      {"-1/0", "-Inf"},            {"0.0001", "0.0001"},
               {"-7", "-7"}};
  for (const auto& c : cases) {
    // The doubled braces are how fmt writes literal ones: the key 2.5 gives {[2.5] = true}.
    HostValue got = eval(s, fmt::format("{{[{}] = true}}", c.key));
    EXPECT_EQ(got, (Map{{c.want, true}})) << c.key << " gave " << text::toText(got);
  }
}

TEST_F(LuaTest, DuplicateKeyTextsKeepOneEntry) {
  // Lua keeps '10' and 10 as separate keys, but both have the text "10", so three entries become
  // two. Lua does not define the order of traversal, so either value may be the one that stays.
  HostValue got = eval(s, "{['10'] = 'str', [10] = 'num', [1.5] = 'x'}");
  ASSERT_TRUE(got.is<Map>()) << text::typeName(got);
  const Map& m = got.get<Map>();
  EXPECT_EQ(m.size(), 2u);
  ASSERT_TRUE(m.count("10"));
  EXPECT_TRUE(m.at("10") == HostValue("str") || m.at("10") == HostValue("num"));
  EXPECT_EQ(m.at("1.5"), HostValue("x"));
}

TEST_F(LuaTest, ToValueUnsupported) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"return print", "unsupported type: function"},
      {"return coroutine.create(print)", "unsupported type: thread"},
      {"return io.stdout", "unsupported type: userdata"},
  };
  for (const auto& c : cases) {
    run(c.code);
    auto v = s.ToValue(-1);
    ASSERT_FALSE(v.ok()) << c.code;
    EXPECT_EQ(v.error().text(), c.want);
    EXPECT_EQ(s.GetTop(), 1);
    s.SetTop(0);
  }
  int x = 0;
  s.PushLightUserdata(&x);
  // Light userdata has its own name in the message, apart from the full userdata of io.stdout.
  EXPECT_EQ(s.ToValue(-1).error().text(), "unsupported type: lightuserdata");
  // Index 5 lies above the top of the stack; it is reported as type none.
  EXPECT_EQ(s.ToValue(5).error().text(), "unsupported type: none");
}

TEST_F(LuaTest, ToTableAndFieldTable) {
  run("return 5, {inner = {1, 2}, notable = 'x', bad = {}}");
  // The message repeats the index as the caller gave it: 1 and -2 mean the same value here, since
  // two values are on the stack.
  EXPECT_EQ(s.ToTable(1).error().text(), "value at index 1 is not a table");
  EXPECT_EQ(s.ToTable(-2).error().text(), "value at index -2 is not a table");
  // Gives back the value and whether it was found. A field that is missing or is not a table gives
  // nil and false instead of an error.
  auto [inner, found] = s.GetFieldTable(2, "inner");
  EXPECT_TRUE(found);
  EXPECT_EQ(inner, (IntArray{1, 2}));
  auto [nt, ntFound] = s.GetFieldTable(2, "notable");
  EXPECT_FALSE(ntFound);
  EXPECT_TRUE(nt.isNil());
  auto [missing, mFound] = s.GetFieldTable(-1, "missing");
  EXPECT_FALSE(mFound);
  EXPECT_EQ(s.GetTop(), 2);
  // A table that cannot be converted is "not found" with nil.
  ASSERT_FALSE(s.DoString("t = {}; t.self = t; holder = {t = t}"));
  s.GetGlobal("holder");
  auto [cyc, cycFound] = s.GetFieldTable(-1, "t");
  EXPECT_FALSE(cycFound);
  EXPECT_TRUE(cyc.isNil());
  // The two values from before plus holder; the failed conversion left nothing behind.
  EXPECT_EQ(s.GetTop(), 3);
}

namespace {
// A table {1, <hole>, 3} whose border is 3: built with its array part presized, where the
// engine's length sees the last slot filled.
void pushHoleyTable(luajit::State& s) {
  // Room for three array slots is reserved up front, so that index 3 lands in the array part
  // although 2 is never set.
  s.CreateTable(3, 0);
  s.PushNumber(1);
  s.RawSetI(-2, 1);
  s.PushNumber(3);
  s.RawSetI(-2, 3);
  // Guards the assumption the callers rest on. A failing ASSERT here returns from this helper
  // only, not from the test.
  ASSERT_EQ(s.GetTableLength(-1), 3);
}
}  // namespace

TEST_F(LuaTest, HoleInSampleMakesMixedArray) {
  pushHoleyTable(s);
  // The second element reads as nil and breaks the run of numbers, so the table becomes a mixed
  // array that keeps the hole in its place.
  EXPECT_EQ(*s.ToTable(-1), HostValue(Array{1, HostValue(), 3}));
}

TEST_F(LuaTest, ToTableReadsElementsThroughMetamethods) {
  // The length is the raw border; the elements are read with metamethods applying.
  pushHoleyTable(s);
  run("return {__index = function(_, k) return k * 10 end}");
  s.SetMetatable(-2);
  // Only the missing index 2 goes through __index, giving 2 * 10 = 20; 1 and 3 are present and
  // read as they are. With the hole filled, all elements are integers.
  EXPECT_EQ(*s.ToTable(-1), HostValue(IntArray{1, 20, 3}));
  s.SetTop(0);
  // The __len result of 3 must be ignored: the raw length is 0, so the table is empty and becomes
  // a map.
  run("return setmetatable({}, {__len = function() return 3 end})");
  EXPECT_EQ(*s.ToTable(-1), HostValue(Map{}));
}

// The loops run through a named field, an array element, two tables in turn and several nested
// levels, so the check has to work on both the array and the map path. The error must also unwind
// what was pushed on the way down.
TEST_F(LuaTest, SelfReferencingTablesEndWithError) {
  const char* cases[] = {
      "local t = {} t.self = t return t",
      "local t = {1} t[2] = t return t",
      "local a = {} local b = {a} a.b = b return a",
      "local a = {'x'} a[2] = {a} return a",
      "local a = {} a.k = {{{{a}}}} return {wrap = a}",
  };
  for (const char* code : cases) {
    run(code);
    auto v = s.ToValue(-1);
    ASSERT_FALSE(v.ok()) << code;
    EXPECT_EQ(v.error().text(), "cannot convert a table that contains itself") << code;
    EXPECT_EQ(s.GetTop(), 1) << code;
    auto t = s.ToTable(-1);
    EXPECT_FALSE(t.ok());
    EXPECT_EQ(s.GetTop(), 1);
    s.SetTop(0);
  }
}

// Meeting a table twice is fine as long as it is not inside itself. A check that remembered all
// tables seen so far, instead of those still being converted, would reject this one.
TEST_F(LuaTest, SharedSubtablesAreNotCycles) {
  run("local shared = {1, 2} return {a = shared, b = shared, list = {shared, shared}}");
  auto v = s.ToValue(-1);
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, (HostValue(Map{{"a", IntArray{1, 2}},
                                {"b", IntArray{1, 2}},
                                {"list", Array{IntArray{1, 2}, IntArray{1, 2}}}})));
}

TEST_F(LuaTest, DeepNestingIsCapped) {
  const int ok = luajit::kMaxConversionDepth;
  // The outer table is level 1 and the loop starts at 2, so build(3) gives t, t.n and t.n.n. That
  // makes the two calls below hit the limit exactly and pass it by one.
  auto build = [](int levels) {
    return "local t = {} local cur = t for i = 2, " + std::to_string(levels) +
           " do cur.n = {} cur = cur.n end return t";
  };
  run(build(ok));
  EXPECT_TRUE(s.ToValue(-1).ok());
  s.SetTop(0);
  run(build(ok + 1));
  auto v = s.ToValue(-1);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), fmt::format("table nesting deeper than {} levels", ok));
  EXPECT_EQ(s.GetTop(), 1);
}

TEST_F(LuaTest, PushValueKinds) {
  // Each value is pushed, checked from Lua, and converted back.
  struct Case {
    HostValue in;
    const char* check;  // Lua expression over v that must be true
    // Need not equal the input: string and integer maps return as general maps, integer keys as
    // text, and an empty array as an empty map.
    HostValue back;
  } cases[] = {
      {HostValue(), "v == nil", HostValue()},
      {true, "v == true", true},
      {int64_t{7}, "v == 7", 7},
      {2.5, "v == 2.5", 2.5},
      {std::string("a\0b", 3), "v == 'a\\0b' and #v == 3", std::string("a\0b", 3)},
      {std::string(), "v == ''", std::string()},
      {IntArray{1, 2, 3}, "#v == 3 and v[3] == 3", IntArray{1, 2, 3}},
      {FloatArray{1.5, 2}, "v[1] == 1.5 and v[2] == 2", FloatArray{1.5, 2}},
      {StringArray{"x", "y"}, "v[1] == 'x' and v[2] == 'y'", StringArray{"x", "y"}},
      {BoolArray{true, false}, "v[1] == true and v[2] == false", BoolArray{true, false}},
      {Array{1, "a", Map{{"k", 1}}}, "v[1] == 1 and v[2] == 'a' and v[3].k == 1",
       Array{1, "a", Map{{"k", 1}}}},
      {Map{{"a", 1}, {"b", Map{{"c", "d"}}}}, "v.a == 1 and v.b.c == 'd'",
       Map{{"a", 1}, {"b", Map{{"c", "d"}}}}},
      {StringMap{{"a", "x"}}, "v.a == 'x'", Map{{"a", "x"}}},
      {IntMap{{"n", 5}}, "v.n == 5", Map{{"n", 5}}},
      {IntKeyMap{{10, "ten"}, {20, true}}, "v[10] == 'ten' and v['10'] == nil and v[20] == true",
       Map{{"10", "ten"}, {"20", true}}},
      {MapArray{Map{{"id", 1}}, Map{{"id", 2}}}, "v[2].id == 2 and #v == 2",
       Array{Map{{"id", 1}}, Map{{"id", 2}}}},
      {Map{}, "next(v) == nil", Map{}},
      {Array{}, "next(v) == nil", Map{}},
      {Array{1, HostValue(), 3}, "v[1] == 1 and v[2] == nil and v[3] == 3", HostValue()},
  };
  ASSERT_FALSE(s.DoString("function check(f, v) return f(v) end"));
  for (const auto& c : cases) {
    SCOPED_TRACE(text::toText(c.in));
    ASSERT_FALSE(s.PushValue(c.in));
    ASSERT_EQ(s.GetTop(), 1);
    // SetGlobal takes its value off the stack, so a copy is given away and the original stays at
    // index 1 for converting back.
    s.PushCopy(1);
    s.SetGlobal("v");
    auto ok = s.ExecuteWithResult(std::string("return ") + c.check);
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(*ok, HostValue(true)) << c.check;
    // A nil in back for an input that is not nil means the way back is not checked. This applies
    // to the array with a hole, whose length Lua leaves open.
    if (!c.back.isNil() || c.in.isNil()) {
      auto back = s.ToValue(1);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(*back, c.back) << text::toText(*back);
    }
    s.SetTop(0);
  }
}

TEST_F(LuaTest, PushValueDepthFailureRestoresStack) {
  HostValue deep = Map{};
  // Each round adds two levels, an array and a map, so the value is well past the limit and fails
  // with both kinds partly built.
  for (int i = 0; i < luajit::kMaxConversionDepth + 5; ++i) deep = Array{1, Map{{"n", deep}}};
  s.PushString("below");
  Error err = s.PushValue(deep);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), fmt::format("value nesting deeper than {} levels", luajit::kMaxConversionDepth));
  EXPECT_EQ(s.GetTop(), 1);
  EXPECT_EQ(s.ToString(-1), "below");
  // Failure from an element that is not first, inside a map: still nothing left over.
  HostValue mixed = Map{{"ok", 1}, {"deep", deep}, {"also", "x"}};
  EXPECT_TRUE(s.PushValue(mixed));
  EXPECT_EQ(s.GetTop(), 1);
  // Two elements are already stored when the third fails, so the unfinished table has to be
  // removed too.
  HostValue third = Array{1, 2, deep};
  EXPECT_TRUE(s.PushValue(third));
  EXPECT_EQ(s.GetTop(), 1);
}

TEST_F(LuaTest, TableBuilder) {
  s.PushString("below");
  luajit::TableBuilder b = s.NewTableBuilder();
  // The builder's table sits right above the marker, and its position is kept as an index from the
  // bottom, which stays right while values are pushed on top.
  EXPECT_EQ(b.index, 2);
  HostValue deep = Map{};
  for (int i = 0; i < luajit::kMaxConversionDepth + 1; ++i) deep = Map{{"n", deep}};
  // The chain returns no errors, so bad input shows only in the result: SetTable leaves out the
  // field whose value is too deep, while SetArray keeps the array and puts nil in place of the bad
  // element. SetNil removes the field set just before it.
  b.SetString("s", std::string("x\0y", 3))
      .SetNumber("n", 4.5)
      .SetBool("b", false)
      .SetString("gone", "x")
      .SetNil("gone")
      .SetTable("t", Map{{"k", StringArray{"v"}}})
      .SetTable("bad", deep)
      .SetArray("arr", Array{1, deep, "three"})
      .Build();
  // The finished table stays on the stack above the marker.
  EXPECT_EQ(s.GetTop(), 2);
  auto v = s.ToValue(-1);
  ASSERT_TRUE(v.ok());
  Map want = {{"s", std::string("x\0y", 3)},
              {"n", 4.5},
              {"b", false},
              {"t", Map{{"k", StringArray{"v"}}}},
              {"arr", Array{1, HostValue(), "three"}}};
  EXPECT_EQ(*v, HostValue(want)) << text::toText(*v);
  EXPECT_EQ(s.ToString(1), "below");
}
