#pragma once
// The core script modules compiled into the program (from src/runner/embed/*.lua), each as its
// source and as the bytecode the build compiled it to.
#include <string_view>
#include <utility>
#include <vector>

namespace runner {

struct EmbeddedModule {
  std::string_view name;
  std::string_view source;
  std::string_view bytecode;  // as State::CompileBytecode(source, name + ".lua") makes it
};
const std::vector<EmbeddedModule>& embeddedModuleChunks();

// (module name, Lua source) for every embedded file, in file-name order.
const std::vector<std::pair<std::string_view, std::string_view>>& embeddedModules();
// The source of the embedded module of that name; empty when there is none.
std::string_view embeddedSource(std::string_view name);
// The build's bytecode of the embedded module whose source is exactly source (the same
// memory); empty for any other text.
std::string_view embeddedBytecodeFor(std::string_view name, std::string_view source);

}  // namespace runner
