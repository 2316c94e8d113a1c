#pragma once
// FlagSet: the command-line parser. Flags are written -name value or -name=value with one or two
// dashes; a boolean flag alone means true. Parsing stops at the first argument that is not a
// flag, or after a lone "--".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace app {

// Returned by Parse for -h and -help when no such flag is defined.
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string program);

  // Defines a flag; the target holds the default until Parse sets it.
  void String(std::string name, std::string usage, std::string* target);
  void Bool(std::string name, std::string usage, bool* target);
  void Int(std::string name, std::string usage, int64_t* target);

  // Parses the arguments after the program name. Returns ErrHelp, a message for a malformed
  // or undefined flag, or no error.
  Error Parse(const std::vector<std::string>& args);

  // True when the last Parse set the flag (so a default can be told from an explicit value).
  bool Seen(std::string_view name) const;

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and each flag with its type, usage text and non-empty default.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defaultText;
    bool isBool;
    std::string* str;
    bool* boolean;
    int64_t* integer = nullptr;
    bool seen = false;
  };
  Flag* find(std::string_view name);
  Error set(Flag& f, std::string_view value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace app
