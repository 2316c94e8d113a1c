#pragma once
// What a script asks of its session through the response table, applied to the session record.
// `__response.session` sets values; the value "__DELETE__" deletes its key instead, and the key
// "__clear_all" first clears the values and every flash message. `__response.flash` (which
// reaches the host as the metadata entry "flash") adds flash messages afterwards, so that a
// clear in the same request keeps them. The key "__regenerate" (true) asks for a new session ID
// once the changes are in.
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_value.h"

namespace sessions {

class Session;

struct FlashFailure {
  std::string key;
  Error err;  // "session.FlashSafe: ..."
};

// Moves the changes out of sessionData and takes "flash" out of metadata. Flash messages that
// cannot be stored are left out and returned; everything else is applied.
std::vector<FlashFailure> ApplyScriptChanges(Session& session, Map& sessionData, Map& metadata);

// Whether ApplyScriptChanges would have anything to apply (after TakeRegenerate): a script
// that asked for nothing may leave its session unloaded.
bool HasScriptChanges(const Map& sessionData, const Map& metadata);

// Takes the "__regenerate" marker out of sessionData: true when the script asked for a new ID.
// Call before ApplyScriptChanges, which would store the marker as a value.
bool TakeRegenerate(Map& sessionData);

}  // namespace sessions
