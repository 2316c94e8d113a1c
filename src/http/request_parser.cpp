#include "http/request_parser.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/strings.h"
#include "utils/logger/logger.h"

namespace http {

namespace {

using strings::iequals;
using strings::trim;

using strings::kTokenChars;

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

// The line [p, end) without the CR that must end it; why not when it does not, or when a CR
// appears anywhere else in it.
Refusal stripCR(const char* p, const char* end, std::string_view& line) {
  if (end == p || end[-1] != '\r') return Refusal::BareLineFeed;
  line = std::string_view(p, static_cast<size_t>(end - 1 - p));
  return line.find('\r') == std::string_view::npos ? Refusal::None : Refusal::BadHeaderValue;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved and sub-delims of the URI grammar: what a registered name may hold besides
// percent escapes.
constexpr auto kRegName = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("-._~!$&'()*+,;=")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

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

RefusalInfo describe(Refusal r) {
  switch (r) {
    case Refusal::None: return {0, "not refused"};
    case Refusal::BadRequestLine: return {400, "malformed request line"};
    case Refusal::EmptyTarget: return {400, "empty request target"};
    case Refusal::BadTarget: return {400, "request target in neither origin nor absolute form"};
    case Refusal::TargetUserinfo: return {400, "user information in the request target"};
    case Refusal::BadVersion: return {400, "malformed HTTP version"};
    case Refusal::UnsupportedVersion: return {505, "HTTP major version other than 1"};
    case Refusal::BareLineFeed: return {400, "line ended by a bare line feed"};
    case Refusal::BadHeaderName: return {400, "malformed header name"};
    case Refusal::BadHeaderValue: return {400, "control byte in a header value"};
    case Refusal::FoldBeforeHeader: return {400, "continuation line before any header"};
    case Refusal::MissingHost: return {400, "HTTP/1.1 request without Host"};
    case Refusal::RepeatedHost: return {400, "more than one Host"};
    case Refusal::BadHost: return {400, "malformed Host"};
    case Refusal::BadContentLength: return {400, "malformed Content-Length"};
    case Refusal::RepeatedContentLength: return {400, "more than one Content-Length"};
    case Refusal::LengthWithChunked: return {400, "Content-Length beside chunked coding"};
    case Refusal::ChunkedOnHTTP10: return {400, "chunked coding from an HTTP/1.0 client"};
    case Refusal::RepeatedTransferEncoding: return {400, "more than one Transfer-Encoding"};
    case Refusal::BadTransferEncoding: return {400, "transfer coding that cannot be framed"};
    case Refusal::UnsupportedTransferEncoding: return {501, "transfer coding not decoded here"};
    case Refusal::BadChunkSize: return {400, "malformed chunk size"};
    case Refusal::BadChunkEnd: return {400, "chunk data not followed by CRLF"};
    case Refusal::BadTrailer: return {400, "malformed trailer field"};
    case Refusal::TargetTooLong: return {414, "request line over the head limit"};
    case Refusal::HeadTooLarge: return {431, "head over the limit"};
    case Refusal::TrailerTooLarge: return {431, "trailer over the limit"};
    case Refusal::BodyTooLarge: return {413, "body over the limit"};
  }
  return {400, "refused"};
}

bool validHost(std::string_view h) {
  size_t i = 0;
  if (!h.empty() && h[0] == '[') {
    // IPv6 address or IPvFuture: hex digits, colons, dots (and a version letter).
    size_t close = h.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (i = 1; i < close; ++i) {
      char c = h[i];
      if (!isHex(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    }
    i = close + 1;
  } else {
    while (i < h.size() && h[i] != ':') {
      char c = h[i];
      if (c == '%') {
        if (i + 2 >= h.size() || !isHex(h[i + 1]) || !isHex(h[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!kRegName[u8(c)]) return false;
      ++i;
    }
  }
  if (i == h.size()) return true;
  if (h[i] != ':') return false;
  for (++i; i < h.size(); ++i) {
    if (h[i] < '0' || h[i] > '9') return false;
  }
  return true;
}

void RequestParser::start(Request& req) {
  req_ = &req;
  req.method.clear();
  req.uri.clear();
  req.host.clear();
  req.body.clear();
  state_ = State::Head;
  refusal_ = Refusal::None;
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
  switch (errorStatus()) {
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Bad Request";
  }
}

RequestParser::Status RequestParser::fail(Refusal why) {
  state_ = State::Error;
  refusal_ = why;
  RefusalInfo info = describe(why);
  logger::debug("HTTP request refused with {}: {}", info.status, info.text);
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
      return fail(Refusal::BareLineFeed);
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
      if (at - consumed > maxHeader_) return fail(Refusal::HeadTooLarge);
      consumed = at;
      lineStart_ = 0;
      return finishHead();
    }
    ptrdiff_t n = requestLine_ ? parseHeaderLine(line, end) : parseRequestLine(line, end);
    if (n < 0) return Status::Error;
    if (n == 0) break;
    at += static_cast<size_t>(n);
  }
  if (size - consumed > maxHeader_) {
    if (requestLine_) return fail(Refusal::HeadTooLarge);
    // Still in the request line: past its method, it is the target that runs long.
    const char* line = p + consumed;
    bool methodDone = std::memchr(line, ' ', static_cast<size_t>(end - line)) != nullptr;
    return fail(methodDone ? Refusal::TargetTooLong : Refusal::BadRequestLine);
  }
  // Offsets are kept relative to what the caller offers next.
  lineStart_ = at - consumed;
  return Status::NeedMore;
}

ptrdiff_t RequestParser::parseRequestLine(const char* p, const char* end) {
  const char* q = p;
  while (q < end && kTokenChars[u8(*q)]) ++q;
  if (q == end) return 0;
  if (*q != ' ' || q == p) return (fail(Refusal::BadRequestLine), -1);
  const char* target = ++q;
  q = findControl<0x21>(q, end);
  if (q == end) return 0;
  if (*q != ' ') return (fail(Refusal::BadRequestLine), -1);
  if (q == target) return (fail(Refusal::EmptyTarget), -1);
  const char* version = q + 1;
  const char* nl;
  if (end - version >= 10 && std::memcmp(version, "HTTP/1.1\r\n", 10) == 0) {
    version_ = 11;
    nl = version + 9;
  } else if (!parseVersion(version, end, nl)) {
    return refusal_ != Refusal::None ? -1 : 0;
  }
  if (static_cast<size_t>(nl + 1 - p) > maxHeader_) return (fail(Refusal::TargetTooLong), -1);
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
  if (*nl != '\n') return (fail(Refusal::BadVersion), false);
  size_t vlen = static_cast<size_t>(nl - version);
  if (vlen == 0 || nl[-1] != '\r') return (fail(Refusal::BareLineFeed), false);
  if (vlen - 1 != 8 || std::memcmp(version, "HTTP/", 5) != 0 || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9') {
    return (fail(Refusal::BadVersion), false);
  }
  if (version[5] != '1') return (fail(Refusal::UnsupportedVersion), false);
  version_ = version[7] == '0' ? 10 : 11;
  return true;
}

ptrdiff_t RequestParser::parseHeaderLine(const char* p, const char* end) {
  // Nothing of the line has arrived: the byte at end belongs to no one (past the buffer, or
  // left over from an earlier request).
  if (p == end) return 0;
  const char* nameEnd = p;
  const char* q = p;
  const bool folded = *q == ' ' || *q == '\t';
  if (!folded) {
    while (q < end && kTokenChars[u8(*q)]) ++q;
    if (q == end) return 0;
    // No blank may come between the name and the colon: the name would mean two things.
    if (*q != ':' || q == p) return (fail(Refusal::BadHeaderName), -1);
    nameEnd = q++;
  } else if (headers_ == 0) {
    return (fail(Refusal::FoldBeforeHeader), -1);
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
    if (*q == '\n') return (fail(Refusal::BareLineFeed), -1);
    if (*q == '\r') {
      if (q + 1 == end) return 0;
      if (q[1] != '\n') return (fail(Refusal::BadHeaderValue), -1);
      lineEnd = q + 2;
      break;
    }
    return (fail(Refusal::BadHeaderValue), -1);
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
        if (++lengths > 1) return fail(Refusal::RepeatedContentLength);
        if (v.empty() || v.size() > 18) return fail(Refusal::BadContentLength);
        length = 0;
        for (char c : v) {
          if (c < '0' || c > '9') return fail(Refusal::BadContentLength);
          length = length * 10 + static_cast<uint64_t>(c - '0');
        }
        break;
      case kTransferEncoding:
        if (++encodings > 1) return fail(Refusal::RepeatedTransferEncoding);
        if (!iequals(v, "chunked")) {
          // Other codings are not decoded here (501); a list that does not end in chunked, or
          // names it twice, cannot be framed at all.
          int items = 0, chunkedAt = -1, chunkedCount = 0;
          forEachListItem(v, [&](std::string_view item) {
            if (iequals(item, "chunked")) chunkedAt = items, ++chunkedCount;
            ++items;
          });
          return fail(chunkedCount == 1 && chunkedAt == items - 1 ? Refusal::UnsupportedTransferEncoding
                                                                  : Refusal::BadTransferEncoding);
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
        if (++hosts > 1) return fail(Refusal::RepeatedHost);
        if (!validHost(v)) return fail(Refusal::BadHost);
        lowerInto(req_->host, v);
        break;
      default: break;
    }
  }
  // A length beside chunked coding, or chunked coding from an HTTP/1.0 client, leaves two
  // readings of where the body ends.
  if (chunked_ && lengths > 0) return fail(Refusal::LengthWithChunked);
  if (chunked_ && version_ < 11) return fail(Refusal::ChunkedOnHTTP10);
  // Every HTTP/1.1 request names its host; an HTTP/1.0 one may leave it to the target.
  if (hosts == 0 && version_ >= 11) return fail(Refusal::MissingHost);
  if (Status st = checkTarget(); st == Status::Error) return st;
  keepAlive_ = version_ >= 11 ? !close : keepAliveAsked && !close;
  if (chunked_) {
    state_ = State::ChunkSize;
  } else if (length > 0) {
    if (length > maxBody_) return fail(Refusal::BodyTooLarge);
    remaining_ = length;
    state_ = State::Body;
  } else {
    state_ = State::Done;
  }
  if (state_ == State::Done) expectContinue_ = false;
  return Status::NeedMore;
}

// The target is origin-form ("/path?query"), absolute-form ("http://host/path"), whose
// authority then names the host, or "*" for OPTIONS. User information in an authority is never
// accepted: it would hand a script "user@host" as the host, and some readers take the part
// after the "@", others the part before.
RequestParser::Status RequestParser::checkTarget() {
  std::string_view t = req_->uri;
  if (t[0] == '/') return Status::NeedMore;
  if (t == "*" && req_->method == "OPTIONS") return Status::NeedMore;
  size_t schemeEnd = 0;
  if (t.size() >= 7 && iequals(t.substr(0, 7), "http://")) {
    schemeEnd = 7;
  } else if (t.size() >= 8 && iequals(t.substr(0, 8), "https://")) {
    schemeEnd = 8;
  } else {
    return fail(Refusal::BadTarget);
  }
  std::string_view authority = t.substr(schemeEnd);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return fail(Refusal::TargetUserinfo);
  if (authority.empty() || authority[0] == ':' || !validHost(authority)) return fail(Refusal::BadTarget);
  lowerInto(req_->host, authority);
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
          if (len - used > kMaxChunkLine) return fail(state_ == State::Trailer ? Refusal::TrailerTooLarge : Refusal::BadChunkSize);
          return Status::NeedMore;
        }
        std::string_view line;
        if (Refusal why = stripCR(p + used, nl, line); why != Refusal::None) return fail(why);
        size_t lineBytes = static_cast<size_t>(nl + 1 - (p + used));
        used += lineBytes;
        if (state_ == State::Trailer) {
          // Trailer fields are read past, not merged into the headers.
          if (line.empty()) {
            state_ = State::Done;
          } else if ((trailerBytes_ += lineBytes) > maxHeader_) {
            return fail(Refusal::TrailerTooLarge);
          } else if (line.find(':') == std::string_view::npos || !isFieldValue(line)) {
            return fail(Refusal::BadTrailer);
          }
          break;
        }
        uint64_t chunk = 0;
        size_t digits = 0;
        for (; digits < line.size(); ++digits) {
          char c = line[digits];
          int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (d < 0) break;
          if (digits >= 15) return fail(Refusal::BadChunkSize);
          chunk = chunk * 16 + static_cast<uint64_t>(d);
        }
        std::string_view ext = line.substr(digits);
        while (!ext.empty() && (ext[0] == ' ' || ext[0] == '\t')) ext.remove_prefix(1);
        if (digits == 0 || (!ext.empty() && ext[0] != ';') || !isFieldValue(ext)) return fail(Refusal::BadChunkSize);
        if (chunk == 0) {
          state_ = State::Trailer;
          break;
        }
        if (chunk > maxBody_ - body.size()) return fail(Refusal::BodyTooLarge);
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
        if (p[used] == '\n') return fail(Refusal::BareLineFeed);
        if (p[used] != '\r') return fail(Refusal::BadChunkEnd);
        if (used + 1 == len) return Status::NeedMore;
        if (p[used + 1] != '\n') return fail(Refusal::BadChunkEnd);
        used += 2;
        state_ = State::ChunkSize;
        break;
      }
      case State::Head:
      case State::Error: return Status::Error;
    }
  }
}

}  // namespace http
