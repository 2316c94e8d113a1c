#pragma once
// ZString: a borrowed zero-terminated name (field, global or chunk name, source text) accepted
// from a literal, a const char* or a std::string without copying. The engine reads it up to its
// first zero byte. Valid for the duration of the call only.
#include <string>

namespace luajit {

class ZString {
 public:
  ZString(const char* s) noexcept : p_(s ? s : "") {}          // NOLINT: implicit by design
  ZString(const std::string& s) noexcept : p_(s.c_str()) {}    // NOLINT
  const char* c_str() const noexcept { return p_; }

 private:
  const char* p_;
};

}  // namespace luajit
