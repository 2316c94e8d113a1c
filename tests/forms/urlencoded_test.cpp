/*
 * Checks the decoding of URL-encoded text at three levels: single percent escapes, the split into
 * name and value pairs, and the form built from a whole request. ParseURLEncoded keeps a repeated
 * name as separate pairs in the order sent, while ParseForm folds them into one StringArray. For
 * the other content types tried here, PostArgs and ParseForm give an empty result and no error.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "http/forms.h"

namespace {

// An empty contentType leaves the header out altogether, which is how the cases without a content
// type are made.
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

// The plus flag says whether + means a space. In %%41 the first % is not followed by two hex
// digits, so it stays and decoding goes on at the second one, which gives %A.
TEST(PercentDecode, Table) {
  struct Case {
    std::string in;
    bool plus;
    std::string want;
  } cases[] = {
      {"a%20b", true, "a b"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},
      {"%2B", true, "+"},  // an escaped plus stays a plus
      {"%41%42c", true, "ABc"},
      {"%e2%82%AC", true, "\xE2\x82\xAC"},
      {"%00x", true, std::string("\0x", 2)},
      // Broken escapes stay as written, whatever follows them.
      {"%zz", true, "%zz"},
      {"%4", true, "%4"},
      {"%4g", true, "%4g"},
      {"%", true, "%"},
      {"100%", true, "100%"},
      {"%%41", true, "%A"},
      {"abc%2", true, "abc%2"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::PercentDecode(c.in, c.plus), c.want) << c.in;
}

// Splitting at & and at the first = comes before decoding, so a%3Db=c%26d is the single pair a=b
// and c&d, and a=1=2 keeps 1=2 as its value. A pair with an empty name is dropped, and a semicolon
// does not separate pairs.
TEST(ParseURLEncoded, Table) {
  using http::Args;
  struct Case {
    std::string in;
    Args want;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"", {}},
      {"&&&", {}},
      {"a=", {{"a", ""}}},
      {"a", {{"a", ""}}},
      {"=x&b=1", {{"b", "1"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"first+name=J%C3%B6rg+M%20X", {{"first name", "J\xC3\xB6rg M X"}}},
      {"a%3Db=c%26d", {{"a=b", "c&d"}}},
      {"x=%zz&y=%&z=%4", {{"x", "%zz"}, {"y", "%"}, {"z", "%4"}}},
      {"a=1;b=2", {{"a", "1;b=2"}}},
      {"&a=1&", {{"a", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ParseURLEncoded(c.in), c.want) << c.in;
}

// A parameter after the media type, such as charset, must not stop the body from being read as a
// form.
TEST(PostArgs, OnlyForURLEncodedBodies) {
  EXPECT_EQ(http::PostArgs(postRequest(kURLEncoded, "a=1&b=2")),
            (http::Args{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(http::PostArgs(postRequest("application/x-www-form-urlencoded; charset=UTF-8", "a=1")),
            (http::Args{{"a", "1"}}));
  EXPECT_TRUE(http::PostArgs(postRequest("text/plain", "a=1")).empty());
  EXPECT_TRUE(http::PostArgs(postRequest("", "a=1")).empty());
  EXPECT_TRUE(http::PostArgs(postRequest("application/json", "{\"a\":1}")).empty());
}

// A name sent once gives a string, even an empty one; a repeated name gives an array in the order
// sent. In q=50%+off%zz the % before + starts no valid escape and stays, the + becomes a space and
// %zz stays, so the value is 50% off%zz.
TEST(ParseForm, URLEncodedBodies) {
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    Map want;
  } cases[] = {
      {"repeated name becomes an array in order", kURLEncoded, "a=1&a=2&a=3",
       Map{{"a", HostValue(StringArray{"1", "2", "3"})}}},
      {"repeats interleaved with others", kURLEncoded, "a=1&b=2&a=3",
       Map{{"a", HostValue(StringArray{"1", "3"})}, {"b", HostValue("2")}}},
      {"single values stay strings", kURLEncoded, "title=Hello+World&n=%31",
       Map{{"title", HostValue("Hello World")}, {"n", HostValue("1")}}},
      {"empty values", kURLEncoded, "name=&flag", Map{{"name", HostValue("")}, {"flag", HostValue("")}}},
      {"repeated empty values", kURLEncoded, "x=&x=", Map{{"x", HostValue(StringArray{"", ""})}}},
      {"charset parameter", "application/x-www-form-urlencoded; charset=UTF-8", "a=%C3%A9",
       Map{{"a", HostValue("\xC3\xA9")}}},
      {"invalid escapes kept", kURLEncoded, "q=50%+off%zz", Map{{"q", HostValue("50% off%zz")}}},
      {"empty body", kURLEncoded, "", Map{}},
      {"only separators", kURLEncoded, "&&", Map{}},
      {"text/plain is not a form", "text/plain", "a=1", Map{}},
      {"no content type", "", "a=1", Map{}},
      {"json is not a form", "application/json", "a=1", Map{}},
  };
  for (const auto& c : cases) {
    auto got = http::ParseForm(postRequest(c.contentType, c.body));
    // This has to come before *got is used, since a failed result holds no form to compare.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(HostValue(*got), HostValue(c.want)) << c.name << ": got " << fmt::format("{}", HostValue(*got));
  }
}

TEST(ParseForm, RepeatedNameKindsAreDistinct) {
  // A handler tells one value from several by the kind: a string versus a string array.
  auto got = http::ParseForm(postRequest(kURLEncoded, "one=1&two=a&two=b"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->at("one").kind(), Kind::String);
  EXPECT_EQ(got->at("two").kind(), Kind::StringArray);
}
