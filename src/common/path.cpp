/*
 * Splits a path at its slashes, keeps the surviving segments on a stack and joins them again; the
 * cookie form filters its input and then takes the same route.
 */
#include "common/path.h"

#include <vector>

namespace paths {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // An unresolved ".." stays on the stack of a relative path, so "../../a" keeps both; "/../a"
      // gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string normalizeCookiePath(std::string_view raw) {
  std::string clean = "/";
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (c != ';' && u >= 0x20 && u != 0x7f) clean.push_back(c);
  }
  std::string out = cleanPath(clean);
  // cleanPath took the trailing slash off, so it goes back on, except for the root: "a//b/" gives
  // "/a/b/".
  if (clean.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace paths
