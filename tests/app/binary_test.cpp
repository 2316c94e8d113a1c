// The real binary, run in a scratch directory: exit statuses, the start and shutdown lines, and
// the colour decision as a user sees them.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/child_process.h"

using cli_test::Child;
using cli_test::TempDir;

namespace {

// Port 0 keeps parallel runs from fighting over a fixed port once the listener is live.
constexpr const char* kQuietConfig = "server { port 0 }\n";
constexpr const char* kBadTypeConfig = "server { port \"8080\" }\n";

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Starts the server, waits until it is up, stops it with `sig`, and returns the exit status.
int runServerUntilSignal(Child& c, int sig = SIGTERM) {
  if (!c.waitForOutput("Surf's up on port")) {
    ADD_FAILURE() << "server did not start; stdout:\n" << c.out << "\nstderr:\n" << c.err;
    return -1;
  }
  c.signal(sig);
  return c.wait();
}

}  // namespace

TEST(Binary, HelpPrintsUsageToStderrAndExitsZero) {
  TempDir dir;
  for (const char* flag : {"-h", "-help", "--help"}) {
    Child c({flag}, dir.path());
    EXPECT_EQ(c.wait(), 0) << flag;
    EXPECT_TRUE(contains(c.err, "-config string")) << c.err;
    EXPECT_TRUE(contains(c.err, "Path to configuration file")) << c.err;
    EXPECT_TRUE(contains(c.err, "Path to Lua script to execute once")) << c.err;
    EXPECT_EQ(c.out, "") << "nothing, not even the banner, goes to stdout";
  }
}

TEST(Binary, BadCommandLineExitsTwoWithMessageAndUsage) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--debug=sometimes"}, "invalid boolean value \"sometimes\" for -debug"},
  };
  for (const auto& cs : cases) {
    Child c(cs.args, dir.path());
    EXPECT_EQ(c.wait(), 2) << cs.args[0];
    EXPECT_TRUE(contains(c.err, cs.message)) << c.err;
    EXPECT_TRUE(contains(c.err, "Usage of quillmire:")) << c.err;
    EXPECT_EQ(c.out, "");
  }
}

TEST(Binary, ConfigPathIsTakenInEveryFlagForm) {
  TempDir dir;
  dir.write("custom.conf", kBadTypeConfig);
  for (std::vector<std::string> args : {std::vector<std::string>{"-config", "custom.conf"},
                                        {"-config=custom.conf"}, {"--config", "custom.conf"}}) {
    Child c(args, dir.path());
    // The wrongly typed port proves that this file, and not the default path, was read.
    EXPECT_EQ(c.wait(), 1) << args[0];
    EXPECT_TRUE(contains(c.out, "[F] ")) << c.out;
    EXPECT_FALSE(contains(c.out, "Failed to open config file")) << c.out;
  }
}

TEST(Binary, WrongTypedSettingStopsStartupWithAFatalLine) {
  TempDir dir;
  dir.write("config", "runner { pool_size 2.5 }\n");
  Child c({}, dir.path());
  EXPECT_EQ(c.wait(), 1);
  EXPECT_TRUE(contains(c.out, "[F] ")) << c.out;
  EXPECT_TRUE(contains(c.out, "runner.pool_size")) << c.out;
  EXPECT_TRUE(contains(c.out, "integer")) << c.out;
  EXPECT_TRUE(contains(c.out, "float 2.5")) << c.out;
  EXPECT_FALSE(contains(c.out, "Surf's up")) << c.out;
}

// The tests that run on the defaults take a free port with -port: the default one may be in use
// on this machine, and a port that cannot be bound ends the start.
TEST(Binary, MissingConfigIsReportedAndDefaultsUsed) {
  TempDir dir;
  Child c({"-port", "0"}, dir.path());
  EXPECT_EQ(runServerUntilSignal(c), 0);
  EXPECT_TRUE(contains(c.out, "[E] Failed to open config file config, using defaults\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "[I] LuaRouter is g2g! routes\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "[W] Static directory not found: public\n")) << c.out;
}

TEST(Binary, DirectoryAsConfigCountsAsUnopenable) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/conf.d");
  Child c({"-config", "conf.d", "-port", "0"}, dir.path());
  EXPECT_EQ(runServerUntilSignal(c), 0);
  EXPECT_TRUE(contains(c.out, "[E] Failed to open config file conf.d, using defaults\n")) << c.out;
}

TEST(Binary, UnparsableConfigIsReportedAndDefaultsUsed) {
  TempDir dir;
  dir.write("broken.conf", "dirs { routes \"elsewhere\"\n");
  Child c({"-config", "broken.conf", "-port", "0"}, dir.path());
  EXPECT_EQ(runServerUntilSignal(c), 0);
  EXPECT_TRUE(contains(c.out, "[E] Failed to load config file broken.conf, using defaults\n")) << c.out;
  EXPECT_TRUE(contains(c.out, "[I] LuaRouter is g2g! routes\n")) << c.out;
}

TEST(Binary, ServerModeBannerStartAndOrderlyShutdownOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    dir.write("config", "server { port 0 }\n");
    Child c({}, dir.path());
    ASSERT_TRUE(c.waitForOutput("Catch the swell at ")) << c.out;
    c.signal(sig);
    c.signal(sig);  // a second signal must not cut the shutdown short
    EXPECT_EQ(c.wait(), 0) << c.out;
    // The banner comes first and carries the version at the end of its fifth art line.
    ASSERT_EQ(c.out.rfind("\n", 0), 0u) << c.out;
    size_t artEnd = c.out.find(" 1.0\n");
    ASSERT_NE(artEnd, std::string::npos) << c.out;
    EXPECT_EQ(std::count(c.out.begin(), c.out.begin() + static_cast<std::ptrdiff_t>(artEnd), '\n'), 5);
    size_t up = c.out.find("Surf's up");
    size_t received = c.out.find("[I] Shutdown signal received\n", up);
    // The line break written on the signal stands on its own line, just before that line.
    size_t lineStart = received == std::string::npos ? received : c.out.rfind('\n', received);
    size_t brk = lineStart == std::string::npos || lineStart == 0 || c.out[lineStart - 1] != '\n'
                     ? std::string::npos
                     : lineStart - 1;
    size_t down = c.out.find("[I] Shutting down...\n", up);
    size_t done = c.out.find("[I] Shutdown complete\n", up);
    EXPECT_NE(brk, std::string::npos) << "a line break on its own after the last start line:\n" << c.out;
    EXPECT_LT(brk, received);
    EXPECT_LT(received, down);
    EXPECT_LT(down, done);
    EXPECT_NE(done, std::string::npos) << c.out;
    EXPECT_EQ(c.out.find("Shutdown complete"), c.out.rfind("Shutdown complete"));
  }
}

TEST(Binary, DebugFlagSwitchesDebugLoggingOn) {
  TempDir dir;
  dir.write("config", "server { port 0 debug false }\n");
  for (const char* flag : {"-debug", "--debug", "-debug=true"}) {
    Child c({flag}, dir.path());
    EXPECT_EQ(runServerUntilSignal(c), 0);
    EXPECT_TRUE(contains(c.out, "[D] Debug logging enabled\n")) << flag << "\n" << c.out;
  }
  Child off({}, dir.path());
  EXPECT_EQ(runServerUntilSignal(off), 0);
  EXPECT_FALSE(contains(off.out, "[D]")) << off.out;

  dir.write("config", "server { port 0 debug true }\n");
  Child fromConfig({}, dir.path());
  EXPECT_EQ(runServerUntilSignal(fromConfig), 0);
  EXPECT_TRUE(contains(fromConfig.out, "[D] Debug logging enabled\n")) << fromConfig.out;
}

TEST(Binary, FlagParsingStopsAtTheFirstNonFlag) {
  TempDir dir;
  dir.write("custom.conf", kQuietConfig);
  Child c({"-port", "0", "stray", "-config=custom.conf", "-debug"}, dir.path());
  EXPECT_EQ(runServerUntilSignal(c), 0);
  EXPECT_TRUE(contains(c.out, "Failed to open config file config,")) << c.out;
  EXPECT_FALSE(contains(c.out, "[D]")) << c.out;
}

TEST(Binary, ScriptModeBannerAndMissingScript) {
  TempDir dir;
  dir.write("config", kQuietConfig);
  Child c({"-script", "nothing-here.lua"}, dir.path());
  EXPECT_EQ(c.wait(), 1);
  EXPECT_EQ(c.out.rfind("Quillmire 1.0 << Script Mode >>\n", 0), 0u) << c.out;
  std::string abs = std::filesystem::canonical(dir.path()).string() + "/nothing-here.lua";
  EXPECT_TRUE(contains(c.out, "[F] Script execution failed: script file not found: " + abs + "\n")) << c.out;
  EXPECT_FALSE(contains(c.out, "Shutting down")) << c.out;
}

TEST(Binary, ColourCodesFollowTheEnvironment) {
  TempDir dir;
  dir.write("config", kBadTypeConfig);  // exits right after the banner and a Fatal line
  struct Case {
    cli_test::EnvChanges env;
    bool coloured;
  } cases[] = {
      {{}, false},  // output to a pipe
      {{{"TERM", "xterm-256color"}}, false},
      {{{"FORCE_COLOR", "1"}}, true},
      {{{"FORCE_COLOR", "1"}, {"NO_COLOR", "1"}}, false},
      {{{"NO_COLOR", "1"}}, false},
      {{{"FORCE_COLOR", "1"}, {"NO_COLOR", ""}}, true},
  };
  for (const auto& cs : cases) {
    Child c({}, dir.path(), cs.env);
    EXPECT_EQ(c.wait(), 1);
    EXPECT_EQ(contains(c.out, "\x1b"), cs.coloured) << c.out;
    if (cs.coloured) {
      EXPECT_TRUE(contains(c.out, "\x1b[34m\n")) << "banner in blue";
      EXPECT_TRUE(contains(c.out, "\x1b[35m[F]\x1b[0m")) << c.out;
    }
  }
}
