#include "sessions/session_id.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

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

}  // namespace

std::string GenerateSessionID() {
  uint8_t bytes[kSessionIDLength];
  if (!secureRandom(bytes, sizeof bytes)) {
    // A guessable session ID would hand one user's session to another: refuse to go on.
    logger::fatal("no secure random source for session IDs");
  }
  std::string id(kSessionIDLength, '\0');
  for (size_t i = 0; i < kSessionIDLength; ++i) id[i] = kSessionIDAlphabet[bytes[i] & 63];
  return id;
}

}  // namespace sessions
