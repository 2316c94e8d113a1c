// Randomised checks of the encoding: valid values survive a round trip, and mutated or random
// bytes never crash or hang the decoder. Inputs that once broke it are kept as fixed cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "common/text.h"
#include "sessions/encoding.h"
#include "sessions/session.h"
#include "sessions/values.h"
#include "test_helpers.h"

namespace {

using sessions_test::fromHex;

// Fixed seed so a failure reproduces; QUILLMIRE_FUZZ_SEED picks another run.
uint64_t seed() {
  const char* s = std::getenv("QUILLMIRE_FUZZ_SEED");
  return s ? std::strtoull(s, nullptr, 10) : 20261221;
}

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string str() {
    std::string s(static_cast<size_t>(below(4) == 0 ? below(200) : below(8)), '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

  double finiteDouble() {
    for (;;) {
      uint64_t bits = rng_();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isnan(d)) return d;  // NaN equals nothing, so it can't be checked by deepEqual
    }
  }

  // A storable value: every kind validate accepts, nested up to depth levels.
  HostValue value(int depth) {
    const int kinds = depth > 0 ? 14 : 9;
    switch (below(kinds)) {
      case 0: return HostValue();
      case 1: return HostValue(below(2) == 1);
      case 2: return HostValue(static_cast<int64_t>(rng_()));
      case 3: return HostValue(finiteDouble());
      case 4: return HostValue(str());
      case 5: { IntArray a(below(5)); for (auto& x : a) x = static_cast<int64_t>(rng_()); return a; }
      case 6: { FloatArray a(below(5)); for (auto& x : a) x = finiteDouble(); return a; }
      case 7: { StringArray a(below(5)); for (auto& x : a) x = str(); return a; }
      case 8: { BoolArray a(below(5)); for (size_t i = 0; i < a.size(); ++i) a[i] = below(2) == 1; return a; }
      case 9: { Array a(below(5)); for (auto& x : a) x = value(depth - 1); return a; }
      case 10: return map(depth - 1);
      case 11: { StringMap m; for (int i = below(4); i > 0; --i) m[str()] = str(); return m; }
      case 12: { IntMap m; for (int i = below(4); i > 0; --i) m[str()] = static_cast<int64_t>(rng_()); return m; }
      default: { MapArray a(below(3)); for (auto& m : a) m = map(depth - 1); return a; }
    }
  }

  Map map(int depth) {
    Map m;
    for (int i = below(5); i > 0; --i) m[str()] = value(depth);
    return m;
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

bool knownDecodeError(const Error& err) {
  return errors::is(err, sessions::ErrBufferTooSmall()) || errors::is(err, sessions::ErrVarintOverflow()) ||
         errors::is(err, sessions::ErrNestedTooDeeply());
}

TEST(EncodingFuzz, ValidValuesSurviveARoundTrip) {
  Gen g(seed());
  int encoded = 0;
  for (int i = 0; i < 3000; ++i) {
    sessions::SessionPtr s = sessions::NewSession(g.str(), g.below(100000));
    s->Data = g.map(3);
    s->FlashData = g.map(1);
    s->OldFlash = g.map(2);
    ASSERT_FALSE(sessions::validate(HostValue(s->Data)));
    Result<std::string> bytes = s->Marshal();
    if (s->SizePlain() > sessions::kMaxEncodedSize) {
      EXPECT_FALSE(bytes.ok());
      continue;
    }
    ASSERT_TRUE(bytes.ok());
    ASSERT_EQ(bytes->size(), s->SizePlain());
    ++encoded;
    Result<sessions::SessionPtr> back = sessions::Unmarshal(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().text();
    ASSERT_EQ((*back)->ID, s->ID);
    ASSERT_TRUE(sessions::deepEqual(HostValue((*back)->Data), HostValue(s->Data))) << "case " << i;
    ASSERT_TRUE(sessions::deepEqual(HostValue((*back)->FlashData), HostValue(s->FlashData)));
    ASSERT_TRUE(sessions::deepEqual(HostValue((*back)->OldFlash), HostValue(s->OldFlash)));
    ASSERT_EQ(sessions::toUnixSeconds((*back)->Expiry), sessions::toUnixSeconds(s->Expiry));
  }
  EXPECT_GT(encoded, 1000) << "the generator should mostly produce sessions that fit";
}

// Decodes input; when it decodes, encoding the result and decoding again must agree.
void checkDecoder(std::string_view input) {
  Result<sessions::SessionPtr> r = sessions::Unmarshal(input);
  if (!r.ok()) {
    ASSERT_TRUE(knownDecodeError(r.error())) << r.error().text();
    return;
  }
  const sessions::Session& s = **r;
  std::vector<uint8_t> buf(s.SizePlain());
  ASSERT_TRUE(s.MarshalPlain(0, buf).ok());
  std::string again(reinterpret_cast<char*>(buf.data()), buf.size());
  Result<sessions::SessionPtr> r2 = sessions::Unmarshal(again);
  ASSERT_TRUE(r2.ok()) << r2.error().text();
  ASSERT_EQ((*r2)->ID, s.ID);
  ASSERT_EQ((*r2)->Data.size(), s.Data.size());
  ASSERT_EQ((*r2)->Expiry, s.Expiry);
}

TEST(EncodingFuzz, MutatedRecordsNeverBreakTheDecoder) {
  Gen g(seed() + 1);
  for (int i = 0; i < 4000; ++i) {
    sessions::SessionPtr s = sessions::NewSession(g.str(), 60);
    s->Data = g.map(2);
    s->FlashData = g.map(1);
    Result<std::string> bytes = s->Marshal();
    if (!bytes.ok()) continue;
    std::string m = *bytes;
    for (int edits = 1 + g.below(4); edits > 0 && !m.empty(); --edits) {
      const size_t at = static_cast<size_t>(g.below(static_cast<int>(m.size())));
      switch (g.below(5)) {
        case 0: m[at] = static_cast<char>(g.below(256)); break;
        case 1: m[at] = static_cast<char>(0xFF); break;
        case 2: m.resize(at); break;
        case 3: m.insert(at, 1, static_cast<char>(g.below(256))); break;
        default: m.insert(at, fromHex("FF FF FF FF FF FF FF FF FF 01")); break;
      }
    }
    SCOPED_TRACE(sessions_test::toHex(m));
    checkDecoder(m);
    HostValue v;
    Error err = sessions::encoding::decodeValue(m, v);
    if (err) {
      ASSERT_TRUE(knownDecodeError(err)) << err.text();
    }
  }
}

TEST(EncodingFuzz, ARecordTakenAsUnchangedIsOneTheDecoderTakesSoToo) {
  // LoadsUnchanged answers for the decoder without decoding: whatever it takes, mutated or
  // not, Unmarshal must take as a live session of that ID with no flash for the next request.
  // A record as written, with plain values and no such flash, it takes; one holding tables or
  // lists it leaves to the decoder.
  Gen g(seed() + 3);
  const sessions::Time now = sessions::Now();
  int taken = 0, takenMutated = 0;
  for (int i = 0; i < 4000; ++i) {
    sessions::SessionPtr s = sessions::NewSession(g.str(), 60);
    s->Data = g.map(0);
    if (g.below(3) == 0) s->Flash(g.str(), HostValue(g.str()));
    if (g.below(2) == 0) s->AdvanceFlash();  // a message shown already: OldFlash
    if (g.below(3) == 0) s->Flash(g.str(), HostValue(g.str()));
    if (g.below(8) == 0) s->OldFlash[g.str()] = g.value(1);
    Result<std::string> bytes = s->Marshal();
    if (!bytes.ok()) continue;
    auto scalars = [](const Map& m) {
      for (const auto& [k, v] : m) {
        const Kind kind = v.kind();
        if (kind != Kind::Nil && kind != Kind::Bool && kind != Kind::Int && kind != Kind::Float && kind != Kind::String) {
          return false;
        }
      }
      return true;
    };
    const bool plain = s->FlashData.empty() && scalars(s->Data) && scalars(s->OldFlash);
    ASSERT_EQ(sessions::LoadsUnchanged(*bytes, s->ID, now), plain) << sessions_test::toHex(*bytes);
    ASSERT_FALSE(sessions::LoadsUnchanged(*bytes, s->ID + "x", now));
    ASSERT_FALSE(sessions::LoadsUnchanged(*bytes, s->ID, s->Expiry + std::chrono::seconds(1)));
    taken += plain;

    std::string m = *bytes;
    for (int edits = 1 + g.below(3); edits > 0 && !m.empty(); --edits) {
      const size_t at = static_cast<size_t>(g.below(static_cast<int>(m.size())));
      switch (g.below(4)) {
        case 0: m[at] = static_cast<char>(g.below(256)); break;
        case 1: m[at] = static_cast<char>(g.below(9)); break;  // another tag, count or length
        case 2: m.resize(at); break;
        default: m.insert(at, 1, static_cast<char>(g.below(9))); break;
      }
    }
    if (!sessions::LoadsUnchanged(m, s->ID, now)) continue;
    ++takenMutated;
    SCOPED_TRACE(sessions_test::toHex(m));
    Result<sessions::SessionPtr> decoded = sessions::Unmarshal(m);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_EQ((*decoded)->ID, s->ID);
    EXPECT_FALSE((*decoded)->ExpiredAt(now));
    EXPECT_TRUE((*decoded)->FlashData.empty());
  }
  // Both halves were exercised.
  EXPECT_GT(taken, 100);
  EXPECT_GT(takenMutated, 100);
}

TEST(EncodingFuzz, RandomBytesNeverBreakTheDecoder) {
  Gen g(seed() + 2);
  // Biased towards small numbers and tags so that the decoder gets past the first field.
  const uint8_t alphabet[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0x7F, 0x80, 0xFF, 0x01, 0x01};
  for (int i = 0; i < 20000; ++i) {
    std::string m(static_cast<size_t>(g.below(120)), '\0');
    for (char& c : m) c = static_cast<char>(g.below(3) == 0 ? g.below(256) : alphabet[g.below(sizeof alphabet)]);
    SCOPED_TRACE(sessions_test::toHex(m));
    checkDecoder(m);
  }
}

// Inputs at the decoder's limits, kept as fixed cases.
TEST(EncodingFuzz, RegressionInputs) {
  const char* cases[] = {
      // ID length 0, Data with a huge count of (empty key, nil) pairs that runs out of input.
      "00 FF FF FF FF FF FF FF FF FF 01 00 00 00 00",
      // Nested lists whose counts claim far more elements than there are bytes.
      "00 01 00 07 FF FF FF FF 0F 07 FF FF FF FF 0F 07",
      // A time field cut short after all three maps.
      "00 00 01 01 01 01 00 01 01 01 01 00 01 01 01 01 01 02 03",
      // Times far outside the clock's range decode (clamped) instead of overflowing.
      "00 00 01 01 01 01 00 01 01 01 01 00 01 01 01 01"
      " FF FF FF FF FF FF FF 7F 00 00 00 00 00 00 00 80 FF FF FF FF FF FF FF FF 00 00 00 00 00 00 00 00",
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    checkDecoder(fromHex(hex));
  }
  auto clamped = sessions::Unmarshal(fromHex(cases[3]));
  ASSERT_TRUE(clamped.ok());
  EXPECT_GT((*clamped)->CreatedAt, sessions::Now());
  EXPECT_LT((*clamped)->UpdatedAt, sessions::fromUnixSeconds(-1000000000));
  EXPECT_EQ((*clamped)->LastUsed, sessions::fromUnixSeconds(-1));
  EXPECT_EQ((*clamped)->Expiry, sessions::fromUnixSeconds(0));
  EXPECT_TRUE((*clamped)->IsExpired());
}

}  // namespace
