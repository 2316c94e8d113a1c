// The core modules the build compiles in: the bytecode made at build time loads in the running
// engine and carries the chunk name and line spans the sandbox would give the source itself, so
// error positions read "json.lua:12:" either way. (The bytes may differ: LuaJIT writes table
// templates in the hash order of the state that compiled them.)
#include "runner/embedded.h"

#include <gtest/gtest.h>

#include "luajit/scoped_state.h"

namespace {

// The chunk name, last line and bytecode length of the chunk on top of the stack (popped).
std::string describeChunk(luajit::State& L) {
  L.SetGlobal("__chunk");
  Result<HostValue> v = L.ExecuteWithResult(
      "local i = debug.getinfo(__chunk, 'S') "
      "return i.source .. ' ' .. i.lastlinedefined .. ' ' .. #string.dump(__chunk)");
  if (!v.ok()) return v.error().text();
  const std::string* s = v->getIf<std::string>();
  return s ? *s : "?";
}

}  // namespace

TEST(EmbeddedModules, BuildBytecodeLoadsWithTheSourcesNameAndLines) {
  luajit::ScopedState L;
  ASSERT_FALSE(runner::embeddedModuleChunks().empty());
  for (const runner::EmbeddedModule& m : runner::embeddedModuleChunks()) {
    SCOPED_TRACE(std::string(m.name));
    const std::string chunk = std::string(m.name) + ".lua";
    ASSERT_FALSE(m.bytecode.empty());
    ASSERT_FALSE(L->LoadBytecode(m.bytecode, chunk));
    const std::string built = describeChunk(*L);
    Result<std::string> compiled = L->CompileBytecode(std::string(m.source), chunk);
    ASSERT_TRUE(compiled.ok()) << compiled.error().text();
    ASSERT_FALSE(L->LoadBytecode(*compiled, chunk));
    EXPECT_EQ(built, describeChunk(*L));
    EXPECT_EQ(built.rfind("@" + chunk + " ", 0), 0u) << built;
    EXPECT_EQ(runner::embeddedBytecodeFor(m.name, runner::embeddedSource(m.name)), m.bytecode);
  }
  // Text that is not the embedded source itself gets no bytecode, even under a module's name.
  const std::string copy(runner::embeddedSource("json"));
  EXPECT_TRUE(runner::embeddedBytecodeFor("json", copy).empty());
}
