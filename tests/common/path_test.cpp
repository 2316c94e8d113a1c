/*
 * Runs paths::normalizeCookiePath over a table of named inputs, one test per row, and compares
 * each result with the exact text expected.
 */
#include "common/path.h"

#include <gtest/gtest.h>

#include "support/cases.h"

namespace {

struct CookiePathCase {
  const char* name;
  std::string in;
  std::string want;
  // GoogleTest prints a failing parameter through this friend, so the row's name appears instead
  // of its control bytes.
  friend void PrintTo(const CookiePathCase& c, std::ostream* os) { *os << c.name; }
};

// The last row passes the length 5 because its input holds a zero byte, where a plain literal
// would end: /, a, NUL, b, DEL become /ab.
const CookiePathCase kCookiePaths[] = {
    {"Root", "/", "/"},
    {"EmptyIsTheRoot", "", "/"},
    {"DoubledSlashesCollapse", "//a//b", "/a/b"},
    {"TrailingSlashIsKept", "/a/./b/", "/a/b/"},
    {"TrailingDotSegmentIsDropped", "/a/b/.", "/a/b"},
    {"DotDotNeverClimbsAboveTheRoot", "/a/../../b", "/b"},
    {"DotDotBackToTheRootStaysOneSlash", "/a/../", "/"},
    {"RelativeGetsALeadingSlash", "rel/x", "/rel/x"},
    {"SemicolonCannotStartAnAttribute", "/x;Domain=evil.example", "/xDomain=evil.example"},
    {"LineBreaksCannotSplitTheHeader", "/a\r\nSet-Cookie: x=1", "/aSet-Cookie: x=1"},
    {"OtherControlBytesGo", std::string("/a\0b\x7f", 5), "/ab"},
};

class CookiePath : public ::testing::TestWithParam<CookiePathCase> {};

TEST_P(CookiePath, IsNormalisedLikeARequestPath) {
  EXPECT_EQ(paths::normalizeCookiePath(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Cases, CookiePath, ::testing::ValuesIn(kCookiePaths), support::CaseName());

}  // namespace
