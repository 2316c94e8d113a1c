// Which values a session accepts, and the deep equality that decides whether Set changes it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sessions/values.h"

namespace {

using sessions::deepEqual;
using sessions::validate;

// The tests here feed HostValue trees to validate, deepEqual and deepCopy and check the answers
// against hand-written expectations. The first two functions are driven by tables whose rows run
// in one loop, with the row's name traced so that a failure tells which row it was. The
// integer-keyed map built here is the one kind that the validation rows expect to be refused, so
// it is planted at different depths to check the path in the error text. The copy test instead
// changes a copy and looks at the original. No state is shared between the tests.
HostValue intKeyMap() { return HostValue(IntKeyMap{{1, HostValue("x")}}); }

// One row of the validation table. The error pointer has to be a real string, since the loop reads
// its first character to choose between the two outcomes.
struct ValidateCase {
  const char* name;
  HostValue value;
  const char* error;  // empty: valid
};

TEST(Validate, AcceptsSessionKindsAndNamesTheFirstBadValue) {
  // Expected messages read from the outermost container inwards: each level adds its index or
  // quoted key, and the refused kind comes last. In the "nested path" row the outer array gives
  // index 0, the map gives key "x", and the inner array gives index 1 because its element 0 is a
  // valid integer.
  const ValidateCase cases[] = {
      {"nil", HostValue(), ""},
      {"bool", HostValue(true), ""},
      {"int", HostValue(-5), ""},
      {"float", HostValue(2.5), ""},
      {"string with NUL", HostValue(std::string("a\0b", 3)), ""},
      {"empty array", HostValue(Array{}), ""},
      {"nested containers", HostValue(Array{HostValue(Map{{"k", HostValue(Array{HostValue(1)})}})}), ""},
      {"typed arrays", HostValue(Array{HostValue(IntArray{1}), HostValue(FloatArray{1.5}),
                                       HostValue(StringArray{"s"}), HostValue(BoolArray{true})}),
       ""},
      {"string map", HostValue(StringMap{{"a", "b"}}), ""},
      {"integer map", HostValue(IntMap{{"a", 1}}), ""},
      {"map array", HostValue(MapArray{Map{{"a", HostValue(1)}}}), ""},
      {"integer-keyed map", intKeyMap(), "unsupported type: integer-keyed map"},
      {"bad array element", HostValue(Array{HostValue(1), intKeyMap()}),
       "invalid value at index 1: unsupported type: integer-keyed map"},
      {"bad map value", HostValue(Map{{"k", intKeyMap()}}),
       "invalid value for key \"k\": unsupported type: integer-keyed map"},
      {"key quoted with escapes", HostValue(Map{{"a\"b\n", intKeyMap()}}),
       "invalid value for key \"a\\\"b\\n\": unsupported type: integer-keyed map"},
      {"nested path", HostValue(Array{HostValue(Map{{"x", HostValue(Array{HostValue(0), intKeyMap()})}})}),
       "invalid value at index 0: invalid value for key \"x\": invalid value at index 1: unsupported type: "
       "integer-keyed map"},
      {"bad map in map array", HostValue(MapArray{Map{}, Map{{"k", intKeyMap()}}}),
       "invalid value at index 1: invalid value for key \"k\": unsupported type: integer-keyed map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = validate(c.value);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.text();
    } else {
      // The assertion leaves the whole test when a bad value is accepted, so later rows do not
      // run; a wrong message on the next line only fails its own row.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.text(), c.error);
    }
  }
}

// The outer error is about index 0 of the array, while its cause must hold the bare reason without
// that prefix.
TEST(Validate, WrappedErrorsKeepTheirCause) {
  Error err = validate(HostValue(Array{intKeyMap()}));
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.cause());
  EXPECT_EQ(err.cause().text(), "unsupported type: integer-keyed map");
}

// One row of the equality table; the expected answer holds for a against b and for b against a.
struct EqualCase {
  const char* name;
  HostValue a;
  HostValue b;
  bool equal;
};

TEST(DeepEqual, ComparesByKindAndContentInBothDirections) {
  // NaN compares unequal to itself, so the rows that use this one variable on both sides still
  // expect false, alone and inside a float array.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Lists compare element by element whatever their storage: IntArray{1, 2} equals Array{1, 2},
  // but IntArray{1} differs from Array{1.0} because integer and float are different kinds. Two
  // empty lists are therefore equal even when their element types differ, while an empty map and
  // an empty array are not. Integer-keyed maps are unequal even with identical content.
  const EqualCase cases[] = {
      {"nil nil", HostValue(), HostValue(), true},
      {"nil zero", HostValue(), HostValue(0), false},
      {"nil empty string", HostValue(), HostValue(""), false},
      {"int int", HostValue(7), HostValue(7), true},
      {"int other int", HostValue(7), HostValue(8), false},
      {"int float same number", HostValue(1), HostValue(1.0), false},
      {"float float", HostValue(0.5), HostValue(0.5), true},
      {"zero and negative zero", HostValue(0.0), HostValue(-0.0), true},
      {"NaN", HostValue(nan), HostValue(nan), false},
      {"string", HostValue("ab"), HostValue("ab"), true},
      {"string prefix", HostValue("ab"), HostValue("a"), false},
      {"string embedded NUL", HostValue(std::string("a\0b", 3)), HostValue(std::string("a\0c", 3)), false},
      {"bool", HostValue(true), HostValue(true), true},
      {"bool differs", HostValue(true), HostValue(false), false},
      {"bool vs int", HostValue(true), HostValue(1), false},
      {"arrays", HostValue(Array{1, "x"}), HostValue(Array{1, "x"}), true},
      {"array order", HostValue(Array{1, 2}), HostValue(Array{2, 1}), false},
      {"array length", HostValue(Array{1}), HostValue(Array{1, 1}), false},
      {"typed and mixed array", HostValue(IntArray{1, 2}), HostValue(Array{1, 2}), true},
      {"typed array element kind", HostValue(IntArray{1}), HostValue(Array{1.0}), false},
      {"int and float arrays", HostValue(IntArray{1}), HostValue(FloatArray{1.0}), false},
      {"float array NaN", HostValue(FloatArray{nan}), HostValue(FloatArray{nan}), false},
      {"string arrays", HostValue(StringArray{"a"}), HostValue(Array{"a"}), true},
      {"bool arrays", HostValue(BoolArray{true, false}), HostValue(Array{true, false}), true},
      {"bool array differs", HostValue(BoolArray{true, false}), HostValue(BoolArray{true, true}), false},
      {"empty lists of any kind", HostValue(IntArray{}), HostValue(StringArray{}), true},
      {"maps", HostValue(Map{{"a", 1}, {"b", "x"}}), HostValue(Map{{"b", "x"}, {"a", 1}}), true},
      {"map extra key", HostValue(Map{{"a", 1}}), HostValue(Map{{"a", 1}, {"b", 2}}), false},
      {"map other key", HostValue(Map{{"a", 1}}), HostValue(Map{{"b", 1}}), false},
      {"map value kind", HostValue(Map{{"a", 1}}), HostValue(Map{{"a", 1.0}}), false},
      {"string map and map", HostValue(StringMap{{"a", "x"}}), HostValue(Map{{"a", "x"}}), true},
      {"integer map and map", HostValue(IntMap{{"a", 3}}), HostValue(Map{{"a", 3}}), true},
      {"integer map and float", HostValue(IntMap{{"a", 3}}), HostValue(Map{{"a", 3.0}}), false},
      {"empty map and empty array", HostValue(Map{}), HostValue(Array{}), false},
      {"map array and array of maps", HostValue(MapArray{Map{{"a", 1}}}), HostValue(Array{Map{{"a", 1}}}), true},
      {"map array element differs", HostValue(MapArray{Map{{"a", 1}}}), HostValue(Array{Map{{"a", 2}}}), false},
      {"nested equal", HostValue(Array{Map{{"x", Array{1, Map{{"y", true}}}}}}),
       HostValue(Array{Map{{"x", Array{1, Map{{"y", true}}}}}}), true},
      {"nested differs deep down", HostValue(Array{Map{{"x", Array{1, Map{{"y", true}}}}}}),
       HostValue(Array{Map{{"x", Array{1, Map{{"y", false}}}}}}), false},
      {"integer-keyed maps never equal", HostValue(IntKeyMap{{1, 1}}), HostValue(IntKeyMap{{1, 1}}), false},
      {"string vs array", HostValue("a"), HostValue(Array{"a"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deepEqual(c.a, c.b), c.equal);
    // The swapped call catches a comparison that walks one side only: all keys of {"a": 1} are
    // found in {"a": 1, "b": 2}, but not the other way round.
    EXPECT_EQ(deepEqual(c.b, c.a), c.equal);
  }
}

TEST(DeepCopy, SharesNothingWithTheOriginal) {
  HostValue original(Map{{"list", Array{1, Map{{"k", "v"}}}}});
  HostValue copy = sessions::deepCopy(original);
  // Writes through a map, an array and an inner map, so a copy that shared the list or the
  // innermost map would change the original too.
  copy.get<Map>()["list"].get<Array>()[1].get<Map>()["k"] = "changed";
  // A new top-level key tests the outermost map on its own; the original must still have one
  // entry.
  copy.get<Map>()["new"] = 1;
  EXPECT_EQ(original.get<Map>().size(), 1u);
  // The lookups use at(), which throws on a missing key, where [] would quietly insert an empty
  // value.
  EXPECT_EQ(original.get<Map>().at("list").get<Array>()[1].get<Map>().at("k").get<std::string>(), "v");
}

}  // namespace
