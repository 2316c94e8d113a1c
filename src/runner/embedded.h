#pragma once
// The core script modules compiled into the program (from src/runner/embed/*.lua).
#include <string_view>
#include <utility>
#include <vector>

namespace runner {
// (module name, Lua source) for every embedded file, in file-name order.
const std::vector<std::pair<std::string_view, std::string_view>>& embeddedModules();
// The source of the embedded module of that name; empty when there is none.
std::string_view embeddedSource(std::string_view name);
}  // namespace runner
