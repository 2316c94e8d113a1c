#pragma once
// HTTP dates: written as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), read in that form and
// the two obsolete ones (RFC 850 and asctime).
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

std::string formatHTTPDate(int64_t unixSeconds);
// False, leaving unixSeconds alone, when text is none of the three forms.
bool parseHTTPDate(std::string_view text, int64_t& unixSeconds);

}  // namespace http
