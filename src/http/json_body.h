#pragma once
// The JSON form of a handler's result: the program's one encoding (common/json.h), compact,
// members sorted, '<', '>' and '&' escaped, so a JSON body can never close a surrounding
// script element. What the body adds is done by ApplyResponse: a line break after the value,
// and the value's text form instead of JSON when encoding fails (NaN, infinities).
#include <string>

#include "common/host_value.h"
#include "common/json.h"

namespace http {

// Appends the JSON text of v to out; false (out then holds an unspecified prefix) when v
// holds a non-finite number.
inline bool AppendJSON(std::string& out, const HostValue& v) { return json::AppendValue(out, v); }

}  // namespace http
