#pragma once
// The rules for values a session can hold: which kinds are storable (validate), copying, and
// the deep equality that decides whether a Set changes anything. Every list kind (mixed and
// typed arrays, arrays of maps) counts as a list and every string-keyed map kind as a table,
// so a typed array and the mixed array it decodes to compare equal.
#include "common/error.h"
#include "common/host_value.h"

namespace sessions {

// No error when the value can be stored and read back; else the first problem found:
// "invalid value at index %d: %w", "invalid value for key %q: %w" or "unsupported type: %T".
Error validate(const HostValue& v);

// A copy sharing nothing with v (HostValue containers own their elements).
HostValue deepCopy(const HostValue& v);

// Deep equality: integers never equal floats, NaN equals nothing, lists compare element by
// element, tables entry by entry. Never fails.
bool deepEqual(const HostValue& a, const HostValue& b);

// The kinds handled as lists and as tables.
bool isListKind(Kind k) noexcept;
bool isTableKind(Kind k) noexcept;

}  // namespace sessions
