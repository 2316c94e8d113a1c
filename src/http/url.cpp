/*
 * Decodes percent escapes under two policies. Request paths go through the strict decoder, where
 * one bad escape rejects the whole path, and are then rebuilt segment by segment. Query and form
 * arguments go through the lenient one, which cannot fail. Both decoders append to out, so callers
 * clear it when they reuse a string.
 */
#include "http/url.h"

namespace http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool percentDecode(std::string_view s, std::string& out, bool plusIsSpace) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" fails here, "%41" passes.
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

namespace detail {
void decodeLenient(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // A bad escape gives up only its '%'; the next characters are read afresh, so "%+1" becomes "%
    // 1".
    out.push_back(c == '+' ? ' ' : c);
  }
}
}  // namespace detail

std::optional<std::string> normalizePath(std::string_view rawPath) {
  std::string decoded;
  // Decoding comes before splitting, so "%2e%2e" acts as "..". It runs once: "%252e" stays the
  // literal text "%2e".
  if (!percentDecode(rawPath, decoded, false)) return std::nullopt;
  if (decoded.find('\0') != std::string::npos) return std::nullopt;

  // Resolve segments in place: out holds "/seg/seg"; each ".." pops the last segment.
  std::string out;
  out.reserve(decoded.size() + 1);
  size_t i = 0;
  const size_t n = decoded.size();
  bool trailingSlash = false;
  while (i < n) {
    while (i < n && decoded[i] == '/') ++i;
    if (i >= n) {
      trailingSlash = true;
      break;
    }
    size_t j = decoded.find('/', i);
    if (j == std::string::npos) j = n;
    std::string_view seg(decoded.data() + i, j - i);
    trailingSlash = j < n;
    if (seg == ".") {
      // dropped; a path ending in "/." names the directory
    } else if (seg == "..") {
      size_t slash = out.rfind('/');
      // With nothing left to pop, out stays empty, so ".." cannot climb above the root.
      out.resize(slash == std::string::npos ? 0 : slash);
    } else {
      out.push_back('/');
      out.append(seg);
    }
    // A final dot segment names a directory: "/a/b/.." leaves "/a" in out and returns "/a/".
    if (j >= n && (seg == "." || seg == "..")) trailingSlash = true;
    i = j;
  }
  if (out.empty() || trailingSlash) out.push_back('/');
  return out;
}

std::vector<std::pair<std::string, std::string>> parseURLEncoded(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  // The strings behind k and v are reused for the next argument, so each pair needs its own
  // copies.
  forEachURLEncoded(s, [&](const std::string& k, const std::string& v) { out.emplace_back(k, v); });
  return out;
}

}  // namespace http
