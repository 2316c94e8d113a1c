#pragma once
// Data: one parsed configuration document, a tree of HostValues rooted in a map. Values are read
// by dotted paths ("server.port", "dirs.libs.0"), with or without a default, or through typed
// getters that convert; Write prints the document back in the notation.
#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/host_value.h"
#include "common/result.h"
#include "notation/scanner.h"
#include "notation/token.h"

namespace notation {

class Data {
 public:
  Data();

  // Parses the whole input into the root map, adding to what is there. The first error ends
  // parsing; its text is "line L, column C: message".
  ::Error Parse(std::istream& in);
  ::Error Parse(std::string_view text);

  // The root map itself.
  Map& GetData();
  const Map& GetData() const;

  // The value at a dotted path; the empty path gives the root map.
  Result<HostValue> Get(std::string_view path) const;
  // Get, or `fallback` when Get fails. A key present with the value nil gives nil.
  HostValue GetOr(std::string_view path, HostValue fallback) const;

  Result<std::string> GetString(std::string_view path) const;
  Result<bool> GetBool(std::string_view path) const;
  Result<int64_t> GetInt(std::string_view path) const;
  Result<double> GetFloat(std::string_view path) const;
  // Any array kind, as an array of values.
  Result<Array> GetArray(std::string_view path) const;
  Result<Map> GetMap(std::string_view path) const;
  Result<StringArray> GetStringArray(std::string_view path) const;
  Result<IntArray> GetIntArray(std::string_view path) const;
  Result<FloatArray> GetFloatArray(std::string_view path) const;

  // Drops the parsed content; the document is empty afterwards.
  void Release();

  // Prints the document in the notation; returns the stream's first write error.
  ::Error Write(std::ostream& out) const;

  // "line L, column C: message" at the position of the last token the parser took.
  ::Error Error(std::string_view message) const;

 private:
  // Follows `path`; the result points into the document or at `scratch` (elements of typed
  // arrays are not HostValues of their own).
  ::Error lookup(std::string_view path, const HostValue*& out, HostValue& scratch) const;

  ::Error parseWith(Scanner& scanner);
  ::Error take();
  ::Error parseValue(HostValue& out, int depth);
  ::Error parseObject(HostValue& out, int depth);

  HostValue root_;  // always a Map
  Scanner* scanner_ = nullptr;  // only while parsing
  Token currentToken_;
};

// An empty document.
Data NewData();
// A new document parsed from the input, or the parse error.
Result<Data> Load(std::istream& in);
Result<Data> Load(std::string_view text);

}  // namespace notation
