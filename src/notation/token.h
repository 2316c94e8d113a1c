#pragma once
// Tokens of the configuration notation. The numeric token types appear in parser error
// messages, so their values are fixed.
#include <cstdint>
#include <string>

namespace notation {

enum class TokenType : int32_t {
  Error = 0,        // Value holds the message
  End = 1,          // end of input
  Name = 2,
  String = 3,       // Value holds the decoded content
  Number = 4,       // Value holds the literal as written
  Boolean = 5,      // Value is "true" or "false"
  OpenBrace = 6,
  CloseBrace = 7,
  Comment = 8,      // dropped by the parser
};

struct Token {
  TokenType Type = TokenType::End;
  std::string Value;
  int Line = 1;    // 1-based
  int Column = 0;  // bytes before the token's first byte on its line
};

inline int typeNumber(TokenType t) { return static_cast<int>(t); }

}  // namespace notation
