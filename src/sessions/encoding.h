#pragma once
// The compact binary form of session values: unsigned LEB128 varints, little-endian 64-bit
// numbers, length-prefixed strings, and counted maps and lists each closed by 01 01 01 01.
// Sizes are computed exactly first, so writers fill a buffer of known size without checks;
// readers check every length against what is left and never trust a declared count.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/host_value.h"

namespace sessions {

// Value tags.
enum class Tag : uint8_t { Nil = 0, String = 1, Int = 2, Float = 3, Bool = 4, Bytes = 5, Table = 6, List = 7 };

// Shared decode errors (compared by identity with errors::is).
const Error& ErrBufferTooSmall();    // "buffer too small"
const Error& ErrVarintOverflow();    // "varint overflows a 64-bit integer"
const Error& ErrNestedTooDeeply();   // "value nested too deeply"

// Containers nested deeper than this are refused when decoding. An encoding that fits the
// 4096-byte session limit cannot come near it (each level costs at least 6 bytes).
inline constexpr int kMaxDecodeDepth = 1000;

namespace encoding {

size_t varintSize(uint64_t x) noexcept;
// Untagged string: varint length + bytes.
size_t stringSize(std::string_view s) noexcept;
// Tagged value, tag byte included.
size_t valueSize(const HostValue& v) noexcept;
// Untagged map: count, entries, trailer.
size_t mapSize(const Map& m) noexcept;

// Writers: buf must hold the bytes the matching size function reports, from pos on. Each
// returns the position after what it wrote.
size_t putVarint(uint8_t* buf, size_t pos, uint64_t x) noexcept;
size_t putFixed64(uint8_t* buf, size_t pos, uint64_t x) noexcept;
size_t putString(uint8_t* buf, size_t pos, std::string_view s) noexcept;
size_t putValue(uint8_t* buf, size_t pos, const HostValue& v) noexcept;
size_t putMap(uint8_t* buf, size_t pos, const Map& m) noexcept;

// A bounds-checked cursor over encoded bytes.
struct Reader {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  int depth = 0;

  Reader() = default;
  Reader(std::string_view bytes, size_t start = 0)
      : data(reinterpret_cast<const uint8_t*>(bytes.data())), size(bytes.size()), pos(start) {}
  size_t remaining() const noexcept { return pos <= size ? size - pos : 0; }
};

Error readVarint(Reader& r, uint64_t& out);
Error readFixed64(Reader& r, uint64_t& out);
// The same two for readers that only need to know whether a read worked: no error record to
// make and drop, since the check of an undecoded session runs on every request.
inline bool takeVarint(Reader& r, uint64_t& out) {
  if (r.pos < r.size && r.data[r.pos] < 0x80) {
    out = r.data[r.pos++];
    return true;
  }
  return !readVarint(r, out);
}
bool takeFixed64(Reader& r, uint64_t& out) noexcept;
Error readString(Reader& r, std::string& out);
// A tagged value. Unknown tags give nil and consume only the tag byte.
Error readValue(Reader& r, HostValue& out);
// An untagged map into out (entries are added; a repeated key keeps the later value).
Error readMap(Reader& r, Map& out);
// Passes over an untagged map as readMap reads it, building nothing, and gives its count; false
// where readMap fails, and for a map holding a table or a list (not taken apart here).
bool skipScalarMap(Reader& r, uint64_t& count);

// Conveniences for one tagged value.
std::string encodeValue(const HostValue& v);
Error decodeValue(std::string_view bytes, HostValue& out, size_t* consumed = nullptr);

}  // namespace encoding
}  // namespace sessions
