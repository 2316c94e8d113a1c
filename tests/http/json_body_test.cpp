// The JSON form of response bodies.
#include "http/json_body.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// A failure to encode is recorded without ending the test, and the text built so far is still
// returned for comparison.
std::string json(const HostValue& v) {
  std::string out;
  EXPECT_TRUE(http::AppendJSON(out, v));
  return out;
}

TEST(JSONBody, EncodesEveryKindCompactlyWithSortedKeys) {
  struct Case {
    HostValue v;
    const char* want;
  } cases[] = {
      {HostValue(), "null"},
      {HostValue(true), "true"},
      {HostValue(int64_t{-42}), "-42"},
      {HostValue(3.5), "3.5"},
      {HostValue(3e9), "3000000000"},
      {HostValue(1e21), "1e+21"},
      {HostValue(1e-7), "1e-7"},
      {HostValue(0.000001), "0.000001"},
      {HostValue(0.1), "0.1"},
      {HostValue("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u0001\""},
      {HostValue("<a href='x'>&</a>"), "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
      {HostValue("caf\xC3\xA9 \xE2\x80\xA8"), "\"caf\xC3\xA9 \\u2028\""},
      {HostValue(std::string("bad\xFF")), "\"bad\\ufffd\""},
      {HostValue(Map{}), "{}"},
      {HostValue(Array{}), "[]"},
      {HostValue(Map{{"b", 1}, {"a", Array{HostValue(1), HostValue("x"), HostValue()}}, {"c", Map{{"z", true}}}}),
       "{\"a\":[1,\"x\",null],\"b\":1,\"c\":{\"z\":true}}"},
      {HostValue(IntArray{1, 2, 3}), "[1,2,3]"},
      {HostValue(FloatArray{1.5, 2}), "[1.5,2]"},
      {HostValue(StringArray{"x", "y"}), "[\"x\",\"y\"]"},
      {HostValue(BoolArray{true, false}), "[true,false]"},
      {HostValue(StringMap{{"k", "v"}, {"a", "b"}}), "{\"a\":\"b\",\"k\":\"v\"}"},
      {HostValue(IntMap{{"n", 1}}), "{\"n\":1}"},
      {HostValue(IntKeyMap{{10, HostValue("ten")}, {9, HostValue("nine")}}), "{\"10\":\"ten\",\"9\":\"nine\"}"},
      {HostValue(MapArray{Map{{"a", 1}}, Map{}}), "[{\"a\":1},{}]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(c.v), c.want) << c.want;
}

// JSON has no notation for infinity or NaN, so encoding reports failure instead of writing a
// substitute.
TEST(JSONBody, NonFiniteNumbersFail) {
  std::string out;
  EXPECT_FALSE(http::AppendJSON(out, HostValue(std::numeric_limits<double>::infinity())));
  // AppendJSON adds to the string it is given, so the second case starts from an empty one.
  out.clear();
  // The failure must come up through the array and the map around the number.
  EXPECT_FALSE(http::AppendJSON(out, HostValue(Map{{"a", Array{HostValue(std::nan(""))}}})));
}

}  // namespace
