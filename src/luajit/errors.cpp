// LuaError text, analysis of engine error messages, stack traces, PushError.
#include <cctype>
#include <charconv>

#include "common/chunk_layout.h"
#include "common/error.h"

#include "luajit/detail/engine.h"
#include "luajit/state.h"

namespace luajit {

// Turns engine error values into LuaError records and renders them as text. CreateLuaError reads
// the value on top of the stack through GetErrorInfo, which splits off file and line and adds a
// trace from GetStackTrace. Error gives the full form with context and code, while UserErrorText
// finds the record inside a wrapped error and gives a shorter form for users. Both print the
// position when File is set and Line is above 0.
std::string LuaError::Error() const {
  std::string out;
  if (!File.empty() && Line > 0) fmt::format_to(std::back_inserter(out), "{}:{} ", File, Line);
  if (!Context.empty()) fmt::format_to(std::back_inserter(out), "[{}] ", Context);
  out.append(Message);
  if (Code != 0) fmt::format_to(std::back_inserter(out), " (code={})", Code);
  if (!StackTrace.empty()) {
    out.push_back('\n');
    out.append(StackTrace);
  }
  return out;
}

namespace {

// A trace of "stack traceback:" alone, or of C frames only, tells the user nothing.
bool showsFrames(std::string_view trace) {
  // Starting after the first newline skips the heading line.
  size_t nl = trace.find('\n');
  while (nl != std::string_view::npos) {
    size_t next = trace.find('\n', nl + 1);
    std::string_view line = trace.substr(nl + 1, next == std::string_view::npos ? std::string_view::npos : next - nl - 1);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (!line.empty() && line.rfind("[C]", 0) != 0) return true;
    nl = next;
  }
  return false;
}

}  // namespace

std::string UserErrorText(const ::Error& err, bool withTrace, const ChunkLayout* layout) {
  // Walks down the causes to the first error that carries a LuaError; without one, the plain text
  // of err is used.
  const ::Error* carrier = &err;
  while (*carrier && !carrier->payload<LuaError>()) carrier = &carrier->cause();
  if (!*carrier) return layout ? layout->Translate(err.text()) : err.text();
  const LuaError& le = *carrier->payload<LuaError>();
  std::string out;
  const std::string& full = err.text();
  const std::string& own = carrier->text();
  // Keeps what outer wrapping put before the carrier's text: if full has 60 characters and ends
  // with an own text of 45, the first 15 are kept. The rest is rebuilt below without context and
  // code.
  if (full.size() > own.size() && full.ends_with(own)) out.assign(full, 0, full.size() - own.size());
  if (!le.File.empty() && le.Line > 0) fmt::format_to(std::back_inserter(out), "{}:{}: ", le.File, le.Line);
  out.append(le.Message);
  if (withTrace && showsFrames(le.StackTrace)) {
    out.push_back('\n');
    out.append(le.StackTrace);
  }
  // Translated last, so that positions in the prefix and the trace are covered as well.
  return layout ? layout->Translate(out) : out;
}

namespace {

// Reads a decimal integer after optional blanks and sign; trailing characters are ignored.
bool readLine(std::string_view s, int& line) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size() && s[i] == '+') ++i;  // from_chars takes '-' but not '+'
  const char* first = s.data() + i;
  const char* last = s.data() + s.size();
  // Having skipped a plus sign, from_chars would still accept a minus, so +-5 is refused here.
  if (i > 0 && s[i - 1] == '+' && first < last && *first == '-') return false;
  auto [ptr, ec] = std::from_chars(first, last, line);
  return ec == std::errc() && ptr != first;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

LuaError State::GetErrorInfo(std::string_view context) {
  LuaError e;
  e.Context = std::string(context);
  if (lua_gettop(L) == 0) {
    e.Message = "unknown error (empty stack)";
    return e;
  }
  // A copy, so that a numeric error value is not converted in the caller's slot.
  lua_pushvalue(L, -1);
  std::string_view text = ToStringView(-1);
  e.Message = std::string(text);
  size_t c1 = text.find(':');
  if (c1 != std::string_view::npos && c1 > 0) {
    std::string_view rest = text.substr(c1 + 1);
    size_t c2 = rest.find(':');
    if (c2 != std::string_view::npos && c2 > 0) {
      e.File = std::string(text.substr(0, c1));
      int line = 0;
      if (readLine(rest.substr(0, c2), line)) {
        e.Line = line;
        e.Message = std::string(trimSpace(rest.substr(c2 + 1)));
      }
    }
  }
  lua_pop(L, 1);
  // The trace covers the frames active now, not those a failed lua_pcall has already unwound.
  e.StackTrace = GetStackTrace();
  return e;
}

// Needs the error value still on top of the stack and leaves it there; the caller pops it.
LuaError State::CreateLuaError(int code, std::string_view context) {
  LuaError e = GetErrorInfo(context);
  e.Code = code;
  return e;
}

std::string State::GetStackTrace() {
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");  // [.. debug]
  if (lua_type(L, -1) != LUA_TTABLE) {
    lua_pop(L, 1);
    return "debug table not available";
  }
  lua_getfield(L, -1, "traceback");  // [.. debug traceback]
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_pop(L, 2);
    return "debug.traceback not available";
  }
  std::string trace;
  // Success and failure each leave one value in place of the function, so two pops fit both. On
  // failure the trace stays empty.
  if (lua_pcall(L, 0, 1, 0) == 0) trace = ToString(-1);  // [.. debug result-or-error]
  lua_pop(L, 2);
  return trace;
}

int State::PushError(std::string_view message) {
  // Pushed by length, so zero bytes inside the message are kept.
  lua_pushlstring(L, message.data(), message.size());
  return -1;
}

}  // namespace luajit
