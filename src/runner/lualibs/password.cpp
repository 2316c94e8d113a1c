// Host functions of the password library: __password_hash and __password_verify.
#include "runner/lualibs/password.h"

#include <argon2.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "common/openssl_api.h"
#include "luajit/state.h"
#include "runner/lualibs/base64_nopad.h"
#include "runner/lualibs/crypto.h"

namespace lualibs {

namespace {

// This number is written into every hash and must match exactly on verification: argon2id_hash_raw
// takes no version argument, so a hash made under another version could not be recomputed here.
constexpr uint32_t kVersion = ARGON2_VERSION_13;  // 19
// Floors for the options a script passes to passwordHash. VerifyPassword does not apply them to a
// stored hash.
constexpr uint32_t kMinMemory = 8192;
constexpr uint32_t kMinSalt = 8;
constexpr uint32_t kMinKey = 16;
// Ceilings for parameters read from a stored hash.
constexpr uint32_t kMaxVerifyMemory = uint32_t{1} << 22;  // 4 GiB in KiB
// The stored text chooses the cost of its own check, so this and the memory ceiling bound what one
// verification may spend.
constexpr uint32_t kMaxVerifyIterations = 1024;

Result<std::string> deriveKey(std::string_view password, std::string_view salt, uint32_t iterations, uint32_t memory,
                              uint32_t parallelism, size_t keyLength) {
  std::string key(keyLength, '\0');
  const int rc = argon2id_hash_raw(iterations, memory, parallelism, password.data(), password.size(), salt.data(),
                                   salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) return errors::New(argon2_error_message(rc));
  return key;
}

// A decimal number made of digits only that fits 32 bits.
bool parseUint32(std::string_view s, uint32_t& out) {
  // Ten digits are the most a 32-bit number needs, and they cannot overflow the 64-bit v, so the
  // from_chars result needs no check. 4294967296 gets this far and fails the range test below.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// "<name>=<number>" at the front of s, followed by sep (or the end when sep is 0).
bool takeField(std::string_view& s, char name, char sep, uint32_t& out) {
  // With name 'm' and sep ',', "m=65536,t=3,p=4" yields 65536 and leaves "t=3,p=4" in s. With sep
  // 0 the whole rest must be digits, so trailing text fails. A failure can leave s partly
  // consumed.
  if (s.size() < 2 || s[0] != name || s[1] != '=') return false;
  s.remove_prefix(2);
  const size_t end = sep ? s.find(sep) : s.size();
  if (end == std::string_view::npos) return false;
  if (!parseUint32(s.substr(0, end), out)) return false;
  s.remove_prefix(sep ? end + 1 : end);
  return true;
}

// Empty parts are kept, so "$a$b" gives "", "a" and "b". The parts are views into s and must not
// outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Truncated toward zero into [0, 2^32 - 1].
uint32_t clampUint32(double d) {
  // Written as a negation so that NaN also gives 0. The upper bound is tested before the cast
  // because converting an out-of-range double is undefined.
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(d);
}

}  // namespace

// The salt and key lengths are not written as fields; VerifyPassword recovers them by decoding.
// The standard base64 alphabet has no '$', so the separators stay unambiguous.
Result<std::string> HashPassword(std::string_view password, std::string_view salt, const Argon2Params& p) {
  Result<std::string> key = deriveKey(password, salt, p.iterations, p.memory, p.parallelism, p.keyLength);
  if (!key.ok()) return key.error();
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", kVersion, p.memory, p.iterations, p.parallelism,
                     b64::encode(salt, b64::kStandard), b64::encode(*key, b64::kStandard));
}

// Recomputes the key with the parameters stored in the hash, so older hashes still verify after
// the defaults change. Malformed input and derivation errors give false, just like a wrong
// password.
bool VerifyPassword(std::string_view password, std::string_view phc) {
  const std::vector<std::string_view> parts = split(phc, '$');
  // The leading '$' makes the first part empty; then come the algorithm, version, parameters, salt
  // and key.
  if (parts.size() != 6 || !parts[0].empty() || parts[1] != "argon2id") return false;
  std::string_view v = parts[2];
  uint32_t version = 0;
  if (!takeField(v, 'v', 0, version) || version != kVersion) return false;
  std::string_view params = parts[3];
  uint32_t memory = 0, iterations = 0, parallelism = 0;
  if (!takeField(params, 'm', ',', memory) || !takeField(params, 't', ',', iterations) ||
      !takeField(params, 'p', 0, parallelism)) {
    return false;
  }
  // Checked before deriveKey, where the memory and time are spent.
  if (memory > kMaxVerifyMemory || iterations < 1 || iterations > kMaxVerifyIterations || parallelism < 1 ||
      parallelism > 255) {
    return false;
  }
  std::optional<std::string> salt = b64::decodeStandard(parts[4]);
  std::optional<std::string> stored = b64::decodeStandard(parts[5]);
  // An empty key must be refused, since comparing zero bytes reports equality.
  if (!salt || !stored || stored->empty()) return false;
  Result<std::string> key = deriveKey(password, *salt, iterations, memory, parallelism, stored->size());
  if (!key.ok()) return false;
  const openssl::Api* ssl = openssl::Load();
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Both buffers have stored->size()
  // bytes, as the key was derived to that length.
  return ssl && ssl->CRYPTO_memcmp(key->data(), stored->data(), stored->size()) == 0;
}

namespace {

using luajit::LuaType;
using luajit::State;

int passwordHash(State& L) {
  if (Error err = L.CheckMinArgs(1)) return L.PushError("password_hash: {}", err.text());
  const LuaType t = L.GetType(1);
  if (t != LuaType::String && t != LuaType::Number) return L.PushError("password_hash: password must be string");
  Argon2Params p;
  if (L.IsTable(2)) {
    // A field counts when it is a number above 0; its truncation then passes the minimums.
    auto given = [&](const char* name, double& out) {
      L.GetField(2, name);  // [.. value]
      const bool ok = L.IsNumber(-1) && L.ToNumber(-1) > 0;
      if (ok) out = L.ToNumber(-1);
      L.Pop(1);
      return ok;
    };
    double d;
    // A memory of 0.5 counts as given, truncates to 0 and is raised to 8192.
    if (given("memory", d)) p.memory = std::max(clampUint32(d), kMinMemory);
    if (given("iterations", d)) p.iterations = std::max<uint32_t>(clampUint32(d), 1);
    if (given("parallelism", d)) {
      // Just the low byte is kept: 257 becomes 1, and 256 becomes 0, which is then raised to 1.
      const auto lanes = static_cast<uint8_t>(clampUint32(d) & 0xff);
      p.parallelism = lanes == 0 ? 1 : lanes;
    }
    if (given("salt_length", d)) p.saltLength = std::max(clampUint32(d), kMinSalt);
    if (given("key_length", d)) p.keyLength = std::max(clampUint32(d), kMinKey);
  }
  std::string salt(p.saltLength, '\0');
  // A fresh salt per call makes equal passwords hash differently.
  if (Error err = SecureRandom(salt.data(), salt.size())) return L.PushError("password_hash: {}", err.text());
  Result<std::string> phc = HashPassword(L.ToStringView(1), salt, p);
  if (!phc.ok()) return L.PushError("password_hash: {}", phc.error().text());
  L.PushString(*phc);
  return 1;
}

int passwordVerify(State& L) {
  auto text = [&](int i) {
    const LuaType t = L.GetType(i);
    return t == LuaType::String || t == LuaType::Number;
  };
  // A wrong argument count or type yields false, not an error as in passwordHash.
  const bool ok = L.GetTop() == 2 && text(1) && text(2) && VerifyPassword(L.ToStringView(1), L.ToStringView(2));
  L.PushBoolean(ok);
  return 1;
}

}  // namespace

Error RegisterPasswordFunctions(State& L) {
  if (Error err = L.RegisterHostFunction("__password_hash", passwordHash)) return err;
  return L.RegisterHostFunction("__password_verify", passwordVerify);
}

}  // namespace lualibs
