/*
 * Checks the scanner at three levels: the tokens it produces with their positions, the errors it
 * reports, and the byte operations underneath. The same scanner reads from memory or from a
 * stream, and one test runs both over a long text and requires identical tokens. Errors reach the
 * caller twice, as the returned Error with its position in the text and as a token of type Error
 * holding the bare message. A token handed back with UnreadToken is delivered again before the
 * input goes on.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "notation/scanner.h"

using notation::Scanner;
using notation::Token;
using notation::TokenType;

namespace {

// A plain copy of a token with memberwise equality, so that whole token lists can be compared at
// once.
struct Tok {
  TokenType type;
  std::string value;
  int line;
  int column;
  bool operator==(const Tok&) const = default;
};

// The test framework uses this to print mismatches; the cast is needed because a scoped enum does
// not print by itself.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << static_cast<int>(t.type) << " '" << t.value << "' " << t.line << ":" << t.column << "}";
}

// Every token up to and including the end token.
std::vector<Tok> scanAll(std::string_view text) {
  Scanner s(text);
  std::vector<Tok> out;
  // The bound keeps a scanner that never reaches the end from hanging the test. Returned errors
  // are ignored on purpose, since the error token is recorded and scanning continues after it.
  for (int guard = 0; guard < 1000; ++guard) {
    Token t;
    (void)s.NextToken(t);
    out.push_back({t.Type, t.Value, t.Line, t.Column});
    if (t.Type == TokenType::End) break;
  }
  return out;
}

constexpr auto E = TokenType::Error;
constexpr auto End = TokenType::End;
constexpr auto N = TokenType::Name;
constexpr auto S = TokenType::String;
constexpr auto Num = TokenType::Number;
constexpr auto B = TokenType::Boolean;
constexpr auto Op = TokenType::OpenBrace;
constexpr auto Cl = TokenType::CloseBrace;
constexpr auto C = TokenType::Comment;

}  // namespace

TEST(Scanner, TokensValuesAndPositions) {
  struct Case {
    const char* in;
    std::vector<Tok> want;
  } cases[] = {
      {"", {{End, "", 1, 0}}},
      {"  \t\r\n ", {{End, "", 2, 1}}},
      {"port_2 8080", {{N, "port_2", 1, 0}, {Num, "8080", 1, 7}, {End, "", 1, 11}}},
      {"a {\n  b true\n}\n",
       {{N, "a", 1, 0}, {Op, "", 1, 2}, {N, "b", 2, 2}, {B, "true", 2, 4}, {Cl, "", 3, 0}, {End, "", 4, 0}}},
      {"false True", {{B, "false", 1, 0}, {N, "True", 1, 6}, {End, "", 1, 10}}},
      {"-3 1.5 1. 007", {{Num, "-3", 1, 0}, {Num, "1.5", 1, 3}, {Num, "1.", 1, 7}, {Num, "007", 1, 10}, {End, "", 1, 13}}},
      // a second dot ends the number and starts no token of its own
      {"1.2.3", {{Num, "1.2", 1, 0}, {E, "unexpected character: .", 1, 3}, {Num, "3", 1, 4}, {End, "", 1, 5}}},
      {"12abc", {{Num, "12", 1, 0}, {N, "abc", 1, 2}, {End, "", 1, 5}}},
      {R"("a\"b\n\t\\\x\r")", {{S, "a\"b\n\t\\\\x\\r", 1, 0}, {End, "", 1, 16}}},
      {"\"two\nlines\" x", {{S, "two\nlines", 1, 0}, {N, "x", 2, 7}, {End, "", 2, 8}}},
      {"-- note\nx", {{C, " note", 1, 0}, {N, "x", 2, 0}, {End, "", 2, 1}}},
      {"--[[ a\nb ]] y", {{C, " a\nb ", 1, 0}, {N, "y", 2, 5}, {End, "", 2, 6}}},
      {"--[x\ny", {{C, "[x", 1, 0}, {N, "y", 2, 0}, {End, "", 2, 1}}},
      {"-- at the end", {{C, " at the end", 1, 0}, {End, "", 1, 13}}},
      // the scanner goes on after an error token
      {"-x 1", {{E, "unexpected '-'", 1, 0}, {N, "x", 1, 1}, {Num, "1", 1, 3}, {End, "", 1, 4}}},
      {"+5", {{E, "unexpected character: +", 1, 0}, {Num, "5", 1, 1}, {End, "", 1, 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanAll(c.in), c.want) << "input: " << c.in;
}

// An error inside a string or block comment points to where that token began, not to where the
// input ran out.
TEST(Scanner, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"\"abc", "line 1, column 0: unterminated string"},
      {"x\n  \"ab\\", "line 2, column 2: unterminated escape sequence"},
      {"\n --[[ never closed ]", "line 2, column 1: unclosed block comment"},
      {"a -", "line 1, column 2: unexpected '-'"},
      {"a -x", "line 1, column 2: unexpected '-'"},
      {"k = 1", "line 1, column 2: unexpected character: ="},
      {"[", "line 1, column 0: unexpected character: ["},
      {"x\n\n,", "line 3, column 0: unexpected character: ,"},
  };
  for (const auto& c : cases) {
    Scanner s(c.in);
    Error err;
    Token t;
    // Valid tokens before the bad one are passed over. If the scanner reaches the end without an
    // error the loop stops as well, and the assertion on err reports it.
    for (int i = 0; i < 10 && !err && t.Type != TokenType::Error; ++i) {
      err = s.NextToken(t);
      if (t.Type == TokenType::End) break;
    }
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(t.Type, TokenType::Error);
  }
}

// Asking again after the end is allowed and gives the end token each time, so a caller does not
// have to remember that it has seen it.
TEST(Scanner, EndRepeatsAndUnreadTokenComesBackFirst) {
  Scanner s("a 1");
  auto a = s.NextToken();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Value, "a");
  s.UnreadToken(*a);
  auto again = s.NextToken();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Value, "a");
  EXPECT_EQ(s.NextToken()->Value, "1");
  for (int i = 0; i < 3; ++i) {
    auto t = s.NextToken();
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->Type, TokenType::End);
  }
}

// Peeking leaves the position alone, may look across a newline, and returns fewer bytes than asked
// for near the end: a request for 10 yields the 5 that exist. UnreadByte takes the column back
// with the byte, here from 2 to 1.
TEST(Scanner, BytesKeepLineAndColumn) {
  Scanner s("ab\ncd");
  EXPECT_EQ(s.PeekBytes(4), "ab\nc");
  EXPECT_EQ(s.PeekBytes(10), "ab\ncd");
  EXPECT_EQ(s.ReadByte(), 'a');
  EXPECT_EQ(s.ReadByte(), 'b');
  EXPECT_EQ(s.column(), 2);
  s.UnreadByte();
  EXPECT_EQ(s.column(), 1);
  EXPECT_EQ(s.PeekByte(), 'b');
  s.ReadByte();
  EXPECT_EQ(s.ReadByte(), '\n');
  // Reading the newline itself moves to the next line and resets the column.
  EXPECT_EQ(s.line(), 2);
  EXPECT_EQ(s.column(), 0);
  // The next byte is c, so there is nothing to skip and nothing may be lost.
  s.SkipWhitespace();
  EXPECT_EQ(s.ReadByte(), 'c');
  EXPECT_EQ(s.Error("boom").text(), "line 2, column 1: boom");
  s.ReadByte();
  EXPECT_EQ(s.ReadByte(), Scanner::kEnd);
}

// Tokens that straddle the stream buffer's refills come out whole and in place.
TEST(Scanner, StreamMatchesInMemoryAcrossBufferRefills) {
  // The text runs to roughly 200 KB, and the growing numbers vary the length of the rounds, so
  // strings, comments and numbers fall at different offsets.
  std::string text;
  for (int i = 0; i < 3000; ++i) {
    text += "key" + std::to_string(i) + " \"value with \\\"quotes\\\" " + std::to_string(i) + "\" -- c\n";
    text += "--[[ block\n comment ]] n " + std::to_string(i * 7) + ".25\n";
  }
  std::istringstream in(text);
  Scanner fromStream(in);
  Scanner fromText(text);
  size_t count = 0;
  for (;;) {
    Token a, b;
    Error ea = fromStream.NextToken(a);
    Error eb = fromText.NextToken(b);
    ASSERT_FALSE(ea) << ea.text();
    ASSERT_FALSE(eb);
    ASSERT_EQ(a.Type, b.Type) << "token " << count;
    ASSERT_EQ(a.Value, b.Value) << "token " << count;
    ASSERT_EQ(a.Line, b.Line);
    ASSERT_EQ(a.Column, b.Column);
    ++count;
    if (a.Type == TokenType::End) break;
  }
  // Each round yields six tokens (name, string, comment, block comment, name, number), and the end
  // token is the one extra.
  EXPECT_EQ(count, 3000u * 6 + 1);
}

namespace {
// A source that fails after handing out its first bytes.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string head) : head_(std::move(head)) {}

 protected:
  // The first call exposes the whole head as the read buffer and the second throws. The buffer
  // points into head_, so the object must stay in place while it is read, and head must not be
  // empty because its first byte is returned.
  int_type underflow() override {
    if (!served_) {
      served_ = true;
      setg(head_.data(), head_.data(), head_.data() + head_.size());
      return traits_type::to_int_type(head_[0]);
    }
    throw std::runtime_error("disk on fire");
  }

 private:
  std::string head_;
  bool served_ = false;
};
}  // namespace

// The stream breaks inside an open string, so the cause from the source must be reported and not
// just an unterminated string. Five calls are enough whether the error appears on the first token
// or on a later one.
TEST(Scanner, ReadErrorOfTheStreamIsReported) {
  FailingBuf buf("name \"unfinished");
  std::istream in(&buf);
  Scanner s(in);
  Token t;
  Error err;
  for (int i = 0; i < 5 && !err; ++i) err = s.NextToken(t);
  ASSERT_TRUE(err);
  EXPECT_EQ(t.Type, TokenType::Error);
  EXPECT_NE(err.text().find("disk on fire"), std::string::npos) << err.text();
}
