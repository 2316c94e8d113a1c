#pragma once
// HTTP dates: written as IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), read in that form and
// the two obsolete ones (RFC 850 and asctime).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

std::string formatHTTPDate(int64_t unixSeconds);
// The same into out (size bytes, 30 are enough), without allocating; its length, 0 if it did
// not fit.
size_t formatHTTPDate(int64_t unixSeconds, char* out, size_t size);
// False, leaving unixSeconds alone, when text is none of the three forms.
bool parseHTTPDate(std::string_view text, int64_t& unixSeconds);

}  // namespace http
