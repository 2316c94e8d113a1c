#pragma once
// Scanner: the tokenizer of the configuration notation. Reads a byte stream (or text already in
// memory) through one buffer, tracks line and column, and hands out tokens one at a time with
// one slot for a token that was put back.
#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "notation/token.h"

namespace notation {

class Scanner {
 public:
  static constexpr int kEnd = -1;  // ReadByte/PeekByte at the end of input (or after a read error)

  // Reads from `in`; the stream must outlive the scanner.
  explicit Scanner(std::istream& in);
  // Scans text held in memory; the text must outlive the scanner.
  explicit Scanner(std::string_view text);

  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The next token into `out` (reusing its storage). Error tokens come with their error
  // ("line L, column C: message"); the scanner can go on after them. At the end of input the
  // end token is returned every time.
  ::Error NextToken(Token& out);
  Result<Token> NextToken();
  // Puts one token back; the next NextToken returns it.
  void UnreadToken(Token tok);

  // Byte level. ReadByte and UnreadByte keep line and column.
  int ReadByte();
  int PeekByte();
  // Up to n bytes ahead without consuming them (fewer at the end of input).
  std::string_view PeekBytes(size_t n);
  void UnreadByte();
  void SkipWhitespace();

  // "line L, column C: message" at the current position.
  ::Error Error(std::string_view message) const;

  int line() const { return line_; }
  int column() const { return column_; }
  // The stream's read error, if one happened.
  const ::Error& readError() const { return readErr_; }

 private:
  static constexpr size_t kBufferSize = 4096;

  bool fill(size_t need);
  ::Error errorToken(Token& out, int line, int column, std::string message);
  ::Error endInside(Token& out, int line, int column, const char* message);
  ::Error scanString(Token& out, int line, int column);
  ::Error scanNumber(Token& out);
  ::Error scanName(Token& out);
  ::Error scanComment(Token& out, int line, int column);

  std::istream* in_ = nullptr;
  std::vector<char> buf_;
  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  ::Error readErr_;

  int line_ = 1;
  int column_ = 0;

  bool hasUnread_ = false;
  Token unread_;
};

// A scanner over a stream that outlives it.
inline std::unique_ptr<Scanner> NewScanner(std::istream& in) { return std::make_unique<Scanner>(in); }

// The "line L, column C: message" form shared by the scanner and the parser.
::Error positionError(int line, int column, std::string_view message);

}  // namespace notation
