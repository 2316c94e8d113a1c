// libFuzzer target for the configuration notation: any text parses or fails with an error
// (never a crash or a hang), and a document that parses prints as text that parses back to the
// same document (maps compared without order: the printer follows the hash maps' order), as
// far as the notation can express it: a nil prints as nothing and a float may print with an
// exponent, neither of which reads back.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "notation/data.h"

namespace {
bool expressible(const HostValue& v) {
  if (v.isNil() || v.getIf<double>() || v.getIf<FloatArray>()) return false;
  if (const Array* a = v.getIf<Array>()) {
    for (const HostValue& e : *a) {
      if (!expressible(e)) return false;
    }
  }
  if (const Map* m = v.getIf<Map>()) {
    for (const auto& [k, e] : *m) {
      if (!expressible(e)) return false;
    }
  }
  if (const MapArray* ms = v.getIf<MapArray>()) {
    for (const Map& m : *ms) {
      if (!expressible(HostValue(m))) return false;
    }
  }
  return true;
}

std::string print(const notation::Data& d) {
  std::ostringstream os;
  if (d.Write(os)) std::abort();
  return os.str();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Result<notation::Data> doc = notation::Load(input);
  if (!doc.ok()) return 0;
  std::string once = print(*doc);
  if (!expressible(HostValue(doc->GetData()))) return 0;
  Result<notation::Data> again = notation::Load(once);
  if (!again.ok()) std::abort();
  if (!(HostValue(again->GetData()) == HostValue(doc->GetData()))) std::abort();
  return 0;
}
