#include "sessions/session_id.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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
  return RAND_bytes(out, static_cast<int>(n)) == 1;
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

}  // namespace

std::string GenerateSessionID() {
  thread_local RandomBuffer random;
  uint8_t bytes[kSessionIDLength];
  random.take(bytes, sizeof bytes);
  std::string id(kSessionIDLength, '\0');
  for (size_t i = 0; i < kSessionIDLength; ++i) id[i] = kSessionIDAlphabet[bytes[i] & 63];
  return id;
}

}  // namespace sessions
