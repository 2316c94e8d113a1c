#pragma once
// Lexical path cleaning shared by the router and the module loader (script paths, module
// paths): it touches no file system.
#include <string>
#include <string_view>

namespace paths {

// Doubled slashes and "." dropped, ".." resolved where it can be (never above the root of a
// rooted path), no trailing slash; "." for an empty result.
std::string cleanPath(std::string_view path);

}  // namespace paths
