// The real binary's start-up and signal handling beyond the basics: -version, -port, warnings
// for configuration keys nobody reads, SIGHUP reloads, SIGQUIT stops in order, and script mode's
// arguments, print ordering and os.exit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_process.h"
#include "support/raw_client.h"

using cli_test::Child;
using cli_test::TempDir;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A file that cannot be opened gives an empty string, so a caller looking for text in it fails
// there.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// The whole of stdout is compared, so a banner or log line beside the version would fail. No
// signal is sent: the process has to end by itself.
TEST(Startup, VersionFlagPrintsTheVersionAndExits) {
  TempDir dir;
  for (const char* flag : {"-version", "--version"}) {
    Child c({flag}, dir.path());
    EXPECT_EQ(c.wait(), 0) << flag;
    EXPECT_EQ(c.out, "Quillmire 1.0\n") << flag;
  }
  Child help({"-h"}, dir.path());
  EXPECT_EQ(help.wait(), 0);
  EXPECT_TRUE(contains(help.err, "-port int")) << help.err;
  EXPECT_TRUE(contains(help.err, "-version")) << help.err;
}

TEST(Startup, PortFlagOverridesTheConfiguredPort) {
  TempDir dir;
  dir.write("config", "server { port 1 }\n");  // would need root: proves the flag wins
  // A real port number is needed here, not 0, because the start line is expected to name exactly
  // the port given by the flag.
  const int port = testhttp::freePort();
  Child c({"-port", std::to_string(port)}, dir.path());
  ASSERT_TRUE(c.waitForOutput("Catch the swell at ")) << c.out;
  EXPECT_TRUE(contains(c.out, "[I] Surf's up on port " + std::to_string(port) + "!\n")) << c.out;
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0) << c.out;

  // Status 2 marks a command line error, as opposed to the 1 of a failed start.
  Child bad({"-port", "eighty"}, dir.path());
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_TRUE(contains(bad.err, "invalid value \"eighty\" for flag -port")) << bad.err;
}

// The misspelt prot and the unread block extras each get a warning; port, debug and pool_size are
// read and get none. The unknown block is named by its top key, without the a inside it.
TEST(Startup, ConfigurationKeysNobodyReadsAreWarnedAbout) {
  TempDir dir;
  dir.write("config", "server { prot 8080 port 0 debug false }\nrunner { pool_size 1 }\nextras { a 1 }\n");
  Child c({}, dir.path());
  ASSERT_TRUE(c.waitForOutput("Catch the swell at ")) << c.out;
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_TRUE(contains(c.out, "[W] Unknown config key extras is ignored\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "[W] Unknown config key server.prot is ignored\n")) << c.out;
  EXPECT_FALSE(contains(c.out, "key server.port")) << c.out;
  // A prefix on purpose: it rules out a warning for runner itself as well as for runner.pool_size.
  EXPECT_FALSE(contains(c.out, "key runner")) << c.out;
}

TEST(Startup, SighupReloadsAndSigquitStopsInOrder) {
  TempDir dir;
  // The pool size of 2 is what the "2 of 2 states" line below counts.
  dir.write("config", "server { port 0 }\nrunner { pool_size 2 }\n");
  std::filesystem::create_directories(dir.path() + "/routes");
  std::filesystem::create_directories(dir.path() + "/libs");
  Child c({}, dir.path());
  ASSERT_TRUE(c.waitForOutput("Catch the swell at ")) << c.out;
  c.signal(SIGHUP);
  // The checks that follow read the output gathered so far, so they rely on this line being the
  // last one a reload writes.
  ASSERT_TRUE(c.waitForOutput("Modules reloaded in ")) << c.out;
  EXPECT_TRUE(contains(c.out, "[I] Reload signal received\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "[I] Routes reloaded from routes\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "[I] Modules reloaded in 2 of 2 states\n")) << c.out;
  // Has to come before SIGQUIT, which brings the shutdown lines; here it shows that SIGHUP alone
  // left the server running.
  EXPECT_FALSE(contains(c.out, "Shutting down")) << c.out;

  // By default SIGQUIT kills a process with a core dump, so status 0 shows that it was handled.
  c.signal(SIGQUIT);
  EXPECT_EQ(c.wait(), 0) << c.out;
  EXPECT_TRUE(contains(c.out, "[I] Shutdown signal received\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "[I] Shutdown complete\n")) << c.out;
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/data/.env")) << "the store is saved on the way out";
}

// Flag parsing ends at "a b", the first non-flag after the script name, so -x reaches the script
// instead of being refused. The script name is arg[0], which #arg leaves out, hence the count of
// 2. Lua's print puts tabs between its values, and the space inside "a b" survives.
TEST(Startup, ScriptModeGetsItsArgumentsAndPrintsInOrderWithTheLog) {
  TempDir dir;
  dir.write("config", "server { port 0 }\n");
  dir.write("job.lua", "print('first ' .. arg[0] .. ' ' .. #arg)\nprint('args', arg[1], arg[2])\nreturn 'done'\n");
  Child c({"-script", "job.lua", "a b", "-x"}, dir.path());
  EXPECT_EQ(c.wait(), 0) << c.out;
  size_t first = c.out.find("first job.lua 2\n");
  size_t args = c.out.find("args\ta b\t-x\n");
  size_t result = c.out.find("[I] Script result: done\n");
  ASSERT_NE(first, std::string::npos) << c.out;
  ASSERT_NE(args, std::string::npos) << c.out;
  ASSERT_NE(result, std::string::npos) << c.out;
  // Also fails if the line is missing, because npos is larger than any position found.
  EXPECT_LT(c.out.find("[I] Executing: "), first) << c.out;
  EXPECT_LT(args, result) << "print output comes out where it was printed:\n" << c.out;
}

// The 3 can only be the script's own status: a script that ends normally gives 0 and a failed one
// 1.
TEST(Startup, ScriptModeKeepsOsExit) {
  TempDir dir;
  dir.write("config", "server { port 0 }\n");
  dir.write("quit.lua", "os.exit(3)\n");
  Child c({"-script", "quit.lua"}, dir.path());
  EXPECT_EQ(c.wait(), 3) << c.out;
}

// The error is raised on the script's second line with a table as its value, so the message has to
// give both that position and the table's contents.
TEST(Startup, ScriptModeErrorsNameTheLineWithoutEngineInternals) {
  TempDir dir;
  dir.write("config", "server { port 0 }\n");
  dir.write("fail.lua", "local x = 1\nerror({code = 7})\n");
  Child c({"-script", "fail.lua"}, dir.path());
  EXPECT_EQ(c.wait(), 1) << c.out;
  EXPECT_TRUE(contains(c.out, "fail.lua:2: error value {code = 7}\n")) << c.out;
  EXPECT_FALSE(contains(c.out, "(code=")) << c.out;
  EXPECT_FALSE(contains(c.out, "[Call(")) << c.out;
}

TEST(Startup, MakeRunBuildsOnlyTheServer) {
  // -n only prints the commands; none of them runs.
  TempDir dir;
  std::string out = dir.path() + "/make.out";
  // BUILD_DIR points into the scratch directory, so the printed commands carry a path the test
  // knows and do not depend on an existing build tree.
  std::string cmd = std::string("make -s -n -C ") + QUILLMIRE_SOURCE_DIR + " run BUILD_DIR=" + dir.path() + "/b > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string commands = readFile(out);
  // Needed before the loop, which would pass without checking anything if no build command were
  // printed.
  EXPECT_TRUE(contains(commands, "cmake --build " + dir.path() + "/b")) << commands;
  std::istringstream lines(commands);
  for (std::string line; std::getline(lines, line);) {
    // A build command without a target would build the default one, which can take in more than
    // the server.
    if (contains(line, "cmake --build")) {
      EXPECT_TRUE(contains(line, "--target quillmire")) << line;
    }
  }
}
