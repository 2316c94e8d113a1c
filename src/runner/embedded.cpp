/*
 * Finds built-in modules by scanning their list for a name. Sources are handed out as views, not
 * copies, and embeddedBytecodeFor relies on that to recognise one.
 */
#include "runner/embedded.h"

namespace runner {

const std::vector<std::pair<std::string_view, std::string_view>>& embeddedModules() {
  static const std::vector<std::pair<std::string_view, std::string_view>> modules = [] {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (const EmbeddedModule& m : embeddedModuleChunks()) out.emplace_back(m.name, m.source);
    return out;
  }();
  return modules;
}

std::string_view embeddedSource(std::string_view name) {
  for (const EmbeddedModule& m : embeddedModuleChunks()) {
    if (m.name == name) return m.source;
  }
  return {};
}

std::string_view embeddedBytecodeFor(std::string_view name, std::string_view source) {
  for (const EmbeddedModule& m : embeddedModuleChunks()) {
    // Addresses are compared, not text, so a copied source with equal contents gets no bytecode.
    if (m.name == name && m.source.data() == source.data() && m.source.size() == source.size()) return m.bytecode;
  }
  return {};
}

}  // namespace runner
