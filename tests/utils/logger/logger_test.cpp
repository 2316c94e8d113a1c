/*
 * Checks the text of log lines and the way they are written. Most tests use a fixture that puts a
 * sink into the shared logger::instance(), collects each finished line in memory and compares
 * exact bytes, escape codes included. The time, duration and colour helpers are called directly
 * through tables. Two tests bypass the sink and use real descriptors: the fatal line in a child
 * process, and many threads writing to a temporary file. The logger and color::colorsEnabled are
 * shared by the whole process, so a test that changes them has to put them back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/color/color.h"
#include "utils/logger/logger.h"

using logger::LogLevel;

namespace {

// Captures finished lines and restores the process-wide switches afterwards.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& l = logger::instance();
    // Read before anything is changed. TearDown restores by index, so the order here must match
    // the one there.
    saved = {l.enabled.load(), l.timestamp.load(), l.debug.load(), l.colors.load(), color::colorsEnabled.load()};
    l.timestamp = false;
    l.debug = false;
    l.colors = true;
    l.enabled = true;
    // Off by default, so expected texts hold no escape codes unless a test turns this on as well
    // as l.colors, which is already on.
    color::colorsEnabled = false;
    // The sink receives a view, so the text is copied into a string that outlives the call.
    l.setSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    auto& l = logger::instance();
    // The sink captures this fixture, so it has to go before the fixture is destroyed.
    l.setSink(nullptr);
    l.enabled = saved[0];
    l.timestamp = saved[1];
    l.debug = saved[2];
    l.colors = saved[3];
    color::colorsEnabled = saved[4];
  }
  std::string all() const {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
  // One element per sink call, so its size counts writes and not just newlines.
  std::vector<std::string> lines;
  std::array<bool, 5> saved{};
};

}  // namespace

TEST(TimeText, TwelveHourClock) {
  // Hours 0 and 12 both show as 12, and later hours lose 12: 14:05 becomes 2:05PM. Minutes are
  // padded to two digits, hours are not.
  struct Case {
    int h, m;
    const char* want;
  } cases[] = {{14, 5, "2:05PM"}, {0, 30, "12:30AM"}, {9, 7, "9:07AM"},   {12, 0, "12:00PM"},
               {23, 59, "11:59PM"}, {11, 59, "11:59AM"}, {1, 0, "1:00AM"}, {13, 10, "1:10PM"}};
  for (const auto& c : cases) EXPECT_EQ(logger::timeText(c.h, c.m), c.want) << c.h << ":" << c.m;
}

TEST(RequestDuration, UnitEdges) {
  // Under 1 ms the text is in whole microseconds, under 1 s in milliseconds with one decimal, and
  // from there in seconds with two. The unit is picked before rounding: 999'999'000 ns is 999.999
  // ms, still below a second, so it prints as 1000.0ms and not as 1.00s.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0\u00b5s"},
      {250, "0\u00b5s"},
      {999'000, "999\u00b5s"},
      {999'999, "999\u00b5s"},  // whole microseconds, truncated
      {1'000'000, "1.0ms"},
      {1'300'000, "1.3ms"},
      {999'999'000, "1000.0ms"},
      {1'000'000'000, "1.00s"},
      {1'234'567'890, "1.23s"},
      {90'000'000'000, "90.00s"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::requestDurationText(c.ns), c.want) << c.ns;
}

TEST_F(LoggerTest, LeveledLinesWithoutColour) {
  // SetUp turned debug off; without this the [D] line would be missing.
  logger::instance().debug = true;
  logger::debug("d {}", 1);
  logger::info("Surf's up on port {}!", 3117);
  logger::warning("w");
  logger::error("e {} {}", "x", 2.5);
  EXPECT_EQ(all(), "[D] d 1\n[I] Surf's up on port 3117!\n[W] w\n[E] e x 2.5\n");
  EXPECT_EQ(lines.size(), 4u) << "one write per line";
}

TEST_F(LoggerTest, TimestampPrefix) {
  logger::instance().timestamp = true;
  logger::info("hello");
  ASSERT_EQ(lines.size(), 1u);
  // The clock time isn't known in advance, so only its shape is checked. regex_match must cover
  // the whole line, newline included.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("(1[0-2]|[1-9]):[0-5][0-9](AM|PM) \\[I\\] hello\n"))) << lines[0];
}

TEST_F(LoggerTest, MessageWithoutArgumentsIsVerbatim) {
  // With no arguments the message isn't parsed as a format, so a stray {} or % is harmless. With
  // arguments it is: 255 through {:x} gives ff.
  logger::log(LogLevel::Info, "100%d done {} %s");
  logger::log(LogLevel::Warning, "{:x} {}", 255, "y");
  EXPECT_EQ(all(), "[I] 100%d done {} %s\n[W] ff y\n");
}

TEST_F(LoggerTest, DebugLinesOnlyWhileDebugIsOn) {
  logger::debug("hidden {}", 1);
  logger::log(LogLevel::Debug, "hidden too");
  EXPECT_TRUE(lines.empty());
  logger::Request(200, "GET", "/x", 1000);  // the access log ignores the debug switch
  EXPECT_EQ(lines.size(), 1u);
  logger::instance().debug = true;
  logger::log(LogLevel::Debug, "shown");
  EXPECT_EQ(lines.back(), "[D] shown\n");
}

TEST_F(LoggerTest, DisabledLoggerWritesNothing) {
  logger::instance().enabled = false;
  logger::info("x");
  logger::error("y");
  // Unlike the debug switch, enabled also silences the access log.
  logger::Request(500, "GET", "/", 1);
  EXPECT_TRUE(lines.empty());
}

TEST_F(LoggerTest, LevelTagsInTheirColours) {
  color::colorsEnabled = true;
  logger::instance().debug = true;
  logger::log(LogLevel::Debug, "a");
  logger::log(LogLevel::Info, "b");
  logger::log(LogLevel::Warning, "c");
  logger::log(LogLevel::Error, "d");
  EXPECT_EQ(all(),
            "\x1b[36m[D]\x1b[0m a\n\x1b[34m[I]\x1b[0m b\n\x1b[33m[W]\x1b[0m c\n\x1b[31m[E]\x1b[0m d\n");
  lines.clear();
  logger::instance().timestamp = true;
  logger::info("t");
  // rfind with start position 0 can match at the front alone, so this is a starts-with test.
  EXPECT_EQ(lines[0].rfind("\x1b[90m", 0), 0u) << "the time in gray";
}

TEST_F(LoggerTest, AccessLogLine) {
  logger::Request(200, "GET", "/users/42", 1'300'000);
  EXPECT_EQ(all(), "[GET] 200 /users/42 1.3ms\n");
}

TEST_F(LoggerTest, AccessLogStatusColoursAtTheEdges) {
  color::colorsEnabled = true;
  // Each pair sits on both sides of a boundary: 299 is still green (32) and 300 already cyan (36),
  // then yellow (33) from 400 and red (31) from 500.
  struct Case {
    int status;
    const char* code;
  } cases[] = {{100, "32"}, {299, "32"}, {300, "36"}, {399, "36"}, {400, "33"},
               {499, "33"}, {500, "31"}, {599, "31"}};
  for (const auto& c : cases) {
    lines.clear();
    logger::Request(c.status, "GET", "/p", 2'000);
    ASSERT_EQ(lines.size(), 1u);
    // Method, path and duration are gray whatever the status; the 2'000 ns passed in show as 2µs.
    std::string want = fmt::format("\x1b[90m[GET]\x1b[0m \x1b[{}m{}\x1b[0m \x1b[90m/p\x1b[0m \x1b[90m2\u00b5s\x1b[0m\n",
                                   c.code, c.status);
    EXPECT_EQ(lines[0], want) << c.status;
  }
}

TEST_F(LoggerTest, ColourNeedsBothSwitches) {
  struct Case {
    bool loggerColors, processColors, want;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}, {false, false, false}};
  for (const auto& c : cases) {
    lines.clear();
    logger::instance().colors = c.loggerColors;
    color::colorsEnabled = c.processColors;
    // With the time on, a single search for an escape byte covers the time, the level tag and the
    // access line together.
    logger::instance().timestamp = true;
    logger::warning("w");
    logger::Request(404, "GET", "/", 5);
    EXPECT_EQ(all().find('\x1b') != std::string::npos, c.want) << c.loggerColors << c.processColors;
  }
}

TEST(ColorFunctions, WrapOnlyWhileEnabled) {
  struct Case {
    color::ColorFunc f;
    const char* code;
  } cases[] = {{color::Reset, "0"},   {color::Red, "31"},  {color::Green, "32"},
               {color::Yellow, "33"}, {color::Blue, "34"}, {color::Magenta, "35"},
               {color::Cyan, "36"},   {color::White, "37"}, {color::Gray, "90"}};
  // No fixture here, so the test saves and restores the switch itself.
  bool saved = color::colorsEnabled;
  for (const auto& c : cases) {
    color::colorsEnabled = true;
    EXPECT_EQ(c.f("text"), fmt::format("\x1b[{}mtext\x1b[0m", c.code));
    color::colorsEnabled = false;
    EXPECT_EQ(c.f("text"), "text");
  }
  color::colorsEnabled = saved;
}

TEST(FatalLine, IsWrittenAndExitsWithOne) {
  // The statement runs in a child process, so its changes to sink, timestamp and output don't
  // reach the other tests.
  EXPECT_EXIT(
      {
        auto& l = logger::instance();
        l.setSink(nullptr);
        l.timestamp = false;
        l.setOutput(STDERR_FILENO);  // death tests match what the child writes to stderr
        logger::fatal("cannot go on: {}", 42);
      },
      ::testing::ExitedWithCode(1), "\\[F\\] cannot go on: 42\n");
}

// Lines from many threads reach a real descriptor whole, one write each.
TEST(LoggerThreads, LinesNeverInterleave) {
  char path[] = "/tmp/quillmire-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto& l = logger::instance();
  bool savedTs = l.timestamp;
  l.timestamp = false;
  l.setOutput(fd);
  const int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  // Over 200 bytes per line, so a line written in pieces has more chance to be caught mixed with
  // another.
  std::string pad(200, 'x');
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger::info("thread {} line {} {}", t, i, pad);
    });
  }
  for (auto& t : threads) t.join();
  // Switched back before fd is closed, so that no later log line goes to a closed descriptor.
  l.setOutput(STDOUT_FILENO);
  l.timestamp = savedTs;
  close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // A torn or mixed line fails this shape, and a lost one shows in the count, which must be 8 *
  // 400 = 3200.
  std::regex shape("\\[I\\] thread [0-7] line [0-9]+ x{200}");
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++count;
  }
  unlink(path);
  EXPECT_EQ(count, kThreads * kLines);
}
