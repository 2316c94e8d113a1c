/*
 * Turns a HostValue into JSON text by recursion: AppendValue picks a branch by kind, the array and
 * object helpers write brackets and commas and call back for each element, and the leaves go to
 * the string and number writers. Strings are measured by a fast scan for bytes that need no
 * escape, copied up to there, and only the rest passes through the slower escaping loop. Failure
 * starts at a non-finite double and travels up as false, leaving the text written so far in the
 * output. The only shared state is constant tables, so calls with separate outputs do not affect
 * one another.
 */
#include "common/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {
namespace {

const char kHex[] = "0123456789abcdef";


}  // namespace

// Requires i < s.size(). The lead byte gives the length and the first payload bits, and each
// following byte adds six more: E2 82 AC goes 0x02, 0x82, 0x20AC and returns 3. Leads C0, C1 and
// F5 upward fall through to 0.
size_t UTF8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s counts as malformed, and this check keeps the loop below
  // inside the view.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Two-byte forms need no check here, because a lead of C2 or more already gives at least 0x80.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

namespace {

// Bytes written as they are: printable ASCII other than the quote, the backslash and < > &.
constexpr std::array<bool, 256> plainBytes() {
  // Must agree with escapeMask, since PlainLength uses either one depending on length and
  // platform. 0x7F counts as plain in both.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
constexpr std::array<bool, 256> kPlain = plainBytes();

#if defined(__SSE2__)
// Bit i set where byte i of v needs an escape: below 0x20 or from 0x80 up (both below 0x20 as
// signed bytes), or one of " & < > \. " and & differ in one bit, as do < and >, so each pair
// takes one comparison.
int escapeMask(__m128i v) {
  const __m128i control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quoteAmp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(control, quoteAmp), _mm_or_si128(angle, backslash)));
}

__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
__m128i load8(const char* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
__m128i load4(const char* p) {
  int w;
  std::memcpy(&w, p, 4);
  return _mm_cvtsi32_si128(w);
}
// The mask must not be zero: countr_zero would then give 32, which is no byte position.
size_t firstSet(int mask) { return static_cast<size_t>(std::countr_zero(static_cast<unsigned>(mask))); }
#endif

// A finite d into kNumberRoom bytes at dst; returns the end.
char* writeFloat(char* dst, double d) {
  // Needs a finite d. Zero is kept out of the exponent form by the a != 0 test, and negative zero
  // comes out as -0.
  double a = std::fabs(d);
  // Whole numbers beyond the 64-bit integers get an exponent too: parsers (ours among them)
  // refuse an integer literal they cannot hold.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21 || d >= 0x1p64 || d < -0x1p63);
  char* end = std::to_chars(dst, dst + kNumberRoom, d, exp ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  // The length test comes first so that end[-4] is never read from before dst. Exponents such as
  // e-10 do not match and stay as they are.
  if (exp && end - dst >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {  // 1e-07 is written 1e-7
    end[-2] = end[-1];
    --end;
  }
  return end;
}

}  // namespace

size_t PlainLength(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time. Where the bytes do not fill the loads, two loads overlap (the
  // bytes they share were plain in the first, so the first flagged byte is the string's).
  if (n >= 16) {
    // With n = 20 this loop checks bytes 0 to 15, then the load below covers bytes 4 to 19; a flag
    // at bit 13 there means index 4 + 13 = 17.
    for (; i + 16 <= n; i += 16) {
      if (int m = escapeMask(load16(p + i))) return i + firstSet(m);
    }
    if (i == n) return n;
    const int m = escapeMask(load16(p + n - 16));
    return m ? n - 16 + firstSet(m) : n;
  }
  if (n >= 8) {
    // The low half holds the first 8 bytes, the high half the last 8. A bit b of 8 or more is
    // therefore index n - 16 + b: with n = 10, bit 14 is index 8. The unsigned subtraction may
    // wrap, but the sum comes out right.
    const int m = escapeMask(_mm_unpacklo_epi64(load8(p), load8(p + n - 8)));
    return !m ? n : firstSet(m) < 8 ? firstSet(m) : n - 16 + firstSet(m);
  }
  if (n >= 4) {
    // Only 8 bytes are loaded, and the zero bytes above them would be flagged as control
    // characters, hence the 0xFF.
    const int m = escapeMask(_mm_unpacklo_epi32(load4(p), load4(p + n - 4))) & 0xFF;
    return !m ? n : firstSet(m) < 4 ? firstSet(m) : n - 8 + firstSet(m);
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// No input byte yields more than six output bytes, which is what the caller's reserved room relies
// on. pos may end up to three bytes past stop, when a multi-byte character straddles it.
char* WriteEscaped(char* out, std::string_view s, size_t& pos, size_t stop) {
  size_t i = pos;
  while (i < stop) {
    // Runs of plain bytes are copied at once: most text is nothing else.
    const size_t run = PlainLength(s.substr(i, stop - i));
    if (run > 0) {
      std::memcpy(out, s.data() + i, run);
      out += run;
      i += run;
      if (i == stop) break;
    }
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    switch (c) {
      case '"': escape = "\\\""; break;
      case '\\': escape = "\\\\"; break;
      case '\n': escape = "\\n"; break;
      case '\r': escape = "\\r"; break;
      case '\t': escape = "\\t"; break;
      default: break;
    }
    if (escape) {
      out[0] = escape[0];
      out[1] = escape[1];
      out += 2;
      ++i;
      continue;
    }
    if (c < 0x80) {  // other control characters and < > &
      std::memcpy(out, "\\u00", 4);
      out[4] = kHex[c >> 4];
      out[5] = kHex[c & 0xF];
      out += 6;
      ++i;
      continue;
    }
    // Looks at the whole of s, not just up to stop, so a character crossing a piece boundary is
    // not mistaken for a broken one.
    const size_t len = UTF8SequenceLength(s, i);
    if (len == 0) {  // invalid UTF-8 becomes the replacement character
      std::memcpy(out, "\\ufffd", 6);
      out += 6;
      // Skips one byte only, so decoding resumes at the next byte and a broken sequence can give
      // several replacements.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      std::memcpy(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
      out += 6;
    } else {
      std::memcpy(out, s.data() + i, len);
      out += len;
    }
    i += len;
  }
  pos = i;
  return out;
}

// s must not view out itself, because the resizes may move its storage. For a"b the plain prefix
// is 1 byte, the loop adds \"b, and the result is 6 bytes with its quotes.
void AppendString(std::string& out, std::string_view s) {
  const size_t n = s.size();
  size_t i = PlainLength(s);
  size_t at = out.size();
  out.resize(at + i + 2);
  char* p = out.data() + at;
  *p++ = '"';
  if (i > 0) std::memcpy(p, s.data(), i);
  at += i + 1;
  // The rest in pieces, so that a long string never needs room for its worst case at once.
  constexpr size_t kPiece = 4096;
  while (i < n) {
    const size_t stop = std::min(n, i + kPiece);
    // Room for the worst case of this piece plus the closing quote; the surplus is dropped by the
    // next resize, which starts from the real end.
    out.resize(at + kMaxEscapedBytes * (stop - i) + 1);
    at = static_cast<size_t>(WriteEscaped(out.data() + at, s, i, stop) - out.data());
  }
  out.resize(at + 1);
  out[at] = '"';
}

char* WriteNumber(char* dst, double d) {
  // The range test has to precede the cast, which is undefined for values int32_t cannot hold; NaN
  // fails it as well. Negative zero passes and is written as 0, unlike in AppendFloat.
  if (d >= -2147483648.0 && d <= 2147483647.0 && d == static_cast<double>(static_cast<int32_t>(d))) {
    return std::to_chars(dst, dst + kNumberRoom, static_cast<int32_t>(d)).ptr;
  }
  if (!std::isfinite(d)) return nullptr;
  return writeFloat(dst, d);
}

bool AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[kNumberRoom];
  out.append(buf, writeFloat(buf, d));
  return true;
}

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

bool AppendNumber(std::string& out, double d) {
  char buf[kNumberRoom];
  char* end = WriteNumber(buf, d);
  if (!end) return false;
  out.append(buf, end);
  return true;
}

namespace {

// Hash maps iterate in no fixed order, so sorting makes equal maps give equal text. The result
// points into m, which must stay alive and unchanged while it is used.
template <class M>
std::vector<const typename M::value_type*> sortedEntries(const M& m) {
  std::vector<const typename M::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return v;
}

// value appends one member's value and returns false to stop; the object is then left without its
// closing brace.
template <class M, class F>
bool appendObject(std::string& out, const M& m, F&& value) {
  out.push_back('{');
  bool first = true;
  for (auto* e : sortedEntries(m)) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, e->first);
    out.push_back(':');
    if (!value(e->second)) return false;
  }
  out.push_back('}');
  return true;
}

template <class A, class F>
bool appendArray(std::string& out, const A& a, F&& value) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out.push_back(',');
    first = false;
    if (!value(e)) return false;
  }
  out.push_back(']');
  return true;
}

}  // namespace

// Recurses once per nesting level, so very deep values cost stack.
bool AppendValue(std::string& out, const HostValue& v) {
  auto any = [&](const HostValue& e) { return AppendValue(out, e); };
  auto str = [&](const std::string& s) { AppendString(out, s); return true; };
  auto num = [&](int64_t i) { AppendInt(out, i); return true; };
  auto flt = [&](double d) { return AppendFloat(out, d); };
  switch (v.kind()) {
    case Kind::Nil: out.append("null"); return true;
    case Kind::Bool: out.append(v.get<bool>() ? "true" : "false"); return true;
    case Kind::Int: AppendInt(out, v.get<int64_t>()); return true;
    case Kind::Float: return AppendFloat(out, v.get<double>());
    case Kind::String: AppendString(out, v.get<std::string>()); return true;
    case Kind::Array: return appendArray(out, v.get<Array>(), any);
    case Kind::IntArray: return appendArray(out, v.get<IntArray>(), num);
    case Kind::FloatArray: return appendArray(out, v.get<FloatArray>(), flt);
    case Kind::StringArray: return appendArray(out, v.get<StringArray>(), str);
    case Kind::BoolArray: {
      out.push_back('[');
      const auto& a = v.get<BoolArray>();
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        out.append(a[i] ? "true" : "false");
      }
      out.push_back(']');
      return true;
    }
    case Kind::Map: return appendObject(out, v.get<Map>(), any);
    case Kind::StringMap: return appendObject(out, v.get<StringMap>(), str);
    case Kind::IntMap: return appendObject(out, v.get<IntMap>(), num);
    case Kind::IntKeyMap: {
      // Integer keys become texts and are ordered as texts.
      std::vector<std::pair<std::string, const HostValue*>> entries;
      for (const auto& [k, e] : v.get<IntKeyMap>()) entries.emplace_back(std::to_string(k), &e);
      // As texts, the keys -1, 9 and 10 come out as -1, 10, 9.
      std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
      out.push_back('{');
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out.push_back(',');
        AppendString(out, entries[i].first);
        out.push_back(':');
        if (!AppendValue(out, *entries[i].second)) return false;
      }
      out.push_back('}');
      return true;
    }
    case Kind::MapArray: {
      out.push_back('[');
      const auto& a = v.get<MapArray>();
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out.push_back(',');
        if (!appendObject(out, a[i], any)) return false;
      }
      out.push_back(']');
      return true;
    }
  }
  // Reached only when the kind is none of those listed, as for a variant left valueless by an
  // exception.
  return false;
}

}  // namespace json
