// Build step: writes a C++ file holding each core Lua module twice, as its source and as the
// bytecode the linked LuaJIT compiles it to (under the chunk name "@<module>.lua", as the
// sandbox would), so that a Lua state loads the modules without parsing them at every start.
//
//   embed_lua OUT.cpp module.lua...
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "luajit/template_keys.h"

namespace {

int writer(lua_State*, const void* p, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
  return 0;
}

void appendBytes(std::string& out, const std::string& bytes) {
  char hex[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%d,", static_cast<unsigned char>(bytes[i]));
    out += hex;
    if (i % 32 == 31) out += '\n';
  }
  out += "0";
}

std::string moduleName(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') + 1);
  return base.substr(0, base.find('.'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: embed_lua OUT.cpp module.lua...\n");
    return 2;
  }
  std::string body, table;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed_lua: cannot read %s\n", argv[i]);
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string source = ss.str();
    const std::string name = moduleName(argv[i]);
    const std::string chunk = "@" + name + ".lua";
    lua_State* L = luaL_newstate();
    std::string bytecode;
    if (!L) return 1;
    if (luaL_loadbuffer(L, source.data(), source.size(), chunk.c_str()) != 0) {
      std::fprintf(stderr, "embed_lua: %s\n", lua_tostring(L, -1));
      lua_close(L);
      return 1;
    }
    if (lua_dump(L, writer, &bytecode) != 0) bytecode.clear();
    if (!bytecode.empty()) bytecode = luajit::KeepTemplateKeys(L, bytecode);
    lua_close(L);
    body += "static const unsigned char src_" + name + "[] = {";
    appendBytes(body, source);
    body += "};\nstatic const unsigned char bc_" + name + "[] = {";
    appendBytes(body, bytecode);
    body += "};\n";
    table += "      {\"" + name + "\", std::string_view(reinterpret_cast<const char*>(src_" + name + "), " +
             std::to_string(source.size()) + "), std::string_view(reinterpret_cast<const char*>(bc_" + name + "), " +
             std::to_string(bytecode.size()) + ")},\n";
  }
  const std::string out = "// Generated from src/runner/embed/*.lua by cmake/embed_lua.cpp; do not edit.\n"
                          "#include \"runner/embedded.h\"\n\nnamespace runner {\n" +
                          body +
                          "\nconst std::vector<EmbeddedModule>& embeddedModuleChunks() {\n"
                          "  static const std::vector<EmbeddedModule> modules = {\n" +
                          table + "  };\n  return modules;\n}\n}  // namespace runner\n";
  // Written only when different, so that an unchanged module rebuilds nothing.
  std::ifstream old(argv[1], std::ios::binary);
  std::stringstream oldText;
  if (old) oldText << old.rdbuf();
  if (!old || oldText.str() != out) {
    std::ofstream f(argv[1], std::ios::binary | std::ios::trunc);
    f << out;
    if (!f) return 1;
  }
  return 0;
}
