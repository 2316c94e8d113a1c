/*
 * Turns Unix seconds into HTTP date text and back, both ways through a UTC std::tm.
 */
#include "http/http_date.h"

#include <ctime>

#include "common/strings.h"

namespace http {

size_t formatHTTPDate(int64_t unixSeconds, char* out, size_t size) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return std::strftime(out, size, "%a, %d %b %Y %H:%M:%S GMT", &tm);
}

std::string formatHTTPDate(int64_t unixSeconds) {
  char buf[40];
  return std::string(buf, formatHTTPDate(unixSeconds, buf, sizeof buf));
}

bool parseHTTPDate(std::string_view text, int64_t& unixSeconds) {
  // strptime needs the terminating NUL that a string_view may lack.
  std::string s(strings::trim(text));
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), f, &tm);
    // Leftover text after a match fails this form.
    if (end && *end == '\0') {
      // timegm takes the fields as UTC; mktime would apply the local zone.
      unixSeconds = static_cast<int64_t>(::timegm(&tm));
      return true;
    }
  }
  return false;
}

}  // namespace http
