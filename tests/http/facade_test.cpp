// Header field checks and cookie texts of the request/response facade.
#include "http/facade.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValidHeaderField, NamesMustBeTokensAndValuesFreeOfLineBreaks) {
  const std::string longValue(100, 'a');
  struct Case {
    std::string name, value;
    bool valid;
  };
  const Case cases[] = {
      {"X-Id", "42", true},
      {"Set-Cookie", "sid=abc; Path=/; HttpOnly", true},
      {"X-Utf8", "caf\xc3\xa9 \xe2\x82\xac", true},  // bytes above 0x7f are fine in a value
      {"X-Long", longValue, true},
      {"X-Tab", "a\tb", true},
      {"", "v", false},
      {"X Space", "v", false},
      {"X:Colon", "v", false},
      {"X(", "v", false},
      {"X\x7f", "v", false},
      {"X\xc3\xa9", "v", false},
      // A break in every position class of the word-at-a-time scan: first word, later word, tail.
      {"X", "a\rb", false},
      {"X", "abcdefg\n", false},
      {"X", "abcdefghijk\rxyz", false},
      {"X", longValue + "\n", false},
      {"X", longValue + std::string(1, '\0') + "x", false},
      {"X", std::string("ab\0cd", 5), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::validHeaderField(c.name, c.value), c.valid) << "name [" << c.name << "] value [" << c.value << "]";
  }
}

TEST(CookieHeader, AttributesInOrder) {
  http::Cookie c;
  c.name = "sid";
  c.value = "v1";
  EXPECT_EQ(c.toHeader(), "sid=v1");
  c.path = "/app";
  c.domain = "example.com";
  c.maxAge = 86400;
  c.httpOnly = true;
  c.secure = true;
  c.sameSite = "Lax";
  EXPECT_EQ(c.toHeader(), "sid=v1; Path=/app; Domain=example.com; Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  c.maxAge = -1;
  EXPECT_EQ(c.toHeader(), "sid=v1; Path=/app; Domain=example.com; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST(ResponseHeaders, InvalidFieldsAreDroppedAndCookiesReplacedByName) {
  http::Response r;
  r.setHeader("X-A", "1\r\nInjected: yes");
  r.addHeader("Bad Name", "1");
  EXPECT_TRUE(r.headers.empty());
  http::Cookie a;
  a.name = "a";
  a.value = "1";
  http::Cookie b;
  b.name = "ab";
  b.value = "2";
  r.setCookie(a);
  r.setCookie(b);
  a.value = "3";
  r.setCookie(a);
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0].second, "ab=2");
  EXPECT_EQ(r.headers[1].second, "a=3");
}

}  // namespace
