#pragma once
// Password hashing for scripts: Argon2id (version 19) with a random salt, stored as the PHC
// string "$argon2id$v=19$m=<KiB>,t=<passes>,p=<lanes>$<salt>$<key>" (unpadded base64).
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace luajit {
class State;
}

namespace lualibs {

struct Argon2Params {
  uint32_t memory = 131072;  // KiB
  uint32_t iterations = 4;
  uint8_t parallelism = 4;
  uint32_t saltLength = 16;  // bytes
  uint32_t keyLength = 32;   // bytes
};

// The PHC string of the key derived from password and salt (saltLength is ignored: the salt
// is taken as given). Fails with the library's message.
Result<std::string> HashPassword(std::string_view password, std::string_view salt, const Argon2Params& params);

// True when phc is a well-formed Argon2id (version 19) string whose key the password derives;
// false for anything else. The keys are compared in constant time. Parameters far beyond any
// real hash (over 4 GiB of memory or 1024 passes) count as malformed, so a planted hash cannot
// stall the caller.
bool VerifyPassword(std::string_view password, std::string_view phc);

// Registers __password_hash and __password_verify, in that order.
Error RegisterPasswordFunctions(luajit::State& L);

}  // namespace lualibs
