#include "http/facade.h"

#include "common/strings.h"


#include <strings.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "http/http_date.h"
#include "common/text.h"
#include "http/url.h"
#include "utils/logger/logger.h"

namespace http {
namespace {
using strings::iequals;
using strings::trim;
}  // namespace

// Checks nothing itself, so addCookie and setCookie call sendable first. Name sid, value a1 and
// maxAge 3600 give "sid=a1; Max-Age=3600".
std::string Cookie::toHeader() const {
  std::string out;
  out.reserve(name.size() + value.size() + 64);
  out.append(name).append("=").append(value);
  if (!path.empty()) out.append("; Path=").append(path);
  if (!domain.empty()) out.append("; Domain=").append(domain);
  if (expires != 0) {
    out.append("; Expires=").append(formatHTTPDate(expires));
  }
  if (maxAge > 0) {
    // The longest int64_t takes 20 characters with its sign, so to_chars cannot run out of room.
    // It writes no terminator, hence the append up to end.
    char num[24];
    char* end = std::to_chars(num, num + sizeof num, maxAge).ptr;
    out.append("; Max-Age=").append(num, end);
  }
  if (maxAge < 0) out.append("; Max-Age=0");
  if (httpOnly) out.append("; HttpOnly");
  if (secure) out.append("; Secure");
  if (!sameSite.empty()) out.append("; SameSite=").append(sameSite);
  return out;
}

// The view points into the stored header string and dies with it, so it must not be kept past a
// change to headers or a reset.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// Calls fn(name, value) for each cookie pair of the Cookie headers until fn returns true.
template <class Fn>
static void scanCookies(const HeaderList& headers, Fn&& fn) {
  for (const auto& [k, v] : headers) {
    if (!iequals(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim(rest.substr(0, semi));
      // Without a semicolon the part was the whole remainder, and the empty rest ends the loop.
      // From a=1; b="x"; c the callback gets (a, 1) and (b, x), while c is skipped for lacking an
      // equals sign.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view val = trim(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (fn(trim(part.substr(0, eq)), val)) return;
    }
  }
}

void Request::visitCookies(void (*fn)(void*, std::string_view, std::string_view), void* arg) const {
  scanCookies(headers, [&](std::string_view k, std::string_view v) {
    fn(arg, k, v);
    return false;
  });
}

std::optional<std::string_view> Request::cookie(std::string_view name) const {
  std::optional<std::string_view> found;
  scanCookies(headers, [&](std::string_view k, std::string_view v) {
    // Cookie names are compared with case, unlike header names, and the first match wins when a
    // name repeats.
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

HeaderList Request::cookies() const {
  HeaderList out;
  scanCookies(headers, [&](std::string_view k, std::string_view v) {
    out.emplace_back(std::string(k), std::string(v));
    return false;
  });
  return out;
}

bool validHeaderField(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char ch : name) {
    if (!strings::isTokenChar(ch)) return false;
  }
  // A line break in a value would end the header and let the rest forge headers or a body.
  // Eight bytes at a time: values (cookies above all) are long enough for it to matter.
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  // A zero byte turns into 0xFF under the subtraction and keeps its high bit through the mask. A
  // borrow can mark a neighbour wrongly, but only when a real zero byte lies below it, so the yes
  // or no for the whole word is exact.
  auto hasZeroByte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  const char* p = value.data();
  size_t n = value.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    // The copy makes the read legal at any alignment, and byte order does not matter because every
    // byte gets the same test.
    std::memcpy(&w, p, 8);
    // XOR with a repeated character turns a match into zero: 0x0D ^ 0x0D is 0, while 0x0E ^ 0x0D
    // is 3 and passes.
    if (hasZeroByte(w) || hasZeroByte(w ^ (kOnes * '\r')) || hasZeroByte(w ^ (kOnes * '\n'))) return false;
  }
  for (; n > 0; ++p, --n) {
    if (*p == '\r' || *p == '\n' || *p == '\0') return false;
  }
  return true;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  if (!validHeaderField(name, value)) return;
  setKnownHeader(name, value);
}

void Response::setKnownHeader(std::string_view name, std::string_view value) {
  bool replaced = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequals(it->first, name)) {
      if (!replaced) {
        it->second.assign(value);
        replaced = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!replaced) appendHeader(name, value);
}

void Response::addHeader(std::string_view name, std::string_view value) {
  if (!validHeaderField(name, value)) return;
  appendHeader(name, value);
}

void Response::appendHeader(std::string_view name, std::string_view value) {
  if (spare_.empty()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  headers.push_back(std::move(spare_.back()));
  spare_.pop_back();
  // Slots come back in the order their headers were made (see reset), so a response shaped
  // like the last one finds each name already in place. clear() and append() skip assign's
  // handling of overlapping text, which these never are.
  auto& [n, v] = headers.back();
  if (n != name) {
    n.clear();
    n.append(name);
  }
  v.clear();
  v.append(value);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Cookie::fault() const {
  if (name.empty()) return "no name";
  for (char ch : name) {
    if (!strings::isTokenChar(ch)) return "name is not a token";
  }
  std::string_view v = value;
  // A surrounding pair of quotes is allowed and left out of the check; a lone quote is too short
  // to be stripped and is refused below.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    // cookie-octet: visible ASCII but for the quote, comma, semicolon and backslash.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return "value holds a byte outside cookie octets";
  }
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == ';') return "path holds a semicolon or a control byte";
  }
  for (char ch : domain) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
    if (!ok) return "domain holds a byte other than letters, digits, dots and hyphens";
  }
  if (!sameSite.empty() && sameSite != "Lax" && sameSite != "Strict" && sameSite != "None") return "unknown SameSite";
  return {};
}

namespace {
bool sendable(const Cookie& c) {
  std::string_view why = c.fault();
  if (why.empty()) return true;
  logger::warning("Cookie {} not sent: {}", text::quote(c.name), why);
  return false;
}
}  // namespace

bool Response::addCookie(const Cookie& c) {
  if (!sendable(c)) return false;
  addHeader("Set-Cookie", c.toHeader());
  return true;
}

bool Response::setCookie(const Cookie& c) {
  if (!sendable(c)) return false;
  setCookieHeader(c.name, c.toHeader());
  return true;
}

void Response::setCookieHeader(std::string_view name, std::string_view rendered, bool checked) {
  // A Set-Cookie value starts with "name=": drop earlier ones with the same name.
  for (auto it = headers.begin(); it != headers.end();) {
    const std::string& v = it->second;
    if (iequals(it->first, "Set-Cookie") && v.size() > name.size() && v.compare(0, name.size(), name) == 0 &&
        v[name.size()] == '=') {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  if (checked) {
    appendHeader("Set-Cookie", rendered);
  } else {
    addHeader("Set-Cookie", rendered);
  }
}

void Response::reset() {
  status = 200;
  // A bounded number of slots, so one response with many headers does not pin them all. Last
  // header first: the first header of the next response takes the first one's slot.
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
    if (spare_.size() >= 16) break;
    spare_.push_back(std::move(*it));
  }
  headers.clear();
  body.clear();
  file.reset();
  headLines.reset();
}

// A negative descriptor means there is nothing to close. Copying is deleted, so two objects cannot
// close the same one through a copy.
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}


void Request::reset() {
  method.clear();
  path.clear();
  uri.clear();
  host.clear();
  headers.clear();
  body.clear();
  query.clear();
  remoteAddr.clear();
  receivedAt = 0;
}

}  // namespace http
