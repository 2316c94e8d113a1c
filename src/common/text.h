#pragma once
// Text forms shared by logs and errors: the default form of a value (%v), quoted strings (%q),
// float texts and durations.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/host_value.h"

namespace text {

// Default text form: 3e+09, 100.5, map[a:1 b:2], [1 2 3], <nil>.
std::string toText(const HostValue& v);
void appendText(std::string& out, const HostValue& v);

// Shortest round-trip form; exponent (sign, two or more digits) when the decimal exponent is
// below -4 or 6 or more; NaN, +Inf, -Inf.
std::string formatFloat(double d);
// Shortest round-trip form in plain decimal notation, never with an exponent.
std::string formatFloatPlain(double d);

// 850ns, 12.5µs, 1.234567ms, 2.5s, 1m30s, 2h0m0s, 0s.
std::string formatDuration(int64_t nanoseconds);
inline std::string formatDuration(std::chrono::nanoseconds d) { return formatDuration(d.count()); }

// A double-quoted string with escapes (\n, \t, \", \\, \xNN for other control and invalid bytes).
std::string quote(std::string_view s);

// %T: the name of a value's kind.
inline const char* typeName(const HostValue& v) { return kindName(v.kind()); }

}  // namespace text

template <>
struct fmt::formatter<HostValue> : fmt::formatter<std::string_view> {
  auto format(const HostValue& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(text::toText(v), ctx);
  }
};
