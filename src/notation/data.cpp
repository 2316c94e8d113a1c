/*
 * Turns configuration text into a tree of HostValues and answers typed queries on it by dotted
 * path. Parsing is recursive descent: parseWith reads top-level keys, parseValue what follows a
 * key, parseObject a braced group, and the last two call each other down the nesting. They share
 * scanner_, set only during a parse, and currentToken_, which take() overwrites, so text needed
 * later must be moved out first. The getters find their value through lookup and return a
 * converted copy, leaving the document unchanged.
 */
#include "notation/data.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "common/text.h"

namespace notation {
namespace {

// Guards the recursive descent against a stack overflow on absurd nesting.
constexpr int kMaxDepth = 1000;

// The literal comes from the scanner: an optional minus, digits and at most one dot. The dot alone
// decides the type, so 3 is an integer and 3.0 a float.
HostValue numberValue(const std::string& lit) {
  const char* b = lit.data();
  const char* e = b + lit.size();
  if (lit.find('.') != std::string::npos) {
    double d = 0;
    std::from_chars(b, e, d);
    return HostValue(d);
  }
  int64_t i = 0;
  auto [p, ec] = std::from_chars(b, e, i);
  // from_chars leaves i untouched when the digits do not fit, so the nearest limit is stored:
  // 99999999999999999999 becomes 9223372036854775807.
  if (ec == std::errc::result_out_of_range) {
    i = lit[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return HostValue(i);
}

// Names and strings give the same kind of value, so a bare word and the same word in quotes read
// alike. A key that ends the input gets the empty HostValue of the default case.
HostValue tokenValue(const Token& t) {
  switch (t.Type) {
    case TokenType::String:
    case TokenType::Name: return HostValue(t.Value);
    case TokenType::Number: return numberValue(t.Value);
    case TokenType::Boolean: return HostValue(t.Value == "true");
    default: return HostValue();
  }
}

// String array when every element is a string, integer array when every one is an integer,
// otherwise the elements as they are.
HostValue arrayOf(std::vector<HostValue>&& elems) {
  // An integer beside a float fails both tests, so { 1 2.5 } stays a general Array. Both flags
  // would hold for an empty list, but parseObject calls this only with at least one element.
  bool allStrings = true, allInts = true;
  for (const auto& v : elems) {
    allStrings = allStrings && v.is<std::string>();
    allInts = allInts && v.is<int64_t>();
  }
  if (allStrings) {
    StringArray out;
    out.reserve(elems.size());
    for (auto& v : elems) out.push_back(std::move(v.get<std::string>()));
    return HostValue(std::move(out));
  }
  if (allInts) {
    IntArray out;
    out.reserve(elems.size());
    for (auto& v : elems) out.push_back(v.get<int64_t>());
    return HostValue(std::move(out));
  }
  return HostValue(Array(std::make_move_iterator(elems.begin()), std::make_move_iterator(elems.end())));
}

// A decimal integer with an optional sign and nothing else.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars takes a minus but no plus, so the plus is removed by hand. The check behind it
  // keeps "+-5" from passing as -5.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up: "12x" parses as 12 but stops before the x and is refused.
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseFloat(std::string_view s, double& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  // The general format takes fixed and exponent notation, so "2.5e3" gives 2500.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  return ec == std::errc() && p == s.data() + s.size();
}

// Float to integer, truncating toward zero; NaN and values beyond the integer range do not convert.
bool truncate(double d, int64_t& out) {
  // The bounds are 2^63 and -2^63, both exact as doubles. The upper test is >= because the largest
  // int64 is 2^63 - 1, while -2^63 itself fits. Casting a value outside them is undefined
  // behaviour, so the check comes first.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
  out = static_cast<int64_t>(d);
  return true;
}

template <class Seq>
Array toArray(const Seq& seq) {
  Array out;
  out.reserve(seq.size());
  for (const auto& x : seq) out.emplace_back(x);
  return out;
}

::Error notConverted(std::string_view path, const char* type) {
  return errors::format("value for key {} cannot be converted to {}", path, type);
}

::Error elementNotConverted(size_t index) {
  return errors::format("array element at index {} cannot be converted", index);
}

}  // namespace

// The root starts as an empty map, not an empty HostValue, because GetData fetches it as a Map
// without checking.
Data::Data() : root_(Map{}) {}

Data NewData() { return Data(); }

// Parse stores each top-level entry as soon as it is complete, so a failure can leave earlier
// entries behind. Load then hands out only the error, while a direct caller of Parse still holds
// what was read.
Result<Data> Load(std::istream& in) {
  Data d;
  if (auto err = d.Parse(in)) {
    d.Release();
    return err;
  }
  return d;
}

Result<Data> Load(std::string_view text) {
  Data d;
  if (auto err = d.Parse(text)) {
    d.Release();
    return err;
  }
  return d;
}

Map& Data::GetData() { return root_.get<Map>(); }
const Map& Data::GetData() const { return root_.get<Map>(); }

void Data::Release() {
  root_ = HostValue(Map{});
  currentToken_ = Token{};
}

::Error Data::Error(std::string_view message) const {
  return positionError(currentToken_.Line, currentToken_.Column, message);
}

// ---- parsing ----

::Error Data::Parse(std::istream& in) {
  Scanner s(in);
  return parseWith(s);
}

::Error Data::Parse(std::string_view text) {
  Scanner s(text);
  return parseWith(s);
}

::Error Data::parseWith(Scanner& scanner) {
  // The scanner is a local of Parse, so the pointer must not outlive this call; errors leave the
  // loop by break to reach the reset below.
  scanner_ = &scanner;
  ::Error err;
  Map& root = GetData();
  for (;;) {
    if ((err = take())) break;
    if (currentToken_.Type == TokenType::End) break;
    if (currentToken_.Type != TokenType::Name) {
      // The scanner makes true and false Boolean tokens, so neither can be a key: `true 1` ends
      // here with token type 5.
      err = Error(fmt::format("expected name at top level, got token type {}", typeNumber(currentToken_.Type)));
      break;
    }
    // Moved out before parseValue, whose take() overwrites currentToken_.
    std::string key = std::move(currentToken_.Value);
    HostValue value;
    if ((err = parseValue(value, 0))) break;
    // A repeated key replaces the earlier value, including one left by a previous Parse on the
    // same Data.
    root.insert_or_assign(std::move(key), std::move(value));
  }
  scanner_ = nullptr;
  return err;
}

// The next token with comments dropped; it becomes currentToken_.
::Error Data::take() {
  for (;;) {
    // On an error currentToken_ is the error token, so Error still points at the place of the
    // failure.
    if (auto err = scanner_->NextToken(currentToken_)) return err;
    if (currentToken_.Type != TokenType::Comment) return {};
  }
}

// The value after a key: an object, or a scalar that may be followed by an object of extra
// entries (`key value { a 1 }` is a map of a and value).
::Error Data::parseValue(HostValue& out, int depth) {
  if (auto err = take()) return err;
  // Depth starts at 0 on the top level and grows by one per brace, so 1000 nested groups pass and
  // the 1001st is refused.
  if (currentToken_.Type == TokenType::OpenBrace) return parseObject(out, depth + 1);
  out = tokenValue(currentToken_);
  if (take()) return {};  // a bad extra token is skipped; parsing goes on after it
  switch (currentToken_.Type) {
    case TokenType::OpenBrace: {
      HostValue obj;
      if (auto err = parseObject(obj, depth + 1)) return err;
      // `port 80 { tls true }` becomes a map with tls = true and value = 80; a key named value
      // inside the braces is overwritten. If the braces held bare elements, obj is an array and
      // out keeps the scalar alone.
      if (Map* m = obj.getIf<Map>()) {
        m->insert_or_assign("value", std::move(out));
        out = std::move(obj);
      }
      return {};
    }
    case TokenType::End: return {};
    // The token read ahead belongs to the next entry: in `a 1 b 2`, b is taken while looking for a
    // brace after 1 and must be handed back.
    default: scanner_->UnreadToken(currentToken_); return {};
  }
}

// After an opening brace: keyed entries make a map, bare elements an array.
::Error Data::parseObject(HostValue& out, int depth) {
  if (depth > kMaxDepth) return Error("objects nested too deeply");
  Map entries;
  std::vector<HostValue> elems;
  elems.reserve(4);
  bool keyed = false;
  for (;;) {
    if (auto err = take()) return err;
    switch (currentToken_.Type) {
      case TokenType::CloseBrace:
        // Empty braces give an empty map. Bare elements count only in a group without keys; beside
        // a key they are left out of the result.
        if (!keyed && !elems.empty()) {
          out = arrayOf(std::move(elems));
        } else {
          out = HostValue(std::move(entries));
        }
        return {};
      case TokenType::Name: {
        keyed = true;
        std::string key = std::move(currentToken_.Value);
        HostValue value;
        if (auto err = parseValue(value, depth)) return err;
        entries.insert_or_assign(std::move(key), std::move(value));
        break;
      }
      case TokenType::String:
      case TokenType::Number:
      case TokenType::Boolean: elems.push_back(tokenValue(currentToken_)); break;
      case TokenType::OpenBrace: {
        // A group without a key is an array element, so { { 1 2 } { 3 4 } } gives an Array of two
        // integer arrays. It is refused once the enclosing group has a key.
        HostValue nested;
        if (auto err = parseObject(nested, depth + 1)) return err;
        if (keyed) return Error("unexpected nested object without a key");
        elems.push_back(std::move(nested));
        break;
      }
      // The end of input inside open braces arrives here too, as token type 1.
      default: return Error(fmt::format("unexpected token type: {}", typeNumber(currentToken_.Type)));
    }
  }
}

// ---- lookup ----

::Error Data::lookup(std::string_view path, const HostValue*& out, HostValue& scratch) const {
  const HostValue* cur = &root_;
  if (path.empty()) {
    out = cur;
    return {};
  }
  // A single trailing dot is ignored; other empty segments are the empty key.
  if (path.back() == '.') path.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    // Each round resolves one segment and steps down: "dirs.libs.0" finds dirs in the root, libs
    // in that map, then element 0 of the list.
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (const Map* m = cur->getIf<Map>()) {
      auto it = m->find(std::string(seg));
      if (it == m->end()) return errors::format("key {} not found", seg);
      cur = &it->second;
    } else {
      size_t len = 0;
      // The length is taken per kind first, so one index parse and one bounds check serve the five
      // array kinds. A scalar with path left over fails here.
      switch (cur->kind()) {
        case Kind::Array: len = cur->get<Array>().size(); break;
        case Kind::StringArray: len = cur->get<StringArray>().size(); break;
        case Kind::IntArray: len = cur->get<IntArray>().size(); break;
        case Kind::FloatArray: len = cur->get<FloatArray>().size(); break;
        case Kind::BoolArray: len = cur->get<BoolArray>().size(); break;
        default: return errors::format("cannot access {} in non-container value", seg);
      }
      int64_t idx = 0;
      if (!parseInt(seg, idx)) return errors::format("invalid array index: {}", seg);
      // A negative index parses but is refused here; there is no counting from the end.
      if (idx < 0 || static_cast<uint64_t>(idx) >= len) return errors::format("array index out of bounds: {}", idx);
      size_t i = static_cast<size_t>(idx);
      switch (cur->kind()) {
        case Kind::Array: cur = &cur->get<Array>()[i]; break;
        // scratch only ever holds a scalar, so a further segment fails in the switch above before
        // scratch could be overwritten while cur points at it.
        case Kind::StringArray: scratch = HostValue(cur->get<StringArray>()[i]); cur = &scratch; break;
        case Kind::IntArray: scratch = HostValue(cur->get<IntArray>()[i]); cur = &scratch; break;
        case Kind::FloatArray: scratch = HostValue(cur->get<FloatArray>()[i]); cur = &scratch; break;
        default: scratch = HostValue(static_cast<bool>(cur->get<BoolArray>()[i])); cur = &scratch; break;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out = cur;
  return {};
}

// The value is returned as a copy because v may point at scratch, which ends with this call.
Result<HostValue> Data::Get(std::string_view path) const {
  const HostValue* v = nullptr;
  HostValue scratch;
  if (auto err = lookup(path, v, scratch)) return err;
  return *v;
}

HostValue Data::GetOr(std::string_view path, HostValue fallback) const {
  const HostValue* v = nullptr;
  HostValue scratch;
  if (lookup(path, v, scratch)) return fallback;
  return *v;
}

Result<std::string> Data::GetString(std::string_view path) const {
  const HostValue* v = nullptr;
  HostValue scratch;
  if (auto err = lookup(path, v, scratch)) return err;
  switch (v->kind()) {
    case Kind::String: return v->get<std::string>();
    case Kind::Int: return std::to_string(v->get<int64_t>());
    case Kind::Float: return text::formatFloatPlain(v->get<double>());
    case Kind::Bool: return std::string(v->get<bool>() ? "true" : "false");
    default: return notConverted(path, "string");
  }
}

// Text must match a listed spelling exactly, so "yes" fails. Numbers do not convert: a bare 1 is
// an integer and fails, while "1" in quotes is true.
Result<bool> Data::GetBool(std::string_view path) const {
  const HostValue* v = nullptr;
  HostValue scratch;
  if (auto err = lookup(path, v, scratch)) return err;
  if (const bool* b = v->getIf<bool>()) return *b;
  if (const std::string* s = v->getIf<std::string>()) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (*s == t) return true;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (*s == f) return false;
    }
  }
  return notConverted(path, "bool");
}

// A float loses its fraction, so -2.7 gives -2. Text must be a whole integer: "2.7" in quotes
// fails where the bare number gives 2.
Result<int64_t> Data::GetInt(std::string_view path) const {
  const HostValue* v = nullptr;
  HostValue scratch;
  if (auto err = lookup(path, v, scratch)) return err;
  int64_t out = 0;
  if (const int64_t* i = v->getIf<int64_t>()) return *i;
  if (const double* d = v->getIf<double>(); d && truncate(*d, out)) return out;
  if (const std::string* s = v->getIf<std::string>(); s && parseInt(*s, out)) return out;
  return notConverted(path, "int64");
}

// Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold them all.
Result<double> Data::GetFloat(std::string_view path) const {
  const HostValue* v = nullptr;
  HostValue scratch;
  if (auto err = lookup(path, v, scratch)) return err;
  if (const double* d = v->getIf<double>()) return *d;
  if (const int64_t* i = v->getIf<int64_t>()) return static_cast<double>(*i);
  double out = 0;
  if (const std::string* s = v->getIf<std::string>(); s && parseFloat(*s, out)) return out;
  return notConverted(path, "float64");
}

// A key written with empty braces holds a map, so it gets the error below and not an empty array.
Result<Array> Data::GetArray(std::string_view path) const {
  const HostValue* v = nullptr;
  HostValue scratch;
  if (auto err = lookup(path, v, scratch)) return err;
  switch (v->kind()) {
    case Kind::Array: return v->get<Array>();
    case Kind::StringArray: return toArray(v->get<StringArray>());
    case Kind::IntArray: return toArray(v->get<IntArray>());
    case Kind::FloatArray: return toArray(v->get<FloatArray>());
    case Kind::BoolArray: {
      Array out;
      for (bool b : v->get<BoolArray>()) out.emplace_back(b);
      return out;
    }
    default: return errors::format("value for key {} is not an array", path);
  }
}

Result<Map> Data::GetMap(std::string_view path) const {
  const HostValue* v = nullptr;
  HostValue scratch;
  if (auto err = lookup(path, v, scratch)) return err;
  if (const Map* m = v->getIf<Map>()) return *m;
  return errors::format("value for key {} is not a map", path);
}

// Elements must already be strings; unlike GetString, this turns no number or bool into text. The
// first misfit fails the whole call and is named by its zero-based index.
Result<StringArray> Data::GetStringArray(std::string_view path) const {
  auto arr = GetArray(path);
  if (!arr) return arr.error();
  StringArray out;
  out.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    const std::string* s = (*arr)[i].getIf<std::string>();
    if (!s) return elementNotConverted(i);
    out.push_back(*s);
  }
  return out;
}

Result<IntArray> Data::GetIntArray(std::string_view path) const {
  auto arr = GetArray(path);
  if (!arr) return arr.error();
  IntArray out;
  out.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    // truncate sets n inside the condition below, so reaching push_back means n is valid: { 1 2.9
    // } gives 1 and 2. A string fails even if it holds digits, unlike in GetInt.
    const HostValue& e = (*arr)[i];
    int64_t n = 0;
    if (const int64_t* p = e.getIf<int64_t>()) {
      n = *p;
    } else if (const double* d = e.getIf<double>(); !d || !truncate(*d, n)) {
      return elementNotConverted(i);
    }
    out.push_back(n);
  }
  return out;
}

Result<FloatArray> Data::GetFloatArray(std::string_view path) const {
  auto arr = GetArray(path);
  if (!arr) return arr.error();
  FloatArray out;
  out.reserve(arr->size());
  for (size_t i = 0; i < arr->size(); ++i) {
    // Integers are widened, so a mixed { 1 2.5 } works; strings are not parsed, though GetFloat
    // would do so.
    const HostValue& e = (*arr)[i];
    if (const double* d = e.getIf<double>()) {
      out.push_back(*d);
    } else if (const int64_t* p = e.getIf<int64_t>()) {
      out.push_back(static_cast<double>(*p));
    } else {
      return elementNotConverted(i);
    }
  }
  return out;
}

}  // namespace notation
