#pragma once
// The small request/response facade over the HTTP library. The context, forms, cookies and
// sessions code uses only this, so it is testable without sockets.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
  // Why the cookie cannot be sent as it is, or empty when it can: the name must be a token,
  // the value of cookie octets (optionally in double quotes), path and domain free of ";" and
  // control bytes (a domain holds only letters, digits, dots and hyphens), SameSite one of its
  // three words. Anything else would let the text set attributes of its own.
  std::string_view fault() const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An open file descriptor, closed when the last holder lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) noexcept : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

// A byte range of an open file, sent as a response body without reading it into memory.
struct FileSlice {
  std::shared_ptr<const OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
  // The range's bytes already in memory (a cached file): sent from here, file may be null.
  std::shared_ptr<const std::string> bytes;
};

// Header lines written out once ("Name: value\r\n" each) and sent as they are, after a
// response's headers: the static cache keeps a file's headers this way, so that a hit costs
// no header records. Framing headers are never among them.
struct HeadLines {
  std::string text;
  bool hasType = false;    // a Content-Type line is among them
  bool hasServer = false;  // a Server line is among them
};

// The steady clock in nanoseconds; one clock for every thread.
inline int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Request {
 public:
  std::string method;
  std::string path;  // decoded and normalised
  std::string uri;   // raw request URI as sent
  std::string host;
  HeaderList headers;  // names as sent, in order
  std::string body;
  std::string query;       // raw query string (after '?', not decoded), may be empty
  std::string remoteAddr;  // peer address as "ip:port", empty when unknown
  // steadyNanos() taken after the last read that brought bytes of this request (so after
  // whatever the client did before sending it); 0 when unknown.
  int64_t receivedAt = 0;

  // First header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
  // Value of the named cookie from the Cookie headers, or nothing.
  std::optional<std::string_view> cookie(std::string_view name) const;
  // Every cookie of the Cookie headers, in order (a name may repeat).
  HeaderList cookies() const;
  // Calls fn(name, value) for each of them, in the same order, without copying.
  template <class Fn>
  void forEachCookie(Fn&& fn) const {
    visitCookies([](void* f, std::string_view k, std::string_view v) { (*static_cast<std::remove_reference_t<Fn>*>(f))(k, v); },
                 &fn);
  }
  // Empties every field, keeping the storage for the next request on the connection.
  void reset();

 private:
  void visitCookies(void (*fn)(void*, std::string_view, std::string_view), void* arg) const;
};

// True when name is a token and value holds no CR, LF or NUL; other fields are never sent,
// so that no text a script echoes can split the response.
bool validHeaderField(std::string_view name, std::string_view value);

class Response {
 public:
  int status = 200;
  HeaderList headers;
  std::string body;
  // When set, the body is this file range instead of `body` (static files).
  std::optional<FileSlice> file;
  // More header lines, sent after headers; header() does not look into them.
  std::shared_ptr<const HeadLines> headLines;

  // Fields that fail validHeaderField are dropped by setHeader, addHeader and the cookies.
  // Replaces every header of that name (compared without case) with one value.
  void setHeader(std::string_view name, std::string_view value);
  // setHeader for a field the server wrote itself and knows to be valid: no check per request.
  void setKnownHeader(std::string_view name, std::string_view value);
  void addHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> header(std::string_view name) const;
  // Appends a Set-Cookie header for the cookie. A cookie with a fault() is not sent (a warning
  // says why); false then.
  bool addCookie(const Cookie& c);
  // Adds a Set-Cookie header for the cookie, replacing an earlier one of the same name: a
  // response carries one cookie per name. Faulty cookies as for addCookie.
  bool setCookie(const Cookie& c);
  // The same with the header text already rendered (Cookie::toHeader of a cookie of that name).
  // checked: the caller has already found it valid (validHeaderField), when it rendered it.
  void setCookieHeader(std::string_view name, std::string_view rendered, bool checked = false);
  // Empties every field (status back to 200), keeping the storage, that of the header strings
  // too: the next response on the connection fills them again without allocating.
  void reset();

 private:
  void appendHeader(std::string_view name, std::string_view value);
  HeaderList spare_;  // emptied header slots, kept with their capacity
};

}  // namespace http
