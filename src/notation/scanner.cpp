/*
 * Splits configuration text into tokens. Bytes come from a buffer that fill() loads from the
 * stream, or straight from the caller's text. The scan methods consume them through ReadByte,
 * which advances line and column. NextToken picks the scan method by the first byte and notes the
 * token's start before consuming anything; the scan methods append to out.Value, which it has
 * cleared. A stream failure is kept in readErr_ and comes out as an error token.
 */
#include "notation/scanner.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace notation {
namespace {

// These take an int so that kEnd can be passed; it matches none of them, which ends the scanning
// loops at the end of input.
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

::Error positionError(int line, int column, std::string_view message) {
  return errors::format("line {}, column {}: {}", line, column, message);
}

Scanner::Scanner(std::istream& in) : in_(&in), buf_(kBufferSize) { data_ = buf_.data(); }

// With eof_ set from the start, fill() returns before it touches the empty buf_ or the null in_.
Scanner::Scanner(std::string_view text) : data_(text.data()), end_(text.size()), eof_(true) {}

// Makes at least `need` unread bytes available when the input has them. One byte before the
// read position is kept so that UnreadByte always works.
bool Scanner::fill(size_t need) {
  while (end_ - pos_ < need) {
    if (eof_ || !in_) return false;
    // keep counts the bytes to drop. With pos_ and end_ both at 4096 it is 4095: one byte moves to
    // the front, both become 1, and 4095 bytes are free.
    size_t keep = pos_ > 0 ? pos_ - 1 : 0;
    if (keep > 0) {
      std::memmove(buf_.data(), buf_.data() + keep, end_ - keep);
      pos_ -= keep;
      end_ -= keep;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);  // only for PeekBytes beyond the buffer
    // The resize may have moved the storage, so data_ is set again.
    data_ = buf_.data();
    size_t room = buf_.size() - end_;
    std::streamsize got = 0;
    // The stream reports a failing source by throwing from its buffer; with badbit in the
    // exception mask the original exception (and its text) reaches us.
    auto mask = in_->exceptions();
    try {
      in_->exceptions(std::ios::badbit);
      in_->read(buf_.data() + end_, static_cast<std::streamsize>(room));
      got = in_->gcount();
    } catch (const std::exception& e) {
      got = in_->gcount();
      readErr_ = errors::New(e.what());
    }
    try {
      // Restoring a mask that covers a state bit now set throws at once. The mask is already in
      // place by then, so the exception can be dropped.
      in_->exceptions(mask);
    } catch (const std::exception&) {
    }
    // Bytes that arrived before a failure are counted in, so they are still handed out.
    end_ += static_cast<size_t>(std::max<std::streamsize>(got, 0));
    if (readErr_) {
      eof_ = true;
    } else if (got < static_cast<std::streamsize>(room)) {
      if (in_->bad()) readErr_ = errors::New("read error");
      eof_ = true;
    }
  }
  return true;
}

int Scanner::ReadByte() {
  if (pos_ == end_ && !fill(1)) return kEnd;
  // Going through unsigned char keeps byte 0xFF at 255, distinct from kEnd.
  unsigned char c = static_cast<unsigned char>(data_[pos_++]);
  if (c == '\n') {
    ++line_;
    column_ = 0;
  } else {
    ++column_;
  }
  return c;
}

int Scanner::PeekByte() {
  if (pos_ == end_ && !fill(1)) return kEnd;
  return static_cast<unsigned char>(data_[pos_]);
}

// The view points into the buffer and holds only until the next call that may refill it. A failed
// fill needs no check, since the length is cut to what is there.
std::string_view Scanner::PeekBytes(size_t n) {
  fill(n);
  return std::string_view(data_ + pos_, std::min(n, end_ - pos_));
}

void Scanner::UnreadByte() {
  if (pos_ == 0) return;
  --pos_;
  if (column_ > 0) --column_;
}

void Scanner::SkipWhitespace() {
  for (;;) {
    int c = PeekByte();
    if (c == kEnd || !isSpace(c)) return;
    ReadByte();
  }
}

::Error Scanner::Error(std::string_view message) const { return positionError(line_, column_, message); }

// There is one slot, so a second call before NextToken replaces the first token. The byte position
// does not move back.
void Scanner::UnreadToken(Token tok) {
  unread_ = std::move(tok);
  hasUnread_ = true;
}

Result<Token> Scanner::NextToken() {
  Token t;
  if (auto err = NextToken(t)) return err;
  return t;
}

::Error Scanner::errorToken(Token& out, int line, int column, std::string message) {
  out.Type = TokenType::Error;
  out.Line = line;
  out.Column = column;
  ::Error err = positionError(line, column, message);
  out.Value = std::move(message);
  return err;
}

// The input ended inside a token: a failing stream is reported as such, a plain end of input
// with the token's own message.
::Error Scanner::endInside(Token& out, int line, int column, const char* message) {
  if (readErr_) return errorToken(out, line, column, readErr_.text());
  return errorToken(out, line, column, message);
}

::Error Scanner::NextToken(Token& out) {
  if (hasUnread_) {
    hasUnread_ = false;
    out = std::move(unread_);
    // A put-back error token gives its error again, rebuilt from the stored position and message.
    if (out.Type == TokenType::Error) return positionError(out.Line, out.Column, out.Value);
    return {};
  }
  SkipWhitespace();
  int c = PeekByte();
  int line = line_, column = column_;
  out.Line = line;
  out.Column = column;
  out.Value.clear();
  if (c == kEnd) {
    // Checked before End is reported, so a failed read is not taken for a complete document.
    if (readErr_) return errorToken(out, line, column, readErr_.text());
    out.Type = TokenType::End;
    return {};
  }
  if (c == '"') return scanString(out, line, column);
  if (c == '-') {
    // At the end of input the view may hold only the minus, hence the size tests. `--` opens a
    // comment, `-5` is a number, and any other minus is an error.
    std::string_view ahead = PeekBytes(2);
    if (ahead.size() == 2 && ahead[1] == '-') return scanComment(out, line, column);
    if (ahead.size() == 2 && isDigit(static_cast<unsigned char>(ahead[1]))) return scanNumber(out);
    // The byte is consumed before the error is returned; otherwise the next call would meet it
    // again and never get past it.
    ReadByte();
    return errorToken(out, line, column, "unexpected '-'");
  }
  if (isDigit(c)) return scanNumber(out);
  if (isLetter(c)) return scanName(out);
  if (c == '{' || c == '}') {
    ReadByte();
    out.Type = c == '{' ? TokenType::OpenBrace : TokenType::CloseBrace;
    return {};
  }
  ReadByte();
  return errorToken(out, line, column, std::string("unexpected character: ") + static_cast<char>(c));
}

::Error Scanner::scanString(Token& out, int line, int column) {
  ReadByte();  // opening quote
  for (;;) {
    // A raw line break is accepted as content, so a string may span lines; its errors still carry
    // the position of the opening quote.
    int c = ReadByte();
    if (c == kEnd) return endInside(out, line, column, "unterminated string");
    if (c == '"') break;
    if (c != '\\') {
      out.Value.push_back(static_cast<char>(c));
      continue;
    }
    int e = ReadByte();
    switch (e) {
      case kEnd: return endInside(out, line, column, "unterminated escape sequence");
      case '"': out.Value.push_back('"'); break;
      case '\\': out.Value.push_back('\\'); break;
      case 'n': out.Value.push_back('\n'); break;
      case 't': out.Value.push_back('\t'); break;
      default:  // unknown escapes keep their backslash
        // For example, "\d" in the input yields both characters, a backslash and a d.
        out.Value.push_back('\\');
        out.Value.push_back(static_cast<char>(e));
    }
  }
  out.Type = TokenType::String;
  return {};
}

::Error Scanner::scanNumber(Token& out) {
  // NextToken has already seen a digit after the minus, so a lone minus never becomes a number.
  if (PeekByte() == '-') out.Value.push_back(static_cast<char>(ReadByte()));
  bool seenDot = false;
  for (;;) {
    int c = PeekByte();
    if (isDigit(c)) {
      out.Value.push_back(static_cast<char>(ReadByte()));
    } else if (c == '.' && !seenDot) {
      // A second dot ends the number: 1.2.3 gives the number 1.2, and the next call fails on the
      // dot.
      seenDot = true;
      out.Value.push_back(static_cast<char>(ReadByte()));
    } else {
      break;
    }
  }
  out.Type = TokenType::Number;
  return {};
}

::Error Scanner::scanName(Token& out) {
  for (;;) {
    int c = PeekByte();
    if (!(isLetter(c) || isDigit(c) || c == '_')) break;
    out.Value.push_back(static_cast<char>(ReadByte()));
  }
  // Only the exact lowercase words are Boolean; True is an ordinary name.
  out.Type = (out.Value == "true" || out.Value == "false") ? TokenType::Boolean : TokenType::Name;
  return {};
}

// Called at "--". The token's Value is the comment's text without its markers.
::Error Scanner::scanComment(Token& out, int line, int column) {
  ReadByte();
  ReadByte();
  // The brackets must follow the dashes directly; with a space between, it is a line comment.
  if (PeekBytes(2) == "[[") {
    ReadByte();
    ReadByte();
    for (;;) {
      int c = ReadByte();
      if (c == kEnd) return endInside(out, line, column, "unclosed block comment");
      // The first `]]` closes the comment, so blocks do not nest; a single `]` stays in the text.
      if (c == ']' && PeekByte() == ']') {
        ReadByte();
        break;
      }
      out.Value.push_back(static_cast<char>(c));
    }
  } else {
    for (;;) {
      int c = ReadByte();
      // The line break is consumed but not stored, and the end of input also closes a line
      // comment.
      if (c == kEnd || c == '\n') break;
      out.Value.push_back(static_cast<char>(c));
    }
    if (readErr_) return errorToken(out, line, column, readErr_.text());
  }
  out.Type = TokenType::Comment;
  return {};
}

}  // namespace notation
