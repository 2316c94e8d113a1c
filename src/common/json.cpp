/*
 * Writes host values as compact JSON text appended to a caller's string. AppendValue picks the
 * form by kind and recurses through appendArray and appendObject, while strings and numbers end in
 * AppendString, AppendInt or AppendFloat. The one content JSON cannot express here, a non-finite
 * float, makes the writer return false, and that result travels up through each level. Text
 * appended before the failure stays in the string, so a caller must not use it as finished JSON.
 */
#include "common/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

namespace json {
namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, so the range begins at C2; F5
  // and above would pass U+10FFFF.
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
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects what the lead byte alone does not show: overlong forms, surrogates and values past
  // U+10FFFF. E0 80 80 decodes to 0, below 0x800, and ED A0 80 to the surrogate 0xD800; both give
  // length 0.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n;
}

}  // namespace

namespace {

// Bytes written as they are: printable ASCII other than the quote, the backslash and < > &.
constexpr std::array<bool, 256> plainBytes() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
// Bytes from 0x80 up stay false, so a run of plain bytes stops at the first multi-byte sequence
// and that sequence gets validated.
constexpr std::array<bool, 256> kPlain = plainBytes();

}  // namespace

// Appends s as a quoted JSON string. Valid non-ASCII characters stay as raw UTF-8, apart from the
// two line separators. Because < > & are written as escapes, the result cannot close a script
// element when placed in an HTML page.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Runs of plain bytes are copied at once: most text is nothing else.
    size_t run = i;
    while (run < n && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); ++i; continue;
      case '\\': out.append("\\\\"); ++i; continue;
      case '\n': out.append("\\n"); ++i; continue;
      case '\r': out.append("\\r"); ++i; continue;
      case '\t': out.append("\\t"); ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // other control characters and < > &
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    size_t len = utf8Length(s, i);
    if (len == 0) {  // invalid UTF-8 becomes the replacement character
      out.append("\\ufffd");
      // Skips one byte only, so whatever follows is examined afresh. A cut-off sequence E2 82 at
      // the end of the text gives two replacement characters.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript.
    if (len == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  out.push_back('"');
}

// Appends the shortest digits that read back as the same double; 3.0 comes out as 3. For NaN and
// the infinities it returns false and appends nothing.
bool AppendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  char buf[64];
  double a = std::fabs(d);
  // Whole numbers beyond the 64-bit integers get an exponent too: parsers (ours among them)
  // refuse an integer literal they cannot hold.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21 || d >= 0x1p64 || d < -0x1p63);
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  // to_chars writes at least two exponent digits. For 1e-07 the code keeps "1e-" and adds the last
  // digit, giving 1e-7; 1e-10 has no leading zero and stays as it is.
  if (exp) {  // 1e-07 is written 1e-7
    size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out.push_back(t[n - 1]);
      return true;
    }
  }
  out.append(t);
  return true;
}

void AppendInt(std::string& out, int64_t i) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

bool AppendNumber(std::string& out, double d) {
  // The range tests must stand before the cast, since converting a double that int32_t cannot hold
  // is undefined. NaN fails the first comparison and ends in AppendFloat, which refuses it. 7.0 is
  // written as 7, 2.5 goes to AppendFloat, and -0.0 becomes 0 here where AppendFloat would write
  // -0.
  if (d >= -2147483648.0 && d <= 2147483647.0 && d == static_cast<double>(static_cast<int32_t>(d))) {
    AppendInt(out, static_cast<int32_t>(d));
    return true;
  }
  return AppendFloat(out, d);
}

namespace {

// Hash maps iterate in no fixed order; sorting by key bytes makes equal maps give equal text. The
// pointers refer into m, which must stay unchanged while they are in use.
template <class M>
std::vector<const typename M::value_type*> sortedEntries(const M& m) {
  std::vector<const typename M::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return v;
}

// value appends one member's content and returns false to stop. The object is then left without
// its closing brace.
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

// Same contract as appendObject: the first false from value ends the array unclosed.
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

// Values own their children, so they cannot form a cycle, and the recursion goes as deep as the
// nesting.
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
      // Holds pointers to the values to avoid copying whole subtrees just to sort them.
      for (const auto& [k, e] : v.get<IntKeyMap>()) entries.emplace_back(std::to_string(k), &e);
      // Keys 2, 10 and -1 come out as "-1", "10", "2", because '-' sorts before the digits and '1'
      // before '2'.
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
        // The elements are plain Maps, not HostValues, so they go to appendObject directly; only
        // their members come back through AppendValue.
        if (!appendObject(out, a[i], any)) return false;
      }
      out.push_back(']');
      return true;
    }
  }
  // Reached only when the kind is no enumerator, as with a valueless variant.
  return false;
}

}  // namespace json
