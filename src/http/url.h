#pragma once
// URL helpers of the HTTP front end: percent-decoding, request-path normalisation and
// URL-encoded argument parsing (query strings and form bodies). No allocation beyond the output.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Percent-decodes s into out (appending). With plusIsSpace a '+' becomes a blank, as in query
// strings and form bodies. Returns false on a malformed escape (a '%' not followed by two hex
// digits); out then holds an unspecified prefix.
bool percentDecode(std::string_view s, std::string& out, bool plusIsSpace);

// Decodes the path part of a request target and normalises it: percent escapes decoded, runs
// of slashes collapsed, "." segments dropped and ".." segments resolved (never above the root).
// The result always begins with "/"; a trailing slash is kept. Returns nothing for a malformed
// escape or a decoded NUL byte.
std::optional<std::string> normalizePath(std::string_view rawPath);

// Calls fn(name, value) for every argument of an application/x-www-form-urlencoded text, in
// order, both decoded ('+' is a blank). Malformed escapes are kept as written; empty pieces
// between '&' are skipped; a piece without '=' is a name with an empty value.
template <class Fn>
void forEachURLEncoded(std::string_view s, Fn&& fn);

// The same as a list of (name, value) pairs.
std::vector<std::pair<std::string, std::string>> parseURLEncoded(std::string_view s);

namespace detail {
void decodeLenient(std::string_view s, std::string& out);
}

template <class Fn>
void forEachURLEncoded(std::string_view s, Fn&& fn) {
  std::string name, value;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view piece = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    name.clear();
    value.clear();
    detail::decodeLenient(piece.substr(0, eq), name);
    if (eq != std::string_view::npos) detail::decodeLenient(piece.substr(eq + 1), value);
    fn(name, value);
  }
}

}  // namespace http
