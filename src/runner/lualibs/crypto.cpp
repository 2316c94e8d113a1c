// Host functions of the crypto library and the per-state generator behind math.random.
//
// The generator of a state is owned by the closures registered on that state: every function
// that draws from it captures the same shared record, so a call finds it without a lookup or a
// lock, also from inside a coroutine (whose lua_State differs from the state's main one). A
// state runs on one thread at a time, and the runner hands states between threads under its
// own synchronisation, so the record needs no lock of its own.
//
// Digests use OpenSSL's EVP interface (loaded at the first digest: common/openssl_api.h) with
// the algorithms fetched once and one context per thread and algorithm, so a call costs the
// hashing and little else.
#include "runner/lualibs/crypto.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "common/openssl_api.h"
#include "luajit/state.h"
#include "runner/lualibs/base64_nopad.h"
#include "utils/logger/logger.h"

namespace lualibs {

// ---- generator ------------------------------------------------------------------------------

uint64_t Pcg128::Next() noexcept {
  using u128 = unsigned __int128;
  constexpr u128 kMul = (u128{0x2360ed051fc65da4ull} << 64) | 0x4385df649fccf645ull;
  constexpr u128 kInc = (u128{0x5851f42d4c957f2dull} << 64) | 0x14057b7ef767814full;
  const u128 s = ((u128{hi} << 64) | lo) * kMul + kInc;
  hi = static_cast<uint64_t>(s >> 64);
  lo = static_cast<uint64_t>(s);
  // DXSM: double xorshift multiply of the high half, then a multiply by the (odd) low half.
  uint64_t h = hi;
  h ^= h >> 32;
  h *= 0xda942042e4dd58b5ull;
  h ^= h >> 48;
  h *= lo | 1;
  return h;
}

namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// A Lua number truncated toward zero, saturated at the 64-bit range (NaN gives 0).
int64_t truncateToInt64(double d) noexcept {
  if (std::isnan(d)) return 0;
  if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

Pcg128 Pcg128::FromSeed(double s) noexcept {
  uint64_t word;
  if (std::isnan(s) || s < kTwo63) {
    word = static_cast<uint64_t>(truncateToInt64(s));
  } else {
    word = static_cast<uint64_t>(truncateToInt64(s - kTwo63)) | (uint64_t{1} << 63);
  }
  return Pcg128{word, word >> 32};
}

double ToUnitInterval(uint64_t u) noexcept { return static_cast<double>(u >> 11) * 0x1p-53; }

Pcg128 Pcg128::FromClock() noexcept {
  auto ns = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const uint64_t hi = ns();
  return Pcg128{hi, ns() >> 32};
}

// ---- secure source ----------------------------------------------------------------------------

Error SecureRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errors::format("getrandom: {}", std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

// ---- digests --------------------------------------------------------------------------------

namespace {

enum class Algo { MD5, SHA1, SHA256, SHA512, Count };
constexpr size_t kAlgos = static_cast<size_t>(Algo::Count);
constexpr const char* kAlgoNames[kAlgos] = {"MD5", "SHA1", "SHA256", "SHA512"};

bool algoFromName(std::string_view name, Algo& out) {
  if (name == "md5") return out = Algo::MD5, true;
  if (name == "sha1") return out = Algo::SHA1, true;
  if (name == "sha256") return out = Algo::SHA256, true;
  if (name == "sha512") return out = Algo::SHA512, true;
  return false;
}

// Fetched once for the process; never freed (contexts of any thread may still use them).
struct Fetched {
  EVP_MD* md[kAlgos] = {};
  EVP_MAC* hmac = nullptr;
  Fetched() {
    const openssl::Api& ssl = openssl::Get();
    for (size_t i = 0; i < kAlgos; ++i) md[i] = ssl.EVP_MD_fetch(nullptr, kAlgoNames[i], nullptr);
    hmac = ssl.EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  }
};

const Fetched& fetched() {
  static const Fetched* f = new Fetched();
  return *f;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { openssl::Get().EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { openssl::Get().EVP_MAC_CTX_free(c); }
};

// One digest context per thread and algorithm, made on first use.
EVP_MD_CTX* digestContext(Algo a) {
  thread_local std::array<std::unique_ptr<EVP_MD_CTX, MdCtxFree>, kAlgos> contexts;
  auto& c = contexts[static_cast<size_t>(a)];
  if (!c) c.reset(openssl::Get().EVP_MD_CTX_new());
  return c.get();
}

// One HMAC context per thread and algorithm, its digest set once; each use sets the key.
EVP_MAC_CTX* hmacContext(Algo a) {
  thread_local std::array<std::unique_ptr<EVP_MAC_CTX, MacCtxFree>, kAlgos> contexts;
  auto& c = contexts[static_cast<size_t>(a)];
  if (!c) {
    const Fetched& f = fetched();
    if (!f.hmac) return nullptr;
    const openssl::Api& ssl = openssl::Get();
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> made(ssl.EVP_MAC_CTX_new(f.hmac));
    if (!made) return nullptr;
    OSSL_PARAM params[] = {
        ssl.OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(kAlgoNames[static_cast<size_t>(a)]), 0),
        ssl.OSSL_PARAM_construct_end()};
    if (ssl.EVP_MAC_CTX_set_params(made.get(), params) != 1) return nullptr;
    c = std::move(made);
  }
  return c.get();
}

// A non-null pointer for empty input: OpenSSL reads a null key as "keep the previous key".
const unsigned char* bytesOf(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.data() ? reinterpret_cast<const unsigned char*>(s.data()) : &kEmpty;
}

Error unsupported(std::string_view name) { return errors::format("unsupported algorithm: {}", name); }

}  // namespace

Result<std::string> Digest(std::string_view algorithm, std::string_view data) {
  Algo a;
  if (!algoFromName(algorithm, a)) return unsupported(algorithm);
  std::string why;
  const openssl::Api* ssl = openssl::Load(&why);
  if (!ssl) return errors::format("digest {} failed: {}", algorithm, why);
  const EVP_MD* md = fetched().md[static_cast<size_t>(a)];
  EVP_MD_CTX* ctx = digestContext(a);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!md || !ctx || ssl->EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      ssl->EVP_DigestUpdate(ctx, bytesOf(data), data.size()) != 1 || ssl->EVP_DigestFinal_ex(ctx, out, &len) != 1) {
    return errors::format("digest {} failed", algorithm);
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> Hmac(std::string_view algorithm, std::string_view key, std::string_view data) {
  Algo a;
  if (!algoFromName(algorithm, a)) return unsupported(algorithm);
  std::string why;
  const openssl::Api* ssl = openssl::Load(&why);
  if (!ssl) return errors::format("hmac {} failed: {}", algorithm, why);
  EVP_MAC_CTX* ctx = hmacContext(a);
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!ctx || ssl->EVP_MAC_init(ctx, bytesOf(key), key.size(), nullptr) != 1 ||
      ssl->EVP_MAC_update(ctx, bytesOf(data), data.size()) != 1 || ssl->EVP_MAC_final(ctx, out, &len, sizeof out) != 1) {
    return errors::format("hmac {} failed", algorithm);
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

// ---- host functions -------------------------------------------------------------------------

namespace {

using luajit::LuaType;
using luajit::State;
using Generator = std::shared_ptr<Pcg128>;

// Beyond these a request for random bytes or a token is refused rather than allocated.
constexpr size_t kMaxRandomBytes = size_t{64} << 20;
constexpr size_t kMaxTokenLength = size_t{1} << 20;

bool isText(State& L, int i) {
  const LuaType t = L.GetType(i);
  return t == LuaType::String || t == LuaType::Number;
}

// Secure-flag arguments count only as booleans; anything else means secure.
bool secureFlag(State& L, int i) { return L.GetType(i) == LuaType::Boolean ? L.ToBoolean(i) : true; }

bool argIs(State& L, int i, std::string_view text) {
  return L.GetType(i) == LuaType::String && L.ToStringView(i) == text;
}

// Pushes the digest in the requested form: raw bytes for "binary", hexadecimal otherwise.
int pushDigest(State& L, Result<std::string> d, bool binary) {
  if (!d.ok()) return L.PushError(d.error().text());
  if (binary) {
    L.PushString(*d);
  } else {
    L.PushString(HexEncode(*d));
  }
  return 1;
}

int cryptoHash(State& L) {
  if (Error err = L.CheckMinArgs(2)) return L.PushError("hash: {}", err.text());
  if (!isText(L, 1)) return L.PushError("hash: data must be string");
  if (!isText(L, 2)) return L.PushError("hash: algorithm must be string");
  return pushDigest(L, Digest(L.ToStringView(2), L.ToStringView(1)), argIs(L, 3, "binary"));
}

int cryptoHmac(State& L) {
  if (Error err = L.CheckMinArgs(3)) return L.PushError("hmac: {}", err.text());
  if (!isText(L, 1)) return L.PushError("hmac: data must be string");
  if (!isText(L, 2)) return L.PushError("hmac: key must be string");
  if (!isText(L, 3)) return L.PushError("hmac: algorithm must be string");
  return pushDigest(L, Hmac(L.ToStringView(3), L.ToStringView(2), L.ToStringView(1)), argIs(L, 4, "binary"));
}

int cryptoUuid(State& L) {
  unsigned char b[16];
  if (Error err = SecureRandom(b, sizeof b)) return L.PushError("uuid: generation error: {}", err.text());
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  char out[36];
  size_t o = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
    out[o++] = kDigits[b[i] >> 4];
    out[o++] = kDigits[b[i] & 15];
  }
  L.PushString(std::string_view(out, sizeof out));
  return 1;
}

int cryptoRandomBytes(State& L, Pcg128& gen) {
  if (Error err = L.CheckMinArgs(1)) return L.PushError("random_bytes: {}", err.text());
  if (!L.IsNumber(1)) return L.PushError("random_bytes: length must be number");
  const double length = L.ToNumber(1);
  if (!(length > 0)) return L.PushError("random_bytes: length must be positive");
  if (length > static_cast<double>(kMaxRandomBytes)) return L.PushError("random_bytes: error: length too large");
  std::string out(static_cast<size_t>(length), '\0');
  if (secureFlag(L, 2)) {
    if (Error err = SecureRandom(out.data(), out.size())) return L.PushError("random_bytes: error: {}", err.text());
  } else {
    for (char& c : out) c = static_cast<char>(gen.Next() & 0xff);
  }
  if (argIs(L, 3, "hex")) {
    L.PushString(HexEncode(out));
  } else {
    L.PushString(out);
  }
  return 1;
}

// A uniform value in [min, max] as a Lua number; min < max. The seeded generator takes one
// output and reduces it (so seeded sequences are reproducible); the secure source rejects the
// few outputs that would favour small remainders.
int pushRandomInt(State& L, Pcg128& gen, int64_t min, int64_t max, bool secure, const char* errPrefix) {
  const uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min) + 1;  // 0: all 2^64 values
  uint64_t u;
  if (secure) {
    const uint64_t threshold = span == 0 ? 0 : (0 - span) % span;
    do {
      unsigned char b[8];
      if (Error err = SecureRandom(b, sizeof b)) return L.PushError("{}: error: {}", errPrefix, err.text());
      u = 0;
      for (unsigned char x : b) u = (u << 8) | x;  // big-endian
    } while (u < threshold);
  } else {
    u = gen.Next();
  }
  const uint64_t offset = span == 0 ? u : u % span;
  L.PushNumber(static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(min) + offset)));
  return 1;
}

int cryptoRandomInt(State& L, Pcg128& gen) {
  if (Error err = L.CheckMinArgs(2)) return L.PushError("random_int: {}", err.text());
  if (!L.IsNumber(1)) return L.PushError("random_int: min must be number");
  if (!L.IsNumber(2)) return L.PushError("random_int: max must be number");
  const int64_t min = truncateToInt64(L.ToNumber(1));
  const int64_t max = truncateToInt64(L.ToNumber(2));
  if (min >= max) return L.PushError("random_int: max must be greater than min");
  return pushRandomInt(L, gen, min, max, secureFlag(L, 3), "random_int");
}

// math.random: a float in [0, 1), 1..n, or m..n.
int cryptoRandom(State& L, Pcg128& gen) {
  const int n = L.GetTop();
  if (n == 0) {
    L.PushNumber(ToUnitInterval(gen.Next()));
    return 1;
  }
  if (n == 1) {
    if (!L.IsNumber(1)) return L.PushError("random: invalid arguments");
    const int64_t upper = truncateToInt64(L.ToNumber(1));
    if (upper < 1) return L.PushError("random: upper bound must be >= 1");
    if (upper == 1) {
      L.PushNumber(1);
      return 1;
    }
    return pushRandomInt(L, gen, 1, upper, false, "random_int");
  }
  if (!L.IsNumber(1) || !L.IsNumber(2)) return L.PushError("random: invalid arguments");
  const int64_t lo = truncateToInt64(L.ToNumber(1));
  const int64_t hi = truncateToInt64(L.ToNumber(2));
  // An interval of one value has one answer, as with the standard math.random(m, m).
  if (lo == hi) {
    L.PushNumber(static_cast<double>(lo));
    return 1;
  }
  if (lo > hi) return L.PushError("random_int: max must be greater than min");
  const bool secure = n >= 3 && !(L.GetType(3) == LuaType::Boolean && !L.ToBoolean(3));
  return pushRandomInt(L, gen, lo, hi, secure, "random_int");
}

int cryptoRandomSeed(State& L, Pcg128& gen) {
  if (Error err = L.CheckExactArgs(1)) return L.PushError("randomseed: {}", err.text());
  if (!L.IsNumber(1)) return L.PushError("randomseed: seed must be number");
  gen = Pcg128::FromSeed(L.ToNumber(1));
  return 0;
}

int generateToken(State& L) {
  int64_t n = L.IsNumber(1) ? truncateToInt64(L.ToNumber(1)) : 32;
  if (n < 16) n = 16;
  if (static_cast<uint64_t>(n) > kMaxTokenLength) {
    logger::error("Failed to generate secure token: {}", "length too large");
    L.PushString("");
    return 1;
  }
  const auto len = static_cast<size_t>(n);
  // Usual lengths are made on the stack: a token call then allocates only its Lua string.
  constexpr size_t kSmall = 96;
  unsigned char smallBytes[kSmall];
  char smallText[b64::encodedSize(kSmall)];
  std::string bigBytes, bigText;
  unsigned char* bytes = smallBytes;
  char* text = smallText;
  if (len > kSmall) {
    bigBytes.resize(len);
    bigText.resize(b64::encodedSize(len));
    bytes = reinterpret_cast<unsigned char*>(bigBytes.data());
    text = bigText.data();
  }
  if (Error err = SecureRandom(bytes, len)) {
    logger::error("Failed to generate secure token: {}", err.text());
    L.PushString("");
    return 1;
  }
  b64::encodeTo(text, std::string_view(reinterpret_cast<const char*>(bytes), len), b64::kURLSafe);
  L.PushString(std::string_view(text, len));
  return 1;
}

// Saves the standard functions and puts the host ones in their place, in whatever table is
// `math` by now (the math extensions', once they are loaded).
constexpr const char* kOverrideChunk =
    "_original_math_random = math.random\n"
    "_original_math_randomseed = math.randomseed\n"
    "math.random = host_math_random\n"
    "math.randomseed = host_math_randomseed\n"
    "host_math_random = nil\n"
    "host_math_randomseed = nil\n";

Error OverrideLuaRandom(State& L, const Generator& gen) {
  if (Error err = L.RegisterHostFunction("host_math_random", [gen](State& s) { return cryptoRandom(s, *gen); })) return err;
  if (Error err = L.RegisterHostFunction("host_math_randomseed", [gen](State& s) { return cryptoRandomSeed(s, *gen); })) {
    return err;
  }
  return L.DoString(kOverrideChunk);
}

}  // namespace

Error RegisterCryptoFunctions(State& L) {
  auto gen = std::make_shared<Pcg128>(Pcg128::FromClock());
  if (Error err = L.RegisterHostFunction("__generate_token", generateToken)) return err;
  if (Error err = L.RegisterHostFunction("__crypto_hash", cryptoHash)) return err;
  if (Error err = L.RegisterHostFunction("__crypto_hmac", cryptoHmac)) return err;
  if (Error err = L.RegisterHostFunction("__crypto_uuid", cryptoUuid)) return err;
  if (Error err = L.RegisterHostFunction("__crypto_random", [gen](State& s) { return cryptoRandom(s, *gen); })) return err;
  if (Error err = L.RegisterHostFunction("__crypto_random_bytes", [gen](State& s) { return cryptoRandomBytes(s, *gen); })) {
    return err;
  }
  if (Error err = L.RegisterHostFunction("__crypto_random_int", [gen](State& s) { return cryptoRandomInt(s, *gen); })) {
    return err;
  }
  if (Error err = L.RegisterHostFunction("__crypto_random_seed", [gen](State& s) { return cryptoRandomSeed(s, *gen); })) {
    return err;
  }
  return OverrideLuaRandom(L, gen);
}

}  // namespace lualibs
