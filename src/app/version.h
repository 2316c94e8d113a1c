#pragma once
// The program's version: shown in the banner and part of the server name.
#include <string_view>

inline constexpr std::string_view kVersion = "1.0";
