/*
 * Checks app::FlagSet from three sides: the values and leftover arguments of a valid command line,
 * the exact error of a refused one, and the usage text. The first two go through parse, which
 * builds a fresh set and fresh variables per case, so nothing carries over between cases. The
 * usage test registers its own flags and parses nothing.
 */
#include <gtest/gtest.h>

#include "app/flag_set.h"

namespace {

// The initial values double as the flag defaults: an absent flag leaves its member as it is here.
struct Parsed {
  std::string config = "config";
  bool debug = false;
  std::string script;
  std::vector<std::string> rest;
  Error err;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  app::FlagSet fs("quillmire");
  fs.String("config", "Path to configuration file", &p.config);
  fs.Bool("debug", "Enable debug mode", &p.debug);
  fs.String("script", "Path to Lua script to execute once", &p.script);
  p.err = fs.Parse(args);
  p.rest = fs.Args();
  return p;
}

}  // namespace

// A value is split off at the first equals sign, so --config=a=b gives "a=b", and -config= gives
// an empty value, not an error. A string flag takes the next argument even if it looks like a
// flag: after -config -debug, config is "-debug" and debug stays false. A repeated flag keeps its
// last value.
TEST(FlagSet, ParsesGoStyleFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    bool debug;
    std::string script;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "config", false, "", {}},
      {{"-config", "a.conf"}, "a.conf", false, "", {}},
      {{"-config=a.conf"}, "a.conf", false, "", {}},
      {{"--config", "a.conf"}, "a.conf", false, "", {}},
      {{"--config=a=b"}, "a=b", false, "", {}},
      {{"-config="}, "", false, "", {}},
      {{"-config", "-debug"}, "-debug", false, "", {}},
      {{"-debug"}, "config", true, "", {}},
      {{"--debug"}, "config", true, "", {}},
      {{"-debug=false"}, "config", false, "", {}},
      {{"-debug=T", "-script", "x.lua"}, "config", true, "x.lua", {}},
      // a boolean flag never takes the next argument
      {{"-debug", "false", "-script=x"}, "config", true, "", {"false", "-script=x"}},
      {{"-config=a", "-config=b"}, "b", false, "", {}},
      // parsing stops at the first non-flag, at "-" and after "--"
      {{"serve", "-debug"}, "config", false, "", {"serve", "-debug"}},
      {{"-", "-debug"}, "config", false, "", {"-", "-debug"}},
      {{"-config=x", "--", "-debug"}, "x", false, "", {"-debug"}},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // Labels a failure with the whole command line; args[0] would not do, as the first case has no
    // arguments.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    ASSERT_FALSE(p.err) << joined << ": " << p.err.text();
    EXPECT_EQ(p.config, c.config) << joined;
    EXPECT_EQ(p.debug, c.debug) << joined;
    EXPECT_EQ(p.script, c.script) << joined;
    EXPECT_EQ(p.rest, c.rest) << joined;
  }
}

// Messages are compared in full and name the flag with one dash, even when two were typed. In
// -debug -script, the boolean leaves -script alone, so it is -script that lacks its argument.
TEST(FlagSet, RefusesBadFlags) {
  struct Case {
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-debug", "-script"}, "flag needs an argument: -script"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.err) << c.args[0];
    EXPECT_FALSE(p.err == app::ErrHelp);
    EXPECT_EQ(p.err.text(), c.want);
  }
  // Help is not registered in parse, yet it gives ErrHelp instead of the undefined-flag error. In
  // the last case it also ends parsing before the unknown -nope is reached.
  for (std::vector<std::string> help : {std::vector<std::string>{"-h"}, {"--help"}, {"-debug", "-help", "-nope"}}) {
    EXPECT_TRUE(parse(help).err == app::ErrHelp) << help[0];
  }
}

// Flags are registered as script, config, debug but listed by name. Only config shows a default,
// since script starts empty and debug false.
TEST(FlagSet, UsageListsTypesTextsAndNonEmptyDefaults) {
  std::string configPath = "config", script;
  bool debug = false;
  app::FlagSet fs("quillmire");
  fs.String("script", "Path to Lua script to execute once", &script);
  fs.String("config", "Path to configuration file", &configPath);
  fs.Bool("debug", "Enable debug mode", &debug);
  EXPECT_EQ(fs.Usage(),
            "Usage of quillmire:\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"config\")\n"
            "  -debug\n"
            "    \tEnable debug mode\n"
            "  -script string\n"
            "    \tPath to Lua script to execute once\n");
}
