/*
 * Checks how config::New turns a notation document into the settings record and which documents it
 * refuses. Table tests send a text through fromText, which parses it and passes the data to
 * config::New. An accepted record is compared with defaults() plus the changes the case lists,
 * both flattened by describe, so a field altered by mistake shows up beside the intended one.
 * Refusals are compared by their full error text.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <sstream>

#include "utils/config/config.h"

namespace {

// Every field in one text, so that a comparison shows which setting differs.
std::string describe(const config::Config& c) {
  std::string libs;
  // The brackets keep the borders between entries visible: {"a", "b"} gives [a][b], while {"ab"}
  // gives [ab].
  for (const auto& l : c.Dirs.Libs) libs += "[" + l + "]";
  return fmt::format("port={} debug={} logging={} prefix={} pool={} memory={} timeout={} routes={} static={} fs={} "
                     "data={} override={} libs={}",
                     c.Server.Port, c.Server.Debug, c.Server.HTTPLogging, c.Server.StaticPrefix, c.Runner.PoolSize,
                     c.Runner.MemoryLimit, c.Runner.RequestTimeout, c.Dirs.Routes, c.Dirs.Static, c.Dirs.FS, c.Dirs.Data, c.Dirs.Override, libs);
}

// Counts the CPUs in the affinity mask, not those of the machine: a process pinned to 2 of 8 cores
// gets 2. The default pool size is expected to be the same number.
int64_t cpusOfThisProcess() {
  cpu_set_t set;
  // A failed sched_getaffinity does not stop the function, so the mask starts cleared and gives 0
  // then, not leftover stack bits.
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return CPU_COUNT(&set);
}

// The record an empty document gives, written out by hand.
config::Config defaults() {
  config::Config c;
  c.Server.Port = 3117;
  c.Server.Debug = false;
  c.Server.HTTPLogging = true;
  c.Server.StaticPrefix = "public";
  c.Runner.PoolSize = cpusOfThisProcess();
  c.Runner.MemoryLimit = 512;
  c.Runner.RequestTimeout = 0;
  c.Dirs.Routes = "routes";
  c.Dirs.Static = "public";
  c.Dirs.FS = "fs";
  c.Dirs.Data = "data";
  c.Dirs.Override = "override";
  c.Dirs.Libs = {"libs"};
  return c;
}

// A text that does not parse fails the test here, and its error is still returned. The refusal
// table needs this: there a parse error would also satisfy ASSERT_FALSE(got.ok()).
Result<config::Config> fromText(std::string_view text) {
  auto doc = notation::Load(text);
  EXPECT_TRUE(doc.ok()) << text << ": " << (doc.ok() ? "" : doc.error().text());
  if (!doc.ok()) return doc.error();
  return config::New(std::move(doc).value());
}

}  // namespace

TEST(Config, EmptyDocumentGivesTheDefaults) {
  auto c = config::New(notation::NewData());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(describe(*c), describe(defaults()));
}

TEST(Config, SettingsOverrideOnlyTheirField) {
  struct Case {
    const char* doc;
    void (*change)(config::Config&);
  } cases[] = {
      {"server { port 8080 }", [](config::Config& c) { c.Server.Port = 8080; }},
      {"server { debug true http_logging false static_prefix \"/assets/\" }",
       [](config::Config& c) {
         c.Server.Debug = true;
         c.Server.HTTPLogging = false;
         c.Server.StaticPrefix = "/assets/";
       }},
      {"runner { pool_size 3 }", [](config::Config& c) { c.Runner.PoolSize = 3; }},
      {"runner { memory_limit 0 request_timeout 2 }",
       [](config::Config& c) {
         // Zero is a setting of its own and must not be taken for a missing key, which would give
         // 512.
         c.Runner.MemoryLimit = 0;
         c.Runner.RequestTimeout = 2;
       }},
      {"runner { memory_limit 64 request_timeout 0.25 }",
       [](config::Config& c) {
         c.Runner.MemoryLimit = 64;
         c.Runner.RequestTimeout = 0.25;
       }},
      {"dirs { static \"\" }", [](config::Config& c) { c.Dirs.Static = ""; }},
      {"dirs { libs { \"libs\" \"vendor\" } }", [](config::Config& c) { c.Dirs.Libs = {"libs", "vendor"}; }},
      {"dirs { libs { \"only\" } }", [](config::Config& c) { c.Dirs.Libs = {"only"}; }},
      // a bare word is a string
      {"dirs { routes pages fs files data store override errors }",
       [](config::Config& c) {
         c.Dirs.Routes = "pages";
         c.Dirs.FS = "files";
         c.Dirs.Data = "store";
         c.Dirs.Override = "errors";
       }},
      // a group that is not an object: its settings keep their defaults
      {"server \"oops\" runner 4 dirs { libs { \"x\" } }", [](config::Config& c) { c.Dirs.Libs = {"x"}; }},
      {"server { } dirs { }", [](config::Config&) {}},
      // unknown keys, inside the groups and beside them, are ignored
      {"server { port 1 colour blue } extra { port \"x\" } port \"y\"", [](config::Config& c) { c.Server.Port = 1; }},
  };
  for (const auto& c : cases) {
    auto got = fromText(c.doc);
    ASSERT_TRUE(got.ok()) << c.doc << ": " << got.error().text();
    // Each case starts from fresh defaults, so the changes of one do not carry over into the next.
    config::Config want = defaults();
    c.change(want);
    EXPECT_EQ(describe(*got), describe(want)) << c.doc;
  }
}

// Covers wrong types as well as the right type out of range, such as memory_limit -1. The expected
// strings hold the dotted key, what was wanted and what was found, so rewording a message or
// printing a value differently breaks this table.
TEST(Config, ValuesOfAnotherTypeAreRefusedWithKeyAndTypes) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"server { port \"8080\" }", "config key server.port: expected an integer, found string \"8080\""},
      {"server { port 80.5 }", "config key server.port: expected an integer, found float 80.5"},
      {"runner { pool_size 2.5 }", "config key runner.pool_size: expected an integer, found float 2.5"},
      {"runner { memory_limit 1.5 }", "config key runner.memory_limit: expected an integer, found float 1.5"},
      {"runner { memory_limit -1 }", "config key runner.memory_limit: expected 0 or more, found -1"},
      {"runner { request_timeout \"5s\" }",
       "config key runner.request_timeout: expected a number of seconds, found string \"5s\""},
      {"runner { request_timeout -2 }", "config key runner.request_timeout: expected 0 or more seconds, found -2"},
      {"server { debug 1 }", "config key server.debug: expected true or false, found integer 1"},
      {"server { http_logging \"true\" }",
       "config key server.http_logging: expected true or false, found string \"true\""},
      {"dirs { static 5 }", "config key dirs.static: expected a string, found integer 5"},
      {"dirs { libs \"libs\" }", "config key dirs.libs: expected a list of strings in braces, found string \"libs\""},
      {"dirs { libs { } }", "config key dirs.libs: expected a list of strings in braces, found map map[]"},
      {"dirs { libs { 1 2 } }",
       "config key dirs.libs: expected a list of strings in braces, found integer array [1 2]"},
      {"dirs { libs { \"a\" 2 } }",
       "config key dirs.libs: expected a list of strings in braces, found array [a 2]"},
      // a key right before the closing brace has no value
      {"server { port } }", "config key server.port: expected an integer, found nil (a key without a value)"},
      {"server { static_prefix { \"a\" } }",
       "config key server.static_prefix: expected a string, found string array [a]"},
  };
  for (const auto& c : cases) {
    auto got = fromText(c.doc);
    ASSERT_FALSE(got.ok()) << c.doc;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(Config, KeepsTheDocumentItWasBuiltFrom) {
  auto got = fromText("server { port 9 } custom { answer 42 }");
  ASSERT_TRUE(got.ok());
  // The document was moved into config::New, so it can be read back only through the record. The
  // group custom is no known setting, yet its value must stay reachable by dotted path.
  EXPECT_EQ(*got->data.GetInt("custom.answer"), 42);
}

// Ties the example site to defaults(): a changed default needs a changed example wherever the
// example spells that key out. A fixed pool_size there would pass only on machines with that CPU
// count.
TEST(Config, ExampleSiteConfigIsValidAndAtTheDefaults) {
  std::ifstream in(std::string(QUILLMIRE_SOURCE_DIR) + "/examples/site/config");
  ASSERT_TRUE(in.is_open());
  auto doc = notation::Load(in);
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  auto c = config::New(std::move(doc).value());
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ(describe(*c), describe(defaults()));
}
