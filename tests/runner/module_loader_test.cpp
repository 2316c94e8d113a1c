// The module loader: preloaded library modules, require, search paths and refresh.
#include <gtest/gtest.h>
#include <unistd.h>

#include "helpers.h"
#include "luajit/lua_error.h"
#include "runner/module_loader.h"
#include "runner/sandbox.h"

using runner::ModuleConfig;
using runner::ModuleLoader;
using testutil::TempDir;

namespace {

// A state prepared like a pool state: sandbox, then require setup, then preloading.
class LoaderTest : public ::testing::Test {
 protected:
  // Run this before a test relies on require or the preloaded modules. An Error tests true when it
  // is set, so ASSERT_FALSE means the step succeeded. A failed ASSERT in a helper leaves the
  // helper, not the calling test, so later failures in the same test may just follow from the
  // first one.
  void prepare(ModuleLoader& loader, luajit::State& L) {
    ASSERT_FALSE(sandbox.Setup(L, false));
    Error err = loader.SetupRequire(L);
    ASSERT_FALSE(err) << err.text();
    err = loader.PreloadModules(L);
    ASSERT_FALSE(err) << err.text();
    // Setup has to leave the Lua stack balanced, since the tests that check GetTop() for 0
    // afterwards start from this.
    ASSERT_EQ(L.GetTop(), 0);
  }
  // Runs code in a fresh environment that has its own require (as handlers get it).
  Result<HostValue> withRequire(luajit::State& L, const std::string& code) {
    // Reads in env fall through to _G, while writes stay in env. The code sits in a [==[ ]==]
    // literal, so quotes and newlines need no escaping, but it must not contain ]==] itself.
    // Because loadstring compiles it as a chunk of its own, its line numbers start at 1 whatever
    // the wrapper looks like.
    std::string chunk = "local env = setmetatable({}, { __index = _G }); __setup_require(env)\n"
                        "local f = assert(loadstring([==[" + code + "]==]))\nsetfenv(f, env)\nreturn f()";
    return L.ExecuteWithResult(chunk);
  }

  TempDir dir;
  runner::Sandbox sandbox;
};

// Both directories hold a util.lua, and the one listed second has to win. The result is checked
// through the global require and through an environment's own, because the two must agree on the
// module.
TEST_F(LoaderTest, LaterLibraryDirectoryWins) {
  dir.write("lib/util.lua", "return { from = 'lib' }");
  dir.write("lib2/util.lua", "return { from = 'lib2' }");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib", dir / "lib2"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  EXPECT_EQ(*L->ExecuteWithResult("return require('util').from"), HostValue("lib2"));
  Result<HostValue> viaEnv = withRequire(*L, "return require('util').from");
  ASSERT_TRUE(viaEnv.ok()) << viaEnv.error().text();
  EXPECT_EQ(*viaEnv, HostValue("lib2"));
}

// A path below the library directory turns into a name by swapping slashes for dots, so
// db/users.lua is db.users. An init.lua gets its name the same way and is reached as db.init.
TEST_F(LoaderTest, SubdirectoriesGiveDottedNames) {
  dir.write("lib/db/users.lua", "return { name = 'users' }");
  dir.write("lib/db/init.lua", "return 'init module'");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  EXPECT_EQ(*L->ExecuteWithResult("return require('db.users').name"), HostValue("users"));
  EXPECT_EQ(*L->ExecuteWithResult("return require('db.init')"), HostValue("init module"));
  // Joins two checks into one boolean: the module is flagged ready under its dotted name, and no
  // second preload entry exists under the slash form.
  EXPECT_EQ(*L->ExecuteWithResult("return __ready_modules['db.users'] == true and package.preload['db/users'] == nil"),
            HostValue(true));
  EXPECT_EQ(*L->ExecuteWithResult("return __module_paths['db.users']"), HostValue(dir / "lib/db/users.lua"));
}

TEST_F(LoaderTest, PreloadedModulesNeedNoFile) {
  // The counter goes up whenever the module body runs. A second run that could see the first one's
  // counter would return 2, so a repeated 1 proves the cached result was used.
  std::string path = dir.write("lib/m.lua", "counter = (counter or 0) + 1; return { n = counter }");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  // With the file gone before the first require, the module can only come from what PreloadModules
  // already took in.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Loaded once and then cached, also through an environment's require.
  EXPECT_EQ(*L->ExecuteWithResult("return require('m').n"), HostValue(1));
  Result<HostValue> again = withRequire(*L, "return require('m').n");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, HostValue(1));
}

// The module assigns marker as a global. It must land in the environment that called require,
// where the calling code reads it back, and not leak into the globals shared by the whole state.
TEST_F(LoaderTest, ModuleRunsInTheRequiringEnvironment) {
  dir.write("lib/envmod.lua", "marker = 'set by module'; return true");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  Result<HostValue> v = withRequire(*L, "local r = require('envmod'); return tostring(r) .. ':' .. tostring(marker)");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, HostValue("true:set by module"));
  EXPECT_EQ(*L->ExecuteWithResult("return marker == nil"), HostValue(true));  // globals untouched
}

TEST_F(LoaderTest, PreloadResetsLoadedToTheCoreNames) {
  ModuleLoader loader(ModuleConfig{"", {}});
  luajit::ScopedState L;
  // Has to come before prepare, because require('bit') fails afterwards. The global bitband holds
  // the function itself and therefore does not depend on package.loaded.
  ASSERT_FALSE(L->DoString("local keep = require('bit'); bitband = keep.band"));
  prepare(loader, *L);
  // pairs gives no fixed order, so the names are sorted before they are joined. Without that the
  // comparison below would depend on table layout.
  Result<HostValue> names = L->ExecuteWithResult(
      "local t = {} for k in pairs(package.loaded) do t[#t + 1] = k end table.sort(t) return table.concat(t, ' ')");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, HostValue("_G coroutine debug io math os package string table"));
  EXPECT_FALSE(L->ExecuteWithResult("return require('bit')").ok());
  EXPECT_FALSE(L->ExecuteWithResult("return require('jit')").ok());
  // In binary 6 is 110 and 3 is 011, so the common bit gives 2.
  EXPECT_EQ(*L->ExecuteWithResult("return bitband(6, 3)"), HostValue(2));  // taken earlier: still usable
}

// prepare asserts that PreloadModules reports no error, so one file with a syntax error must
// neither fail the preloading nor keep fine.lua from being loaded.
TEST_F(LoaderTest, BrokenModuleIsSkippedAndRequireListsTriedFiles) {
  dir.write("lib/broken.lua", "return {");
  dir.write("lib/fine.lua", "return 'fine'");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  EXPECT_EQ(*L->ExecuteWithResult("return require('fine')"), HostValue("fine"));
  Result<HostValue> r = withRequire(*L, "return require('broken')");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("module 'broken' not found:\n\tno file '" + dir / "lib/broken.lua" + "'"),
            std::string::npos)
      << r.error().text();
}

TEST_F(LoaderTest, RequireSearchesPackagePathForUnknownModules) {
  dir.write("scripts/helper.lua", "return 'from script dir'");
  // Nothing is written under lib in this test, and prepare still has to succeed with that
  // directory in the configuration.
  ModuleLoader loader(ModuleConfig{dir / "scripts", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  Result<HostValue> found = withRequire(*L, "return require('helper')");
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(*found, HostValue("from script dir"));

  // The result goes into a local first on purpose. Written as return require(...), it would be a
  // tail call, which drops the caller's frame and with it the line number checked below.
  Result<HostValue> missing = withRequire(*L, "local m = require('nope.deep')\nreturn m");
  ASSERT_FALSE(missing.ok());
  // Reported where require was called (line 1 of the calling chunk), not inside the loader.
  const luajit::LuaError* le = errors::as<luajit::LuaError>(missing.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Line, 1) << missing.error().text();
  EXPECT_EQ(le->File.find("setup_require"), std::string::npos) << le->File;
  // Dots in the name become slashes in each template, so nope.deep is tried as nope/deep.lua. The
  // script directory comes before the library directory.
  const std::string want = "module 'nope.deep' not found:\n\tno file '" + dir / "scripts/nope/deep.lua" +
                           "'\n\tno file '" + dir / "lib/nope/deep.lua" + "'";
  EXPECT_NE(missing.error().text().find(want), std::string::npos) << missing.error().text();
}

TEST_F(LoaderTest, SearchPathsAreAbsoluteAndUnique) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The working directory belongs to the whole process. Relative entries are resolved against it,
  // so the loader is built and queried while it points at the temporary directory.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // Five entries shrink to two: "lib", its absolute form and "./lib/" name the same directory, the
  // empty entry is dropped, and "other" stays although nothing creates it here.
  ModuleLoader loader(ModuleConfig{"", {"lib", dir / "lib", "", "./lib/", "other"}});
  std::vector<std::string> paths = loader.getSearchPaths();
  loader.SetScriptDir("scripts");
  std::vector<std::string> withScript = loader.getSearchPaths();
  // Goes back before the comparisons, so that a mismatch cannot leave later tests in a directory
  // that is about to be removed.
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(paths, (std::vector<std::string>{dir / "lib/?.lua", dir / "other/?.lua"}));
  EXPECT_EQ(withScript, (std::vector<std::string>{dir / "scripts/?.lua", dir / "lib/?.lua", dir / "other/?.lua"}));
}

// The directory name holds a double quote and a backslash, characters that end or change a quoted
// Lua string. They must reach package.path unaltered.
TEST_F(LoaderTest, PackagePathSurvivesQuotesAndBackslashes) {
  std::string odd = dir / "we\"ird\\lib";
  ModuleLoader loader(ModuleConfig{"", {odd}});
  luajit::ScopedState L;
  prepare(loader, *L);
  EXPECT_EQ(*L->ExecuteWithResult("return package.path"), HostValue(odd + "/?.lua"));
}

TEST_F(LoaderTest, EscapeLuaStringRoundTrips) {
  // The sample made of a backslash and then a quote needs both characters escaped. Escaping the
  // quote alone would give two backslashes and a bare quote, which ends the literal early.
  const std::string samples[] = {"plain", "a\"b", "back\\slash", "line\nfeed\r\ttab", "\\\"", ""};
  luajit::ScopedState L;
  for (const std::string& s : samples) {
    Result<HostValue> v = L->ExecuteWithResult("return \"" + runner::escapeLuaString(s) + "\"");
    ASSERT_TRUE(v.ok()) << s;
    EXPECT_EQ(*v, HostValue(s));
  }
  // The round trip would also accept other valid escapes, such as numeric ones, so this pins the
  // exact form. Five of the seven characters double, giving twelve.
  EXPECT_EQ(runner::escapeLuaString("a\"\\\n\r\tz"), "a\\\"\\\\\\n\\r\\tz");
}

TEST_F(LoaderTest, GetModuleByPathNamesKnownAndNewFiles) {
  dir.write("lib/util.lua", "return 1");
  dir.write("lib/db/users.lua", "return 1");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  EXPECT_EQ(loader.GetModuleByPath(dir / "lib/util.lua"), std::optional<std::string>("util"));
  // The path is cleaned before it is matched, so "./" and a doubled slash do not hide a known
  // module.
  EXPECT_EQ(loader.GetModuleByPath(dir / "lib/./db//users.lua"), std::optional<std::string>("db.users"));
  // No such file exists. The name follows from the path alone, which lets a newly added file be
  // recognised.
  EXPECT_EQ(loader.GetModuleByPath(dir / "lib/new/thing.lua"), std::optional<std::string>("new.thing"));
  EXPECT_EQ(loader.GetModuleByPath(dir / "lib/notes.txt"), std::nullopt);
  EXPECT_EQ(loader.GetModuleByPath(dir / "elsewhere/util.lua"), std::nullopt);
  // Cleaned, this is lib2/x.lua, outside lib. Comparing the raw text, or matching "lib" as a bare
  // prefix without the following slash, would accept it by mistake.
  EXPECT_EQ(loader.GetModuleByPath(dir / "lib/../lib2/x.lua"), std::nullopt);
}

TEST_F(LoaderTest, RefreshRunsNewCodeOnNextRequire) {
  std::string path = dir.write("lib/util.lua", "return { v = 1 }");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  EXPECT_EQ(*L->ExecuteWithResult("return require('util').v"), HostValue(1));
  dir.write("lib/util.lua", "return { v = 2 }");
  EXPECT_EQ(*L->ExecuteWithResult("return require('util').v"), HostValue(1));  // cached until refreshed
  // Rewriting the file has no effect by itself. The refresh has to replace the preloader and also
  // drop the cached result, or the next require would still give 1.
  Error err = loader.RefreshModule(*L, "util");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(L->GetTop(), 0);
  EXPECT_EQ(*L->ExecuteWithResult("return require('util').v"), HostValue(2));
  Result<HostValue> viaEnv = withRequire(*L, "return require('util').v");
  ASSERT_TRUE(viaEnv.ok());
  EXPECT_EQ(*viaEnv, HostValue(2));
}

// Walks through three failures in order: an unknown name, a file that does not compile, and a file
// that is gone. None may disturb the Lua stack or the module already loaded.
TEST_F(LoaderTest, RefreshFailures) {
  std::string path = dir.write("lib/util.lua", "return { v = 1 }");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);

  Error unknown = loader.RefreshModule(*L, "nothere");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.text(), "module nothere not found");

  dir.write("lib/util.lua", "return {");
  Error syntax = loader.RefreshModule(*L, "util");
  ASSERT_TRUE(syntax);
  // rfind with start position 0 can match at the very beginning only, which makes it a starts-with
  // test.
  EXPECT_EQ(syntax.text().rfind("failed to compile module: ", 0), 0u) << syntax.text();
  // This is the first require of util in this test, so it runs the kept preloader instead of
  // returning a cached table.
  EXPECT_EQ(*L->ExecuteWithResult("return require('util').v"), HostValue(1));  // old preloader kept

  // The module name is still known, so the refresh gets past the lookup and fails at reading, with
  // the system's reason in the text.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  Error gone = loader.RefreshModule(*L, "util");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone.text().rfind("failed to read module file: ", 0), 0u) << gone.text();
  EXPECT_NE(gone.text().find("No such file or directory"), std::string::npos) << gone.text();
  EXPECT_EQ(L->GetTop(), 0);
}

// Scripts can overwrite the package global. The refresh then has to return an error, which
// EXPECT_TRUE checks, and still remove whatever it pushed.
TEST_F(LoaderTest, RefreshSurvivesAScriptThatReplacedPackage) {
  dir.write("lib/util.lua", "return 1");
  ModuleLoader loader(ModuleConfig{"", {dir / "lib"}});
  luajit::ScopedState L;
  prepare(loader, *L);
  ASSERT_FALSE(L->DoString("package = nil"));
  EXPECT_TRUE(loader.RefreshModule(*L, "util"));
  EXPECT_EQ(L->GetTop(), 0);
}

TEST(ModulePaths, NamesAndCleaning) {
  EXPECT_EQ(runner::moduleNameFromRelative("util.lua"), "util");
  EXPECT_EQ(runner::moduleNameFromRelative("db/users.lua"), "db.users");
  EXPECT_EQ(runner::moduleNameFromRelative("a/b/c.lua"), "a.b.c");
  // In "a/../../b" the first ".." cancels a and the second has nothing left to cancel, so it stays
  // and gives "../b". Under the root there is no parent, so "/../x" becomes "/x".
  const std::pair<const char*, const char*> clean[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/../x", "/x"}, {"a/../../b", "../b"}, {"", "."}, {"/", "/"}, {"./", "."}};
  for (const auto& [in, want] : clean) EXPECT_EQ(runner::cleanPath(in), want) << in;
}

}  // namespace
