/*
 * Turns an argument list into values written straight through the pointers given at definition, so
 * each target must still be alive when Parse runs. String, Bool and Int also record the target's
 * current value as text, which Usage prints later even if Parse has since overwritten the target.
 * Parse looks names up with find, hands explicit values to set and keeps what follows the flags.
 * Nothing is rolled back on an error: flags handled before the bad one keep their new values.
 */
#include "app/flag_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/text.h"

namespace app {

const Error ErrHelp = errors::New("flag: help requested");

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::String(std::string name, std::string usage, std::string* target) {
  flags_.push_back({std::move(name), std::move(usage), *target, false, target, nullptr});
}

void FlagSet::Bool(std::string name, std::string usage, bool* target) {
  flags_.push_back({std::move(name), std::move(usage), *target ? "true" : "", true, nullptr, target});
}

void FlagSet::Int(std::string name, std::string usage, int64_t* target) {
  // A zero default is not shown, as for an empty string.
  flags_.push_back({std::move(name), std::move(usage), *target ? std::to_string(*target) : "", false, nullptr, nullptr,
                    target});
}

bool FlagSet::Seen(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.seen;
  }
  return false;
}

// The first definition wins for a duplicate name. The pointer leads into flags_, so defining
// another flag may invalidate it.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error FlagSet::set(Flag& f, std::string_view value) {
  f.seen = true;
  // Tested before isBool, since an integer flag has isBool false and a null str and would
  // otherwise reach the string branch.
  if (f.integer) {
    std::string v(value);
    char* end = nullptr;
    // strtoll leaves errno alone on success, so an old ERANGE would reject a good number.
    errno = 0;
    long long n = std::strtoll(v.c_str(), &end, 10);
    // "12x" stops at the x and fails; empty text needs its own test because end then already
    // points at the terminator.
    if (v.empty() || *end != '\0' || errno == ERANGE) {
      return errors::format("invalid value {} for flag -{}: parse error", text::quote(value), f.name);
    }
    *f.integer = n;
    return {};
  }
  if (!f.isBool) {
    *f.str = std::string(value);
    return {};
  }
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == t) {
      *f.boolean = true;
      return {};
    }
  }
  for (const char* n : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == n) {
      *f.boolean = false;
      return {};
    }
  }
  return errors::format("invalid boolean value {} for -{}: parse error", text::quote(value), f.name);
}

Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone is not a flag either
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags and is consumed
      ++i;
      break;
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return errors::format("bad flag syntax: {}", a);
    std::string_view value;
    bool hasValue = false;
    // Only the first '=' splits: "-a=b=c" gives a the value "b=c", and "-a=" gives it an empty
    // value.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      if (name == "h" || name == "help") return ErrHelp;
      return errors::format("flag provided but not defined: -{}", name);
    }
    // A boolean never takes the next argument: "-v false" sets v to true, and "false" ends the
    // flags.
    if (f->isBool && !hasValue) {
      f->seen = true;
      *f->boolean = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return errors::format("flag needs an argument: -{}", name);
      // Taken as it stands, even with a leading dash, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (auto err = set(*f, value)) return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  // Pointers are sorted, so flags_ keeps its definition order.
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->integer) {
      out += " int";
    } else if (!f->isBool) {
      out += " string";
    }
    out += "\n    \t" + f->usage;
    if (!f->defaultText.empty()) {
      out += f->isBool || f->integer ? fmt::format(" (default {})", f->defaultText)
                       : fmt::format(" (default {})", text::quote(f->defaultText));
    }
    out += "\n";
  }
  return out;
}

}  // namespace app
