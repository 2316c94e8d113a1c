/*
 * Pins down when colour output is switched on, by running color::DetectShellColors over a table of
 * environment values and output kinds and color::isTerminal over a pipe, a pseudo-terminal and
 * /dev/null. For each row the process's real environment and descriptor 1 are swapped, the
 * detector is called, and both are put back before the result is compared, so one row can't colour
 * the next. That state belongs to the whole process, so rows must run one after another.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "utils/color/color.h"

namespace {

enum class Out { Pipe, Terminal, File };

// Runs DetectShellColors with standard output pointed at the chosen kind of file and the three
// colour variables set as given (nullopt: unset), restoring both afterwards.
bool detectWith(Out out, std::optional<std::string> noColor, std::optional<std::string> forceColor,
                std::optional<std::string> term) {
  // Old values by name. nullopt records that a variable was unset, which the restore loop must
  // tell apart from set but empty.
  std::map<std::string, std::optional<std::string>> saved;
  auto setVar = [&](const char* name, const std::optional<std::string>& v) {
    const char* old = std::getenv(name);
    // Copied into a string at once, because the setenv or unsetenv that follows may invalidate the
    // pointer getenv returned.
    saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  setVar("NO_COLOR", noColor);
  setVar("FORCE_COLOR", forceColor);
  setVar("TERM", term);

  int target = -1, other = -1;
  char path[] = "/tmp/quillmire-color-XXXXXX";
  if (out == Out::Pipe) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    target = p[1];
    other = p[0];
  } else if (out == Out::Terminal) {
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    target = slave;
    // Kept open until the end: closing the master would hang up the terminal that the slave stands
    // for.
    other = master;
  } else {
    target = mkstemp(path);
    // The open descriptor keeps the file usable without its name, and nothing is left in /tmp.
    unlink(path);
  }
  // Without this, test output still in stdio's buffer could be flushed into the target during the
  // swap.
  std::fflush(stdout);
  int savedOut = dup(STDOUT_FILENO);
  dup2(target, STDOUT_FILENO);
  bool result = color::DetectShellColors();
  dup2(savedOut, STDOUT_FILENO);
  close(savedOut);
  close(target);
  // A file has no second descriptor, so other is still -1 there.
  if (other >= 0) close(other);

  for (const auto& [k, v] : saved) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
  return result;
}

}  // namespace

// The rows show the precedence: a non-empty NO_COLOR gives false even with FORCE_COLOR set on a
// terminal, and a non-empty FORCE_COLOR then gives true even for a file with TERM=dumb. Failing
// both, it takes a terminal and a recognised TERM. The match is strict: "linux" passes, "linux2"
// and "XTERM" don't.
TEST(DetectShellColors, EnvironmentAndTerminal) {
  using std::nullopt;
  struct Case {
    Out out;
    std::optional<std::string> noColor, forceColor, term;
    bool want;
  } cases[] = {
      {Out::Terminal, "1", "1", "xterm", false},
      {Out::Terminal, "1", nullopt, "xterm-256color", false},
      {Out::Pipe, nullopt, "1", nullopt, true},
      {Out::File, nullopt, "1", "dumb", true},
      {Out::Pipe, "", "1", nullopt, true},   // an empty NO_COLOR does not count
      {Out::Terminal, nullopt, "", "dumb", false},  // nor an empty FORCE_COLOR
      {Out::Pipe, nullopt, nullopt, "xterm-256color", false},
      {Out::File, nullopt, nullopt, "xterm", false},
      {Out::Terminal, nullopt, nullopt, "xterm-256color", true},
      {Out::Terminal, nullopt, nullopt, "screen", true},
      {Out::Terminal, nullopt, nullopt, "tmux-256color", true},
      {Out::Terminal, nullopt, nullopt, "rxvt-unicode-256color", true},
      {Out::Terminal, nullopt, nullopt, "linux", true},
      {Out::Terminal, nullopt, nullopt, "linux2", false},
      {Out::Terminal, nullopt, nullopt, "vt100", false},
      {Out::Terminal, nullopt, nullopt, "XTERM", false},
      {Out::Terminal, nullopt, nullopt, "dumb", false},
      {Out::Terminal, nullopt, nullopt, "", false},
      {Out::Terminal, nullopt, nullopt, nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectWith(c.out, c.noColor, c.forceColor, c.term), c.want)
        << "out=" << static_cast<int>(c.out) << " NO_COLOR=" << c.noColor.value_or("<unset>")
        << " FORCE_COLOR=" << c.forceColor.value_or("<unset>") << " TERM=" << c.term.value_or("<unset>");
  }
}

TEST(IsTerminal, OnlyForATerminal) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_FALSE(color::isTerminal(p[0]));
  EXPECT_FALSE(color::isTerminal(p[1]));
  close(p[0]);
  close(p[1]);
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(color::isTerminal(slave));
  close(master);
  close(slave);
  int devnull = open("/dev/null", O_WRONLY);
  EXPECT_FALSE(color::isTerminal(devnull));
  close(devnull);
}
