#include "runner/embedded.h"

namespace runner {

std::string_view embeddedSource(std::string_view name) {
  for (const auto& [n, source] : embeddedModules()) {
    if (n == name) return source;
  }
  return {};
}

}  // namespace runner
