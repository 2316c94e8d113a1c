// Session encoding and manager costs for a typical session: a user id, a name, a few flags and
// one flash message.
#include <benchmark/benchmark.h>

#include <string>

#include "sessions/manager.h"
#include "sessions/session.h"

namespace {

sessions::SessionPtr typicalSession() {
  sessions::SessionPtr s = sessions::NewSession("V1StGXR8_Z5jdHi6B-myT", 86400);
  s->Data["user_id"] = 1234567;
  s->Data["name"] = "Ada Lovelace";
  s->Data["is_admin"] = false;
  s->Data["verified"] = true;
  s->Data["theme_dark"] = true;
  s->Data["_csrf_token"] = "3q2-7wJkq0cV5yP1vZbXgHfLrTn8sUeA";
  s->FlashData["success"] = "Your profile has been saved.";
  return s;
}

void BM_Marshal(benchmark::State& state) {
  auto s = typicalSession();
  for (auto _ : state) {
    auto bytes = s->Marshal();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(std::to_string(s->SizePlain()) + " bytes");
}
BENCHMARK(BM_Marshal);

void BM_MarshalPooled(benchmark::State& state) {
  auto s = typicalSession();
  for (auto _ : state) {
    auto enc = s->MarshalPooled();
    benchmark::DoNotOptimize(enc->bytes().data());
  }
}
BENCHMARK(BM_MarshalPooled);

void BM_Unmarshal(benchmark::State& state) {
  const std::string bytes = *typicalSession()->Marshal();
  for (auto _ : state) {
    auto s = sessions::Unmarshal(bytes);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Unmarshal);

// A request whose session did not change: one lookup, one decode, the cookie.
void BM_LoadAndApplyUnchanged(benchmark::State& state) {
  sessions::SessionManager m(1000);
  auto created = m.CreateSession();
  std::string id = created->ID;
  {
    auto s = m.GetSession(id);
    auto t = typicalSession();
    t->ID = id;
    *s = *t;
    s->Set("user_id", 7);  // dirty, so Apply stores the typical data
    http::Response r;
    m.ApplySessionCookie(r, *s);
  }
  http::Response resp;
  for (auto _ : state) {
    resp.headers.clear();
    auto s = m.GetSession(id);
    m.ApplySessionCookie(resp, *s);
    benchmark::DoNotOptimize(resp.headers.data());
  }
}
BENCHMARK(BM_LoadAndApplyUnchanged)->ThreadRange(1, 8);

void BM_CreateSession(benchmark::State& state) {
  sessions::SessionManager m(100000);
  for (auto _ : state) {
    auto s = m.CreateSession();
    benchmark::DoNotOptimize(s.get());
  }
}
BENCHMARK(BM_CreateSession);

}  // namespace
