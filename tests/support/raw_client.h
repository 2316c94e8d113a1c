/*
 * Drives one connection at a time: connect, send raw bytes, then read parsed responses. Received
 * bytes gather in a buffer that outlives each read, so responses that arrive together are handed
 * out one by one and the surplus stays visible to the test. Waiting for input is bounded by a
 * timeout, while connecting and sending simply block. The free functions below cover the common
 * case of one request on a new connection, build a plain GET, and find a port for another process.
 */
#pragma once
// A tiny blocking HTTP client over a raw socket, for end-to-end tests: it sends exactly the
// bytes a test gives it and parses what comes back without normalising anything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <strings.h>
#include <utility>
#include <vector>

namespace testhttp {

struct RawResponse {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The lengths are compared first because a string_view need not end in NUL, and a mere
      // prefix must not match.
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return std::nullopt;
  }
  int count(std::string_view name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0;
    return n;
  }
};

class RawClient {
 public:
  RawClient() = default;
  // The destructor closes the descriptor, so a copy would close it a second time.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(); }

  // Connects to host:port ("127.0.0.1" or "::1"); false when refused.
  bool connect(int port, const char* host = "127.0.0.1") {
    // Drops any earlier connection and its unread bytes, so one object can be connected again.
    close();
    // A colon occurs only in IPv6 addresses, so it selects the address family.
    if (std::strchr(host, ':')) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      if (inet_pton(AF_INET6, host, &a.sin6_addr) != 1) return false;
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(), false;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host, &a.sin_addr);
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(), false;
    }
    return true;
  }

  // A single call may take only part of the data, so it loops until all is sent. MSG_NOSIGNAL
  // turns a closed peer into a false result instead of a SIGPIPE.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Half-closes the connection: the server sees the end of the input, but its response can still
  // be read.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  // Reads one response (skipping 100 Continue unless keepInterim); nothing when the
  // connection ends first or nothing arrives within timeoutMs. A HEAD response has no body.
  std::optional<RawResponse> read(int timeoutMs = 10000, bool head = false, bool keepInterim = false) {
    for (;;) {
      size_t end;
      while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
        // The timeout applies to each wait for more bytes, not to the response as a whole.
        if (!fill(timeoutMs)) return std::nullopt;
      }
      RawResponse r;
      std::string_view hdr(buf_.data(), end);
      size_t lineEnd = hdr.find("\r\n");
      r.statusLine = std::string(hdr.substr(0, lineEnd));
      // In "HTTP/1.1 200 OK" the code starts at offset 9 and needs three digits, hence the minimum
      // of 12 characters; a shorter line leaves the status at 0.
      if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
      std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : hdr.substr(lineEnd + 2);
      while (!rest.empty()) {
        size_t e = rest.find("\r\n");
        std::string_view line = rest.substr(0, e);
        rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
      }
      // The header views point into this buffer, so it is cut only after they have been copied
      // into the response.
      buf_.erase(0, end + 4);
      if (r.status >= 100 && r.status < 200) {
        if (keepInterim) return r;
        // An interim response has no body, so the next head is parsed from what follows it.
        continue;
      }
      bool bodyless = head || r.status == 204 || r.status == 304;
      if (auto cl = r.header("Content-Length"); cl && !bodyless) {
        size_t len = std::stoul(*cl);
        while (buf_.size() < len) {
          if (!fill(timeoutMs)) return std::nullopt;
        }
        r.body = buf_.substr(0, len);
        buf_.erase(0, len);
      } else if (!bodyless) {
        // Without a length the body runs until the connection closes or stays silent for the
        // timeout. Chunked data is therefore kept with its chunk framing.
        while (fill(timeoutMs)) {
        }
        r.body = std::move(buf_);
        buf_.clear();
      }
      return r;
    }
  }

  // True when the server closes the connection (EOF or reset) within timeoutMs.
  bool waitClosed(int timeoutMs = 10000) {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, timeoutMs);
      if (rc <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      // Late bytes are kept for pending(), so a test can check what came before the close. Each
      // arrival starts the timeout afresh.
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  const std::string& pending() const { return buf_; }

 private:
  // A timeout, end of stream and an error all give false; the caller cannot tell them apart.
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// One request, one response, on a fresh connection.
inline std::optional<RawResponse> fetch(int port, std::string_view request, bool head = false) {
  // Closed by its destructor on return, so no connection outlives the call.
  RawClient c;
  if (!c.connect(port)) return std::nullopt;
  if (!c.send(request)) return std::nullopt;
  return c.read(10000, head);
}

inline std::string get(std::string_view target, std::string_view extraHeaders = "") {
  std::string r = "GET ";
  // Each extra header has to bring its own line ending, since only the blank line is added after
  // them.
  r.append(target).append(" HTTP/1.1\r\nHost: test\r\n").append(extraHeaders).append("\r\n");
  return r;
}

// A loopback port that was free a moment ago, for a server started as a separate process.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port zero lets the kernel choose. The socket never listens or connects, so closing it frees
  // the port at once.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testhttp
