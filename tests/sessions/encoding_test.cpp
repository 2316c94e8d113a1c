// The binary layout of session values and records, byte for byte, and the decoder's behaviour
// on truncated and malformed input.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "common/text.h"
#include "sessions/encoding.h"
#include "sessions/session.h"
#include "sessions/values.h"
#include "test_helpers.h"

namespace {

using sessions_test::fromHex;
using sessions_test::toHex;
namespace enc = sessions::encoding;

// One value and the full encoding expected for it. The spacing in hex is free, because the test
// passes it through fromHex before comparing.
struct LayoutCase {
  const char* name;
  HostValue value;
  const char* hex;
};

// A value is a tag byte followed by its payload; numbers take eight bytes, low byte first. A table
// or list holds a count, its entries and four closing 01 bytes. "table with abc" reads as tag 06,
// count 01, key 01 6B, value 01 03 61 62 63, then 01 01 01 01. Typed arrays and maps share the
// tags of the mixed ones, so their element type is not recorded. A kind with no layout of its own
// is written as a fixed seven-character string instead of failing.
TEST(ValueEncoding, ExactBytesAndSizes) {
  const LayoutCase cases[] = {
      {"nil", HostValue(), "00"},
      {"true", HostValue(true), "04 01"},
      {"false", HostValue(false), "04 00"},
      {"int 1", HostValue(1), "02 01 00 00 00 00 00 00 00"},
      {"int -2", HostValue(-2), "02 FE FF FF FF FF FF FF FF"},
      {"int max", HostValue(std::numeric_limits<int64_t>::max()), "02 FF FF FF FF FF FF FF 7F"},
      {"float 1.5", HostValue(1.5), "03 00 00 00 00 00 00 F8 3F"},
      {"float -0", HostValue(-0.0), "03 00 00 00 00 00 00 00 80"},
      {"string abc", HostValue("abc"), "01 03 61 62 63"},
      {"empty string", HostValue(""), "01 00"},
      {"table with abc", HostValue(Map{{"k", "abc"}}), "06 01 01 6B 01 03 61 62 63 01 01 01 01"},
      {"empty table", HostValue(Map{}), "06 00 01 01 01 01"},
      {"list", HostValue(Array{1, "a", HostValue()}),
       "07 03 02 01 00 00 00 00 00 00 00 01 01 61 00 01 01 01 01"},
      {"empty list", HostValue(Array{}), "07 00 01 01 01 01"},
      {"integer array as list", HostValue(IntArray{7}), "07 01 02 07 00 00 00 00 00 00 00 01 01 01 01"},
      {"float array as list", HostValue(FloatArray{1.5}), "07 01 03 00 00 00 00 00 00 F8 3F 01 01 01 01"},
      {"bool array as list", HostValue(BoolArray{true, false}), "07 02 04 01 04 00 01 01 01 01"},
      {"string array as list", HostValue(StringArray{"x", ""}), "07 02 01 01 78 01 00 01 01 01 01"},
      {"string map as table", HostValue(StringMap{{"a", "b"}}), "06 01 01 61 01 01 62 01 01 01 01"},
      {"integer map as table", HostValue(IntMap{{"a", 5}}), "06 01 01 61 02 05 00 00 00 00 00 00 00 01 01 01 01"},
      {"map array as list of tables", HostValue(MapArray{Map{}}), "07 01 06 00 01 01 01 01 01 01 01 01"},
      {"unsupported kind", HostValue(IntKeyMap{{1, 1}}), "01 07 75 6E 6B 6E 6F 77 6E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = enc::encodeValue(c.value);
    EXPECT_EQ(toHex(bytes), toHex(fromHex(c.hex)));
    // The size is worked out without encoding, and callers allocate buffers from such sizes, so a
    // change to the layout has to be made in both places.
    EXPECT_EQ(enc::valueSize(c.value), bytes.size());
  }
}

// Lengths are varints, so 200 needs two bytes: the low seven bits are 72 (0x48), written as C8
// with the continuation bit set, and the remaining 1 follows as 01.
TEST(ValueEncoding, LongStringsCarryAMultiByteLength) {
  std::string s(200, 'z');
  std::string bytes = enc::encodeValue(HostValue(s));
  ASSERT_EQ(bytes.size(), 1u + 2u + 200u);
  EXPECT_EQ(toHex(bytes.substr(0, 3)), "01 C8 01");
  HostValue back;
  // decodeValue returns an Error that tests true on failure, so false here means the value was
  // decoded.
  ASSERT_FALSE(enc::decodeValue(bytes, back));
  EXPECT_EQ(back, HostValue(s));
}

struct VarintCase {
  uint64_t value;
  const char* hex;
};

// Each byte carries seven bits, lowest group first, and its top bit says that another byte
// follows. 300 is 2 * 128 + 44, so it becomes AC (44 plus 0x80) and then 02. The 64-bit maximum
// fills nine bytes with 63 bits and leaves one bit for a tenth, which is why it ends in 01.
TEST(Varint, Unsigned128BitGroupsLowFirst) {
  const VarintCase cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16384, "80 80 01"},
      {std::numeric_limits<uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    // The longest varint takes ten bytes, so 16 leave room to spare.
    uint8_t buf[16];
    size_t end = enc::putVarint(buf, 0, c.value);
    EXPECT_EQ(end, enc::varintSize(c.value));
    std::string bytes(reinterpret_cast<char*>(buf), end);
    EXPECT_EQ(toHex(bytes), toHex(fromHex(c.hex)));
    enc::Reader r(bytes);
    uint64_t back = 0;
    ASSERT_FALSE(enc::readVarint(r, back));
    EXPECT_EQ(back, c.value);
    // The reader must stop right after the varint, since whatever field comes next is read from
    // that position.
    EXPECT_EQ(r.pos, bytes.size());
  }
}

// An input with either the error it must give or the value it must decode to. For an input that
// decodes, consumed 0 means that value is not compared and the whole input must be used up.
struct DecodeCase {
  const char* name;
  std::string bytes;
  const Error* error;  // null: decodes
  HostValue value;     // when it decodes
  size_t consumed;     // when it decodes
};

// Builds lists of one element inside each other around a nil. Each level adds two opening bytes
// and four trailer bytes, so nested(1) is 07 01 00 01 01 01 01 and the total is 6 * levels + 1
// bytes.
std::string nested(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += fromHex("07 01");
  s += fromHex("00");
  for (int i = 0; i < levels; ++i) s += fromHex("01 01 01 01");
  return s;
}

// Lengths and counts come from the input, so even the largest must end in an error and not in a
// wrapped position or a huge allocation. In a varint the tenth byte has room for one bit only: 02
// there, or a further continuation, is an overflow, while input that stops early is a short
// buffer. An unknown tag takes just its own byte, so in 07 02 09 04 01 the 09 becomes nil and 04
// 01 is read as the second element, true.
TEST(ValueDecoding, MalformedInputEndsInAnErrorOrNil) {
  const Error* small = &sessions::ErrBufferTooSmall();
  const Error* overflow = &sessions::ErrVarintOverflow();
  const Error* deep = &sessions::ErrNestedTooDeeply();
  const DecodeCase cases[] = {
      {"empty input", "", small, {}, 0},
      {"string without length", fromHex("01"), small, {}, 0},
      {"string shorter than its length", fromHex("01 05 61 62"), small, {}, 0},
      {"string with a huge length", fromHex("01 FF FF FF FF FF FF FF FF 7F"), small, {}, 0},
      {"string with the largest length", fromHex("01 FF FF FF FF FF FF FF FF FF 01 61"), small, {}, 0},
      {"length varint runs out", fromHex("01 80 80"), small, {}, 0},
      {"tenth varint byte 2", fromHex("01 80 80 80 80 80 80 80 80 80 02"), overflow, {}, 0},
      {"tenth varint byte continues", fromHex("01 FF FF FF FF FF FF FF FF FF FF 01"), overflow, {}, 0},
      {"int short", fromHex("02 01 02 03"), small, {}, 0},
      {"float short", fromHex("03 00 00 00 00 00 00 F8"), small, {}, 0},
      {"bool without byte", fromHex("04"), small, {}, 0},
      {"table missing entries", fromHex("06 02 01 61 00"), small, {}, 0},
      {"table missing trailer", fromHex("06 00 01 01 01"), small, {}, 0},
      {"table with a huge count", fromHex("06 FF FF FF FF FF FF FF FF FF 01 00 00"), small, {}, 0},
      {"list with a huge count", fromHex("07 FF FF FF FF FF FF FF FF FF 01 00 00 00"), small, {}, 0},
      {"list missing trailer", fromHex("07 01 00 01 01"), small, {}, 0},
      {"nesting beyond the limit", nested(sessions::kMaxDecodeDepth + 1), deep, {}, 0},
      {"bool byte 2 is false", fromHex("04 02"), nullptr, HostValue(false), 2},
      {"bool byte 1 is true", fromHex("04 01"), nullptr, HostValue(true), 2},
      {"unknown tag is nil and one byte", fromHex("09 04 01"), nullptr, HostValue(), 1},
      {"tag 255 is nil", fromHex("FF"), nullptr, HostValue(), 1},
      {"bytes decode as a string", fromHex("05 02 00 FF"), nullptr, HostValue(std::string("\0\xFF", 2)), 4},
      {"repeated key keeps the later value", fromHex("06 02 01 61 02 01 00 00 00 00 00 00 00 01 61 04 01 01 01 01 01"),
       nullptr, HostValue(Map{{"a", true}}), 21},
      {"trailer bytes are not checked", fromHex("07 00 AA BB CC DD"), nullptr, HostValue(Array{}), 6},
      {"non-minimal varint accepted", fromHex("01 83 00 61 62 63"), nullptr, HostValue("abc"), 6},
      {"unknown tag inside a list", fromHex("07 02 09 04 01 01 01 01 01"), nullptr, HostValue(Array{HostValue(), true}), 9},
      {"nesting at the limit", nested(sessions::kMaxDecodeDepth), nullptr, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostValue out;
    size_t consumed = 0;
    Error err = enc::decodeValue(c.bytes, out, &consumed);
    if (c.error) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(errors::is(err, *c.error)) << err.text();
    } else {
      ASSERT_FALSE(err) << err.text();
      if (c.consumed != 0) {
        EXPECT_TRUE(sessions::deepEqual(out, c.value)) << fmt::format("{}", out);
        EXPECT_EQ(consumed, c.consumed);
      } else {
        // Used for nesting at the limit, where the expected value would be awkward to write out;
        // reaching the end shows that the trailers of all levels were read.
        EXPECT_EQ(consumed, c.bytes.size());
      }
    }
  }
}

// The first and third texts belong to different errors: MarshalPlain gives "buffer too small" when
// the caller's buffer lacks room, Marshal gives "reuse buffer too small" when a record exceeds its
// limit.
TEST(ValueDecoding, ErrorTexts) {
  EXPECT_EQ(sessions::ErrBufferTooSmall().text(), "buffer too small");
  EXPECT_EQ(sessions::ErrVarintOverflow().text(), "varint overflows a 64-bit integer");
  EXPECT_EQ(sessions::ErrReuseBufferTooSmall().text(), "reuse buffer too small");
}

// A session with fixed times so that whole records can be compared byte for byte.
sessions::SessionPtr fixedSession(std::string id) {
  // All four times are overwritten below, so nothing from the clock reaches the encoded bytes.
  sessions::SessionPtr s = sessions::NewSession(id, 0);
  // The extra 700 ms must vanish in the record, which stores whole seconds. The other times differ
  // from each other so that swapped fields would show.
  s->CreatedAt = sessions::fromUnixSeconds(1700000000) + std::chrono::milliseconds(700);
  s->UpdatedAt = sessions::fromUnixSeconds(1700000001);
  s->LastUsed = sessions::fromUnixSeconds(1700000002);
  s->Expiry = sessions::fromUnixSeconds(1700086400);
  return s;
}

// The 69 bytes are 1 for the ID length, 21 for the ID, 3 * 5 for the empty maps and 4 * 8 for the
// times. The maps carry no tag here, unlike a table value, because their place in the record
// already tells what they are.
TEST(SessionEncoding, EmptySessionIs69BytesInFieldOrder) {
  const std::string id = "abcdefghijklmnopqrstu";
  auto s = fixedSession(id);
  EXPECT_EQ(s->SizePlain(), 69u);
  Result<std::string> bytes = s->Marshal();
  ASSERT_TRUE(bytes.ok()) << bytes.error().text();
  // 1700000000 = 0x6553F100, 1700086400 = 0x65554280.
  const std::string expected = fromHex("15") + id +
                               fromHex("00 01 01 01 01  00 01 01 01 01  00 01 01 01 01"
                                       "00 F1 53 65 00 00 00 00"
                                       "01 F1 53 65 00 00 00 00"
                                       "02 F1 53 65 00 00 00 00"
                                       "80 42 55 65 00 00 00 00");
  EXPECT_EQ(toHex(*bytes), toHex(expected));
}

// Each map gets a different key and value type, so writing two of them in the wrong order changes
// the bytes.
TEST(SessionEncoding, MapsAppearInDataFlashOldFlashOrder) {
  auto s = fixedSession("id");
  s->Data["d"] = 1;
  s->FlashData["f"] = "x";
  s->OldFlash["o"] = true;
  Result<std::string> bytes = s->Marshal();
  ASSERT_TRUE(bytes.ok());
  const std::string expected = fromHex("02 69 64"
                                       "01 01 64 02 01 00 00 00 00 00 00 00 01 01 01 01"
                                       "01 01 66 01 01 78 01 01 01 01"
                                       "01 01 6F 04 01 01 01 01 01");
  EXPECT_EQ(toHex(bytes->substr(0, expected.size())), toHex(expected));
  // The remaining 32 bytes are the four times, which the previous test compares in full.
  EXPECT_EQ(bytes->size(), expected.size() + 32);
  EXPECT_EQ(s->SizePlain(), bytes->size());
}

// -1.5 s must be stored as -2 (FE FF ...). Plain integer division would cut towards zero and give
// -1.
TEST(SessionEncoding, TimesBeforeTheEpochRoundDown) {
  auto s = fixedSession("x");
  s->CreatedAt = sessions::fromUnixSeconds(-2) + std::chrono::milliseconds(500);  // -1.5 s
  Result<std::string> bytes = s->Marshal();
  ASSERT_TRUE(bytes.ok());
  // The first time starts at 17: one length byte, one ID byte and 15 bytes of empty maps.
  EXPECT_EQ(toHex(bytes->substr(17, 8)), "FE FF FF FF FF FF FF FF");
}

TEST(SessionEncoding, RoundTripKeepsValuesAndWholeSecondTimes) {
  auto s = fixedSession("roundtrip-id");
  HostValue nestedValue(Array{Map{{"inner", Array{1, 2.5, "three", HostValue(), false}}}});
  s->Data["nested"] = nestedValue;
  s->Data["ints"] = IntArray{1, -2, 3};
  s->Data["strings"] = StringMap{{"a", "b"}};
  s->FlashData["success"] = "saved";
  s->OldFlash["info"] = Map{{"n", 1}};
  Result<std::string> bytes = s->Marshal();
  ASSERT_TRUE(bytes.ok());
  Result<sessions::SessionPtr> back = sessions::Unmarshal(*bytes);
  ASSERT_TRUE(back.ok()) << back.error().text();
  const sessions::Session& b = **back;
  EXPECT_EQ(b.ID, "roundtrip-id");
  // The typed array and string map set above come back as mixed ones, so this relies on deepEqual
  // comparing contents across those kinds.
  EXPECT_TRUE(sessions::deepEqual(HostValue(b.Data), HostValue(s->Data)));
  EXPECT_TRUE(sessions::deepEqual(HostValue(b.FlashData), HostValue(s->FlashData)));
  EXPECT_TRUE(sessions::deepEqual(HostValue(b.OldFlash), HostValue(s->OldFlash)));
  EXPECT_TRUE(b.Data.at("ints").is<Array>()) << "lists decode as mixed arrays";
  // CreatedAt was set 700 ms later than this; the other times were whole seconds and return
  // unchanged.
  EXPECT_EQ(b.CreatedAt, sessions::fromUnixSeconds(1700000000));
  EXPECT_EQ(b.UpdatedAt, s->UpdatedAt);
  EXPECT_EQ(b.LastUsed, s->LastUsed);
  EXPECT_EQ(b.Expiry, s->Expiry);
  // Loading a record must not count as a change to the session.
  EXPECT_FALSE(b.IsDirty());
}

// NaN is unequal even to itself, so the bit patterns are compared instead of the doubles.
TEST(SessionEncoding, NaNKeepsItsBits) {
  auto s = fixedSession("n");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  s->Data["x"] = nan;
  auto back = sessions::Unmarshal(*s->Marshal());
  ASSERT_TRUE(back.ok());
  const double got = (*back)->Data.at("x").get<double>();
  EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(nan));
}

// The record has no end mark, so bytes after it go unnoticed. It ends in a fixed eight-byte time,
// so no shorter prefix can be complete, and each cut must be reported as a short buffer, not as
// some other error.
TEST(SessionEncoding, TrailingBytesAreIgnoredAndEveryTruncationFails) {
  auto s = fixedSession("trunc");
  s->Data["k"] = Array{"v", 1, Map{{"z", 2.0}}};
  s->FlashData["f"] = true;
  std::string bytes = *s->Marshal();
  auto extended = sessions::Unmarshal(bytes + "garbage");
  ASSERT_TRUE(extended.ok());
  EXPECT_TRUE(sessions::deepEqual(HostValue((*extended)->Data), HostValue(s->Data)));
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    auto r = sessions::Unmarshal(bytes.substr(0, n));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::is(r.error(), sessions::ErrBufferTooSmall())) << r.error().text();
  }
}

TEST(SessionEncoding, MarshalRefusesMoreThan4096Bytes) {
  auto s = fixedSession("big");
  // Adding the entry leaves the map's count at one byte, so only these five bytes come on top. The
  // empty record is 51 bytes (1 + 3 + 15 + 32), the overhead 56 and the string 4040 long, a length
  // that fits a two-byte varint.
  const size_t overhead = s->SizePlain() + 1 /*key*/ + 1 /*key length*/ + 1 /*tag*/ + 2 /*length*/;
  s->Data["k"] = std::string(4096 - overhead, 'x');
  // Checks the arithmetic above first, so that the limit is really tested at exactly 4096 and then
  // at 4097.
  ASSERT_EQ(s->SizePlain(), 4096u);
  Result<std::string> fits = s->Marshal();
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->size(), 4096u);
  s->Data["k"] = std::string(4096 - overhead + 1, 'x');
  Result<std::string> tooBig = s->Marshal();
  ASSERT_FALSE(tooBig.ok());
  EXPECT_TRUE(errors::is(tooBig.error(), sessions::ErrReuseBufferTooSmall()));
  EXPECT_EQ(tooBig.error().text(), "reuse buffer too small");
}

// MarshalPlain and UnmarshalPlain take a start position and return the position after the record,
// not the number of bytes handled.
TEST(SessionEncoding, MarshalPlainWritesAtAPositionAndChecksRoom) {
  auto s = fixedSession("pos");
  s->Data["a"] = "b";
  std::vector<uint8_t> buf(10 + s->SizePlain(), 0xEE);
  Result<size_t> end = s->MarshalPlain(10, buf);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, buf.size());
  // The byte just before the start keeps its filler, so nothing was written ahead of the position.
  EXPECT_EQ(buf[9], 0xEE);
  std::string bytes(reinterpret_cast<char*>(buf.data()), buf.size());
  sessions::Session back;
  Result<size_t> readEnd = back.UnmarshalPlain(10, bytes);
  ASSERT_TRUE(readEnd.ok());
  EXPECT_EQ(*readEnd, buf.size());
  EXPECT_EQ(back.Data.at("a"), HostValue("b"));
  // Starting one byte later leaves the same buffer one byte short.
  Result<size_t> tooSmall = s->MarshalPlain(11, buf);
  ASSERT_FALSE(tooSmall.ok());
  EXPECT_EQ(tooSmall.error().text(), "buffer too small");
}

}  // namespace
