#include "sessions/session_id.h"

#include <sys/random.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/openssl_api.h"
#include "utils/logger/logger.h"

namespace sessions {
namespace {

static_assert(kSessionIDAlphabet.size() == 64, "six bits pick one character");

// getrandom(2) blocks only until the kernel pool is first initialised; small reads are never
// cut short once it is, but a signal can still interrupt one.
bool secureRandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  // Kernels without getrandom: OpenSSL's CSPRNG, seeded from the system.
  const openssl::Api* ssl = openssl::Load();
  return ssl && ssl->RAND_bytes(out, static_cast<int>(n)) == 1;
}

// Kernel randomness taken a block at a time per thread: one getrandom call serves about a
// hundred IDs instead of one each, and every cookieless request makes an ID. Bytes are wiped as
// they are handed out, so the buffer never holds a past ID's randomness.
struct RandomBuffer {
  static constexpr size_t kSize = 2048;
  uint8_t bytes[kSize];
  size_t pos = kSize;

  void take(uint8_t* out, size_t n) {
    if (kSize - pos < n) {
      if (!secureRandom(bytes, kSize)) {
        // A guessable session ID would hand one user's session to another: refuse to go on.
        logger::fatal("no secure random source for session IDs");
      }
      pos = 0;
    }
    std::memcpy(out, bytes + pos, n);
    std::memset(bytes + pos, 0, n);
    pos += n;
  }
};

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 of data under the 128-bit key k.
uint64_t sipHash(const uint64_t k[2], std::string_view data) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ k[0], v1 = 0x646f72616e646f6dULL ^ k[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ k[0], v3 = 0x7465646279746573ULL ^ k[1];
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m;
    std::memcpy(&m, data.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (int j = 0; i + j < n; ++j) last |= static_cast<uint64_t>(static_cast<uint8_t>(data[i + j])) << (8 * j);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

const uint64_t* idKey() {
  static const auto* key = [] {
    auto* k = new uint64_t[2];
    if (!secureRandom(reinterpret_cast<uint8_t*>(k), 2 * sizeof(uint64_t))) {
      logger::fatal("no secure random source for session IDs");
    }
    return k;
  }();
  return key;
}

// The 5 tag characters of a 16-character random part.
void writeTag(std::string_view random, char* out) {
  uint64_t h = sipHash(idKey(), random);
  for (size_t i = 0; i < kSessionIDLength - kSessionIDRandomChars; ++i, h >>= 6) out[i] = kSessionIDAlphabet[h & 63];
}

}  // namespace

std::string GenerateSessionID() {
  thread_local RandomBuffer random;
  uint8_t bytes[kSessionIDRandomChars];
  random.take(bytes, sizeof bytes);
  std::string id(kSessionIDLength, '\0');
  for (size_t i = 0; i < kSessionIDRandomChars; ++i) id[i] = kSessionIDAlphabet[bytes[i] & 63];
  writeTag(std::string_view(id).substr(0, kSessionIDRandomChars), id.data() + kSessionIDRandomChars);
  return id;
}

bool IsIssuedSessionID(std::string_view id) {
  if (id.size() != kSessionIDLength) return false;
  char tag[kSessionIDLength - kSessionIDRandomChars];
  writeTag(id.substr(0, kSessionIDRandomChars), tag);
  // Not secret-dependent timing worth hiding: a match only says the ID was handed out.
  return id.substr(kSessionIDRandomChars) == std::string_view(tag, sizeof tag);
}

}  // namespace sessions
