/*
 * Wraps text in ANSI colour codes while a process-wide flag is on, and works out from the
 * environment whether it should be. The named functions share one template, makeColorFunc, which
 * reads colorsEnabled on each call, so flipping the flag affects later calls only.
 * DetectShellColors merely returns its verdict; the caller has to store it in colorsEnabled, which
 * starts as false.
 */
#include "utils/color/color.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace color {

std::atomic<bool> colorsEnabled{false};

namespace {
template <const char* Code>
std::string makeColorFunc(std::string_view s) {
  if (!colorsEnabled.load(std::memory_order_relaxed)) return std::string(s);
  std::string out;
  // Ten spare bytes cover the longest pair: five for a code such as kGray plus four for the reset.
  out.reserve(s.size() + 10);
  out.append(Code).append(s).append("\x1b[0m");
  return out;
}
constexpr char kReset[] = "\x1b[0m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kGreen[] = "\x1b[32m";
constexpr char kYellow[] = "\x1b[33m";
constexpr char kBlue[] = "\x1b[34m";
constexpr char kMagenta[] = "\x1b[35m";
constexpr char kCyan[] = "\x1b[36m";
constexpr char kWhite[] = "\x1b[37m";
constexpr char kGray[] = "\x1b[90m";

// A variable set to an empty string counts as unset.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
}  // namespace

std::string Reset(std::string_view s) { return makeColorFunc<kReset>(s); }
std::string Red(std::string_view s) { return makeColorFunc<kRed>(s); }
std::string Green(std::string_view s) { return makeColorFunc<kGreen>(s); }
std::string Yellow(std::string_view s) { return makeColorFunc<kYellow>(s); }
std::string Blue(std::string_view s) { return makeColorFunc<kBlue>(s); }
std::string Magenta(std::string_view s) { return makeColorFunc<kMagenta>(s); }
std::string Cyan(std::string_view s) { return makeColorFunc<kCyan>(s); }
std::string White(std::string_view s) { return makeColorFunc<kWhite>(s); }
std::string Gray(std::string_view s) { return makeColorFunc<kGray>(s); }

bool isTerminal(int fd) {
  struct termios t;
  return ioctl(fd, TCGETS, &t) == 0;
}

bool DetectShellColors() {
  if (envSet("NO_COLOR")) return false;
  if (envSet("FORCE_COLOR")) return true;
  if (!isTerminal(STDOUT_FILENO)) return false;
  const char* term = std::getenv("TERM");
  std::string_view t = term ? term : "";
  if (t.empty() || t == "dumb") return false;
  // xterm-256color matches here, while vt100 matches nothing and gets no colour.
  for (std::string_view k : {"color", "xterm", "screen", "tmux"}) {
    if (t.find(k) != std::string_view::npos) return true;
  }
  return t == "linux";
}

}  // namespace color
