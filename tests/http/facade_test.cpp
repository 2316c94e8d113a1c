// Header field checks and cookie texts of the request/response facade.
#include "http/facade.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A name is refused when it is empty or has a blank, a separator, DEL or a byte above 0x7f. A
// value may hold tabs and high bytes, but no CR, LF or NUL.
TEST(ValidHeaderField, NamesMustBeTokensAndValuesFreeOfLineBreaks) {
  const std::string longValue(100, 'a');
  struct Case {
    std::string name, value;
    bool valid;
  };
  // With words of eight bytes, "abcdefg\n" has the break in the last byte of the first word and
  // "abcdefghijk\rxyz" in the second word. The 100 letters fill twelve words and leave four, so a
  // break after them falls in the tail. The value with a NUL inside needs its length of 5, because
  // a plain literal would end at the NUL.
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
  // Attributes that were not set leave no trace in the text.
  EXPECT_EQ(c.toHeader(), "sid=v1");
  c.path = "/app";
  c.domain = "example.com";
  c.maxAge = 86400;
  c.httpOnly = true;
  c.secure = true;
  c.sameSite = "Lax";
  EXPECT_EQ(c.toHeader(), "sid=v1; Path=/app; Domain=example.com; Max-Age=86400; HttpOnly; Secure; SameSite=Lax");
  // A negative age is written as 0, which tells the browser to drop the cookie at once.
  c.maxAge = -1;
  EXPECT_EQ(c.toHeader(), "sid=v1; Path=/app; Domain=example.com; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

// Text a handler copies into a cookie must not become attributes of it.
TEST(CookieHeader, CookiesThatWouldCarryTheirOwnAttributesAreNotSent) {
  // The defaults are empty strings, which count as not set, so a case names just the parts it is
  // about. The cookie is built without any check; the refusal has to come from the response.
  auto cookie = [](std::string name, std::string value, std::string path = "", std::string domain = "",
                   std::string sameSite = "") {
    http::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.path = std::move(path);
    c.domain = std::move(domain);
    c.sameSite = std::move(sameSite);
    return c;
  };
  // The cases go through name, value, path, domain and SameSite in turn. What is allowed differs:
  // a blank is refused in a value and in a domain but accepted in a path.
  struct Case {
    const char* what;
    http::Cookie cookie;
    const char* header;  // null: not sent
  } cases[] = {
      {"plain", cookie("c", "v"), "c=v"},
      {"every cookie octet", cookie("c", "!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~"), "c=!#$%&'()*+-./09:<=>?@AZ[]^_`az{|}~"},
      {"quoted value", cookie("c", "\"v\""), "c=\"v\""},
      {"empty value", cookie("c", ""), "c="},
      {"value with a domain", cookie("c", "v; Domain=evil.example"), nullptr},
      {"value with a blank", cookie("c", "a b"), nullptr},
      {"value with a comma", cookie("c", "a,b"), nullptr},
      {"value with a quote inside", cookie("c", "a\"b"), nullptr},
      {"value with a backslash", cookie("c", "a\\b"), nullptr},
      {"value with a byte of another encoding", cookie("c", "caf\xc3\xa9"), nullptr},
      {"value with a line break", cookie("c", "v\r\nX: y"), nullptr},
      {"name with an equals sign", cookie("a=b", "v"), nullptr},
      {"name with a semicolon", cookie("c; Max-Age=9", "v"), nullptr},
      {"name with a blank", cookie("a b", "v"), nullptr},
      {"path", cookie("c", "v", "/a b/c"), "c=v; Path=/a b/c"},
      {"path with a semicolon", cookie("c", "v", "/; Domain=evil.example"), nullptr},
      {"path with a control byte", cookie("c", "v", "/a\tb"), nullptr},
      {"domain", cookie("c", "v", "", ".Example-1.com"), "c=v; Domain=.Example-1.com"},
      {"domain with a semicolon", cookie("c", "v", "", "a.example; Secure"), nullptr},
      {"domain with a blank", cookie("c", "v", "", "a .example"), nullptr},
      {"SameSite word", cookie("c", "v", "", "", "Strict"), "c=v; SameSite=Strict"},
      {"SameSite text", cookie("c", "v", "", "", "Lax; Domain=x"), nullptr},
  };
  for (const auto& c : cases) {
    // Both ways of adding a cookie must agree with each other and with fault(), which is empty
    // exactly for the cookies that are sent. The response is new in each pass, so one header is
    // the full expected result.
    for (bool replacing : {false, true}) {
      http::Response r;
      bool sent = replacing ? r.setCookie(c.cookie) : r.addCookie(c.cookie);
      EXPECT_EQ(sent, c.header != nullptr) << c.what;
      EXPECT_EQ(c.cookie.fault().empty(), c.header != nullptr) << c.what;
      if (c.header) {
        // Fatal on purpose, as the next line reads element 0.
        ASSERT_EQ(r.headers.size(), 1u) << c.what;
        EXPECT_EQ(r.headers[0].second, c.header) << c.what;
      } else {
        // A refused cookie leaves nothing behind, not even a shortened form.
        EXPECT_TRUE(r.headers.empty()) << c.what;
      }
    }
  }
}

// A field with a bad name or value is dropped whole; the part before the line break is not kept.
TEST(ResponseHeaders, InvalidFieldsAreDroppedAndCookiesReplacedByName) {
  http::Response r;
  r.setHeader("X-A", "1\r\nInjected: yes");
  r.addHeader("Bad Name", "1");
  EXPECT_TRUE(r.headers.empty());
  http::Cookie a;
  a.name = "a";
  a.value = "1";
  // The name "ab" begins with "a", so a comparison by prefix would wrongly replace this cookie
  // when "a" is set again.
  http::Cookie b;
  b.name = "ab";
  b.value = "2";
  r.setCookie(a);
  r.setCookie(b);
  a.value = "3";
  r.setCookie(a);
  ASSERT_EQ(r.headers.size(), 2u);
  // The replaced cookie moves to the end: after a=1 and ab=2, setting a=3 leaves ab=2 first.
  EXPECT_EQ(r.headers[0].second, "ab=2");
  EXPECT_EQ(r.headers[1].second, "a=3");
}

}  // namespace
