#pragma once
// The JSON form of a handler's result: compact, map keys in ascending byte order, '<', '>' and
// '&' escaped as \u003c, \u003e and \u0026, so a JSON body can never close a surrounding
// script element. Numbers that JSON cannot express (NaN, infinities) make encoding fail.
#include <string>

#include "common/host_value.h"

namespace http {

// Appends the JSON text of v to out; false (out then holds an unspecified prefix) when v
// holds a non-finite number.
bool AppendJSON(std::string& out, const HostValue& v);

}  // namespace http
