#pragma once
// Console colours: each function wraps a text in its ANSI code and the reset code while colour
// output is on (colorsEnabled), and returns the text unchanged otherwise.
#include <atomic>
#include <string>
#include <string_view>

namespace color {

// Set once by the entry point from DetectShellColors, before anything is printed.
extern std::atomic<bool> colorsEnabled;

using ColorFunc = std::string (*)(std::string_view);

std::string Reset(std::string_view s);
std::string Red(std::string_view s);
std::string Green(std::string_view s);
std::string Yellow(std::string_view s);
std::string Blue(std::string_view s);
std::string Magenta(std::string_view s);
std::string Cyan(std::string_view s);
std::string White(std::string_view s);
std::string Gray(std::string_view s);

// NO_COLOR, then FORCE_COLOR, then a terminal on standard output with a colour-capable TERM.
bool DetectShellColors();
// True when the terminal-attributes query succeeds on fd.
bool isTerminal(int fd);

}  // namespace color
