/*
 * Checks the byte formatter, the snapshot of the running process and the HTML status page made
 * from such a snapshot. The page tests start from the fixed record of sampleStats, change a field
 * or two, and search the rendered text for exact fragments, mostly those built by row. Their
 * fixture sets the time zone to UTC and puts the old one back, so the printed time does not depend
 * on the machine.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "utils/debug.h"

namespace {

// A record shaped like the configuration record, to check the copy helper against.
struct FakeConfig {
  struct {
    int64_t Port = 8080;
    bool Debug = true;
    bool HTTPLogging = false;
    std::string StaticPrefix = "public";
  } Server;
  struct {
    int64_t PoolSize = 6;
  } Runner;
  struct {
    std::string Routes = "site/routes", Static = "site/public", FS = "fs", Data = "data", Override = "ovr";
    std::vector<std::string> Libs{"a", "b"};
  } Dirs;
};

utils::SystemStats sampleStats() {
  utils::SystemStats s;
  s.Timestamp = std::chrono::system_clock::from_time_t(1740837909);  // 2025-03-01 14:05:09 UTC
  s.RuntimeVersion = "rt-7.3";
  s.ActiveTasks = 23;
  // Filled by position, so reordering the fields of the struct would move figures to other rows. 3
  // * 1024 * 1024 / 2 = 1572864 bytes must print as 1.5 MB, 5368709120 as 5.0 GB and 2048 as 2.0
  // KB.
  s.Memory = {3 * 1024 * 1024 / 2, 5368709120ull, 2048, 0};
  s.Components.RouteCount = 17;
  s.Components.BytecodeBytes = 1536;
  s.Components.ModuleCount = 0;
  s.Components.SessionStats = {{"entries", 41}, {"bytes", 10752}, {"max_bytes", 16777216},
                               {"gets", 900}, {"sets", 77}, {"misses", 12}};
  s.Version = "1.0";
  s.Config = utils::statsConfigFrom(FakeConfig{});
  return s;
}

// Label and value are searched as one string, so a 6 under another label cannot satisfy the check.
// The value has to be given as the page shows it, already escaped.
std::string row(const std::string& label, const std::string& value) {
  return "<tr><th>" + label + "</th><td>" + value + "</td></tr>";
}

class StatusPage : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because the setenv below may invalidate the pointer that getenv returned.
    if (tz) savedTZ_ = tz;
    // Kept apart from the text, since a TZ set to nothing and an unset TZ are different states to
    // restore.
    hadTZ_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTZ_) setenv("TZ", savedTZ_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string savedTZ_;
  bool hadTZ_ = false;
};

}  // namespace

// The unit is chosen before rounding to one decimal: 1048575 / 1024 is 1023.999, still below 1024,
// and prints as 1024.0 KB. The largest uint64_t lies just under 16 EB and rounds up to 16.0 in the
// same way.
TEST(ByteCount, Table) {
  struct Case {
    uint64_t in;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {10 * 1024 + 512, "10.5 KB"},
      {1048575, "1024.0 KB"},  // stays in the lower unit until the whole part reaches 1024
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776ull, "1.0 TB"},
      {1ull << 50, "1.0 PB"},
      {1ull << 60, "1.0 EB"},
      {std::numeric_limits<uint64_t>::max(), "16.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ByteCount(c.in), c.want) << c.in;
}

// Plain and wrapped integers count as bytes, while other values come out as their type name and
// text. A bool must not slip through as the integer 1.
TEST(ByteCount, OtherKindsOfValue) {
  EXPECT_EQ(utils::ByteCount(int64_t{-1}), "16.0 EB");  // signed read as unsigned
  EXPECT_EQ(utils::ByteCount(1024), "1.0 KB");
  EXPECT_EQ(utils::ByteCount(uint32_t{2048}), "2.0 KB");
  EXPECT_EQ(utils::ByteCount(HostValue(int64_t{3 * 1024 * 1024})), "3.0 MB");
  EXPECT_EQ(utils::ByteCount(HostValue("abc")), "string: abc");
  EXPECT_EQ(utils::ByteCount(HostValue(1.5)), "float: 1.5");
  EXPECT_EQ(utils::ByteCount(true), "boolean: true");
}

TEST(CollectSystemStats, Snapshot) {
  // A second live thread must show in the task count.
  std::promise<void> release;
  std::promise<void> started;
  std::thread worker([&] {
    started.set_value();
    release.get_future().wait();
  });
  // Makes sure the worker is running before the snapshot; the expected count of at least 2 is this
  // thread and that one.
  started.get_future().wait();
  // Stays allocated until the test ends, so at least 1 << 20 = 1048576 bytes are in use when Alloc
  // is taken.
  auto bytes = std::make_unique<char[]>(1 << 20);
  bytes[0] = 1;

  auto before = std::chrono::system_clock::now();
  utils::SystemStats s = utils::CollectSystemStats(utils::statsConfigFrom(FakeConfig{}));
  auto after = std::chrono::system_clock::now();
  release.set_value();
  // The worker blocks until release is set, so joining earlier would hang. Leaving out the join
  // would end the program, because a joinable std::thread must not be destroyed.
  worker.join();

  EXPECT_GE(s.Timestamp, before);
  EXPECT_LE(s.Timestamp, after);
  EXPECT_EQ(s.Version, "1.0");
  EXPECT_FALSE(s.RuntimeVersion.empty());
  EXPECT_GE(s.ActiveTasks, 2);
  EXPECT_GE(s.Memory.Alloc, uint64_t{1} << 20);
  EXPECT_GT(s.Memory.Sys, 0u);
  EXPECT_GE(s.Memory.TotalAlloc, s.Memory.Sys);  // the peak is never below the current figure
  EXPECT_EQ(s.Memory.NumGC, 0u);
  // The call received only the configuration copy, so the component figures are expected to stay
  // empty.
  EXPECT_EQ(s.Components.RouteCount, 0);
  EXPECT_EQ(s.Components.BytecodeBytes, 0);
  EXPECT_TRUE(s.Components.SessionStats.empty());
  EXPECT_EQ(s.Config.Port, 8080);
  EXPECT_EQ(s.Config.PoolSize, 6);
  EXPECT_EQ(s.Config.LibDirs, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StatusPage, ShowsThePassedFigures) {
  std::string page = utils::DebugStatsPage(sampleStats());
  ASSERT_EQ(page.find("Error "), std::string::npos) << page.substr(0, 200);
  EXPECT_NE(page.find("<title>Quillmire</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>Quillmire</h1>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"timestamp\">Generated at: 2025-03-01 14:05:09</div>"), std::string::npos);
  const std::string rows[] = {
      row("Version", "1.0"),
      row("Runtime Version", "rt-7.3"),
      row("Active Tasks", "23"),
      row("Allocated", "1.5 MB"),
      row("Total Allocated", "5.0 GB"),
      row("System Memory", "2.0 KB"),
      row("GC Cycles", "0"),
      row("Active Sessions", "41"),
      row("Cache Size", "10.5 KB"),
      row("Max Cache Size", "16.0 MB"),
      row("Cache Gets", "900"),
      row("Cache Sets", "77"),
      row("Cache Misses", "12"),
      row("Interpreter", "LuaJIT 2.1 (Lua 5.1)"),
      row("Active Routes", "17"),
      row("Bytecode Size", "1.5 KB"),
      row("Loaded Modules", "0"),
      row("State Pool Size", "6"),
      row("Port", "8080"),
      row("Pool Size", "6"),
      row("Debug Mode", "true"),
      row("HTTP Logging", "false"),
  };
  for (const auto& r : rows) EXPECT_NE(page.find(r), std::string::npos) << r;
  EXPECT_NE(page.find("Routes: site/routes<br>\nStatic: site/public<br>\nOverride: ovr<br>\nLibs: a, b, </td>"),
            std::string::npos);
  // Sections in the documented order.
  size_t last = 0;
  for (const char* title : {"Server", "System", "Memory", "Sessions", "LuaRunner", "Config"}) {
    size_t at = page.find(std::string("<div class=\"section\">\n<h2>") + title + "</h2>");
    // npos is the largest size_t, so without this check a missing section would pass the order
    // test below.
    ASSERT_NE(at, std::string::npos) << title;
    EXPECT_GT(at, last) << title;
    last = at;
  }
}

// Keys absent from the session map must show as zero and not fail the template. Max Cache Size is
// still formatted as bytes and so reads 0 B, while the session count is a bare 0.
TEST_F(StatusPage, MissingSessionFiguresAndEmptyLibs) {
  utils::SystemStats s = sampleStats();
  s.Components.SessionStats.clear();
  s.Config.LibDirs.clear();
  std::string page = utils::DebugStatsPage(s);
  EXPECT_NE(page.find(row("Active Sessions", "0")), std::string::npos);
  EXPECT_NE(page.find(row("Max Cache Size", "0 B")), std::string::npos);
  EXPECT_NE(page.find("Libs: </td>"), std::string::npos);
}

TEST_F(StatusPage, EscapesInsertedValues) {
  utils::SystemStats s = sampleStats();
  s.Config.RoutesDir = "<script>alert(1)</script>";
  s.Config.LibDirs = {"a&b", "\"q\""};
  s.RuntimeVersion = "x<y";
  std::string page = utils::DebugStatsPage(s);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("Routes: &lt;script&gt;alert(1)&lt;/script&gt;<br>"), std::string::npos);
  EXPECT_NE(page.find("Libs: a&amp;b, &#34;q&#34;, </td>"), std::string::npos);
  EXPECT_NE(page.find(row("Runtime Version", "x&lt;y")), std::string::npos);
}

// Broken syntax, an unknown function and a wrong number of arguments are reported as parse errors;
// an unknown field shows only when the template is executed.
TEST_F(StatusPage, TemplateFailures) {
  utils::SystemStats s = sampleStats();
  struct Case {
    const char* tmpl;
    const char* wantPrefix;
  } cases[] = {
      {"<p>{{.Version</p>", "Error parsing template: "},
      {"{{Nope .Version}}", "Error parsing template: "},
      {"{{ }}", "Error parsing template: "},
      {"{{ByteCount}}", "Error parsing template: "},
      {"{{ByteCount .A .B}}", "Error parsing template: "},
      {"ok {{.Version}} then {{.NoSuchField}}", "Error executing template: "},
  };
  for (const auto& c : cases) {
    std::string out = utils::detail::renderStatsTemplate(c.tmpl, s);
    // With position 0, rfind matches only at the very start, so the "ok 1.0 then " before the
    // failing field must not appear ahead of the error.
    EXPECT_EQ(out.rfind(c.wantPrefix, 0), 0u) << c.tmpl << " -> " << out;
    EXPECT_GT(out.size(), std::string(c.wantPrefix).size()) << c.tmpl << ": the error text follows";
  }
}

// Escaping applies to the result of ByteCount as well as to bare fields, as the third case shows.
// A bare field prints the plain number 1572864, where ByteCount makes it 1.5 MB.
TEST_F(StatusPage, TemplateActions) {
  utils::SystemStats s = sampleStats();
  s.Version = "<b>1.0</b>";
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"v={{.Version}}", "v=&lt;b&gt;1.0&lt;/b&gt;"},
      {"{{ ByteCount   .Memory.Alloc }}|{{.Memory.Alloc}}", "1.5 MB|1572864"},
      {"{{ByteCount .Version}}", "string: &lt;b&gt;1.0&lt;/b&gt;"},
      {"{{.Config.Debug}} {{.Config.HTTPLogging}}", "true false"},
      {"css { a: b } no actions", "css { a: b } no actions"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::detail::renderStatsTemplate(c.tmpl, s), c.want) << c.tmpl;
}
