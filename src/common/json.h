#pragma once
// The program's one JSON encoder. Its text is compact and exact: object members in ascending
// byte order of their names; strings with quote, backslash, \n, \r and \t escaped by letter,
// other control characters, '<', '>', '&', U+2028 and U+2029 as \u00XX-style escapes (so the
// text can sit inside a script element or a JavaScript string), invalid UTF-8 bytes as
// \ufffd; numbers in the shortest form that reads back to the same double, with an exponent
// only below 1e-6, from 1e21 up, and for whole numbers outside the 64-bit integers (-2^63 to
// 2^64), which JSON parsers would refuse as integer literals. NaN and the infinities cannot
// be written.
//
// Response bodies (http/json_body.h) and the script functions (luajit/json.h) both write
// through these pieces; what each adds on top is documented there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/host_value.h"

namespace json {

// Length of the well-formed UTF-8 sequence starting at s[i] (no overlong forms, surrogates or
// code points past U+10FFFF), or 0.
size_t UTF8SequenceLength(std::string_view s, size_t i);

void AppendString(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t i);
// False (nothing appended) for NaN and the infinities.
bool AppendFloat(std::string& out, double d);
// A number as a script sees it: whole numbers within the signed 32-bit range as integers,
// others as AppendFloat writes them.
bool AppendNumber(std::string& out, double d);

// The same pieces for a writer that keeps a raw cursor into room it reserved ahead.
// Length of the leading run of s that a JSON string holds as it is (no escape needed).
size_t PlainLength(std::string_view s);
// Writes the escaped form of s[pos..) up to at least stop (a character that starts before stop
// is finished) to dst, which has room for kMaxEscapedBytes * (stop - pos) bytes; moves pos
// past what it read and returns the end of what it wrote. No quotes.
inline constexpr size_t kMaxEscapedBytes = 6;
char* WriteEscaped(char* dst, std::string_view s, size_t& pos, size_t stop);
// Writes d as AppendNumber does to dst, which has room for kNumberRoom bytes; nullptr for NaN
// and the infinities.
inline constexpr size_t kNumberRoom = 64;
char* WriteNumber(char* dst, double d);

// Appends the JSON text of v; false when v holds a non-finite number (out then holds an
// unspecified prefix).
bool AppendValue(std::string& out, const HostValue& v);

}  // namespace json
