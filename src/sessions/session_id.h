#pragma once
// Session IDs: 21 characters of the URL-safe alphabet, each chosen by the low 6 bits of one
// byte from the operating system's secure random source, so IDs can't be guessed.
#include <cstddef>
#include <string>
#include <string_view>

namespace sessions {

inline constexpr size_t kSessionIDLength = 21;
inline constexpr std::string_view kSessionIDAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";

std::string GenerateSessionID();

}  // namespace sessions
