/*
 * Checks the text written for a document, once by reading it back and once byte for byte. The
 * documents are built directly as maps and not parsed from text, which keeps the expected value
 * independent of the parser. The round trip proves that nothing is lost for its cases, while the
 * layout table fixes indentation, spacing and number formats.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "common/text.h"
#include "notation/data.h"

namespace {

// EXPECT is used because the fatal ASSERT macros cannot be used in a function that returns a
// value.
std::string written(const notation::Data& d) {
  std::ostringstream out;
  Error err = d.Write(out);
  EXPECT_FALSE(err) << err.text();
  return out.str();
}

// Fills the document through the reference that GetData returns.
notation::Data docOf(Map m) {
  notation::Data d;
  d.GetData() = std::move(m);
  return d;
}

HostValue M(Map m) { return HostValue(std::move(m)); }

}  // namespace

// Writing and parsing again gives the same document.
TEST(Write, RoundTrips) {
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  Map cases[] = {
      {},
      {{"port", 3117}, {"neg", -5}, {"max", kMax}, {"min", kMin}, {"on", true}, {"off", false}},
      {{"ratio", 2.5}, {"whole", 2.0}, {"tiny", 0.001}, {"negf", -1000.75}},
      {{"s", "tab\there \"quoted\" back\\slash\nnew line"}, {"raw", "keeps \\x and \\r"}, {"empty", ""}},
      {{"server", M({{"port", 8080}, {"inner", M({{"deep", "yes"}, {"deeper", M({{"x", 1}})}})}})}},
      {{"libs", StringArray{"libs", "vendor"}}, {"ints", IntArray{1, -2, 3}}},
      {{"mixed", Array{HostValue(1), HostValue(2.5), HostValue("s"), HostValue(true)}}},
      {{"maps", Array{M({{"a", 1}}), M({{"b", StringArray{"x"}}})}}},
      {{"empty", Map{}}},
      // combined form: a map holding "value" besides other entries
      {{"key", M({{"value", 5}, {"a", 1}, {"b", M({{"c", "d"}})}})}},
      {{"key", M({{"value", "word"}, {"a", IntArray{1, 2}}})}},
      // a "value" that is itself a container cannot go in the combined form
      {{"key", M({{"value", M({{"x", 1}})}, {"a", 1}})}},
      {{"outer", M({{"key", M({{"value", 2.5}, {"z", false}})}})}},
  };
  // Types have to survive too: 2.0 must be written so that it is read back as a float and not as
  // the integer 2.
  for (const auto& m : cases) {
    std::string out = written(docOf(m));
    auto back = notation::Load(out);
    ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << out;
    EXPECT_EQ(HostValue(back->GetData()), HostValue(m)) << out;
  }
}

// Nesting adds one tab per level, and array elements have a further space after the tabs. The
// combined form "key 5 {" needs another entry besides "value"; a map holding only "value" is
// written as an ordinary block. A whole float such as 3.0 keeps its ".0", and a nil leaves the
// name followed by a space.
TEST(Write, Layout) {
  struct Case {
    Map doc;
    const char* want;
  } cases[] = {
      {{{"port", 3117}}, "port 3117\n"},
      {{{"name", "a\"b"}}, "name \"a\\\"b\"\n"},
      {{{"nothing", HostValue()}}, "nothing \n"},
      {{{"f", 1e6}}, "f 1e+06\n"},
      {{{"f", 3.0}}, "f 3.0\n"},
      {{{"server", M({{"port", 1}})}}, "server {\n\tport 1\n}\n"},
      {{{"libs", StringArray{"a", "b"}}}, "libs {\n\t \"a\"\n\t \"b\"\n}\n"},
      {{{"d", M({{"libs", IntArray{7}}})}}, "d {\n\tlibs {\n\t\t 7\n\t}\n}\n"},
      {{{"key", M({{"value", 5}, {"a", 1}})}}, "key 5 {\n\ta 1\n}\n"},
      {{{"key", M({{"value", 5}})}}, "key {\n\tvalue 5\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(docOf(c.doc)), c.want);
}

TEST(Write, ReportsTheStreamsError) {
  std::ostringstream out;
  // The stream is already broken before the first byte, so Write has to notice the stream's state
  // and return it as an Error.
  out.setstate(std::ios::badbit);
  Error err = docOf({{"a", 1}}).Write(out);
  EXPECT_TRUE(err);
}
