// Host functions of the encoding utilities. The JSON pair raises Lua errors; the HTML and
// base64 ones never fail and give nil for a bad argument.
#include "runner/lualibs/util.h"

#include <array>

#include "luajit/json.h"
#include "luajit/state.h"

namespace lualibs {

namespace {

using luajit::LuaType;
using luajit::State;

// Output buffer of the encoder, reused by the thread; one that grew for a large value is let go.
constexpr size_t kKeptBufferCapacity = 256 * 1024;

// The buffer is thread_local and clear keeps its capacity, so repeated calls on one thread encode
// without allocating anew. Each call must clear it first, because it still holds the text of the
// call before.
int jsonMarshal(State& L) {
  if (Error err = L.CheckExactArgs(1)) return L.PushError("json marshal: {}", err.text());
  thread_local std::string out;
  out.clear();
  Error err = luajit::AppendJSON(L, 1, out);
  if (!err) L.PushString(out);
  // Runs before the error is returned, so a failed encode of a large value gives its memory back
  // too. Swapping with an empty string is what frees it; clear would not.
  if (out.capacity() > kKeptBufferCapacity) std::string().swap(out);
  if (err) return L.PushError("json marshal error: {}", err.text());
  return 1;
}

int jsonUnmarshal(State& L) {
  if (Error err = L.CheckExactArgs(1)) return L.PushError("json unmarshal: {}", err.text());
  const LuaType t = L.GetType(1);
  // A number passes as its own text, so 12 is decoded as the JSON document 12.
  if (t != LuaType::String && t != LuaType::Number) {
    return L.PushError("json unmarshal: expected string, got {}", t);
  }
  if (Error err = luajit::PushJSON(L, L.ToStringView(1))) return L.PushError("json unmarshal error: {}", err.text());
  return 1;
}

// The one string-or-number argument of the never-failing functions, or nothing.
bool textArgument(State& L, std::string_view& s) {
  // The count must be exactly one: an explicit nil after the string is a second argument and makes
  // the call give nil.
  if (L.GetTop() != 1) return false;
  const LuaType t = L.GetType(1);
  if (t != LuaType::String && t != LuaType::Number) return false;
  // The view points at the text Lua holds for argument 1, so it is good only while that value
  // stays on the stack.
  s = L.ToStringView(1);
  return true;
}

// Wraps f as a host function that reports one result, so f must push exactly one value on every
// path.
template <class F>
luajit::HostFunction textFunction(F f) {
  return [f](State& L) {
    std::string_view s;
    if (!textArgument(L, s)) {
      L.PushNil();
      return 1;
    }
    f(L, s);
    return 1;
  };
}

// A character's position is its 6-bit value: A is 0, a is 26, 0 is 52, / is 63.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64, indexed by unsigned byte. Bytes outside the alphabet, '=' among them, hold
// -1, which Base64Decode takes as invalid.
constexpr std::array<int8_t, 256> base64Values() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64[i])] = static_cast<int8_t>(i);
  return v;
}

// The entity html_special_chars writes for c; empty for a character written as it is.
std::string_view htmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '\'': return "&#39;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    default: return {};
  }
}

bool needsHTMLEscape(std::string_view s) {
  for (char c : s) {
    if (!htmlEntity(c).empty()) return true;
  }
  return false;
}

}  // namespace

std::string HTMLSpecialChars(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  // Text that is already escaped is escaped again: "&lt;" becomes "&amp;lt;".
  for (char c : s) {
    const std::string_view entity = htmlEntity(c);
    if (entity.empty()) {
      out.push_back(c);
    } else {
      out.append(entity);
    }
  }
  return out;
}

std::string HTMLEntities(std::string_view s) {
  struct Entity {
    std::string_view utf8, name;
  };
  static constexpr Entity kEntities[] = {
      {"\xC2\xA9", "&copy;"},       {"\xC2\xAE", "&reg;"},    {"\xE2\x84\xA2", "&trade;"},
      {"\xE2\x82\xAC", "&euro;"},   {"\xC2\xA3", "&pound;"},  {"\xC2\xA5", "&yen;"},
      {"\xE2\x80\x94", "&mdash;"},  {"\xE2\x80\x93", "&ndash;"}, {"\xE2\x80\xA6", "&hellip;"},
      {"\xE2\x80\xA2", "&bull;"},   {"\xC2\xB0", "&deg;"},    {"\xC2\xB1", "&plusmn;"},
      {"\xC2\xBC", "&frac14;"},     {"\xC2\xBD", "&frac12;"}, {"\xC2\xBE", "&frac34;"},
  };
  // Escaping has to come first; done afterwards, it would turn the "&copy;" written below into
  // "&amp;copy;". It replaces only ASCII characters, so the UTF-8 sequences searched for stay
  // whole.
  const std::string escaped = HTMLSpecialChars(s);
  std::string out;
  out.reserve(escaped.size());
  // Every entity character starts with 0xC2 or 0xE2 and none is a prefix of another, so one
  // left-to-right pass replaces each occurrence.
  for (size_t i = 0; i < escaped.size();) {
    const unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c == 0xC2 || c == 0xE2) {
      const std::string_view rest = std::string_view(escaped).substr(i);
      bool replaced = false;
      for (const Entity& e : kEntities) {
        if (rest.starts_with(e.utf8)) {
          out.append(e.name);
          i += e.utf8.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    // Bytes that start no listed symbol are copied one at a time, so other UTF-8 text and
    // malformed bytes pass through unchanged.
    out.push_back(escaped[i++]);
  }
  return out;
}

std::string Base64Encode(std::string_view s) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((s.size() + 2) / 3 * 4);
  size_t i = 0;
  // Without the unsigned char step a byte above 0x7F could be sign-extended, and v >> 18 would
  // index past the alphabet.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[k])); };
  for (; i + 3 <= s.size(); i += 3) {
    // Three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46, or "TWFu".
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  const size_t rest = s.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view s) {
  static constexpr std::array<int8_t, 256> kValues = base64Values();
  std::string text;
  text.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') text.push_back(c);
  }
  // Checked after the line breaks are gone, so they don't count. Empty text passes and decodes to
  // an empty string, not to nothing.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be padded. "TQ==" has pad 2 and "TWE=" pad 1, while "TQ=A" has pad
    // 0, so its '=' is looked up and refused.
    if (last) pad = (text[i + 3] == '=') + (text[i + 3] == '=' && text[i + 2] == '=');
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding positions add zero bits, which keeps v at 24 bits: "TQ==" gives 0x4D0000, and only
      // its top byte, "M", is written.
      const int8_t d = k >= 4 - pad ? 0 : kValues[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;  // also a '=' anywhere but the padding
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

// Stops at the first registration that fails and returns its error; the names after it are then
// not registered.
Error RegisterUtilFunctions(luajit::State& L) {
  if (Error err = L.RegisterHostFunction("__json_marshal", jsonMarshal)) return err;
  if (Error err = L.RegisterHostFunction("__json_unmarshal", jsonUnmarshal)) return err;
  if (Error err = L.RegisterHostFunction("__html_special_chars", textFunction([](State& L, std::string_view s) {
        // A string with nothing to escape, as most are, is given back itself: no new string.
        if (L.GetType(1) == LuaType::String && !needsHTMLEscape(s)) {
          L.PushCopy(1);
        } else {
          L.PushString(HTMLSpecialChars(s));
        }
      }))) {
    return err;
  }
  if (Error err = L.RegisterHostFunction("__html_entities", textFunction([](State& L, std::string_view s) {
        L.PushString(HTMLEntities(s));
      }))) {
    return err;
  }
  if (Error err = L.RegisterHostFunction("__base64_encode", textFunction([](State& L, std::string_view s) {
        L.PushString(Base64Encode(s));
      }))) {
    return err;
  }
  return L.RegisterHostFunction("__base64_decode", textFunction([](State& L, std::string_view s) {
    std::optional<std::string> d = Base64Decode(s);
    // Tests for a result, not for text: a valid empty input gives an empty string, and nil is left
    // for invalid base64.
    if (d) {
      L.PushString(*d);
    } else {
      L.PushNil();
    }
  }));
}

}  // namespace lualibs
