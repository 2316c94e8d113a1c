// The response head written for a handler's response: status line, which of the handler's
// headers go out, and the defaults the listener adds.
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/cases.h"

namespace {

// Compares the exact bytes that http::writeResponseHead produces with expected strings written out
// in full, so line order, header spelling and the closing blank line all count. Each table case
// goes through head(), which starts from an empty buffer. The later tests call the writer
// directly, to pass one buffer twice or to hand in ready-made lines. Fixed Server and Date lines
// keep those results independent of the clock; the date test at the end is the one that reads the
// real time.
constexpr std::string_view kServer = "Server: Quillmire/1.0\r\n";
constexpr std::string_view kDate = "Date: Mon, 21 Dec 2026 15:00:00 GMT\r\n";

// The writer returns the length of the head, while the buffer may be longer, so the result is the
// first n bytes and not the whole buffer.
std::string head(int status, const http::HeaderList& headers, uint64_t bodySize, unsigned version = 11,
                 bool keepAlive = true) {
  std::string buf;
  size_t n = http::writeResponseHead(buf, status, headers, bodySize, {version, keepAlive, kServer, kDate});
  // substr would quietly stop at the end of the buffer if n were too large, so the bound is
  // checked on its own.
  EXPECT_LE(n, buf.size());
  return buf.substr(0, n);
}

// The version holds both digits of the HTTP version: 11 is HTTP/1.1 and 10 is HTTP/1.0. The status
// is the one the handler set, which may differ from the one in the expected text: 42 goes out as
// 500.
struct HeadCase {
  const char* name;
  int status;
  unsigned version;
  bool keepAlive;
  http::HeaderList headers;
  uint64_t bodySize;
  std::string want;
  // GoogleTest finds this friend by argument-dependent lookup and prints the case's name instead
  // of the raw bytes of the struct.
  friend void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }
};

// Must stay above kCases, whose strings are built from it at start-up: within one file, such
// objects are initialized from top to bottom.
const std::string kDefaults = std::string(kServer) + std::string(kDate) + "Content-Type: text/plain; charset=utf-8\r\n";

// A Connection line is expected only where the choice departs from the version's default: "close"
// on 1.1, "keep-alive" on 1.0. In the framing case the handler's length of 99 gives way to the
// real 7, while Content-Lengths survives because a name must match whole, not by prefix. The
// largest length is 2^64-1, which needs all 20 digits.
const HeadCase kCases[] = {
    {"PlainOkKeepsTheConnectionOpen", 200, 11, true, {}, 5,
     "HTTP/1.1 200 OK\r\n" + kDefaults + "Content-Length: 5\r\n\r\n"},
    {"EmptyBodyStillHasALength", 200, 11, true, {}, 0,
     "HTTP/1.1 200 OK\r\n" + kDefaults + "Content-Length: 0\r\n\r\n"},
    {"OtherStatusGetsItsReason", 404, 11, true, {}, 12,
     "HTTP/1.1 404 Not Found\r\n" + kDefaults + "Content-Length: 12\r\n\r\n"},
    {"ClosingOnHttp11SaysSo", 200, 11, false, {}, 1,
     "HTTP/1.1 200 OK\r\n" + kDefaults + "Content-Length: 1\r\nConnection: close\r\n\r\n"},
    {"Http10ClosesWithoutSayingSo", 200, 10, false, {}, 1,
     "HTTP/1.0 200 OK\r\n" + kDefaults + "Content-Length: 1\r\n\r\n"},
    {"Http10KeepAliveSaysSo", 301, 10, true, {}, 0,
     "HTTP/1.0 301 Moved Permanently\r\n" + kDefaults + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
    {"NoContentHasNoTypeOrLength", 204, 11, true, {}, 0,
     "HTTP/1.1 204 No Content\r\n" + std::string(kServer) + std::string(kDate) + "\r\n"},
    {"NotModifiedHasNoTypeOrLength", 304, 11, true, {{"ETag", "\"x\""}}, 0,
     "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n" + std::string(kServer) + std::string(kDate) + "\r\n"},
    {"InformationalHasNoTypeOrLength", 101, 11, true, {}, 0,
     "HTTP/1.1 101 Switching Protocols\r\n" + std::string(kServer) + std::string(kDate) + "\r\n"},
    {"StatusBelowRangeBecomes500", 42, 11, true, {}, 3,
     "HTTP/1.1 500 Internal Server Error\r\n" + kDefaults + "Content-Length: 3\r\n\r\n"},
    {"StatusAboveRangeBecomes500", 1000, 11, true, {}, 3,
     "HTTP/1.1 500 Internal Server Error\r\n" + kDefaults + "Content-Length: 3\r\n\r\n"},
    {"HandlerHeadersGoFirstAsSpelled", 200, 11, true, {{"X-Trace", "a b"}, {"set-cookie", "k=v"}}, 2,
     "HTTP/1.1 200 OK\r\nX-Trace: a b\r\nset-cookie: k=v\r\n" + kDefaults + "Content-Length: 2\r\n\r\n"},
    {"HandlerServerAndTypeReplaceTheDefaults", 200, 11, true, {{"SERVER", "mine"}, {"content-type", "text/html"}}, 2,
     "HTTP/1.1 200 OK\r\nSERVER: mine\r\ncontent-type: text/html\r\n" + std::string(kDate) +
         "Content-Length: 2\r\n\r\n"},
    {"FramingHeadersAreTheListenersInAnyCase", 200, 11, true,
     {{"Connection", "close"}, {"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"Content-Lengths", "k"}},
     7, "HTTP/1.1 200 OK\r\nContent-Lengths: k\r\n" + kDefaults + "Content-Length: 7\r\n\r\n"},
    {"LargeLengthsAreWrittenWhole", 206, 11, true, {}, 18446744073709551615ull,
     "HTTP/1.1 206 Partial Content\r\n" + kDefaults + "Content-Length: 18446744073709551615\r\n\r\n"},
};

class ResponseHead : public ::testing::TestWithParam<HeadCase> {};

TEST_P(ResponseHead, IsWrittenAsExpected) {
  const HeadCase& c = GetParam();
  EXPECT_EQ(head(c.status, c.headers, c.bodySize, c.version, c.keepAlive), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResponseHead, ::testing::ValuesIn(kCases), support::CaseName());

TEST(ResponseHeadBuffer, GrowsForLargeHeadersAndIsReusedForSmallerOnes) {
  std::string buf;
  const std::string big(10000, 'v');
  size_t n = http::writeResponseHead(buf, 200, {{"X-Big", big}}, 1, {11, true, kServer, kDate});
  EXPECT_EQ(buf.substr(0, n), "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n" + kDefaults + "Content-Length: 1\r\n\r\n");
  const size_t grown = buf.size();
  n = http::writeResponseHead(buf, 404, {}, 0, {11, false, kServer, kDate});
  // The second head is far shorter than the first, yet the size stays as it was: bytes of the old
  // head may remain after n.
  EXPECT_EQ(buf.size(), grown);
  EXPECT_EQ(buf.substr(0, n), "HTTP/1.1 404 Not Found\r\n" + kDefaults + "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// Lines kept written out (a cached file's headers) go after the headers, and a Content-Type or
// Server among them stands in for the default one.
TEST(ResponseHeadLines, FollowTheHeadersAndStandInForTheDefaults) {
  // The two flags say whether the lines contain a Content-Type and a Server, in that order. The
  // struct is passed by pointer, so it has to live until the call returns.
  http::HeadLines lines{"Content-Type: text/css\r\nETag: \"t\"\r\n", true, false};
  std::string buf;
  size_t n = http::writeResponseHead(buf, 200, {{"X-A", "1"}}, 4, {11, true, kServer, kDate, &lines});
  EXPECT_EQ(buf.substr(0, n), "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/css\r\nETag: \"t\"\r\n" +
                                  std::string(kServer) + std::string(kDate) + "Content-Length: 4\r\n\r\n");
  // With the flags swapped, the default Content-Type is back and only the default Server is left
  // out.
  http::HeadLines server{"Server: other\r\n", false, true};
  n = http::writeResponseHead(buf, 200, {}, 0, {11, true, kServer, kDate, &server});
  EXPECT_EQ(buf.substr(0, n), "HTTP/1.1 200 OK\r\nServer: other\r\n" + std::string(kDate) +
                                  "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n\r\n");
}

TEST(DateHeaderLine, IsAnHttpDateOfNow) {
  std::string line(http::dateHeaderLine());
  // regex_match has to cover the entire line, so the final CRLF is checked too and nothing may
  // follow it.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT\r\n)")))
      << line;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC, as in the header: local time could give another year around New Year.
  gmtime_r(&now, &tm);
  char year[8];
  // The spaces on both sides tie the match to the year's own field. Six characters such as " 2026
  // " and the terminator fit in the eight bytes.
  std::strftime(year, sizeof year, " %Y ", &tm);
  EXPECT_NE(line.find(year), std::string::npos) << line;
}

}  // namespace
