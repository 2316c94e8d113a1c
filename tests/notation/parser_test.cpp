/*
 * Checks what the parser makes of a text: the resulting map for valid input and the exact message
 * with its position for invalid input. Most of the grammar is pinned in two tables, one of
 * accepted texts and one of refused ones. The remaining tests cover a second parse into a document
 * that already has entries, reading from a stream, and extreme nesting. Each table entry is loaded
 * into a new document, so the entries do not influence one another.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "common/text.h"
#include "notation/data.h"

namespace {

// Lets the tables write a nested map as a single value in a braced list.
HostValue M(Map m) { return HostValue(std::move(m)); }

}  // namespace

// Lists of only integers or only strings become typed arrays, and a mix or a list of booleans
// becomes a generic Array. Integers too large for 64 bits are clamped to the nearest limit. In
// "key 5 { 1 2 } next 3" the array after the scalar is dropped and key stays 5, whereas a map in
// that place would absorb the 5 as "value".
TEST(Parse, Documents) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    Map want;
  } cases[] = {
      {"", {}},
      {"-- only\n--[[ comments\n]]\n", {}},
      {"-- settings\nserver { port 8080 debug true }\ndirs { libs { \"libs\" \"vendor\" } }",
       {{"server", M({{"port", 8080}, {"debug", true}})}, {"dirs", M({{"libs", StringArray{"libs", "vendor"}}})}}},
      {"a 1 b \"two\" c 2.5 d false", {{"a", 1}, {"b", "two"}, {"c", 2.5}, {"d", false}}},
      {"a\n1\n\nb\n2", {{"a", 1}, {"b", 2}}},
      // bare words are strings, so name-value pairs pair up by position
      {"a b c d", {{"a", "b"}, {"c", "d"}}},
      {"t True f false", {{"t", "True"}, {"f", false}}},
      {"n -5 m 1. z 007", {{"n", -5}, {"m", 1.0}, {"z", 7}}},
      {"big 99999999999999999999 small -99999999999999999999", {{"big", kMax}, {"small", kMin}}},
      // a scalar followed by an object: the object's entries plus "value"
      {"key 5 { a 1 }", {{"key", M({{"a", 1}, {"value", 5}})}}},
      {"key 5 { value 9 a 1 }", {{"key", M({{"a", 1}, {"value", 5}})}}},
      {"key 5 { 1 2 } next 3", {{"key", 5}, {"next", 3}}},
      {"ints { 1 2 3 }", {{"ints", IntArray{1, 2, 3}}}},
      {"mixed { 1 2.5 }", {{"mixed", Array{HostValue(1), HostValue(2.5)}}}},
      {"bools { true }", {{"bools", Array{HostValue(true)}}}},
      {"strs { \"a\" 1 }", {{"strs", Array{HostValue("a"), HostValue(1)}}}},
      {"maps { { a 1 } { b { 2 } } }", {{"maps", Array{M({{"a", 1}}), M({{"b", IntArray{2}}})}}}},
      {"empty { }", {{"empty", Map{}}}},
      // keyed entries win; bare elements of a keyed object are dropped
      {"k { a 1 2 }", {{"k", M({{"a", 1}})}}},
      {"k { { x 1 } a 2 }", {{"k", M({{"a", 2}})}}},
      // a repeated key replaces the earlier value, maps are not merged
      {"a { x 1 } a { y 2 }", {{"a", M({{"y", 2}})}}},
      // a key directly before a closing brace takes the brace as its (nil) value
      {"s { k } } t 1", {{"s", M({{"k", HostValue()}})}, {"t", 1}}},
      {"tail", {{"tail", HostValue()}}},
      // a bad token right after a scalar is skipped
      {"a 1 = b 2", {{"a", 1}, {"b", 2}}},
  };
  for (const auto& c : cases) {
    auto d = notation::Load(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().text();
    // The comparison covers the whole document, so an extra key fails a case as surely as a
    // missing one.
    EXPECT_EQ(HostValue(d->GetData()), HostValue(c.want))
        << "input: " << c.in << "\n got: " << text::toText(HostValue(d->GetData()));
  }
}

// Lines count from 1 and columns from 0. The token types appear as the numbers of the enum, so
// reordering TokenType changes these texts. In "x 1.2.3" the scalar is 1.2, the second dot is
// skipped as a bad token, and the 3 at column 6 is then found where a name is needed. In "a { b }"
// the brace becomes the value of b, so the map is still open when the input ends at column 7.
TEST(Parse, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"{", "line 1, column 0: expected name at top level, got token type 6"},
      {"\n  \"x\" 1", "line 2, column 2: expected name at top level, got token type 3"},
      {"a { } }", "line 1, column 6: expected name at top level, got token type 7"},
      {"x 1.2.3", "line 1, column 6: expected name at top level, got token type 4"},
      {"a { b 1", "line 1, column 7: unexpected token type: 1"},
      {"a { b }", "line 1, column 7: unexpected token type: 1"},
      {"s { k } t 1", "line 1, column 11: unexpected token type: 1"},
      {"a {\n  b { c 1 }\n  { d 2 }\n}", "line 3, column 8: unexpected nested object without a key"},
      {"a { = }", "line 1, column 4: unexpected character: ="},
      {"a \"open", "line 1, column 2: unterminated string"},
      {"= 1", "line 1, column 0: unexpected character: ="},
      {"a { -x }", "line 1, column 4: unexpected '-'"},
      {"a {\n --[[ x", "line 2, column 1: unclosed block comment"},
  };
  for (const auto& c : cases) {
    auto d = notation::Load(c.in);
    ASSERT_FALSE(d.ok()) << c.in;
    EXPECT_EQ(d.error().text(), c.want) << "input: " << c.in;
  }
}

TEST(Parse, AddsToAnExistingDocumentAndReadsStreams) {
  notation::Data d = notation::NewData();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the parse
  // succeeded.
  ASSERT_FALSE(d.Parse("a 1 b 2"));
  std::istringstream more("b 3 c { \"x\" }");
  ASSERT_FALSE(d.Parse(more));
  // The second parse replaces b and adds c, while a survives from the first.
  EXPECT_EQ(HostValue(d.GetData()), HostValue(Map{{"a", 1}, {"b", 3}, {"c", StringArray{"x"}}}));

  // The valid pair at the front does not help: Load returns the error and no partial document.
  std::istringstream bad("ok 1 }");
  auto failed = notation::Load(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "line 1, column 5: expected name at top level, got token type 7");
}

TEST(Parse, AbsurdNestingFailsInsteadOfOverflowingTheStack) {
  // With 100000 open braces, a parser that recursed without a limit could exhaust the stack. Only
  // the phrase is matched, so the depth limit and the reported position may change without
  // touching this test.
  std::string deep = "a " + std::string(100000, '{');
  auto d = notation::Load(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_NE(d.error().text().find("nested too deeply"), std::string::npos) << d.error().text();
}
