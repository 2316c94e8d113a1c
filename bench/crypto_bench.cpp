// The crypto and password library as scripts call it, beside the same work done directly in C++:
// the difference is what a call through the host function bridge and the Lua wrapper costs.
// Script calls run in batches inside Lua, so the figure per call ("per_call") holds no C++-to-Lua
// entry; password_hash reports how far it raised the process's peak resident memory as well.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "luajit/state.h"
#include "runner/lualibs/base64_nopad.h"
#include "runner/lualibs/crypto.h"
#include "runner/lualibs/password.h"
#include "runner/sandbox.h"
#include "utils/logger/logger.h"

namespace {

struct Prepared {
  luajit::ScopedState L;
  runner::Sandbox sandbox;
  Prepared() {
    logger::instance().enabled = false;
    if (Error err = sandbox.Setup(*L, false)) std::abort();
    // Globals the batches use: 64 bytes, 1 MiB, a key.
    if (L->DoString("D64 = string.rep('x', 64) D1M = string.rep('y', 1048576) KEY = string.rep('k', 32)")) std::abort();
  }
};

Prepared& prepared() {
  static Prepared* p = new Prepared();
  return *p;
}

constexpr int kBatch = 64;

// Runs `call` kBatch times per iteration inside one Lua function.
void luaBatch(benchmark::State& bs, const std::string& call, int batch = kBatch) {
  luajit::State& L = *prepared().L;
  // Each result is kept in a global, so the compiler cannot drop the call as unused.
  const std::string chunk = "return function(n) for i = 1, n do SINK = " + call + " end end";
  if (L.LoadString(chunk) || L.Call(0, 1)) {
    bs.SkipWithError("chunk failed");
    return;
  }
  const int fn = L.Ref();
  for (auto _ : bs) {
    L.PushRef(fn);
    L.PushNumber(batch);
    if (Error err = L.Call(1, 0)) {
      bs.SkipWithError(err.text().c_str());
      break;
    }
  }
  L.Unref(fn);
  bs.counters["per_call"] = benchmark::Counter(batch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Lua_sha256_64B(benchmark::State& bs) { luaBatch(bs, "sha256(D64)"); }
void BM_Lua_sha256_1MiB(benchmark::State& bs) { luaBatch(bs, "sha256(D1M)", 1); }
void BM_Lua_hmac_sha256_64B(benchmark::State& bs) { luaBatch(bs, "hmac_sha256(D64, KEY)"); }
void BM_Lua_random_int_secure(benchmark::State& bs) { luaBatch(bs, "random_int(1, 100)"); }
void BM_Lua_random_int_fast(benchmark::State& bs) { luaBatch(bs, "random_int(1, 100, false)"); }
void BM_Lua_math_random(benchmark::State& bs) { luaBatch(bs, "math.random()"); }
void BM_Lua_uuid(benchmark::State& bs) { luaBatch(bs, "uuid()"); }
void BM_Lua_generate_token_32(benchmark::State& bs) { luaBatch(bs, "generate_token(32)"); }
// A fresh 36-byte string per call without any host function: what a new result string costs
// the engine (allocation, interning, collection), part of every uuid and token call.
void BM_Lua_fresh_string_36B(benchmark::State& bs) { luaBatch(bs, "string.format('%036d', i)"); }

// The process's peak resident memory so far, in MiB. Read before and after a run: the growth
// is what the run itself needed at its peak (when nothing before it needed as much).
double peakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_Lua_password_hash_defaults(benchmark::State& bs) {
  const double before = peakMiB();
  luaBatch(bs, "password_hash('correct horse battery staple')", 1);
  bs.counters["peak_growth_MiB"] = peakMiB() - before;
}

// The same work without Lua.
const std::string k64(64, 'x'), k1M(1048576, 'y'), kKey(32, 'k');

void BM_Cpp_sha256_64B(benchmark::State& bs) {
  for (auto _ : bs) benchmark::DoNotOptimize(lualibs::HexEncode(*lualibs::Digest("sha256", k64)));
}
void BM_Cpp_sha256_1MiB(benchmark::State& bs) {
  for (auto _ : bs) benchmark::DoNotOptimize(lualibs::HexEncode(*lualibs::Digest("sha256", k1M)));
}
void BM_Cpp_hmac_sha256_64B(benchmark::State& bs) {
  for (auto _ : bs) benchmark::DoNotOptimize(lualibs::HexEncode(*lualibs::Hmac("sha256", kKey, k64)));
}
void BM_Cpp_secure_8_bytes(benchmark::State& bs) {
  unsigned char b[8];
  for (auto _ : bs) {
    (void)lualibs::SecureRandom(b, sizeof b);
    benchmark::DoNotOptimize(b);
  }
}
void BM_Cpp_pcg_next(benchmark::State& bs) {
  lualibs::Pcg128 g = lualibs::Pcg128::FromSeed(42);
  for (auto _ : bs) benchmark::DoNotOptimize(g.Next());
}
void BM_Cpp_secure_16_bytes_hex(benchmark::State& bs) {
  std::string b(16, '\0');
  for (auto _ : bs) {
    (void)lualibs::SecureRandom(b.data(), b.size());
    benchmark::DoNotOptimize(lualibs::HexEncode(b));
  }
}
void BM_Cpp_secure_32_bytes_base64(benchmark::State& bs) {
  std::string b(32, '\0');
  for (auto _ : bs) {
    (void)lualibs::SecureRandom(b.data(), b.size());
    benchmark::DoNotOptimize(lualibs::b64::encode(b, lualibs::b64::kURLSafe));
  }
}
void BM_Cpp_argon2id_defaults(benchmark::State& bs) {
  const std::string salt(16, 's');
  const double before = peakMiB();
  for (auto _ : bs) benchmark::DoNotOptimize(lualibs::HashPassword("correct horse battery staple", salt, {}));
  bs.counters["peak_growth_MiB"] = peakMiB() - before;
}

BENCHMARK(BM_Lua_sha256_64B);
BENCHMARK(BM_Cpp_sha256_64B);
BENCHMARK(BM_Lua_sha256_1MiB);
BENCHMARK(BM_Cpp_sha256_1MiB);
BENCHMARK(BM_Lua_hmac_sha256_64B);
BENCHMARK(BM_Cpp_hmac_sha256_64B);
BENCHMARK(BM_Lua_random_int_secure);
BENCHMARK(BM_Cpp_secure_8_bytes);
BENCHMARK(BM_Lua_random_int_fast);
BENCHMARK(BM_Lua_math_random);
BENCHMARK(BM_Cpp_pcg_next);
BENCHMARK(BM_Lua_uuid);
BENCHMARK(BM_Cpp_secure_16_bytes_hex);
BENCHMARK(BM_Lua_generate_token_32);
BENCHMARK(BM_Cpp_secure_32_bytes_base64);
BENCHMARK(BM_Lua_fresh_string_36B);
// Argon2 runs its lanes on threads of its own: wall time is the figure.
BENCHMARK(BM_Lua_password_hash_defaults)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Cpp_argon2id_defaults)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
