/*
 * Builds the bytes that precede a response's body and answers the small questions about statuses
 * and header names that go with them. writeResponseHead works in two passes: it first adds up an
 * upper bound for the head and grows the buffer once, then the put helpers append through a bare
 * pointer without checking. A piece added to the writing pass therefore has to be added to the sum
 * as well. The Date line is kept per thread, so building it takes no lock.
 */
#include "http/response_head.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstring>
#include <ctime>

#include "http/http_date.h"
#include "http/request_parser.h"

namespace http {

namespace {

namespace bhttp = boost::beast::http;

// Appends s at w and returns the end; the caller has made room.
inline char* put(char* w, std::string_view s) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}
// The same for a literal, whose length the compiler then knows.
template <size_t N>
inline char* put(char* w, const char (&s)[N]) {
  // N counts the literal's terminating NUL, which must not reach the wire.
  std::memcpy(w, s, N - 1);
  return w + N - 1;
}

// Digits are filled in from the back of num: 204 stores '4', '0', '2' and reads "204". The largest
// uint64_t has 20 digits, so 24 bytes suffice, and do-while makes 0 come out as "0".
char* putNumber(char* w, uint64_t v) {
  char num[24];
  char* end = num + sizeof num;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return put(w, std::string_view(p, static_cast<size_t>(end - p)));
}

}  // namespace

bool isFramingHeader(std::string_view name) {
  return headerNameIs<"connection">(name) || headerNameIs<"content-length">(name) ||
         headerNameIs<"transfer-encoding">(name);
}

int SentStatus(int status) { return status < 200 || status > 999 ? 500 : status; }

bool StatusHasBody(int status) { return status != 204 && status != 304 && status >= 200; }

std::string_view dateHeaderLine() {
  // Plain buffers: a thread_local with a destructor would cost a guard on every response.
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last || len == 0) {
    // Made in place: a new second must not cost the response that meets it an allocation.
    last = now;
    constexpr std::string_view prefix = "Date: ";
    std::memcpy(buf, prefix.data(), prefix.size());
    // The 2 bytes held back from the size are for the \r\n appended below.
    len = prefix.size() + formatHTTPDate(now, buf + prefix.size(), sizeof buf - prefix.size() - 2);
    buf[len++] = '\r';
    buf[len++] = '\n';
  }
  // The view points into this thread's buffer, and a later call in another second overwrites it.
  return {buf, len};
}

size_t writeResponseHead(std::string& buf, int status, const HeaderList& headers, uint64_t bodySize,
                         const HeadFacts& facts) {
  if (status < 100 || status > 999) status = 500;
  const int st = status;
  static constexpr char kType[] = "Content-Type: text/plain; charset=utf-8\r\n";
  static constexpr char kLength[] = "Content-Length: ";
  static constexpr char kClose[] = "Connection: close\r\n";
  static constexpr char kKeepAlive[] = "Connection: keep-alive\r\n";
  const std::string_view date = facts.dateLine, server = facts.serverLine;
  const unsigned version = facts.version;
  std::string_view reason = "OK";
  if (st != 200) {
    auto r = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(st)));
    reason = std::string_view(r.data(), r.size());
  }
  // Room for everything at once, so the writing below needs no checks.
  size_t need = 16 + reason.size() + server.size() + date.size() + sizeof kType + sizeof kLength + 22 +
                sizeof kKeepAlive + 2;
  for (const auto& [k, v] : headers) need += k.size() + v.size() + 4;
  if (facts.lines) need += facts.lines->text.size();
  if (buf.size() < need) buf.resize(std::max(need, 2 * buf.size()));
  char* const begin = buf.data();
  char* w;
  if (st == 200 && version != 10) {
    w = put(begin, "HTTP/1.1 200 OK\r\n");
  } else {
    w = put(begin, version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    w = putNumber(w, static_cast<uint64_t>(st));
    *w++ = ' ';
    w = put(w, reason);
    w = put(w, "\r\n");
  }
  bool haveServer = false, haveType = false;
  for (const auto& [k, v] : headers) {
    if (headerNameIs<"server">(k)) {
      haveServer = true;
    } else if (headerNameIs<"content-type">(k)) {
      haveType = true;
    } else if (isFramingHeader(k)) {
      continue;
    }
    w = put(w, k);
    w = put(w, ": ");
    w = put(w, v);
    w = put(w, "\r\n");
  }
  if (const HeadLines* lines = facts.lines) {
    // Copied unscanned: whoever made the lines has already dropped framing headers and set both
    // flags, as StaticCache::keep does.
    w = put(w, lines->text);
    haveServer |= lines->hasServer;
    haveType |= lines->hasType;
  }
  if (!haveServer) w = put(w, server);
  w = put(w, date);
  const bool bodyless = !StatusHasBody(st);
  if (!haveType && !bodyless) w = put(w, kType);
  if (!bodyless) {
    w = put(w, kLength);
    w = putNumber(w, bodySize);
    w = put(w, "\r\n");
  }
  // Connection is written only where it departs from the version's default: 1.1 stays open and 1.0
  // closes unless told otherwise.
  if (version >= 11 && !facts.keepAlive) w = put(w, kClose);
  if (version < 11 && facts.keepAlive) w = put(w, kKeepAlive);
  w = put(w, "\r\n");
  return static_cast<size_t>(w - begin);
}

}  // namespace http
