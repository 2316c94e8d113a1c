#pragma once
// Digests, HMACs, random values and UUIDs for scripts. Secure values come from getrandom(2);
// the fast ones from a per-state PCG-DXSM generator, which also replaces math.random and
// math.randomseed so that a seeded script repeats its sequence.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace luajit {
class State;
}

namespace lualibs {

// The 128-bit PCG generator with the DXSM output function: a 128-bit multiply-add step, then
// a 64-bit output mixed from the new state. The state is hi·2^64 + lo.
struct Pcg128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  uint64_t Next() noexcept;
  // The generator math.randomseed(s) makes: hi from s as an unsigned 64-bit word (negative
  // values wrap, values from 2^63 on keep their top bit), lo = hi >> 32.
  static Pcg128 FromSeed(double s) noexcept;
  // Seeded from two readings of the wall clock, in nanoseconds.
  static Pcg128 FromClock() noexcept;
};

// A generator output as a float in [0, 1): its top 53 bits scaled by 2^-53. (The whole output
// rounded to a double and scaled by 2^-64 would reach 1 for outputs near 2^64.)
double ToUnitInterval(uint64_t u) noexcept;

// Fills buf with n bytes from the kernel's secure source; the error names the cause.
Error SecureRandom(void* buf, size_t n);

// The digest of data with "md5", "sha1", "sha256" or "sha512" (exact names), as raw bytes;
// "unsupported algorithm: <name>" otherwise.
Result<std::string> Digest(std::string_view algorithm, std::string_view data);
// HMAC of data under key with one of those digests, as raw bytes.
Result<std::string> Hmac(std::string_view algorithm, std::string_view key, std::string_view data);
// Lower-case hexadecimal of the bytes.
std::string HexEncode(std::string_view bytes);

// Registers __generate_token, __crypto_hash, __crypto_hmac, __crypto_uuid, __crypto_random,
// __crypto_random_bytes, __crypto_random_int and __crypto_random_seed on a new generator for
// the state, then replaces math.random and math.randomseed (the standard ones stay reachable
// as _original_math_random and _original_math_randomseed).
Error RegisterCryptoFunctions(luajit::State& L);

}  // namespace lualibs
