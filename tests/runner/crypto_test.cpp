// The crypto and password host libraries against published known answers: the PCG-DXSM
// generator, Argon2id, and the seeded math.random of two independent states.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "helpers.h"
#include "runner/lualibs/crypto.h"
#include "runner/lualibs/password.h"
#include "runner/sandbox.h"

namespace {

using lualibs::Pcg128;

// Pins the generator's exact stream twice, once from explicit state words and once through
// FromSeed, since scripts that seed math.random get their draws from this sequence.
TEST(Pcg128, MatchesThePublishedOutputs) {
  const uint64_t want[] = {
      0xc4f5a58656eef510, 0x9dcec3ad077dec6c, 0xc8d04605312f8088, 0xcbedc0dcb63ac19a, 0x3bf98798cae97950,
      0x0a8c6d7f8d485abc, 0x7ffa3780429cd279, 0x730ad2626b1c2f8e, 0x21ff2330f4a0ad99, 0x2f0901a1947094b0,
      0xa9735a3cfbe36cef, 0x71ddb0a01a12c84a, 0xf0e53e77a78453bb, 0x1f173e9663be1e9d, 0x657651da3ac4115e,
      0xc8987376b65a157b, 0xbb17008f5fca28e7, 0x8232bd645f29ed22, 0x12be8f07ad14c539, 0x54908a48e8e4736e,
  };
  Pcg128 g{1, 2};
  // One generator gives all twenty values in order, so a mistake in how Next moves the state on
  // shows as well as one in the output step; the message names the index that differs.
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(g.Next(), want[i]) << "output " << i;

  // A seed of 42 leaves lo at 0 because lo is the upper half of the 64-bit seed. The first three
  // of these five outputs return as the expected draws in SeededStatesRepeatTheReferenceSequence.
  Pcg128 seeded = Pcg128::FromSeed(42);
  EXPECT_EQ(seeded.hi, 42u);
  EXPECT_EQ(seeded.lo, 0u);
  for (uint64_t w : {0xdb881b72db87a99full, 0xf5f16d2d76b09fe4ull, 0x22e4250a897032c7ull, 0x16a88202e8b56171ull,
                     0x2f781b23465d7381ull}) {
    EXPECT_EQ(seeded.Next(), w);
  }
}

// FromSeed must give a defined state for doubles that a plain cast to a 64-bit integer can't
// represent: NaN becomes 0, and 1e30 and -1e30 settle at fixed limits.
TEST(Pcg128, SeedsFromAnyNumber) {
  struct Case {
    double seed;
    // Only hi is listed, because the expected lo is worked out from it in the loop.
    uint64_t hi;
  } cases[] = {
      {0, 0},
      {42.9, 42},                                       // truncated toward zero
      {-1, 0xffffffffffffffffull},                      // negatives wrap
      {-2.5, 0xfffffffffffffffeull},
      {4294967296.0 * 3 + 5, 0x0000000300000005ull},    // lo takes the upper half
      {9223372036854775808.0, 0x8000000000000000ull},   // 2^63: top bit set
      {9223372036854777856.0, 0x8000000000000800ull},   // just above 2^63
      {1e30, 0xffffffffffffffffull},                    // saturates instead of overflowing
      {-1e30, 0x8000000000000000ull},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) {
    Pcg128 g = Pcg128::FromSeed(c.seed);
    EXPECT_EQ(g.hi, c.hi) << c.seed;
    // For the seed 3 * 2^32 + 5, hi is 0x300000005 and lo is 3. The shift is unsigned, so -1 gives
    // lo 0xffffffff rather than all ones.
    EXPECT_EQ(g.lo, c.hi >> 32) << c.seed;
  }
}

// The conversion keeps the top 53 bits, as many as a double holds exactly, and scales them by
// 2^-53. For 2^63 that is 2^52 * 2^-53 = 0.5.
TEST(Pcg128, UnitIntervalStaysBelowOne) {
  EXPECT_EQ(lualibs::ToUnitInterval(0), 0.0);
  EXPECT_EQ(lualibs::ToUnitInterval(uint64_t{1} << 63), 0.5);
  // Converting all 64 bits at once would round UINT64_MAX up to 2^64 and yield exactly 1.0, which
  // math.random() must not return. Dropping the low 11 bits first leaves 2^53 - 1 as the largest
  // numerator.
  EXPECT_LT(lualibs::ToUnitInterval(UINT64_MAX), 1.0);
  EXPECT_LT(lualibs::ToUnitInterval(UINT64_MAX - 1), 1.0);
  EXPECT_EQ(lualibs::ToUnitInterval(UINT64_MAX), 1.0 - 0x1p-53);
}

// Two states prepared as the runner prepares its own, seeded alike, draw alike, and what they
// draw follows from the generator's published outputs.
TEST(MathRandom, SeededStatesRepeatTheReferenceSequence) {
  // The second randomseed restarts the sequence, so the bytes in e come from outputs one to three
  // again, however many outputs a to d used up.
  const char* code = R"(
    math.randomseed(42)
    local a = math.random()
    local b = math.random(1000000)
    local c = math.random(-5, 5)
    local d = math.random(10, 10)
    math.randomseed(42)
    local e = random_bytes(3, false, "hex")
    return { a, b, c, d, e })";
  // The results are kept as host values outside the loop, so they can be compared after both Lua
  // states are gone.
  std::vector<HostValue> results;
  for (int i = 0; i < 2; ++i) {
    luajit::ScopedState L;
    runner::Sandbox sandbox;
    ASSERT_FALSE(sandbox.Setup(*L, false));
    Result<HostValue> v = L->ExecuteWithResult(code);
    ASSERT_TRUE(v.ok()) << v.error().text();
    results.push_back(*v);
  }
  // Equality of the two runs shows that no state leaks from one Lua state into the other; the
  // checks below then tie the shared result to the reference outputs.
  EXPECT_EQ(results[0], results[1]);
  const Array* got = results[0].getIf<Array>();
  // These two stay ASSERTs because the lines below dereference the pointer and index up to 4.
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  // A Lua number may arrive as an int64_t or as a double, so both are brought to double before
  // comparing.
  auto number = [](const HostValue& v) {
    if (const int64_t* i = v.getIf<int64_t>()) return static_cast<double>(*i);
    return v.get<double>();
  };
  EXPECT_EQ(number((*got)[0]), static_cast<double>(0xdb881b72db87a99full >> 11) * 0x1p-53);
  // With one argument the draw is 1 + output % n, which covers 1 to n inclusive.
  EXPECT_EQ(number((*got)[1]), static_cast<double>(1 + 0xf5f16d2d76b09fe4ull % 1000000));
  // The range -5 to 5 holds 11 values, hence the modulus. The third output leaves remainder 7, so
  // c is 2.
  EXPECT_EQ(number((*got)[2]), static_cast<double>(-5 + static_cast<int64_t>(0x22e4250a897032c7ull % 11)));
  EXPECT_EQ(number((*got)[3]), 10.0);
  EXPECT_EQ((*got)[4], HostValue("9fe4c7"));  // low bytes of the first three outputs
}

// Setup replaces math.random but keeps the standard functions under _original_ names, and the host
// function behind the replacement must not remain visible as a global.
TEST(MathRandom, StandardFunctionsStayReachable) {
  luajit::ScopedState L;
  runner::Sandbox sandbox;
  ASSERT_FALSE(sandbox.Setup(*L, false));
  Result<HostValue> v = L->ExecuteWithResult(
      "_original_math_randomseed(7) local x = _original_math_random(100) "
      "return type(x) == 'number' and math.random ~= _original_math_random and host_math_random == nil");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, HostValue(true));
}

// ---- Argon2id ---------------------------------------------------------------------------------

constexpr const char* kSomesaltPHC =
    "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
// Salt and key are base64 without padding: 22 characters for the 16-byte salt and 43 for a 32-byte
// key.
constexpr const char* kHunter2PHC =
    "$argon2id$v=19$m=131072,t=4,p=4$MDEyMzQ1Njc4OWFiY2RlZg$V4E796AUM/X2iDjKl3I+jbiGwFdIeV9inxa1dRAQdc4";

// With the salt passed in, hashing is deterministic, so the whole text can be compared: field
// order, cost numbers and encoding as well as the key.
TEST(Password, HashMatchesTheReferenceAnswers) {
  lualibs::Argon2Params small;
  small.memory = 65536;
  small.iterations = 2;
  small.parallelism = 1;
  Result<std::string> a = lualibs::HashPassword("password", "somesalt", small);
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(*a, kSomesaltPHC);

  // Default parameters are used on purpose: they must stay at m=131072, t=4, p=4, or this
  // comparison fails.
  Result<std::string> b = lualibs::HashPassword("hunter2", "0123456789abcdef", lualibs::Argon2Params{});
  ASSERT_TRUE(b.ok()) << b.error().text();
  EXPECT_EQ(*b, kHunter2PHC);
}

// Verification is given no parameters or salt; it takes them from the stored text, which is why
// hashes with different costs both work. The wrong password differs in its last letter only.
TEST(Password, VerifyAcceptsTheRightPasswordOnly) {
  EXPECT_TRUE(lualibs::VerifyPassword("password", kSomesaltPHC));
  EXPECT_FALSE(lualibs::VerifyPassword("passwore", kSomesaltPHC));
  EXPECT_FALSE(lualibs::VerifyPassword("", kSomesaltPHC));
  EXPECT_TRUE(lualibs::VerifyPassword("hunter2", kHunter2PHC));
}

// Every malformed stored hash verifies false, fast: none of them reaches a full derivation.
TEST(Password, MalformedHashesAreFalse) {
  // This is the genuine key from kSomesaltPHC, so the cases built with it in full are wrong only
  // in the part their line changes.
  const std::string key = "CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc";
  // On the stray-bits case: 11 characters carry 66 bits for an 8-byte salt, so the last two must
  // be zero. Q is 010000 and passes; R is 010001, and a lenient decoder would read the same salt
  // from it. The short salt c29tZQ decodes to 4 bytes.
  const std::string cases[] = {
      "",
      "password",
      "$argon2id",
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ",                  // no key
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$" + key + "$x",    // seven parts
      "x$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$" + key,          // text before the first $
      "$argon2i$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$" + key,            // another variant
      "$ARGON2ID$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$" + key,
      "$argon2id$v=16$m=65536,t=2,p=1$c29tZXNhbHQ$" + key,           // another version
      "$argon2id$v=19x$m=65536,t=2,p=1$c29tZXNhbHQ$" + key,
      "$argon2id$$m=65536,t=2,p=1$c29tZXNhbHQ$" + key,
      "$argon2id$v=19$m=65536,t=2$c29tZXNhbHQ$" + key,               // no p
      "$argon2id$v=19$t=2,m=65536,p=1$c29tZXNhbHQ$" + key,           // fields out of order
      "$argon2id$v=19$m=+65536,t=2,p=1$c29tZXNhbHQ$" + key,
      "$argon2id$v=19$m=-1,t=2,p=1$c29tZXNhbHQ$" + key,
      "$argon2id$v=19$m= 65536,t=2,p=1$c29tZXNhbHQ$" + key,
      "$argon2id$v=19$m=65536,t=2,p=1,x=3$c29tZXNhbHQ$" + key,
      "$argon2id$v=19$m=99999999999,t=2,p=1$c29tZXNhbHQ$" + key,     // beyond 32 bits
      "$argon2id$v=19$m=4294967295,t=2,p=1$c29tZXNhbHQ$" + key,      // 4 TiB
      "$argon2id$v=19$m=65536,t=4000000000,p=1$c29tZXNhbHQ$" + key,  // endless passes
      "$argon2id$v=19$m=65536,t=0,p=1$c29tZXNhbHQ$" + key,
      "$argon2id$v=19$m=65536,t=2,p=0$c29tZXNhbHQ$" + key,
      "$argon2id$v=19$m=65536,t=2,p=256$c29tZXNhbHQ$" + key,
      "$argon2id$v=19$m=4,t=2,p=1$c29tZXNhbHQ$" + key,               // less memory than Argon2 allows
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ=$" + key,          // padding
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbH*$" + key,           // outside the alphabet
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHR$" + key,           // stray bits in the last character
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$" + key + "=",
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$",                 // empty key
      "$argon2id$v=19$m=65536,t=2,p=1$$" + key,                      // empty salt
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZQ$" + key,                // salt shorter than Argon2 allows
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$Q",                // a key length no base64 text has
      std::string("$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$") + key.substr(0, 20) + std::string(1, '\0'),
  };
  // The password is the right one for that key, so a false result comes from rejecting the text
  // and not from a mismatched password.
  for (const std::string& c : cases) EXPECT_FALSE(lualibs::VerifyPassword("password", c)) << c;
}

}  // namespace
