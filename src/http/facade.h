#pragma once
// The small request/response facade over the HTTP library. The context, forms, cookies and
// sessions code uses only this, so it is testable without sockets.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  int64_t maxAge = 0;   // seconds; 0 leaves Max-Age out, negative writes Max-Age=0
  int64_t expires = 0;  // Unix seconds; 0 leaves Expires out
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "", "Lax", "Strict" or "None"

  // The Set-Cookie header value.
  std::string toHeader() const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  std::string method;
  std::string path;  // decoded and normalised
  std::string uri;   // raw request URI as sent
  std::string host;
  HeaderList headers;  // names as sent, in order
  std::string body;

  // First header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Value of the named cookie from the Cookie headers, or nothing.
  std::optional<std::string_view> cookie(std::string_view name) const;
};

class Response {
 public:
  int status = 200;
  HeaderList headers;
  std::string body;

  // Replaces every header of that name (compared without case) with one value.
  void setHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;
  // Appends a Set-Cookie header for the cookie.
  void addCookie(const Cookie& c);
};

}  // namespace http
