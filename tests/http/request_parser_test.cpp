// The request parser on raw bytes: every case is fed whole and byte by byte (the caller keeping
// what the parser has not consumed), which must give the same outcome.
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace http {
// Failures name the reason instead of printing its byte.
void PrintTo(Refusal r, std::ostream* os) { *os << describe(r).text; }
}  // namespace http

namespace {

using http::Refusal;
using http::Request;
using http::RequestParser;

// Neither value can be mistaken for an HTTP error status such as 400 or 505, so a single int in
// Outcome carries all three endings of a parse.
constexpr int kDone = 0, kNeedMore = -1;

// The defaults describe input that ran out before the request was complete. parseAll fills in the
// fields from method onwards after Done and not before, so with an error or kNeedMore they stay
// empty, false or zero and say nothing about the request.
struct Outcome {
  int status = kNeedMore;  // kDone, kNeedMore (input ended first) or the error status
  Refusal refusal = Refusal::None;
  std::string method, uri, host, headers, body;
  bool keepAlive = false, expectContinue = false, isHead = false;
  size_t rest = 0;  // bytes left after the request, for the next one
};

// Plays the part of a connection's read loop with a fresh parser: append some input, parse the
// whole buffer, drop what was used, repeat. It ends on an error, on Done, or when the input is
// exhausted. The default limits, 1024 bytes of head and 64 of body, are what the oversized rows
// and the limit tests below are measured against; change them and those inputs no longer sit just
// under or over the edge.
Outcome parseAll(std::string_view raw, bool byteByByte, size_t maxHeader = 1024, size_t maxBody = 64) {
  RequestParser p(maxHeader, maxBody);
  Request req;
  p.start(req);
  std::string buf;
  size_t fed = 0;
  Outcome out;
  for (;;) {
    // Fed whole, the first step is the entire input. Byte by byte it is 1, falling to 0 once
    // nothing remains, so substr is never asked to start past the end. The explicit size_t is
    // needed because the literal 1 is an int and std::min wants both arguments of one type.
    size_t step = byteByByte ? std::min<size_t>(1, raw.size() - fed) : raw.size() - fed;
    buf.append(raw.substr(fed, step));
    fed += step;
    size_t used = 0;
    // The buffer starts with whatever earlier calls left unused, so the parser sees those bytes
    // again together with the new one. Byte by byte, a token, a line end or a chunk size is
    // therefore cut at every possible place.
    auto st = p.parse(buf, used);
    // Checked before the erase below, because std::string::erase quietly clamps a count that is
    // too large and would hide a parser claiming more bytes than it was offered.
    EXPECT_LE(used, buf.size());
    buf.erase(0, used);
    if (st == RequestParser::Status::Error) {
      out.status = p.errorStatus();
      out.refusal = p.refusal();
      return out;
    }
    if (st == RequestParser::Status::Done) {
      out.status = kDone;
      break;
    }
    // Reached on NeedMore alone, and tested after the parse so that the last byte is still
    // offered. The untouched Outcome then reports kNeedMore.
    if (fed == raw.size()) return out;
  }
  out.method = req.method;
  out.uri = req.uri;
  out.host = req.host;
  // Flattening the headers to "name=value;" lets one string comparison cover their order, repeats
  // and the letter case of the names. A value may itself hold an equals sign: "Cookie: a=1"
  // becomes "Cookie=a=1;".
  for (const auto& [k, v] : req.headers) out.headers += k + "=" + v + ";";
  out.body = req.body;
  out.keepAlive = p.keepAlive();
  out.expectContinue = p.expectsContinue();
  out.isHead = p.isHead();
  // Adds the bytes offered but not consumed to those never offered. Fed whole, fed equals
  // raw.size() and just the buffer counts; byte by byte, what follows the request is mostly still
  // in raw. Both ways give the same number for the same input.
  out.rest = buf.size() + raw.size() - fed;
  return out;
}

// Accepted input, compared field by field. The rows also fix what is kept as sent and what is
// normalised: the target and the header list keep their letter case, while the host is
// lower-cased.
TEST(RequestParser, WellFormedRequests) {
  struct Case {
    const char* name;
    std::string raw;
    std::string method, uri, host, headers, body;
    // True by default for HTTP/1.1 and false for HTTP/1.0. A Connection header turns that round,
    // with the option found in any letter case and inside a list, as in "Upgrade, CLOSE".
    bool keepAlive;
  } cases[] = {
      {"plain GET", "GET /a?b=1 HTTP/1.1\r\nHost: Ex.COM:81\r\nX-Mixed: v\r\n\r\n", "GET", "/a?b=1", "ex.com:81",
       "Host=Ex.COM:81;X-Mixed=v;", "", true},
      {"framing names in any case, look-alikes ignored",
       "POST / HTTP/1.1\r\nhOST: H\r\nHosts: x\r\ncontent-LENGTH: 2\r\nContent-Lengtx: 9\r\nCONNECTION: close\r\n\r\nab", "POST",
       "/", "h", "hOST=H;Hosts=x;content-LENGTH=2;Content-Lengtx=9;CONNECTION=close;", "ab", false},
      {"IP literal host lower-cased",
       "GET / HTTP/1.1\r\nHost: [FE80::ABCD]\r\n\r\n", "GET", "/", "[fe80::abcd]", "Host=[FE80::ABCD];", "", true},
      {"long host lower-cased", "GET / HTTP/1.1\r\nHost: WWW.Example-AZaz09.~_!$&'()*+,;=%7E.COM:8080\r\n\r\n", "GET", "/",
       "www.example-azaz09.~_!$&'()*+,;=%7e.com:8080", "Host=WWW.Example-AZaz09.~_!$&'()*+,;=%7E.COM:8080;", "", true},
      {"empty host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", "", "Host=;", "", true},
      {"HTTP/1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "", "", "", false},
      {"blank lines before the request", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "h", "Host=h;", "", true},
      {"blanks around values trimmed, inner kept", "GET / HTTP/1.1\r\nHost: h\r\nX:  \t a b \t\r\nY:\r\n\r\n", "GET", "/", "h",
       "Host=h;X=a b;Y=;", "", true},
      {"folded value joined with a blank", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n   b\r\n\tc\r\nZ: z\r\n\r\n", "GET", "/", "h",
       "Host=h;X=a b c;Z=z;", "", true},
      {"repeated names kept in order", "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n", "GET", "/", "h",
       "Host=h;Cookie=a=1;Cookie=b=2;", "", true},
      {"absolute target names the host, bytes of other encodings",
       "GET hTTp://Other.Example:8/caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\nX: \xC3\xA9\r\n\r\n", "GET",
       "hTTp://Other.Example:8/caf\xC3\xA9", "other.example:8", "Host=h;X=\xC3\xA9;", "", true},
      {"absolute target without a path", "GET https://a.example?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "https://a.example?q",
       "a.example", "Host=h;", "", true},
      {"asterisk for OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS", "*", "h", "Host=h;", "", true},
      {"fixed-length body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/p", "h",
       "Host=h;Content-Length=5;", "hello", true},
      {"zero length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "POST", "/", "h", "Host=h;Content-Length=0;", "",
       true},
      {"chunked with extensions and trailer",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n4;name=val\r\nabcd\r\nA \r\n0123456789\r\n0\r\nT: v\r\n\r\n",
       "POST", "/", "h", "Host=h;Transfer-Encoding=Chunked;", "abcd0123456789", true},
      {"HTTP/1.1 close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: Upgrade, CLOSE\r\n\r\n", "GET", "/", "h",
       "Host=h;Connection=Upgrade, CLOSE;", "", false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", "",
       "Connection=Keep-Alive;", "", true},
      {"later minor version read as 1.1", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", "GET", "/", "h", "Host=h;", "", true},
      {"long target and values with tabs and bytes of other encodings",
       "GET /a/long/target/\xC3\xA9\xC3\xA9?q=1&r=2 HTTP/1.1\r\nHost: h\r\nX-Long: \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 a\tb "
       "0123456789abcdef\t \r\nCookie: QuillmireSID=abcdefghijklmnopqrstu\r\n\r\n",
       "GET", "/a/long/target/\xC3\xA9\xC3\xA9?q=1&r=2", "h",
       "Host=h;X-Long=\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 a\tb 0123456789abcdef;Cookie=QuillmireSID=abcdefghijklmnopqrstu;",
       "", true},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      auto o = parseAll(c.raw, bytewise);
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      // An assertion and not an expectation, since without Done the remaining fields are just
      // defaults and would add a string of misleading failures.
      ASSERT_EQ(o.status, kDone);
      EXPECT_EQ(o.method, c.method);
      EXPECT_EQ(o.uri, c.uri);
      EXPECT_EQ(o.host, c.host);
      EXPECT_EQ(o.headers, c.headers);
      EXPECT_EQ(o.body, c.body);
      EXPECT_EQ(o.keepAlive, c.keepAlive);
      // Each row holds exactly one request, so anything left over means the parser stopped early,
      // for instance before the blank line that closes a trailer.
      EXPECT_EQ(o.rest, 0u);
    }
  }
}

// Most rows share status 400, so the reason is what shows that the intended check refused the
// input and not some other one. Keep a new row to a single defect, or its reason will depend on
// the order in which the parser checks.
TEST(RequestParser, MalformedAmbiguousOrOversizedRequestsAreRefusedWithTheirReason) {
  // Longer than the 1024-byte head limit by itself. The answer depends on where it lands: 431 in a
  // header value, 414 in the target, 400 in the method.
  std::string big(1100, 'a');
  // A complete head with no body, so that the text a row appends begins exactly at the first
  // chunk-size line.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  using R = Refusal;
  struct Case {
    const char* name;
    // A std::string so that a row can carry a NUL. That row passes its length, 26, because
    // construction from a plain literal would stop at the NUL: 16 bytes of request line, 4 of "X:
    // a", the NUL, "b" and 4 bytes of line ends.
    std::string raw;
    int status;
    // Several rows turn on sums. The size 10000000000000000 is hexadecimal for 2^64, one more than
    // 64 bits can hold. Chunks of hexadecimal 20 and 21 are 32 and 33 bytes, each within the body
    // limit of 64 but 65 together. The two trailer lines take 605 bytes each, 1210 in all, so the
    // head limit of 1024 applies to the trailer as a whole and not line by line.
    Refusal why;
  } cases[] = {
      {"no version (HTTP/0.9)", "GET /\r\n\r\n", 400, R::BadRequestLine},
      {"not a request line", "HELLO THERE\r\n\r\n", 400, R::BadRequestLine},
      {"two blanks before the target", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::EmptyTarget},
      {"no target at all", "GET  HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::EmptyTarget},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BadRequestLine},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BadRequestLine},
      {"DEL far into the target", "GET /abcdefghijklmnop\x7fqrstuvwxyz012345 HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BadRequestLine},
      {"target without a leading slash", "GET echo HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BadTarget},
      {"authority form", "CONNECT h:443 HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BadTarget},
      {"asterisk for another method", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BadTarget},
      {"absolute target with an empty host", "GET http:///x HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BadTarget},
      {"absolute target with a malformed host", "GET http://a%zz/ HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BadTarget},
      {"user and password in an absolute target", "GET http://user:pw@h.example/x HTTP/1.1\r\nHost: h.example\r\n\r\n", 400,
       R::TargetUserinfo},
      {"text after the version", "GET / HTTP/1.1 x\r\n\r\n", 400, R::BadVersion},
      {"version run on", "GET / HTTP/1.10\r\n\r\n", 400, R::BadVersion},
      {"bare CR after the version", "GET / HTTP/1.1\rX: y\r\n\r\n", 400, R::BadVersion},
      {"version cut short", "GET / HTTP/1\r\n\r\n", 400, R::BadVersion},
      {"other major version", "GET / HTTP/2.0\r\n\r\n", 505, R::UnsupportedVersion},
      {"request line ended by a bare LF", "GET / HTTP/1.1\nHost: h\r\n\r\n", 400, R::BareLineFeed},
      {"header line ended by a bare LF", "GET / HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400, R::BareLineFeed},
      {"head ended by a bare LF", "GET / HTTP/1.1\r\nHost: h\r\n\n", 400, R::BareLineFeed},
      {"bare LF before the request", "\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", 400, R::BareLineFeed},
      {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400, R::BadHeaderName},
      {"blank before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400, R::BadHeaderName},
      {"empty header name", "GET / HTTP/1.1\r\n: h\r\n\r\n", 400, R::BadHeaderName},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, R::BadHeaderValue},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400, R::BadHeaderValue},
      {"control byte far into a value", "GET / HTTP/1.1\r\nX: abcdefghijklmnopq\x01rstuvwxyz012345\r\n\r\n", 400, R::BadHeaderValue},
      {"DEL far into a value", "GET / HTTP/1.1\r\nX: abcdefghijklmnopq\x7frstuvwxyz012345\r\n\r\n", 400, R::BadHeaderValue},
      {"bare CR far into a folded value", "GET / HTTP/1.1\r\nX: a\r\n  abcdefghijklmnopq\rrstuvwxyz012345\r\n\r\n", 400,
       R::BadHeaderValue},
      {"folded line before any header", "GET / HTTP/1.1\r\n X: y\r\n\r\n", 400, R::FoldBeforeHeader},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", 400, R::MissingHost},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, R::RepeatedHost},
      {"blank in the host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, R::BadHost},
      {"user information in the host", "GET / HTTP/1.1\r\nHost: good.example@evil.example\r\n\r\n", 400, R::BadHost},
      {"path in the host", "GET / HTTP/1.1\r\nHost: a.example/x\r\n\r\n", 400, R::BadHost},
      {"port not a number", "GET / HTTP/1.1\r\nHost: a.example:8o\r\n\r\n", 400, R::BadHost},
      {"unclosed IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, R::BadHost},
      {"bytes of other encodings in the host", "GET / HTTP/1.1\r\nHost: caf\xC3\xA9.example\r\n\r\n", 400, R::BadHost},
      {"two lengths, even equal", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 400,
       R::RepeatedContentLength},
      {"length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3, 3\r\n\r\nabc", 400, R::BadContentLength},
      {"signed length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: +3\r\n\r\nabc", 400, R::BadContentLength},
      {"empty length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n", 400, R::BadContentLength},
      {"huge length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999\r\n\r\n", 400, R::BadContentLength},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       R::LengthWithChunked},
      {"chunked from HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, R::ChunkedOnHTTP10},
      {"two coding headers", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       R::RepeatedTransferEncoding},
      {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400, R::BadTransferEncoding},
      {"coding not ending in chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400, R::BadTransferEncoding},
      {"coding not decoded here", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501,
       R::UnsupportedTransferEncoding},
      {"bad chunk size", chunked + "zz\r\n", 400, R::BadChunkSize},
      {"chunk size with junk after it", chunked + "3x\r\nabc\r\n0\r\n\r\n", 400, R::BadChunkSize},
      {"chunk size overflowing", chunked + "10000000000000000\r\n", 400, R::BadChunkSize},
      {"chunk size ended by a bare LF", chunked + "3\nabc\r\n0\r\n\r\n", 400, R::BareLineFeed},
      {"chunk data ended by a bare LF", chunked + "3\r\nabc\n0\r\n\r\n", 400, R::BareLineFeed},
      {"last chunk ended by a bare LF", chunked + "0\n\r\n", 400, R::BareLineFeed},
      {"trailer ended by a bare LF", chunked + "0\r\nT: v\n\r\n", 400, R::BareLineFeed},
      {"body ended by a bare LF", chunked + "0\r\n\n", 400, R::BareLineFeed},
      {"chunk data not followed by a line end", chunked + "3\r\nabcX", 400, R::BadChunkEnd},
      {"trailer without a colon", chunked + "0\r\nT v\r\n\r\n", 400, R::BadTrailer},
      {"head over the limit, unfinished", "GET / HTTP/1.1\r\nX: " + big, 431, R::HeadTooLarge},
      {"head over the limit, finished", "GET / HTTP/1.1\r\nHost: h\r\nX: " + big + "\r\n\r\n", 431, R::HeadTooLarge},
      {"target over the limit, unfinished", "GET /" + big, 414, R::TargetTooLong},
      {"target over the limit, finished", "GET /" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", 414, R::TargetTooLong},
      {"method over the limit", "GET" + big, 400, R::BadRequestLine},
      {"trailer over the limit",
       chunked + "0\r\nT: " + std::string(600, 'b') + "\r\nU: " + std::string(600, 'c') + "\r\n\r\n", 431, R::TrailerTooLarge},
      {"declared body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n", 413, R::BodyTooLarge},
      {"chunks growing over the limit",
       chunked + "20\r\n" + std::string(32, 'x') + "\r\n21\r\n" + std::string(33, 'y') + "\r\n0\r\n\r\n", 413, R::BodyTooLarge},
  };
  for (const auto& c : cases) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " (byte by byte)" : ""));
      // An error ends the feeding at once, so byte by byte the refusal may come long before the
      // end of the input. Status and reason must still match those of the run that saw everything
      // in one piece.
      Outcome o = parseAll(c.raw, bytewise);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.refusal, c.why);
      // None is no refusal and has no status to compare; if it turns up here, the expectation
      // above has already failed.
      if (o.refusal != Refusal::None) {
        // The status reached o.status through errorStatus(). This compares it with the one
        // describe() gives for the same reason, so the two sources cannot drift apart.
        EXPECT_EQ(http::describe(o.refusal).status, c.status);
      }
    }
  }
}

// The parser may look only at the bytes it is offered: what lies past them is another
// request's leftovers in a reused buffer, or no memory of ours at all.
TEST(RequestParser, NeverReadsPastTheOfferedBytes) {
  const std::string line = "GET /a HTTP/1.1\r\n";
  // A stale blank (it would read as a folded line) right after a request line that ends a read.
  std::string reused = line + " stale";
  RequestParser p(1024, 64);
  Request req;
  p.start(req);
  size_t used = 0;
  // The view covers the 17 bytes of the request line, and the blank is the 18th byte of the same
  // string. A parser peeking at it would see a folded line before any header and report an error
  // where NeedMore is due.
  EXPECT_EQ(p.parse(std::string_view(reused.data(), line.size()), used), RequestParser::Status::NeedMore);
  // A request line filling its heap buffer exactly (AddressSanitizer catches a read past it).
  auto exact = std::make_unique<char[]>(line.size());
  // Copied without a terminator on purpose. A std::string always has a readable NUL after its last
  // character, which would hide a read one byte too far.
  std::memcpy(exact.get(), line.data(), line.size());
  // Starting again on the same parser and request abandons the half-read request from above.
  p.start(req);
  EXPECT_EQ(p.parse(std::string_view(exact.get(), line.size()), used), RequestParser::Status::NeedMore);
  // The test doesn't assume whether the parser consumed the request line or is holding it back for
  // the next byte: whatever it left is offered again in front of the headers.
  std::string rest = line.substr(used) + "Host: h\r\n\r\n";
  ASSERT_EQ(p.parse(rest, used), RequestParser::Status::Done);
  // The target was first seen in another buffer, so it must come through the change of buffer
  // intact.
  EXPECT_EQ(req.uri, "/a");
}

TEST(RequestParser, AtTheLimitsIsAccepted) {
  // Exactly maxBody bytes, fixed-length and chunked; a head of exactly maxHeader bytes.
  std::string body(64, 'z');
  // A body of 64 bytes equals parseAll's default maxBody; the refusal rows above show 65 being
  // turned away.
  EXPECT_EQ(parseAll("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 64\r\n\r\n" + body, false).body, body);
  // The chunk size is hexadecimal, so 40 announces the same 64 bytes. The size line, the line ends
  // and the last chunk do not count towards the body limit.
  EXPECT_EQ(parseAll("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + body + "\r\n0\r\n\r\n", true).body,
            body);
  std::string head = "GET / HTTP/1.1\r\nHost: h\r\nX: ";
  // The filler leaves room for the closing "\r\n\r\n": 28 bytes so far, 992 of filler and 4 of
  // line ends make 1024, so the limit includes the final blank line.
  head += std::string(1024 - head.size() - 4, 'h') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 1024u);
  EXPECT_EQ(parseAll(head, false).status, kDone);
  EXPECT_EQ(parseAll(head, true).status, kDone);
  // Offset 26 lies just behind the X, so the extra letter turns the name into "Xh". The head is
  // still well formed at 1025 bytes, which leaves its size as the sole ground for refusal.
  EXPECT_EQ(parseAll(head.substr(0, 26) + "h" + head.substr(26), false).status, 431);
}

TEST(RequestParser, IncompleteInputAsksForMore) {
  // Each input stops at a different waiting point: before the final blank line, between its CR and
  // LF, 3 bytes into a body of 9, before the blank line that ends a chunked body, and after a
  // leading blank line with no request yet. None of these may be taken for an error or for a
  // finished request.
  for (const char* raw : {"GET / HTTP/1.1\r\nHost: h\r\n", "GET / HTTP/1.1\r\nHost: h\r\n\r", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc",
                          "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n", "\r\n"}) {
    for (bool bytewise : {false, true}) EXPECT_EQ(parseAll(raw, bytewise).status, kNeedMore) << raw;
  }
}

// The false rows each lack one condition: a body, HTTP/1.1, or the value 100-continue, which is
// matched in any letter case. The chunked row expects true although its body turns out empty, so
// it is the announced framing that counts and not the number of body bytes.
TEST(RequestParser, ExpectContinueOnlyWhenABodyIsAwaited) {
  struct Case {
    const char* raw;
    bool expect;
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nab", true},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nab", false},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: something\r\nContent-Length: 2\r\n\r\nab", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAll(c.raw, false).expectContinue, c.expect) << c.raw;
  EXPECT_TRUE(parseAll("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", false).isHead);
  EXPECT_FALSE(parseAll("GET / HTTP/1.1\r\nHost: h\r\n\r\n", false).isHead);
}

TEST(RequestParser, PipelinedRequestsParseInTurnReusingTheRequest) {
  std::string buf =
      "POST /one HTTP/1.1\r\nHost: A\r\nX-1: a\r\nX-2: b\r\nContent-Length: 3\r\n\r\nabc"
      "GET /two HTTP/1.1\r\nHost:\r\nY: y\r\n\r\n"
      "GET /three HTTP/1.0\r\n\r\n";
  RequestParser p(1024, 64);
  Request req;
  std::vector<std::string> seen;
  while (!buf.empty()) {
    // Needed before every request, as the parser and the Request are both reused. It has to clear
    // the previous headers, host and body, since the second request would otherwise show the first
    // one's X-1 or "abc".
    p.start(req);
    size_t used = 0;
    // The buffer still holds all later requests, so the parser must stop at the end of its own.
    // For the first one that is after the 3 bytes given by Content-Length, and the "GET" that
    // follows directly must not end up in the body.
    ASSERT_EQ(p.parse(buf, used), RequestParser::Status::Done) << buf;
    buf.erase(0, used);
    // The brackets keep an empty host visible. An empty body leaves two blanks in a row, as in the
    // expected "GET /two []  Host= Y=y ka".
    std::string s = req.method + " " + req.uri + " [" + req.host + "] " + req.body;
    for (const auto& [k, v] : req.headers) s += " " + k + "=" + v;
    seen.push_back(s + (p.keepAlive() ? " ka" : " close"));
  }
  // The second request has fewer headers and no host or body: nothing of the first may remain.
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /one [a] abc Host=A X-1=a X-2=b Content-Length=3 ka",
                                            "GET /two []  Host= Y=y ka", "GET /three []  close"}));
}

// Covers the path on which the caller puts body bytes into req.body itself, without passing them
// through parse. bodyMissing() tells how many may still be added and bodyRead() reports how many
// were.
TEST(RequestParser, BodyBytesReadStraightIntoTheRequest) {
  RequestParser p(1024, 1 << 20);
  Request req;
  p.start(req);
  std::string head = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc";
  size_t used = 0;
  ASSERT_EQ(p.parse(head, used), RequestParser::Status::NeedMore);
  // Everything was taken, including the first 3 body bytes behind the head, so the caller has
  // nothing to keep before it reads on directly.
  EXPECT_EQ(used, head.size());
  // 10 bytes declared less the 3 that came with the head. A caller must not append more than this,
  // or it would swallow the start of the next request.
  ASSERT_EQ(p.bodyMissing(), 7u);
  req.body += "defg";
  // The parser is told a count and not given the bytes, so the number has to match what was just
  // appended: 7 less 4 leaves 3.
  p.bodyRead(4);
  EXPECT_EQ(p.bodyMissing(), 3u);
  req.body += "hij";
  p.bodyRead(3);
  std::string next = "GET";
  // Nothing is missing any more, but the request still needs one more parse call to be reported as
  // Done.
  ASSERT_EQ(p.parse(next, used), RequestParser::Status::Done);
  // The bytes offered belong to the next request and must be left alone. The variable still held
  // the length of the first input, so parse has to set it even when it consumes nothing.
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(req.body, "abcdefghij");
}

}  // namespace
