#pragma once
// Lexical path cleaning shared by the router, the module loader (script and module paths) and
// the cookie writers: it touches no file system.
#include <string>
#include <string_view>

namespace paths {

// Doubled slashes and "." dropped, ".." resolved where it can be (never above the root of a
// rooted path), no trailing slash; "." for an empty result.
std::string cleanPath(std::string_view path);

// A cookie's Path attribute, cleaned like a request path: a leading slash, runs of slashes
// collapsed, dot segments resolved (never above the root), a trailing slash kept; what would
// break the Set-Cookie header (';' and control bytes) is dropped first. "" gives "/".
std::string normalizeCookiePath(std::string_view raw);

}  // namespace paths
