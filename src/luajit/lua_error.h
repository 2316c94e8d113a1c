#pragma once
// LuaError: the record of every failure the engine reports (load, run, call). It travels as the
// payload of an Error, so callers find it with errors::as<luajit::LuaError>(err) through any
// wrapping.
#include <string>

class Error;
struct ChunkLayout;

namespace luajit {

struct LuaError {
  int Code = 0;            // engine status of the failed load or call, 0 when not set
  std::string Message;     // text with the "chunk:line:" prefix removed when one was recognised
  std::string File;        // chunk name from the position prefix, or empty
  int Line = 0;            // line from the position prefix, 0 when none
  std::string StackTrace;  // debug.traceback() taken when the record was made
  std::string Context;     // the failing operation, e.g. "DoString" or "Call(2,1)"

  // One line "file:line [context] message (code=N)" (parts left out when unset), then a
  // newline and the trace when there is one.
  std::string Error() const;
};

// The text a user reads for err: the wrapping prefixes, then "file:line: message" for the Lua
// error in its chain (without the failing operation or the engine status), then, with
// withTrace, the stack trace when it shows any frame. A non-Lua error reads as its text. With
// a layout, positions in the combined chunk become positions in the user's files.
std::string UserErrorText(const ::Error& err, bool withTrace, const ChunkLayout* layout = nullptr);

}  // namespace luajit
