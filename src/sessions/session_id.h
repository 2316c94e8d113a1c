#pragma once
// Session IDs: 21 characters of the URL-safe alphabet. The first 16 are chosen by the low 6
// bits of one byte from the operating system's secure random source, so IDs can't be guessed
// (96 bits); the last 5 are a keyed hash of them under a key made at start, so that an ID
// this process handed out is recognised without storing it.
#include <cstddef>
#include <string>
#include <string_view>

namespace sessions {

inline constexpr size_t kSessionIDLength = 21;
inline constexpr std::string_view kSessionIDAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-";

inline constexpr size_t kSessionIDRandomChars = 16;

std::string GenerateSessionID();
// True for an ID that GenerateSessionID of this process made (a forged one passes with a
// chance of 2^-30).
bool IsIssuedSessionID(std::string_view id);

}  // namespace sessions
