#include "http/facade.h"

#include "common/strings.h"

#include <fmt/format.h>

#include <strings.h>
#include <unistd.h>

#include <ctime>

#include "http/url.h"

namespace http {
namespace {
using strings::iequals;
using strings::trim;
}  // namespace

std::string Cookie::toHeader() const {
  std::string out;
  out.reserve(name.size() + value.size() + 64);
  out.append(name).append("=").append(value);
  if (!path.empty()) out.append("; Path=").append(path);
  if (!domain.empty()) out.append("; Domain=").append(domain);
  if (expires != 0) {
    std::time_t t = static_cast<std::time_t>(expires);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    out.append("; Expires=").append(buf);
  }
  if (maxAge > 0) out.append(fmt::format("; Max-Age={}", maxAge));
  if (maxAge < 0) out.append("; Max-Age=0");
  if (httpOnly) out.append("; HttpOnly");
  if (secure) out.append("; Secure");
  if (!sameSite.empty()) out.append("; SameSite=").append(sameSite);
  return out;
}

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
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view val = trim(part.substr(eq + 1));
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      if (fn(trim(part.substr(0, eq)), val)) return;
    }
  }
}

std::optional<std::string_view> Request::cookie(std::string_view name) const {
  std::optional<std::string_view> found;
  scanCookies(headers, [&](std::string_view k, std::string_view v) {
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
    unsigned char c = static_cast<unsigned char>(ch);
    // Header names are tokens: no separators, blanks or control bytes.
    if (c <= 0x20 || c >= 0x7f || std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos) {
      return false;
    }
  }
  // A line break in a value would end the header and let the rest forge headers or a body.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  if (!validHeaderField(name, value)) return;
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
  if (!replaced) headers.emplace_back(std::string(name), std::string(value));
}

void Response::addHeader(std::string_view name, std::string_view value) {
  if (!validHeaderField(name, value)) return;
  headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Response::addCookie(const Cookie& c) { addHeader("Set-Cookie", c.toHeader()); }

void Response::setCookie(const Cookie& c) {
  // A Set-Cookie value starts with "name=": drop earlier ones with the same name.
  for (auto it = headers.begin(); it != headers.end();) {
    const std::string& v = it->second;
    if (iequals(it->first, "Set-Cookie") && v.size() > c.name.size() && v.compare(0, c.name.size(), c.name) == 0 &&
        v[c.name.size()] == '=') {
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  addCookie(c);
}

void Response::reset() {
  status = 200;
  headers.clear();
  body.clear();
  file.reset();
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

HeaderList Request::queryArgs() const { return parseURLEncoded(query); }

void Request::reset() {
  method.clear();
  path.clear();
  uri.clear();
  host.clear();
  headers.clear();
  body.clear();
  query.clear();
  remoteAddr.clear();
}

}  // namespace http
