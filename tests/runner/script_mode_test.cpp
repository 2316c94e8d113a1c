// Script mode end to end: the real binary runs one file in a temporary working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "helpers.h"
#include "support/cases.h"

namespace {

// The -1 can't be mistaken for an exit code, as those are not negative.
struct ProcessRun {
  int status = -1;
  std::string output;
};

// Runs the binary through the shell with dir as its working directory, so relative paths such as
// data/ and libs/ fall inside it. NO_COLOR keeps the log lines plain enough to match, and both
// output streams go to one file, which keeps their order. The arguments are in single quotes, so
// neither path nor script name may contain one. QUILLMIRE_BIN has to be a string literal, because
// it is joined to its neighbours at compile time.
ProcessRun runScript(const testutil::TempDir& dir, const std::string& script) {
  std::string out = dir / "out.txt";
  std::string cmd = "cd '" + dir.path() + "' && NO_COLOR=1 '" QUILLMIRE_BIN "' -script '" + script + "' > '" + out +
                    "' 2>&1";
  int rc = std::system(cmd.c_str());
  ProcessRun r;
  // std::system returns a wait status and not the exit code, so it has to be decoded. Without a
  // normal exit the result is -1, which no test expects.
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.output = testutil::readFile(out);
  return r;
}

// Position of text in the output, npos when missing.
size_t at(const ProcessRun& r, const std::string& text) { return r.output.find(text); }

// One script and the log text it must produce, without the level tag, which the test adds in
// front.
struct ResultCase {
  const char* name;
  const char* source;
  const char* line;
  friend void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }
};

class ScriptModeResult : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ScriptModeResult, LogsResultThenShutsDown) {
  testutil::TempDir dir;
  dir.write("s.lua", GetParam().source);
  ProcessRun r = runScript(dir, "s.lua");
  EXPECT_EQ(r.status, 0) << r.output;
  // The slash joins paths and binds tighter than the plus signs, so the path is complete before
  // the text is put around it. The trailing line break makes sure that nothing follows the path.
  size_t exec = at(r, "[I] Executing: " + dir / "s.lua" + "\n");
  size_t result = at(r, std::string("[I] ") + GetParam().line + "\n");
  size_t down = at(r, "[I] Shutting down...");
  size_t complete = at(r, "[I] Shutdown complete");
  // These have to be fatal and come before the order checks: a missing line gives npos, which is
  // greater than any real position and could satisfy a comparison.
  ASSERT_NE(exec, std::string::npos) << r.output;
  ASSERT_NE(result, std::string::npos) << r.output;
  ASSERT_NE(down, std::string::npos) << r.output;
  ASSERT_NE(complete, std::string::npos) << r.output;
  EXPECT_LT(exec, result);
  EXPECT_LT(result, down);
  EXPECT_LT(down, complete);
  EXPECT_NE(at(r, "LuaRunner is g2g with 1 states!"), std::string::npos) << r.output;
}

// Tables print as map[a:1] or [1 2 3] and large numbers in short form, so 3000000000 becomes
// 3e+09. No return, an explicit nil and exit() all lead to the same line, since each leaves the
// body nil.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptModeResult,
    ::testing::Values(ResultCase{"Table", "return { a = 1 }", "Script result: map[a:1]"},
                      ResultCase{"Text", "return 'hi there'", "Script result: hi there"},
                      ResultCase{"BigNumber", "return 3000000000", "Script result: 3e+09"},
                      ResultCase{"Sequence", "return { 1, 2, 3 }", "Script result: [1 2 3]"},
                      ResultCase{"Nothing", "local x = 1", "Script executed successfully (no return value)"},
                      ResultCase{"Nil", "return nil", "Script executed successfully (no return value)"},
                      ResultCase{"Exit", "exit()\nreturn 'unreachable'",
                                 "Script executed successfully (no return value)"}),
    support::CaseName());

struct FailureCase {
  const char* name;
  const char* file;  // written when not empty
  const char* source;
  const char* cause;  // expected after "Script execution failed: "
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ScriptModeFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ScriptModeFailure, IsFatalWithTheWrappedCause) {
  testutil::TempDir dir;
  const FailureCase& c = GetParam();
  // The case for a missing script has an empty file name, so nothing is written and the directory
  // stays without s.lua.
  if (*c.file) dir.write(c.file, c.source);
  ProcessRun r = runScript(dir, "s.lua");
  EXPECT_EQ(r.status, 1) << r.output;
  std::string cause = c.cause;
  // The temporary directory is known only at run time, so the table carries a placeholder of five
  // characters that is filled in here. Only its first occurrence is replaced.
  if (cause.find("{dir}") != std::string::npos) cause.replace(cause.find("{dir}"), 5, dir.path());
  EXPECT_NE(at(r, "[F] Script execution failed: " + cause), std::string::npos) << r.output;
  // A fatal error ends the process with code 1 and without the orderly shutdown that a successful
  // run logs.
  EXPECT_EQ(at(r, "Shutting down..."), std::string::npos) << r.output;
}

// The causes show how far each script gets: not found, not compiled, or raised while running, with
// one more prefix for each layer the error passes through. They are matched as beginnings, because
// what follows depends on the Lua message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptModeFailure,
    ::testing::Values(FailureCase{"Missing", "", "", "script file not found: {dir}/s.lua"},
                      FailureCase{"Syntax", "s.lua", "return (", "execution failed: compilation error: "},
                      FailureCase{"RuntimeError", "s.lua", "local t = nil\nerror('kaput here')",
                                  "execution failed: execution error: script execution failed: "}),
    support::CaseName());

TEST(ScriptMode, RuntimeErrorMessageIsShown) {
  testutil::TempDir dir;
  dir.write("s.lua", "error('kaput here')");
  ProcessRun r = runScript(dir, "s.lua");
  EXPECT_EQ(r.status, 1);
  // The table above stops at the prefixes. This looks for the script's own message anywhere in the
  // output, as a position may stand before it.
  EXPECT_NE(at(r, "kaput here"), std::string::npos) << r.output;
}

TEST(ScriptMode, RelativePathInSubdirectoryIsMadeAbsolute) {
  testutil::TempDir dir;
  dir.write("sub/dir/s.lua", "return __ctx._script_dir");
  // The '.' in the path must be gone from the logged path, and the script must see its own
  // directory as an absolute path without a slash at the end.
  ProcessRun r = runScript(dir, "sub/./dir/s.lua");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(at(r, "Executing: " + dir / "sub/dir/s.lua\n"), std::string::npos) << r.output;
  EXPECT_NE(at(r, "Script result: " + dir / "sub/dir\n"), std::string::npos) << r.output;
}

TEST(ScriptMode, EnvironmentIsSavedOwnerOnlyAndReadBack) {
  testutil::TempDir dir;
  dir.write("set.lua", "return env_set('X', 5)");
  ProcessRun first = runScript(dir, "set.lua");
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_NE(at(first, "Script result: true"), std::string::npos) << first.output;
  std::string content = testutil::readFile(dir / "data/.env");
  // The line breaks on both sides demand a whole line, so a longer name ending in X or a value
  // such as 55 would not match.
  EXPECT_NE(content.find("\nX=5\n"), std::string::npos) << content;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/.env").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second process, so the value can only come from the file. The 5 read back plus 1 gives the 6
  // expected below.
  dir.write("get.lua", "return __env_get('X') + 1");
  ProcessRun second = runScript(dir, "get.lua");
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(at(second, "Environment loaded: 1 vars from data/.env"), std::string::npos) << second.output;
  EXPECT_NE(at(second, "Script result: 6\n"), std::string::npos) << second.output;
  // A run that changed nothing leaves the file alone (every write is a new file renamed over).
  struct stat after {};
  ASSERT_EQ(::stat((dir / "data/.env").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);
}

TEST(ScriptMode, RequiresModulesFromTheDefaultLibraryDirectory) {
  testutil::TempDir dir;
  // The dot in 'greet.words' stands for a directory, which leads to greet/words.lua under libs. No
  // setting names that directory here, so the default has to be found from the working directory.
  dir.write("libs/greet/words.lua", "return { msg = 'hello from lib' }");
  dir.write("s.lua", "return require('greet.words').msg");
  ProcessRun r = runScript(dir, "s.lua");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(at(r, "Script result: hello from lib\n"), std::string::npos) << r.output;
  EXPECT_EQ(at(r, "Lib directory not found"), std::string::npos) << r.output;
}

TEST(ScriptMode, UnwritableDataDirectoryOnlyWarns) {
  testutil::TempDir dir;
  // A plain file with this name makes creating the directory fail. The script still runs, and
  // since the environment was not set up, the shutdown must not report a second failure for it.
  dir.write("data", "a file where the data directory should be");
  dir.write("s.lua", "return 'still runs'");
  ProcessRun r = runScript(dir, "s.lua");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(at(r, "[W] Environment initialization failed: failed to create data directory: "), std::string::npos)
      << r.output;
  EXPECT_NE(at(r, "Script result: still runs"), std::string::npos) << r.output;
  EXPECT_EQ(at(r, "Environment cleanup failed"), std::string::npos) << r.output;
}

}  // namespace
