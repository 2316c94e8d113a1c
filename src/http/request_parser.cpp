#include "http/request_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/strings.h"

namespace http {

namespace {

using strings::iequals;
using strings::trim;

// tchar of the HTTP grammar: what a method or a header name may hold.
constexpr auto kToken = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

inline unsigned char u8(char c) { return static_cast<unsigned char>(c); }

// s.assign(v) for a string that never overlaps v, without assign's aliasing checks.
inline void setTo(std::string& s, std::string_view v) {
  s.clear();
  s.append(v);
}

// Field values may hold blanks, visible characters and bytes of other encodings; no other
// control byte (a bare CR or a NUL would let two parties read the head differently).
bool isFieldValue(std::string_view s) {
  for (char ch : s) {
    unsigned char c = u8(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The first byte in [p, end) below `limit` or equal to DEL, or end. Eight bytes at a time: a
// header value or a target is mostly plain text, and this runs once per head line.
template <unsigned char limit>
const char* findControl(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t del = w ^ (kOnes * 0x7f);
    // Borrows only run upwards, so the lowest flagged byte is exactly the first one below limit
    // or equal to DEL (limit <= 0x80).
    uint64_t hit = (((w - kOnes * limit) & ~w) | ((del - kOnes) & ~del)) & kHigh;
    if (hit) return p + (__builtin_ctzll(hit) >> 3);
    p += 8;
  }
  while (p < end && u8(*p) >= limit && u8(*p) != 0x7f) ++p;
  return p;
}

// The line [p, end) without its CR; false when a CR appears anywhere but at its end.
bool stripCR(const char* p, const char* end, std::string_view& line) {
  if (end > p && end[-1] == '\r') --end;
  line = std::string_view(p, static_cast<size_t>(end - p));
  return line.find('\r') == std::string_view::npos;
}

// dst = s with ASCII capitals made small, eight bytes at a time.
void lowerInto(std::string& dst, std::string_view s) {
  setTo(dst, s);
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  char* p = dst.data();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t low7 = w & ~kHigh;
    // High bit of each byte: at least 'A', above 'Z', and a plain ASCII byte.
    uint64_t upper = ((low7 + kOnes * (0x80 - 'A')) ^ (low7 + kOnes * (0x80 - 'Z' - 1))) & ~w & kHigh;
    w |= upper >> 2;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < s.size(); ++i) p[i] = strings::asciiLower(p[i]);
}

enum Kind : uint8_t { kOther, kContentLength, kTransferEncoding, kConnection, kExpect, kHost };

Kind kindOf(std::string_view name) {
  switch (name.size()) {
    case 4: return headerNameIs<"host">(name) ? kHost : kOther;
    case 6: return headerNameIs<"expect">(name) ? kExpect : kOther;
    case 10: return headerNameIs<"connection">(name) ? kConnection : kOther;
    case 14: return headerNameIs<"content-length">(name) ? kContentLength : kOther;
    case 17: return headerNameIs<"transfer-encoding">(name) ? kTransferEncoding : kOther;
    default: return kOther;
  }
}

// Calls fn for each trimmed, non-empty element of a comma-separated list.
template <class Fn>
void forEachListItem(std::string_view v, Fn&& fn) {
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = trim(v.substr(0, comma));
    if (!item.empty()) fn(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
}

constexpr size_t kMaxChunkLine = 4096;  // a chunk size with its extensions

}  // namespace

void RequestParser::start(Request& req) {
  req_ = &req;
  req.method.clear();
  req.uri.clear();
  req.host.clear();
  req.body.clear();
  state_ = State::Head;
  error_ = 0;
  lineStart_ = 0;
  headers_ = 0;
  requestLine_ = false;
  kinds_.clear();
  remaining_ = 0;
  trailerBytes_ = 0;
  version_ = 11;
  keepAlive_ = true;
  isHead_ = expectContinue_ = chunked_ = false;
}

std::string_view RequestParser::errorText() const {
  switch (error_) {
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Bad Request";
  }
}

RequestParser::Status RequestParser::fail(int status) {
  state_ = State::Error;
  error_ = status;
  return Status::Error;
}

void RequestParser::bodyRead(size_t n) {
  remaining_ -= n;
  if (remaining_ == 0) state_ = State::Done;
}

RequestParser::Status RequestParser::parse(std::string_view data, size_t& consumed) {
  consumed = 0;
  if (state_ == State::Head) {
    Status st = parseHead(data.data(), data.size(), consumed);
    if (state_ == State::Head || st == Status::Error) return st;
  }
  size_t used = 0;
  Status st = parseBody(data.data() + consumed, data.size() - consumed, used);
  consumed += used;
  return st;
}

RequestParser::Status RequestParser::parseHead(const char* p, size_t size, size_t& consumed) {
  const char* const end = p + size;
  size_t at = lineStart_;
  for (;;) {
    const char* line = p + at;
    // A line that is empty: the blank line ending the head, or one of the blank lines
    // tolerated before a request (some clients send one after a body).
    size_t blank = 0;
    if (line < end && *line == '\n') {
      blank = 1;
    } else if (line < end && *line == '\r') {
      if (line + 1 == end) break;
      if (line[1] == '\n') blank = 2;
    }
    if (blank != 0) {
      at += blank;
      if (!requestLine_) {
        consumed = at;
        continue;
      }
      if (at - consumed > maxHeader_) return fail(431);
      consumed = at;
      lineStart_ = 0;
      return finishHead();
    }
    ptrdiff_t n = requestLine_ ? parseHeaderLine(line, end) : parseRequestLine(line, end);
    if (n < 0) return Status::Error;
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  if (size - consumed > maxHeader_) return fail(431);
  // Offsets are kept relative to what the caller offers next.
  lineStart_ = at - consumed;
  return Status::NeedMore;
}

ptrdiff_t RequestParser::parseRequestLine(const char* p, const char* end) {
  const char* q = p;
  while (q < end && kToken[u8(*q)]) ++q;
  if (q == end) return 0;
  if (*q != ' ' || q == p) return (fail(400), -1);
  const char* target = ++q;
  q = findControl<0x21>(q, end);
  if (q == end) return 0;
  if (*q != ' ' || q == target) return (fail(400), -1);
  const char* version = q + 1;
  const char* nl;
  if (end - version >= 10 && std::memcmp(version, "HTTP/1.1\r\n", 10) == 0) {
    version_ = 11;
    nl = version + 9;
  } else if (!parseVersion(version, end, nl)) {
    return error_ ? -1 : 0;
  }
  std::string_view method(p, static_cast<size_t>(target - 1 - p));
  setTo(req_->method, method);
  setTo(req_->uri, std::string_view(target, static_cast<size_t>(q - target)));
  isHead_ = method == "HEAD";
  requestLine_ = true;
  return nl + 1 - p;
}

// "HTTP/d.d" and the line end from version on: false and no error when the line is not
// complete yet, false after fail() when it is no version.
bool RequestParser::parseVersion(const char* version, const char* end, const char*& nl) {
  // Anything longer than the version and a CR is not a version.
  nl = version;
  while (nl < end && *nl != '\n' && nl - version < 9) ++nl;
  if (nl == end) return false;
  if (*nl != '\n') return (fail(400), false);
  size_t vlen = static_cast<size_t>(nl - version) - (nl[-1] == '\r' ? 1 : 0);
  if (vlen != 8 || std::memcmp(version, "HTTP/", 5) != 0 || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9') {
    return (fail(400), false);
  }
  if (version[5] != '1') return (fail(505), false);
  version_ = version[7] == '0' ? 10 : 11;
  return true;
}

ptrdiff_t RequestParser::parseHeaderLine(const char* p, const char* end) {
  const char* nameEnd = p;
  const char* q = p;
  const bool folded = *q == ' ' || *q == '\t';
  if (!folded) {
    while (q < end && kToken[u8(*q)]) ++q;
    if (q == end) return 0;
    // No blank may come between the name and the colon: the name would mean two things.
    if (*q != ':' || q == p) return (fail(400), -1);
    nameEnd = q++;
  } else if (headers_ == 0) {
    return (fail(400), -1);
  }
  while (q < end && (*q == ' ' || *q == '\t')) ++q;
  const char* value = q;
  // The value runs to the line end; a tab is the only control byte it may hold.
  const char* lineEnd;
  for (;;) {
    q = findControl<0x20>(q, end);
    if (q == end) return 0;
    if (*q == '\t') {
      ++q;
      continue;
    }
    if (*q == '\n') {
      lineEnd = q + 1;
      break;
    }
    if (*q == '\r') {
      if (q + 1 == end) return 0;
      if (q[1] != '\n') return (fail(400), -1);
      lineEnd = q + 2;
      break;
    }
    return (fail(400), -1);
  }
  while (q > value && (q[-1] == ' ' || q[-1] == '\t')) --q;
  std::string_view v(value, static_cast<size_t>(q - value));
  HeaderList& headers = req_->headers;
  if (folded) {
    // An obsolete line folding continues the previous value: joined with one blank.
    std::string& prev = headers[headers_ - 1].second;
    if (!v.empty()) {
      if (!prev.empty()) prev.push_back(' ');
      prev.append(v);
    }
    return lineEnd - p;
  }
  // The previous request's strings are overwritten in place so their storage is reused.
  if (headers_ == headers.size()) {
    if (spare_.empty()) {
      headers.emplace_back();
    } else {
      headers.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  std::string_view name(p, static_cast<size_t>(nameEnd - p));
  setTo(headers[headers_].first, name);
  setTo(headers[headers_].second, v);
  kinds_.push_back(kindOf(name));
  ++headers_;
  return lineEnd - p;
}

RequestParser::Status RequestParser::finishHead() {
  HeaderList& headers = req_->headers;
  const size_t n = headers_;
  // Slots this request did not need wait aside with their storage, for a longer one later.
  while (headers.size() > n) {
    spare_.push_back(std::move(headers.back()));
    headers.pop_back();
  }

  // Framing and connection handling, now that folded values are whole.
  int lengths = 0, encodings = 0, hosts = 0;
  bool close = false, keepAliveAsked = false;
  uint64_t length = 0;
  for (size_t i = 0; i < n; ++i) {
    if (kinds_[i] == kOther) continue;
    const std::string& v = headers[i].second;
    switch (kinds_[i]) {
      case kContentLength:
        // One plain decimal only: repeated or listed lengths are how requests get smuggled.
        if (++lengths > 1 || v.empty() || v.size() > 18) return fail(400);
        length = 0;
        for (char c : v) {
          if (c < '0' || c > '9') return fail(400);
          length = length * 10 + static_cast<uint64_t>(c - '0');
        }
        break;
      case kTransferEncoding:
        if (++encodings > 1) return fail(400);
        if (!iequals(v, "chunked")) {
          // Other codings are not decoded here (501); a list that does not end in chunked, or
          // names it twice, cannot be framed at all.
          int items = 0, chunkedAt = -1, chunkedCount = 0;
          forEachListItem(v, [&](std::string_view item) {
            if (iequals(item, "chunked")) chunkedAt = items, ++chunkedCount;
            ++items;
          });
          return fail(chunkedCount == 1 && chunkedAt == items - 1 ? 501 : 400);
        }
        chunked_ = true;
        break;
      case kConnection:
        forEachListItem(v, [&](std::string_view item) {
          if (iequals(item, "close")) close = true;
          if (iequals(item, "keep-alive")) keepAliveAsked = true;
        });
        break;
      case kExpect:
        if (iequals(v, "100-continue")) expectContinue_ = version_ >= 11;
        break;
      case kHost:
        if (++hosts > 1) return fail(400);
        lowerInto(req_->host, v);
        break;
      default: break;
    }
  }
  // A length beside chunked coding, or chunked coding from an HTTP/1.0 client, leaves two
  // readings of where the body ends.
  if (chunked_ && (lengths > 0 || version_ < 11)) return fail(400);
  keepAlive_ = version_ >= 11 ? !close : keepAliveAsked && !close;
  if (chunked_) {
    state_ = State::ChunkSize;
  } else if (length > 0) {
    if (length > maxBody_) return fail(413);
    remaining_ = length;
    state_ = State::Body;
  } else {
    state_ = State::Done;
  }
  if (state_ == State::Done) expectContinue_ = false;
  return Status::NeedMore;
}

RequestParser::Status RequestParser::parseBody(const char* p, size_t len, size_t& used) {
  std::string& body = req_->body;
  used = 0;
  for (;;) {
    switch (state_) {
      case State::Done: return Status::Done;
      case State::Body: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, len - used));
        body.append(p + used, take);
        used += take;
        remaining_ -= take;
        if (remaining_ > 0) return Status::NeedMore;
        state_ = State::Done;
        break;
      }
      case State::ChunkSize:
      case State::Trailer: {
        const char* nl = static_cast<const char*>(std::memchr(p + used, '\n', len - used));
        if (!nl) {
          if (len - used > kMaxChunkLine) return fail(state_ == State::Trailer ? 431 : 400);
          return Status::NeedMore;
        }
        std::string_view line;
        if (!stripCR(p + used, nl, line)) return fail(400);
        size_t lineBytes = static_cast<size_t>(nl + 1 - (p + used));
        used += lineBytes;
        if (state_ == State::Trailer) {
          // Trailer fields are read past, not merged into the headers.
          if (line.empty()) {
            state_ = State::Done;
          } else if ((trailerBytes_ += lineBytes) > maxHeader_) {
            return fail(431);
          } else if (line.find(':') == std::string_view::npos || !isFieldValue(line)) {
            return fail(400);
          }
          break;
        }
        uint64_t chunk = 0;
        size_t digits = 0;
        for (; digits < line.size(); ++digits) {
          char c = line[digits];
          int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (d < 0) break;
          if (digits >= 15) return fail(400);
          chunk = chunk * 16 + static_cast<uint64_t>(d);
        }
        std::string_view ext = line.substr(digits);
        while (!ext.empty() && (ext[0] == ' ' || ext[0] == '\t')) ext.remove_prefix(1);
        if (digits == 0 || (!ext.empty() && ext[0] != ';') || !isFieldValue(ext)) return fail(400);
        if (chunk == 0) {
          state_ = State::Trailer;
          break;
        }
        if (chunk > maxBody_ - body.size()) return fail(413);
        remaining_ = chunk;
        state_ = State::ChunkData;
        break;
      }
      case State::ChunkData: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, len - used));
        body.append(p + used, take);
        used += take;
        remaining_ -= take;
        if (remaining_ > 0) return Status::NeedMore;
        state_ = State::ChunkEnd;
        break;
      }
      case State::ChunkEnd: {
        if (used == len) return Status::NeedMore;
        if (p[used] == '\n') {
          used += 1;
        } else if (p[used] == '\r') {
          if (used + 1 == len) return Status::NeedMore;
          if (p[used + 1] != '\n') return fail(400);
          used += 2;
        } else {
          return fail(400);
        }
        state_ = State::ChunkSize;
        break;
      }
      case State::Head:
      case State::Error: return Status::Error;
    }
  }
}

}  // namespace http
