// Data::Write: prints a document back in the notation, so that parsing the output gives the
// same document for every kind the notation can express.
#include <string>
#include <type_traits>

#include "common/text.h"
#include "notation/data.h"

namespace notation {
namespace {

void appendQuoted(std::string& out, const std::string& s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
}

// Shortest round-trip text. A whole number gets ".0" so that it reads back as a float rather
// than an integer; exponent forms stay as they are (the scanner has no exponents).
void appendFloat(std::string& out, double d) {
  std::string t = text::formatFloat(d);
  bool plainWhole = t.find_first_not_of("-0123456789") == std::string::npos;
  out.append(t);
  if (plainWhole) out.append(".0");
}

void tabs(std::string& out, int depth) { out.append(static_cast<size_t>(depth), '\t'); }

bool isScalar(const HostValue& v) {
  switch (v.kind()) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
    case Kind::String: return true;
    default: return false;
  }
}

class Writer {
 public:
  explicit Writer(std::ostream& os) : os_(os) {}

  // Output is buffered per top-level entry so that a write error surfaces early without a
  // stream call per byte.
  ::Error writeRoot(const Map& root) {
    for (const auto& [key, value] : root) {
      entry(key, value, 0);
      if (auto err = flush()) return err;
    }
    return flush();
  }

 private:
  ::Error flush() {
    if (!buf_.empty()) {
      os_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
      buf_.clear();
    }
    if (!os_) return errors::New("write failed");
    return {};
  }

  void entry(const std::string& key, const HostValue& value, int depth) {
    tabs(buf_, depth);
    buf_.append(key);
    buf_.push_back(' ');
    // A map holding "value" besides other entries goes in the combined form `key scalar { ... }`.
    // Only a scalar "value" can be written that way and read back.
    if (const Map* m = value.getIf<Map>(); m && m->size() > 1) {
      auto it = m->find("value");
      if (it != m->end() && isScalar(it->second)) {
        this->value(it->second, depth);
        buf_.append(" {\n");
        for (const auto& [k, v] : *m) {
          if (k != "value") entry(k, v, depth + 1);
        }
        tabs(buf_, depth);
        buf_.append("}\n");
        return;
      }
    }
    this->value(value, depth);
    buf_.push_back('\n');
  }

  template <class Seq>
  void elements(const Seq& seq, int depth) {
    buf_.append("{\n");
    for (const auto& e : seq) {
      tabs(buf_, depth + 1);
      buf_.push_back(' ');
      value(HostValue(e), depth + 1);
      buf_.push_back('\n');
    }
    tabs(buf_, depth);
    buf_.push_back('}');
  }

  void value(const HostValue& v, int depth) {
    switch (v.kind()) {
      case Kind::Nil: break;
      case Kind::Bool: buf_.append(v.get<bool>() ? "true" : "false"); break;
      case Kind::Int: buf_.append(std::to_string(v.get<int64_t>())); break;
      case Kind::Float: appendFloat(buf_, v.get<double>()); break;
      case Kind::String: appendQuoted(buf_, v.get<std::string>()); break;
      case Kind::Map: {
        buf_.append("{\n");
        for (const auto& [k, e] : v.get<Map>()) entry(k, e, depth + 1);
        tabs(buf_, depth);
        buf_.push_back('}');
        break;
      }
      case Kind::Array: {
        buf_.append("{\n");
        for (const auto& e : v.get<Array>()) {
          tabs(buf_, depth + 1);
          buf_.push_back(' ');
          value(e, depth + 1);
          buf_.push_back('\n');
        }
        tabs(buf_, depth);
        buf_.push_back('}');
        break;
      }
      case Kind::StringArray: elements(v.get<StringArray>(), depth); break;
      case Kind::IntArray: elements(v.get<IntArray>(), depth); break;
      case Kind::FloatArray: elements(v.get<FloatArray>(), depth); break;
      case Kind::BoolArray: {
        Array a;
        for (bool b : v.get<BoolArray>()) a.emplace_back(b);
        value(HostValue(std::move(a)), depth);
        break;
      }
      // Host-only kinds never come out of the parser; they are written as the map or array
      // the parser would read back.
      case Kind::StringMap: mapEntries(v.get<StringMap>(), depth); break;
      case Kind::IntMap: mapEntries(v.get<IntMap>(), depth); break;
      case Kind::IntKeyMap: mapEntries(v.get<IntKeyMap>(), depth); break;
      case Kind::MapArray: elements(v.get<MapArray>(), depth); break;
    }
  }

  template <class M>
  void mapEntries(const M& m, int depth) {
    buf_.append("{\n");
    for (const auto& [k, e] : m) {
      if constexpr (std::is_same_v<typename M::key_type, std::string>) {
        entry(k, HostValue(e), depth + 1);
      } else {
        entry(std::to_string(k), HostValue(e), depth + 1);
      }
    }
    tabs(buf_, depth);
    buf_.push_back('}');
  }

  std::ostream& os_;
  std::string buf_;
};

}  // namespace

::Error Data::Write(std::ostream& out) const { return Writer(out).writeRoot(GetData()); }

}  // namespace notation
