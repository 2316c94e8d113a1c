// HTTP dates, and the places that write them: cookie expiry and the Date header.
#include "http/http_date.h"

#include <gtest/gtest.h>

#include "http/facade.h"

namespace {

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(http::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same second in three notations: the usual one, one with a two-digit year, where 94 means
  // 1994, and the asctime form, which pads the day with a blank.
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    int64_t t = 0;
    EXPECT_TRUE(http::parseHTTPDate(s, t)) << s;
    EXPECT_EQ(t, 784111777) << s;
  }
  // The 7 is a marker: a failed parse must leave the caller's value alone, also when a valid date
  // comes before the extra text.
  int64_t t = 7;
  EXPECT_FALSE(http::parseHTTPDate("06/11/1994", t));
  EXPECT_FALSE(http::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing", t));
  EXPECT_EQ(t, 7);
}

TEST(HTTPDate, CookieExpiryIsAnHTTPDate) {
  http::Cookie c;
  c.name = "k";
  c.value = "v";
  c.expires = 784111777;
  EXPECT_EQ(c.toHeader(), "k=v; Expires=Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
