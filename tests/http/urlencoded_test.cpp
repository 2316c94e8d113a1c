/*
 * Checks how a form body becomes a Map, using requests built in memory and handed straight to
 * http::ParseForm. A table drives most of it: each row gives a content type, a body and the Map
 * expected back. A body that is not a URL-encoded form is no error but yields an empty Map, so the
 * rows share one success check.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "http/forms.h"

namespace {

// An empty contentType leaves the header out altogether instead of sending it blank, which is what
// the row without a content type relies on.
http::Request postRequest(std::string contentType, std::string body) {
  http::Request r;
  r.method = "POST";
  r.path = "/submit";
  r.uri = "/submit";
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

constexpr const char* kURLEncoded = "application/x-www-form-urlencoded";

}  // namespace

TEST(ParseForm, URLEncodedBodies) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    // Values are compared byte for byte. The row with an escaped NUL builds its string with an
    // explicit length of 2, since a plain literal would end at the NUL and lose the byte after it.
    Map want;
  } cases[] = {
      {"repeated name becomes an array in order", kURLEncoded, "a=1&a=2&a=3",
       Map{{"a", HostValue(StringArray{"1", "2", "3"})}}},
      {"repeats interleaved with others", kURLEncoded, "a=1&b=2&a=3",
       Map{{"a", HostValue(StringArray{"1", "3"})}, {"b", HostValue("2")}}},
      {"single values stay strings", kURLEncoded, "title=Hello+World&n=%31",
       Map{{"title", HostValue("Hello World")}, {"n", HostValue("1")}}},
      {"plus and %20 are both blanks, %2B is a plus", kURLEncoded, "q=a+b%20c%2Bd",
       Map{{"q", HostValue("a b c+d")}}},
      {"names are decoded too", kURLEncoded, "first+name=J%C3%B6rg&a%3Db=c%26d",
       Map{{"first name", HostValue("J\xC3\xB6rg")}, {"a=b", HostValue("c&d")}}},
      {"empty values", kURLEncoded, "name=&flag", Map{{"name", HostValue("")}, {"flag", HostValue("")}}},
      {"repeated empty values", kURLEncoded, "x=&x=", Map{{"x", HostValue(StringArray{"", ""})}}},
      {"only the first = splits", kURLEncoded, "eq=1=2", Map{{"eq", HostValue("1=2")}}},
      {"semicolons are not separators", kURLEncoded, "a=1;b=2", Map{{"a", HostValue("1;b=2")}}},
      {"empty pieces skipped", kURLEncoded, "&a=1&&b=2&", Map{{"a", HostValue("1")}, {"b", HostValue("2")}}},
      {"invalid escapes kept as written", kURLEncoded, "q=50%+off%zz&r=%4&s=%&t=%4g&u=%%41",
       Map{{"q", HostValue("50% off%zz")}, {"r", HostValue("%4")}, {"s", HostValue("%")},
           {"t", HostValue("%4g")}, {"u", HostValue("%A")}}},
      {"escaped NUL and high bytes pass through", kURLEncoded, "z=%00%ff",
       Map{{"z", HostValue(std::string("\0\xff", 2))}}},
      {"charset parameter", "application/x-www-form-urlencoded; charset=UTF-8", "a=%C3%A9",
       Map{{"a", HostValue("\xC3\xA9")}}},
      {"media type in capitals", "Application/X-WWW-Form-URLEncoded", "a=1", Map{{"a", HostValue("1")}}},
      {"empty body", kURLEncoded, "", Map{}},
      {"only separators", kURLEncoded, "&&", Map{}},
      {"text/plain is not a form", "text/plain", "a=1", Map{}},
      {"no content type", "", "a=1", Map{}},
      {"json is not a form", "application/json", "a=1", Map{}},
      {"a prefix of the media type is not enough", "application/x-www-form", "a=1", Map{}},
  };
  // In the row of invalid escapes, 50%+off%zz keeps its first % because + is no hex digit, and the
  // + still turns into a blank: 50% off%zz. In %%41 the first % stays and %41 decodes, giving %A.
  for (const auto& c : cases) {
    auto got = http::ParseForm(postRequest(c.contentType, c.body));
    // Stops at the first row that fails to parse, because the next line dereferences got.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(HostValue(*got), HostValue(c.want)) << c.name << ": got " << fmt::format("{}", HostValue(*got));
  }
}

TEST(ParseForm, RepeatedNameKindsAreDistinct) {
  // A handler tells one value from several by the kind: a string versus a string array.
  auto got = http::ParseForm(postRequest(kURLEncoded, "one=1&two=a&two=b"));
  ASSERT_TRUE(got.ok());
  // at() throws when the name is missing, which gtest reports as a failure of this test.
  EXPECT_EQ(got->at("one").kind(), Kind::String);
  EXPECT_EQ(got->at("two").kind(), Kind::StringArray);
}
