/*
 * Turns host values into a tagged binary form and back. Encoding takes two passes: the size
 * functions add up the exact byte count, then the put functions write into a buffer of that size
 * without checking bounds, each taking a position and returning the next one. Both passes branch
 * on the same kinds and must change together, or a write runs past the buffer or leaves bytes
 * unused. Decoding moves a Reader through the input, checks the remaining length before taking
 * bytes, and reports failure as an Error or, in the take and skip helpers, as false. Tables and
 * lists recurse through readValue, which counts their depth in the Reader.
 */
#include "sessions/encoding.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sessions {

// Built on the first call and shared afterwards; a function-local static is initialised once even
// when threads race to it.
const Error& ErrBufferTooSmall() {
  static const Error e = errors::New("buffer too small");
  return e;
}
const Error& ErrVarintOverflow() {
  static const Error e = errors::New("varint overflows a 64-bit integer");
  return e;
}
const Error& ErrNestedTooDeeply() {
  static const Error e = errors::New("value nested too deeply");
  return e;
}

namespace encoding {
namespace {

constexpr size_t kTrailerSize = 4;
// Shared by integers and floats, so the size of a numeric array is a multiplication instead of a
// walk over its elements.
constexpr size_t kFixedValueSize = 9;         // tag + 8 bytes
constexpr std::string_view kUnknownText = "unknown";  // written for kinds a session can't hold

inline size_t putTag(uint8_t* buf, size_t pos, Tag t) noexcept {
  buf[pos] = static_cast<uint8_t>(t);
  return pos + 1;
}

inline size_t putTrailer(uint8_t* buf, size_t pos) noexcept {
  std::memset(buf + pos, 1, kTrailerSize);
  return pos + kTrailerSize;
}

inline size_t taggedStringSize(std::string_view s) noexcept { return 1 + stringSize(s); }

// Counts what putTableBody writes: the entry count, the entries and the trailer. The table tag is
// left out, because mapSize measures a bare map; valueSize adds 1 for it. A map holding "a" = true
// takes 1 + 4 for count and trailer, 2 for the key and 2 for the value, so 9 bytes, or 10 as a
// tagged value.
template <class M>
size_t tableBodySize(const M& m) noexcept {
  size_t n = varintSize(m.size()) + kTrailerSize;
  for (const auto& [key, value] : m) {
    n += stringSize(key);
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, HostValue>) {
      n += valueSize(value);
    } else if constexpr (std::is_same_v<V, std::string>) {
      n += taggedStringSize(value);
    } else {
      n += kFixedValueSize;  // integer-valued map
    }
  }
  return n;
}

// Everything in a list except its elements, trailer included although that is written last. An
// empty list takes 1 + 1 + 4 = 6 bytes.
size_t listHeaderSize(size_t count) noexcept { return 1 + varintSize(count) + kTrailerSize; }

inline size_t putInt(uint8_t* buf, size_t pos, int64_t i) noexcept {
  pos = putTag(buf, pos, Tag::Int);
  return putFixed64(buf, pos, static_cast<uint64_t>(i));
}
inline size_t putFloat(uint8_t* buf, size_t pos, double d) noexcept {
  pos = putTag(buf, pos, Tag::Float);
  // The bit pattern is stored, not a converted number, so negative zero and NaN payloads keep
  // their bits.
  return putFixed64(buf, pos, std::bit_cast<uint64_t>(d));
}
inline size_t putBool(uint8_t* buf, size_t pos, bool b) noexcept {
  pos = putTag(buf, pos, Tag::Bool);
  buf[pos] = b ? 1 : 0;
  return pos + 1;
}
inline size_t putTaggedString(uint8_t* buf, size_t pos, std::string_view s) noexcept {
  pos = putTag(buf, pos, Tag::String);
  return putString(buf, pos, s);
}

// The mapped type is chosen at compile time, so string and integer maps are written without
// wrapping each value in a HostValue. The bytes have the same layout as a general map, and readMap
// decodes all of them into a Map.
template <class M>
size_t putTableBody(uint8_t* buf, size_t pos, const M& m) noexcept {
  pos = putVarint(buf, pos, m.size());
  for (const auto& [key, value] : m) {
    pos = putString(buf, pos, key);
    using V = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<V, HostValue>) {
      pos = putValue(buf, pos, value);
    } else if constexpr (std::is_same_v<V, std::string>) {
      pos = putTaggedString(buf, pos, value);
    } else {
      pos = putInt(buf, pos, value);
    }
  }
  return putTrailer(buf, pos);
}

// Writes a list of any element type; put(buf, pos, element) writes one tagged element.
template <class C, class Put>
size_t putList(uint8_t* buf, size_t pos, const C& c, Put put) noexcept {
  pos = putTag(buf, pos, Tag::List);
  pos = putVarint(buf, pos, c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    // Naming the element type matters for containers whose operator[] returns a proxy, as
    // std::vector<bool> does: the reference then binds to a converted temporary that lives until
    // the end of the iteration.
    const typename C::value_type& e = c[i];
    pos = put(buf, pos, e);
  }
  return putTrailer(buf, pos);
}

// Checks that the trailer's bytes are there and steps over them; their values are not compared. On
// false the position has not moved.
bool takeTrailer(Reader& r) {
  if (r.remaining() < kTrailerSize) return false;
  r.pos += kTrailerSize;
  return true;
}

Error skipTrailer(Reader& r) {
  if (!takeTrailer(r)) return ErrBufferTooSmall();
  return {};
}

// Stops at the first bad element, leaving the earlier ones in out; readValue then drops the
// partial array. The element kind is not stored, so an integer array comes back as a general Array
// of integers.
Error readList(Reader& r, Array& out) {
  uint64_t count = 0;
  if (Error err = readVarint(r, count)) return err;
  // Every element takes at least one byte: never reserve more than the input could hold.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining())));
  for (uint64_t i = 0; i < count; ++i) {
    HostValue v;
    if (Error err = readValue(r, v)) return err;
    out.push_back(std::move(v));
  }
  return skipTrailer(r);
}

}  // namespace

// Seven bits of the number go into each byte: 127 takes one byte, 128 takes two, and the largest
// 64-bit value takes ten.
size_t varintSize(uint64_t x) noexcept {
  size_t n = 1;
  while (x >= 0x80) {
    x >>= 7;
    ++n;
  }
  return n;
}

size_t stringSize(std::string_view s) noexcept { return varintSize(s.size()) + s.size(); }

size_t mapSize(const Map& m) noexcept { return tableBodySize(m); }

// Must agree with putValue case by case, since encodeValue allocates exactly this many bytes.
// Three integers in an IntArray give 6 + 3 * 9 = 33.
size_t valueSize(const HostValue& v) noexcept {
  switch (v.kind()) {
    case Kind::Nil: return 1;
    case Kind::Bool: return 2;
    case Kind::Int:
    case Kind::Float: return kFixedValueSize;
    case Kind::String: return taggedStringSize(v.get<std::string>());
    case Kind::Map: return 1 + tableBodySize(v.get<Map>());
    case Kind::StringMap: return 1 + tableBodySize(v.get<StringMap>());
    case Kind::IntMap: return 1 + tableBodySize(v.get<IntMap>());
    case Kind::Array: {
      const Array& a = v.get<Array>();
      size_t n = listHeaderSize(a.size());
      for (const HostValue& e : a) n += valueSize(e);
      return n;
    }
    case Kind::IntArray: {
      size_t c = v.get<IntArray>().size();
      return listHeaderSize(c) + c * kFixedValueSize;
    }
    case Kind::FloatArray: {
      size_t c = v.get<FloatArray>().size();
      return listHeaderSize(c) + c * kFixedValueSize;
    }
    case Kind::BoolArray: {
      size_t c = v.get<BoolArray>().size();
      return listHeaderSize(c) + c * 2;
    }
    case Kind::StringArray: {
      const StringArray& a = v.get<StringArray>();
      size_t n = listHeaderSize(a.size());
      for (const std::string& s : a) n += taggedStringSize(s);
      return n;
    }
    case Kind::MapArray: {
      const MapArray& a = v.get<MapArray>();
      size_t n = listHeaderSize(a.size());
      for (const Map& m : a) n += 1 + tableBodySize(m);
      return n;
    }
    case Kind::IntKeyMap: break;
  }
  // Reached by IntKeyMap, which is stored as the text "unknown": 1 tag byte, 1 length byte and 7
  // characters. Decoding gives back that string, not a map.
  return taggedStringSize(kUnknownText);
}

// Lowest seven bits first, with the high bit set on each byte but the last. 300 is written as 0xAC
// (44 with the high bit), then 300 >> 7 = 2 as 0x02.
size_t putVarint(uint8_t* buf, size_t pos, uint64_t x) noexcept {
  while (x >= 0x80) {
    buf[pos++] = static_cast<uint8_t>(x) | 0x80;
    x >>= 7;
  }
  buf[pos++] = static_cast<uint8_t>(x);
  return pos;
}

size_t putFixed64(uint8_t* buf, size_t pos, uint64_t x) noexcept {
  // Shifting fixes the order as least significant byte first, whatever the byte order of the
  // machine.
  for (int i = 0; i < 8; ++i) buf[pos + i] = static_cast<uint8_t>(x >> (8 * i));
  return pos + 8;
}

size_t putString(uint8_t* buf, size_t pos, std::string_view s) noexcept {
  pos = putVarint(buf, pos, s.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!s.empty()) std::memcpy(buf + pos, s.data(), s.size());
  return pos + s.size();
}

size_t putMap(uint8_t* buf, size_t pos, const Map& m) noexcept { return putTableBody(buf, pos, m); }

size_t putValue(uint8_t* buf, size_t pos, const HostValue& v) noexcept {
  switch (v.kind()) {
    case Kind::Nil: return putTag(buf, pos, Tag::Nil);
    case Kind::Bool: return putBool(buf, pos, v.get<bool>());
    case Kind::Int: return putInt(buf, pos, v.get<int64_t>());
    case Kind::Float: return putFloat(buf, pos, v.get<double>());
    case Kind::String: return putTaggedString(buf, pos, v.get<std::string>());
    // The inner putTag runs first as an argument, and the position it returns is where the body
    // starts.
    case Kind::Map: return putTableBody(buf, putTag(buf, pos, Tag::Table), v.get<Map>());
    case Kind::StringMap: return putTableBody(buf, putTag(buf, pos, Tag::Table), v.get<StringMap>());
    case Kind::IntMap: return putTableBody(buf, putTag(buf, pos, Tag::Table), v.get<IntMap>());
    case Kind::Array:
      return putList(buf, pos, v.get<Array>(), [](uint8_t* b, size_t p, const HostValue& e) { return putValue(b, p, e); });
    case Kind::IntArray:
      return putList(buf, pos, v.get<IntArray>(), [](uint8_t* b, size_t p, int64_t e) { return putInt(b, p, e); });
    case Kind::FloatArray:
      return putList(buf, pos, v.get<FloatArray>(), [](uint8_t* b, size_t p, double e) { return putFloat(b, p, e); });
    case Kind::BoolArray:
      return putList(buf, pos, v.get<BoolArray>(), [](uint8_t* b, size_t p, bool e) { return putBool(b, p, e); });
    case Kind::StringArray:
      return putList(buf, pos, v.get<StringArray>(),
                     [](uint8_t* b, size_t p, const std::string& e) { return putTaggedString(b, p, e); });
    case Kind::MapArray:
      return putList(buf, pos, v.get<MapArray>(), [](uint8_t* b, size_t p, const Map& e) {
        return putTableBody(b, putTag(b, p, Tag::Table), e);
      });
    case Kind::IntKeyMap: break;
  }
  return putTaggedString(buf, pos, kUnknownText);
}

// Reverses putVarint: 0xAC 0x02 gives 44 | (2 << 7) = 300. On failure out is left unset, but the
// bytes already read stay consumed.
Error readVarint(Reader& r, uint64_t& out) {
  // Counts and lengths mostly fit one byte.
  if (r.pos < r.size && r.data[r.pos] < 0x80) {
    out = r.data[r.pos++];
    return {};
  }
  uint64_t x = 0;
  unsigned shift = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.pos >= r.size) return ErrBufferTooSmall();
    const uint8_t b = r.data[r.pos++];
    // The tenth byte may only carry the top bit of a 64-bit value.
    if (i == 9 && b > 1) return ErrVarintOverflow();
    if (b < 0x80) {
      out = x | (static_cast<uint64_t>(b) << shift);
      return {};
    }
    x |= static_cast<uint64_t>(b & 0x7f) << shift;
    shift += 7;
  }
  return ErrVarintOverflow();  // not reached: the tenth byte ends the loop above
}

// Input and position stay untouched on false. The memcpy allows any alignment, and the swap on
// big-endian machines matches the byte order putFixed64 writes.
bool takeFixed64(Reader& r, uint64_t& out) noexcept {
  if (r.remaining() < 8) return false;
  uint64_t x;
  std::memcpy(&x, r.data + r.pos, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  r.pos += 8;
  out = x;
  return true;
}

Error readFixed64(Reader& r, uint64_t& out) {
  if (!takeFixed64(r, out)) return ErrBufferTooSmall();
  return {};
}

Error readString(Reader& r, std::string& out) {
  uint64_t len = 0;
  if (Error err = readVarint(r, len)) return err;
  // Comparing with what remains, instead of adding len to the position, cannot overflow, and it
  // proves that the casts to size_t below lose nothing.
  if (len > r.remaining()) return ErrBufferTooSmall();
  out.assign(reinterpret_cast<const char*>(r.data + r.pos), static_cast<size_t>(len));
  r.pos += static_cast<size_t>(len);
  return {};
}

// Adds to out without clearing it. A repeated key takes the later value, and after an error the
// entries read so far remain.
Error readMap(Reader& r, Map& out) {
  uint64_t count = 0;
  if (Error err = readVarint(r, count)) return err;
  if (count == 0) return skipTrailer(r);  // most sessions have no flash
  std::string key;
  for (uint64_t i = 0; i < count; ++i) {
    if (Error err = readString(r, key)) return err;
    HostValue v;
    if (Error err = readValue(r, v)) return err;
    out.insert_or_assign(std::move(key), std::move(v));
    // A moved-from string has unspecified content, so it is emptied before its reuse.
    key.clear();
  }
  return skipTrailer(r);
}

// Steps over a map without building any value. It gives up with false on malformed input and also
// on a nested table or list; the position then stays wherever it stopped, so a caller that wants
// to read the map another way must have kept the start. count is the stored number of entries,
// with repeated keys counted each time.
bool skipScalarMap(Reader& r, uint64_t& count) {
  if (!takeVarint(r, count)) return false;
  auto skipString = [&r] {
    uint64_t len = 0;
    if (!takeVarint(r, len) || len > r.remaining()) return false;
    r.pos += static_cast<size_t>(len);
    return true;
  };
  for (uint64_t i = 0; i < count; ++i) {
    if (!skipString()) return false;  // the key
    if (r.pos >= r.size) return false;
    switch (static_cast<Tag>(r.data[r.pos++])) {
      case Tag::String:
      case Tag::Bytes:
        if (!skipString()) return false;
        break;
      case Tag::Int:
      case Tag::Float: {
        uint64_t unused;
        if (!takeFixed64(r, unused)) return false;
        break;
      }
      case Tag::Bool:
        if (r.pos >= r.size) return false;
        ++r.pos;
        break;
      case Tag::Table:
      case Tag::List: return false;
      case Tag::Nil:
      default: break;  // the tag alone, as readValue takes it
    }
  }
  return takeTrailer(r);
}

// Reads one tag and its payload. out is assigned only once the payload has been read whole, so a
// failure leaves its previous value.
Error readValue(Reader& r, HostValue& out) {
  if (r.pos >= r.size) return ErrBufferTooSmall();
  const uint8_t tag = r.data[r.pos++];
  switch (static_cast<Tag>(tag)) {
    case Tag::String:
    case Tag::Bytes: {  // byte arrays are strings here
      std::string s;
      if (Error err = readString(r, s)) return err;
      out = HostValue(std::move(s));
      return {};
    }
    case Tag::Int: {
      uint64_t x = 0;
      if (Error err = readFixed64(r, x)) return err;
      out = HostValue(static_cast<int64_t>(x));
      return {};
    }
    case Tag::Float: {
      uint64_t x = 0;
      if (Error err = readFixed64(r, x)) return err;
      out = HostValue(std::bit_cast<double>(x));
      return {};
    }
    case Tag::Bool: {
      if (r.pos >= r.size) return ErrBufferTooSmall();
      out = HostValue(r.data[r.pos++] == 1);
      return {};
    }
    case Tag::Table:
    case Tag::List: {
      // Each level of nesting uses native stack through readMap or readList, so the depth is
      // checked before going down.
      if (r.depth >= kMaxDecodeDepth) return ErrNestedTooDeeply();
      ++r.depth;
      // The error is held instead of returned at once, so that the depth is lowered again on
      // failure as well.
      Error err;
      if (tag == static_cast<uint8_t>(Tag::Table)) {
        Map m;
        err = readMap(r, m);
        if (!err) out = HostValue(std::move(m));
      } else {
        Array a;
        err = readList(r, a);
        if (!err) out = HostValue(std::move(a));
      }
      --r.depth;
      return err;
    }
    case Tag::Nil:
    // A tag that matches no case also decodes to nil and consumes just its own byte.
    default:
      out = HostValue();
      return {};
  }
}

std::string encodeValue(const HostValue& v) {
  // The string gets its final length up front, as putValue neither grows nor checks the buffer.
  std::string out(valueSize(v), '\0');
  putValue(reinterpret_cast<uint8_t*>(out.data()), 0, v);
  return out;
}

Error decodeValue(std::string_view bytes, HostValue& out, size_t* consumed) {
  Reader r(bytes);
  Error err = readValue(r, out);
  // Set on failure too, where it tells how far reading got. Bytes after the value are not an
  // error; a caller expecting none compares this with the input's length.
  if (consumed) *consumed = r.pos;
  return err;
}

}  // namespace encoding
}  // namespace sessions
