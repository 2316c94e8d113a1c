/*
 * Turns host values, floats, durations and strings into readable text. appendText chooses a form
 * by the type the variant holds; lists and maps wrap their elements as host values and call it
 * again, so nested values append to the same output string. Both float forms filter out the
 * special values, take their digits and exponent from one helper, and differ only in whether they
 * may write an exponent.
 */
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace text {
namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero |d|:
// d = 0.DIGITS * 10^(exp+1), i.e. the first digit stands for 10^exp.
void shortestDigits(double d, std::string& digits, int& exp) {
  // Scientific form has one digit before the point, so its exponent is that of the first digit:
  // 1234.5 prints as "1.2345e+03" and gives digits "12345" and exp 3.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);
  auto e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  exp = 0;
  // std::from_chars accepts a minus sign but no plus, so a '+' has to be stepped over or exp would
  // stay 0.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
}

// Places the point by comparing exp with the digit count: "5" with exp -3 gives 0.005, "12" with
// exp 3 is padded to 1200, and "12345" with exp 3 is split into 1234.5.
std::string plainFromDigits(bool neg, const std::string& digits, int exp) {
  std::string out;
  if (neg) out.push_back('-');
  int n = static_cast<int>(digits.size());
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (exp + 1 >= n) {
    out.append(digits);
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1), std::string::npos);
  }
  return out;
}

// Must run before shortestDigits, which relies on finding an 'e' that the text of NaN or an
// infinity lacks. Negative zero keeps its sign.
bool specialFloat(double d, std::string& out) {
  if (std::isnan(d)) { out = "NaN"; return true; }
  if (std::isinf(d)) { out = d > 0 ? "+Inf" : "-Inf"; return true; }
  if (d == 0) { out = std::signbit(d) ? "-0" : "0"; return true; }
  return false;
}

template <class Seq>
void appendSeq(std::string& out, const Seq& seq) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out.push_back(' ');
    first = false;
    appendText(out, HostValue(e));
  }
  out.push_back(']');
}

template <class M>
void appendMap(std::string& out, const M& m) {
  // Iterators are sorted instead of entries, so no key or value is copied, and the text does not
  // depend on the order the map iterates in.
  std::vector<typename M::const_iterator> items;
  items.reserve(m.size());
  for (auto it = m.begin(); it != m.end(); ++it) items.push_back(it);
  std::sort(items.begin(), items.end(), [](auto a, auto b) { return a->first < b->first; });
  out.append("map[");
  bool first = true;
  for (auto it : items) {
    if (!first) out.push_back(' ');
    first = false;
    appendText(out, HostValue(it->first));
    out.push_back(':');
    appendText(out, HostValue(it->second));
  }
  out.push_back(']');
}

}  // namespace

// The exponent belongs to the first digit, so 100000 (exp 5) stays plain while 1234567 (exp 6)
// becomes 1.234567e+06; 0.0001 stays plain and 0.00001 becomes 1e-05.
std::string formatFloat(double d) {
  std::string out;
  if (specialFloat(d, out)) return out;
  std::string digits;
  int exp;
  shortestDigits(d, digits, exp);
  if (exp < -4 || exp >= 6) {
    if (d < 0) out.push_back('-');
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = std::abs(exp);
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  return plainFromDigits(d < 0, digits, exp);
}

std::string formatFloatPlain(double d) {
  std::string out;
  if (specialFloat(d, out)) return out;
  std::string digits;
  int exp;
  shortestDigits(d, digits, exp);
  return plainFromDigits(d < 0, digits, exp);
}

void appendText(std::string& out, const HostValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out.append("<nil>");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out.append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          out.append(formatFloat(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Strings go in bare, also inside lists and maps, so a space or colon in one looks like
          // a separator.
          out.append(x);
        } else if constexpr (std::is_same_v<T, Map> || std::is_same_v<T, StringMap> ||
                             std::is_same_v<T, IntMap> || std::is_same_v<T, IntKeyMap>) {
          appendMap(out, x);
        } else if constexpr (std::is_same_v<T, BoolArray>) {
          out.push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(' ');
            out.append(x[i] ? "true" : "false");
          }
          out.push_back(']');
        } else {
          // Alternatives not named above land here, so a new one must be iterable with elements
          // that convert to HostValue, or get its own branch.
          appendSeq(out, x);
        }
      },
      v.variant());
}

std::string toText(const HostValue& v) {
  std::string out;
  appendText(out, v);
  return out;
}

std::string formatDuration(int64_t ns) {
  // Without this exit zero would fall into the smallest unit and print as "0ns".
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negated as unsigned, because the magnitude of the lowest int64_t does not fit the signed type.
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  // Built right to left, like the digits of a number.
  std::string rev;
  // Takes prec decimal digits off v and returns the whole part. Zeros are skipped until the first
  // non-zero digit, and the point is written only if a digit was: 12500 with prec 3 writes "5."
  // and returns 12, read backwards as 12.5.
  auto fmtFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) rev.push_back(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) rev.push_back('.');
    return v;
  };
  auto fmtInt = [&](uint64_t v) {
    if (v == 0) rev.push_back('0');
    while (v > 0) {
      rev.push_back(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  rev.push_back('s');
  if (u < 1000000000ULL) {
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev.append("\xb5\xc2");  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    u = fmtFrac(u, 9);
    // Seconds and minutes are written even when zero once a larger unit follows: 7200 seconds give
    // 2h0m0s. Hours are the largest unit and are not reduced further.
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        fmtInt(u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      // These continue statements belong to the for loop, so a letter escape skips the rest of the
      // body.
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\t': out.append("\\t"); continue;
      case '\r': out.append("\\r"); continue;
      case '\a': out.append("\\a"); continue;
      case '\b': out.append("\\b"); continue;
      case '\f': out.append("\\f"); continue;
      case '\v': out.append("\\v"); continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Keep well-formed multi-byte UTF-8 sequences as they are.
    int len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    // The chain above gives 3 for bytes from 0xf5 up, which cannot start a UTF-8 sequence, so they
    // are reset here.
    if (c >= 0xf5) len = 0;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(s.substr(i, len));
      // The loop's own ++i takes the last step of the sequence.
      i += len - 1;
      continue;
    }
    // Only this one byte is escaped; the next is examined afresh, so valid text after a broken
    // sequence survives.
    out.append("\\x");
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  out.push_back('"');
  return out;
}

}  // namespace text
