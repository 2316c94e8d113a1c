/*
 * Pins the exact text that floats, host values, durations and quoted strings turn into, and the
 * way errors behave when wrapped. The tables pair an input with its text, so a changed form shows
 * up as a failing row. The error test follows a cause and a payload out through their wrappers,
 * then builds a Result from an error and another from a value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/error.h"
#include "common/result.h"
#include "common/text.h"

// The rows on both sides of each switch to exponent form matter: 123456 and 0.0001 stay plain, 1e6
// and 1e-5 do not. NaN can be in the table because texts are compared, not numbers.
TEST(TextForm, Floats) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3e9, "3e+09"},       {1e-5, "1e-05"},     {2.5e7, "2.5e+07"},   {100.5, "100.5"},
      {0.001, "0.001"},     {0.0001, "0.0001"},  {123456, "123456"},   {1234567, "1.234567e+06"},
      {1e6, "1e+06"},       {-2.5, "-2.5"},      {1e100, "1e+100"},    {0.1, "0.1"},
      {-0.0, "-0"},         {0, "0"},            {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"}, {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::formatFloat(c.in), c.want) << c.in;
  EXPECT_EQ(text::formatFloatPlain(1000000.5), "1000000.5");
  // The plain form writes out the zeros where formatFloat would switch to an exponent.
  EXPECT_EQ(text::formatFloatPlain(1e21), "1000000000000000000000");
  EXPECT_EQ(text::formatFloatPlain(1e-7), "0.0000001");
}

TEST(TextForm, Values) {
  // The keys go in as b, a and must come out as a, b, so the text does not depend on the order of
  // insertion.
  Map inner{{"b", HostValue(2)}, {"a", HostValue(1)}};
  struct Case {
    HostValue in;
    const char* want;
  } cases[] = {
      {HostValue(), "<nil>"},
      {HostValue(true), "true"},
      {HostValue(-42), "-42"},
      {HostValue("text"), "text"},
      {HostValue(IntArray{1, 2, 3}), "[1 2 3]"},
      {HostValue(inner), "map[a:1 b:2]"},
      {HostValue(Array{HostValue(1), HostValue("x"), HostValue(inner)}), "[1 x map[a:1 b:2]]"},
      {HostValue(BoolArray{true, false}), "[true false]"},
      {HostValue(Map{}), "map[]"},
      {HostValue(IntKeyMap{{2, HostValue("b")}, {1, HostValue("a")}}), "map[1:a 2:b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::toText(c.in), c.want);
  EXPECT_EQ(fmt::format("r={}", HostValue(3e9)), "r=3e+09");
}

// Once a minute or hour appears, the smaller units follow even at zero: 7200 seconds is 2h0m0s.
// Below a second there is one unit with a fraction, so 12500 ns is written as 12.5 microseconds.
TEST(TextForm, Durations) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {850, "850ns"},
      {12500, "12.5\u00b5s"},
      {1234567, "1.234567ms"},
      {2500000000, "2.5s"},
      {90000000000, "1m30s"},
      {7200000000000, "2h0m0s"},
      {60500000000, "1m0.5s"},
      {-1500, "-1.5\u00b5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::formatDuration(c.ns), c.want);
}

TEST(TextForm, Quote) {
  EXPECT_EQ(text::quote("a\"b\\c\nd\te"), R"("a\"b\\c\nd\te")");
  // Byte 0x01 is a control character and 0xff is not valid UTF-8, so both are escaped in hex,
  // while the valid two-byte letter below stays as it is.
  EXPECT_EQ(text::quote(std::string("\x01\xff", 2)), R"("\x01\xff")");
  EXPECT_EQ(text::quote("h\u00e9"), "\"h\u00e9\"");
}

TEST(Errors, WrapKeepsCauseAndPayload) {
  const Error sentinel = errors::New("some routes failed to compile");
  Error wrapped = errors::wrap("lua router init failed", sentinel);
  EXPECT_EQ(wrapped.text(), "lua router init failed: some routes failed to compile");
  EXPECT_TRUE(errors::is(wrapped, sentinel));
  // A new error with identical wording must not match: errors::is looks for the same error, not
  // the same text.
  EXPECT_FALSE(errors::is(wrapped, errors::New("some routes failed to compile")));

  struct Payload {
    int code;
  };
  Error p = Error::withPayload("boom", Payload{7});
  Error outer = errors::wrap("outer", errors::wrap("middle", p));
  // The payload is found through two wrappers, while wrapped, whose chain has none, gives null
  // below.
  ASSERT_NE(errors::as<Payload>(outer), nullptr);
  EXPECT_EQ(errors::as<Payload>(outer)->code, 7);
  EXPECT_EQ(errors::as<Payload>(wrapped), nullptr);
  EXPECT_FALSE(Error());
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");

  Result<int> r = errors::New("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "bad");
  Result<int> g = 5;
  EXPECT_EQ(*g, 5);
}
