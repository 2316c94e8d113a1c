/*
 * Checks how values are read out of a parsed document: by dotted path, with a fallback, converted
 * to a scalar type, or as whole containers. The fixture parses the same text before each test, and
 * the tests compare either the value or the exact error text, so a changed message breaks them.
 * The table-driven tests assert ok() before touching a value or an error, since a result holds one
 * or the other. GetOr is the exception, as it returns a plain value. The last test empties the
 * document and fills it again.
 */
#include <gtest/gtest.h>

#include "common/text.h"
#include "notation/data.h"

namespace {

// The quoted and the bare spellings matter here: t "True" and i 7 are a string and an integer, and
// the getters treat them differently. The name "nothing" must stay last, because a name takes the
// next token as its value and only the end of the text leaves it nil.
const char* kDoc = R"(
server { port 8080 name "x" }
dirs {
  libs { "a" "b" }
  nums { 1 2 3 }
  mixed { 1 2.5 "s" }
  trunc { 1 2.9 -2.9 }
}
flag true
s "12" t "True" f "f" i 7 fl 2.9 nfl -2.9 big 1000000.5 one 1 word hello
sfl "2.5" splus "+12" sneg "-12" sbad "12x" sexp "1e3"
nothing
)";

// Parsing anew for each test lets one of them release or refill the document without affecting the
// others.
class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = notation::Load(kDoc);
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs against a
    // document that did not load.
    ASSERT_TRUE(d.ok()) << d.error().text();
    doc = std::move(d).value();
  }
  notation::Data doc;
};

}  // namespace

// A path is split at its dots; a segment is a key in a map and a zero-based index in an array, so
// dirs.nums.2 is 3. An index may carry a plus sign. A key whose value is nil is still found, and
// the lookup succeeds.
TEST_F(Access, GetFollowsPaths) {
  struct Case {
    const char* path;
    HostValue want;
  } cases[] = {
      {"server.port", 8080},
      {"server.", Map{{"port", 8080}, {"name", "x"}}},
      {"dirs.libs", StringArray{"a", "b"}},
      {"dirs.libs.1", "b"},
      {"dirs.nums.2", 3},
      {"dirs.mixed.1", 2.5},
      {"dirs.mixed.+0", 1},
      {"flag", true},
      {"nothing", HostValue()},
  };
  for (const auto& c : cases) {
    auto v = doc.Get(c.path);
    ASSERT_TRUE(v.ok()) << c.path << ": " << v.error().text();
    EXPECT_EQ(*v, c.want) << c.path << " got " << text::toText(*v);
  }
  // The empty path stands for the whole document.
  auto root = doc.Get("");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(*root, HostValue(doc.GetData()));
}

// The kind of container decides the message: a map reports a missing key, an array tells an index
// out of range from text that is not a number, and anything else cannot be entered. An empty
// segment is looked up like any other, which is why ".server" gives "key  not found" with two
// spaces. In "dirs.libs.." one trailing dot is dropped and the other leaves an empty index.
TEST_F(Access, GetErrors) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"server.missing", "key missing not found"},
      {"nope", "key nope not found"},
      {".server", "key  not found"},
      {"server..port", "key  not found"},
      {"flag.x", "cannot access x in non-container value"},
      {"nothing.x", "cannot access x in non-container value"},
      {"dirs.libs.0.y", "cannot access y in non-container value"},
      {"dirs.libs.5", "array index out of bounds: 5"},
      {"dirs.libs.2", "array index out of bounds: 2"},
      {"dirs.libs.-1", "array index out of bounds: -1"},
      {"dirs.libs.x", "invalid array index: x"},
      {"dirs.libs.1x", "invalid array index: 1x"},
      {"dirs.libs..", "invalid array index: "},
  };
  for (const auto& c : cases) {
    auto v = doc.Get(c.path);
    ASSERT_FALSE(v.ok()) << c.path;
    EXPECT_EQ(v.error().text(), c.want) << c.path;
  }
  // A single trailing dot is ignored.
  EXPECT_EQ(doc.Get("dirs.libs.").value(), HostValue(StringArray{"a", "b"}));
}

// "nothing" exists with a nil value, so GetOr returns that nil and not the default.
TEST_F(Access, GetOrTakesTheDefaultOnlyWhenLookupFails) {
  EXPECT_EQ(doc.GetOr("server.port", 1), HostValue(8080));
  EXPECT_EQ(doc.GetOr("server.missing", 1), HostValue(1));
  EXPECT_EQ(doc.GetOr("flag.deeper", "d"), HostValue("d"));
  EXPECT_EQ(doc.GetOr("nothing", "d"), HostValue());
}

// A refusal names the full path and the target type. GetString also accepts numbers and booleans
// and gives them as text, but refuses containers and nil.
TEST_F(Access, TypedGetters) {
  // Each getter's accepted inputs and its refusals; "" marks a refusal.
  struct StrCase {
    const char* path;
    const char* want;
  } strs[] = {{"s", "12"},     {"i", "7"},     {"fl", "2.9"},     {"big", "1000000.5"},
              {"flag", "true"}, {"word", "hello"}, {"dirs.libs", ""}, {"server", ""}, {"nothing", ""}};
  for (const auto& c : strs) {
    auto v = doc.GetString(c.path);
    if (*c.want) {
      ASSERT_TRUE(v.ok()) << c.path;
      EXPECT_EQ(*v, c.want) << c.path;
    } else {
      ASSERT_FALSE(v.ok()) << c.path;
      EXPECT_EQ(v.error().text(), std::string("value for key ") + c.path + " cannot be converted to string");
    }
  }

  // The strings "True" and "f" are accepted as booleans, while the number 1 is refused along with
  // other words and floats.
  struct BoolCase {
    const char* path;
    int want;  // -1: refused
  } bools[] = {{"flag", 1}, {"t", 1}, {"f", 0}, {"one", -1}, {"word", -1}, {"fl", -1}};
  for (const auto& c : bools) {
    auto v = doc.GetBool(c.path);
    if (c.want >= 0) {
      ASSERT_TRUE(v.ok()) << c.path;
      EXPECT_EQ(*v, c.want == 1) << c.path;
    } else {
      ASSERT_FALSE(v.ok()) << c.path;
      EXPECT_EQ(v.error().text(), std::string("value for key ") + c.path + " cannot be converted to bool");
    }
  }

  // Floats are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. A string has to be a whole
  // integer with an optional sign: "+12" passes, while "12x" and even "2.5" are refused, although
  // the number 2.9 is accepted.
  struct IntCase {
    const char* path;
    bool ok;
    int64_t want;
  } ints[] = {{"i", true, 7},      {"fl", true, 2},    {"nfl", true, -2},    {"s", true, 12},
              {"splus", true, 12}, {"sneg", true, -12}, {"sbad", false, 0}, {"sfl", false, 0},
              {"flag", false, 0},  {"dirs.nums", false, 0}};
  for (const auto& c : ints) {
    auto v = doc.GetInt(c.path);
    ASSERT_EQ(v.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.path;
    } else {
      EXPECT_EQ(v.error().text(), std::string("value for key ") + c.path + " cannot be converted to int64");
    }
  }

  // Strings may use a fraction or an exponent here, so "1e3" gives 1000, and integers are widened.
  // Booleans are refused.
  struct FloatCase {
    const char* path;
    bool ok;
    double want;
  } floats[] = {{"fl", true, 2.9},    {"i", true, 7.0},   {"sfl", true, 2.5}, {"sexp", true, 1000.0},
                {"splus", true, 12.0}, {"word", false, 0}, {"flag", false, 0}};
  for (const auto& c : floats) {
    auto v = doc.GetFloat(c.path);
    ASSERT_EQ(v.ok(), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(*v, c.want) << c.path;
    } else {
      EXPECT_EQ(v.error().text(), std::string("value for key ") + c.path + " cannot be converted to float64");
    }
  }

  // A failed lookup comes back unchanged, not as a conversion failure.
  EXPECT_EQ(doc.GetInt("server.nope").error().text(), "key nope not found");
  EXPECT_EQ(doc.GetString("flag.x").error().text(), "cannot access x in non-container value");
}

// GetArray gives generic elements whatever the elements are, while the typed getters convert one
// element after another and name the index that failed. The getters are compared through HostValue
// to check contents and element types together.
TEST_F(Access, ContainerGetters) {
  EXPECT_EQ(HostValue(*doc.GetArray("dirs.libs")), HostValue(Array{HostValue("a"), HostValue("b")}));
  EXPECT_EQ(HostValue(*doc.GetArray("dirs.nums")), HostValue(Array{HostValue(1), HostValue(2), HostValue(3)}));
  EXPECT_EQ(HostValue(*doc.GetArray("dirs.mixed")), HostValue(Array{HostValue(1), HostValue(2.5), HostValue("s")}));
  EXPECT_EQ(doc.GetArray("server").error().text(), "value for key server is not an array");
  EXPECT_EQ(doc.GetArray("word").error().text(), "value for key word is not an array");

  EXPECT_EQ(HostValue(*doc.GetMap("server")), HostValue(Map{{"port", 8080}, {"name", "x"}}));
  EXPECT_EQ(doc.GetMap("flag").error().text(), "value for key flag is not a map");
  EXPECT_EQ(doc.GetMap("dirs.libs").error().text(), "value for key dirs.libs is not a map");

  EXPECT_EQ(*doc.GetStringArray("dirs.libs"), (StringArray{"a", "b"}));
  // Stricter than GetString: the integer 1 at index 0 is refused, although GetString would turn a
  // single integer into text.
  EXPECT_EQ(doc.GetStringArray("dirs.mixed").error().text(), "array element at index 0 cannot be converted");
  // Elements are cut toward zero just as GetInt does it, so 1, 2.9, -2.9 become 1, 2, -2.
  EXPECT_EQ(*doc.GetIntArray("dirs.trunc"), (IntArray{1, 2, -2}));
  EXPECT_EQ(doc.GetIntArray("dirs.mixed").error().text(), "array element at index 2 cannot be converted");
  EXPECT_EQ(*doc.GetFloatArray("dirs.nums"), (FloatArray{1.0, 2.0, 3.0}));
  EXPECT_EQ(*doc.GetFloatArray("dirs.trunc"), (FloatArray{1.0, 2.9, -2.9}));
  EXPECT_EQ(doc.GetFloatArray("dirs.libs").error().text(), "array element at index 0 cannot be converted");
  EXPECT_EQ(doc.GetIntArray("server").error().text(), "value for key server is not an array");
}

TEST(AccessArrays, IntArrayRefusesAStringAtItsIndex) {
  auto d = notation::Load("x { 1 \"a\" }");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->GetIntArray("x").error().text(), "array element at index 1 cannot be converted");
}

// After the release the root is an empty map, so the lookup of server.port already fails at
// "server" and GetOr falls back to its default.
TEST_F(Access, ReleaseEmptiesTheDocument) {
  doc.Release();
  EXPECT_TRUE(doc.GetData().empty());
  EXPECT_EQ(doc.Get("server.port").error().text(), "key server not found");
  EXPECT_EQ(doc.GetOr("flag", 5), HostValue(5));
  // A released document can be filled again.
  ASSERT_FALSE(doc.Parse("again 1"));
  EXPECT_EQ(*doc.GetInt("again"), 1);
}
