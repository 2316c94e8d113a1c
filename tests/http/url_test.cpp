/*
 * Checks the path and query helpers against literal inputs, with no server or request involved. A
 * bad escape is handled in two ways: normalizePath and percentDecode fail on it, while
 * parseURLEncoded keeps it as written.
 */
#include "http/url.h"

#include <gtest/gtest.h>

TEST(NormalizePath, DecodesAndResolvesSegments) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"a/b", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a/"},
      {"/a/b/..", "/a/"},
      {"/a/../../..", "/"},
      {"/..", "/"},
      {"/%2e%2E/x", "/x"},
      {"/a%2Fb", "/a/b"},
      {"/a%2f..%2fb", "/b"},
      {"/x+y", "/x+y"},
      {"/%41%42", "/AB"},
      {"/...", "/..."},
      {"/.hidden/..x", "/.hidden/..x"},
  };
  // Escaped slashes and dots count like plain ones: /a%2f..%2fb reads as /a/../b, where .. removes
  // a and leaves /b.
  for (const auto& c : cases) {
    auto got = http::normalizePath(c.raw);
    ASSERT_TRUE(got) << c.raw;
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

TEST(NormalizePath, RejectsMalformedEscapesAndNul) {
  for (const char* raw : {"/%", "/%4", "/%g0", "/a%zzb", "/%00", "/a%00/b"}) {
    EXPECT_FALSE(http::normalizePath(raw)) << raw;
  }
}

TEST(URLEncoded, ParsesInOrderAndDecodesLeniently) {
  // The empty piece in && adds no pair, c gets an empty value and =v an empty name; %41%zz decodes
  // only its valid escape, giving A%zz.
  auto args = http::parseURLEncoded("a=1&b=x+y&&c&a=2&e=%41%zz&=v&s=%E2%9C%93");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"c", ""}, {"a", "2"}, {"e", "A%zz"}, {"", "v"}, {"s", "\xE2\x9C\x93"}};
  EXPECT_EQ(args, want);
  EXPECT_TRUE(http::parseURLEncoded("").empty());
}

TEST(PercentDecode, PlusIsABlankOnlyWhenAsked) {
  std::string a, b;
  ASSERT_TRUE(http::percentDecode("a+b%20c", a, true));
  ASSERT_TRUE(http::percentDecode("a+b%20c", b, false));
  EXPECT_EQ(a, "a b c");
  EXPECT_EQ(b, "a+b c");
  std::string c;
  EXPECT_FALSE(http::percentDecode("100%", c, false));
}
