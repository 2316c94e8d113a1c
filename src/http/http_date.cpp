/*
 * Converts between Unix seconds and HTTP date text, working in UTC both ways.
 */
#include "http/http_date.h"

#include <ctime>

#include "common/strings.h"

namespace http {

std::string formatHTTPDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool parseHTTPDate(std::string_view text, int64_t& unixSeconds) {
  std::string s(strings::trim(text));
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, since a failed strptime may leave some fields already set.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), f, &tm);
    // Leftover text rejects the format. With %y, 94 reads as 1994 but 68 as 2068.
    if (end && *end == '\0') {
      unixSeconds = static_cast<int64_t>(::timegm(&tm));
      return true;
    }
  }
  return false;
}

}  // namespace http
