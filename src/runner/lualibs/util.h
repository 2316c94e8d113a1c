#pragma once
// Encoding utilities for scripts: JSON through the program's encoder and a strict decoder,
// HTML escaping and base64. util.lua builds the script-facing functions on them.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace luajit {
class State;
}

namespace lualibs {

// Registers, in this order: __json_marshal, __json_unmarshal, __html_special_chars,
// __html_entities, __base64_encode, __base64_decode.
Error RegisterUtilFunctions(luajit::State& L);

// & ' < > " as &amp; &#39; &lt; &gt; &#34;, each character replaced once.
std::string HTMLSpecialChars(std::string_view s);
// HTMLSpecialChars, then the named entities of a few common symbols (© ® ™ € £ ¥ — – … • °
// ± ¼ ½ ¾).
std::string HTMLEntities(std::string_view s);
// Standard alphabet (RFC 4648) with padding.
std::string Base64Encode(std::string_view s);
// Padded standard base64; line breaks (CR, LF) are ignored. Nothing for any other text.
std::optional<std::string> Base64Decode(std::string_view s);

}  // namespace lualibs
