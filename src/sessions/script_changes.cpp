/*
 * Applies what a script asked of its session in a fixed order: TakeRegenerate strips its marker
 * first, then ApplyScriptChanges clears, sets or deletes values and adds flash messages last.
 */
#include "sessions/script_changes.h"

#include "sessions/session.h"

namespace sessions {

bool TakeRegenerate(Map& sessionData) {
  auto it = sessionData.find("__regenerate");
  if (it == sessionData.end()) return false;
  const bool* asked = it->second.getIf<bool>();
  const bool regenerate = asked && *asked;
  // The marker goes whatever its type: the string "yes" makes this return false, yet it is not
  // left behind to be stored.
  sessionData.erase(it);
  return regenerate;
}

bool HasScriptChanges(const Map& sessionData, const Map& metadata) {
  return !sessionData.empty() || metadata.contains("flash");
}

std::vector<FlashFailure> ApplyScriptChanges(Session& session, Map& sessionData, Map& metadata) {
  if (!sessionData.empty()) {
    if (auto it = sessionData.find("__clear_all"); it != sessionData.end()) {
      session.Clear();
      session.ClearFlash();
      // Erased before the loop, which would otherwise store it as an ordinary value.
      sessionData.erase(it);
    }
    for (auto& [k, v] : sessionData) {
      if (const std::string* s = v.getIf<std::string>(); s && *s == "__DELETE__") {
        session.Delete(k);
      } else {
        session.Set(k, std::move(v));
      }
    }
  }
  std::vector<FlashFailure> failures;
  if (auto it = metadata.find("flash"); it != metadata.end()) {
    if (Map* flash = it->second.getIf<Map>()) {
      for (auto& [k, v] : *flash) {
        // A rejected message does not stop the rest.
        if (Error err = session.FlashSafe(k, std::move(v))) failures.push_back({k, std::move(err)});
      }
    }
    metadata.erase(it);
  }
  return failures;
}

}  // namespace sessions
