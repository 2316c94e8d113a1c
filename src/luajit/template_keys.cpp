#include "luajit/template_keys.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace luajit {
namespace {

// The dump format's markers (the engine's bytecode dump layout).
constexpr uint32_t kFlagBigEndian = 1, kFlagStripped = 2;
constexpr uint32_t kConstChild = 0, kConstTable = 1, kConstI64 = 2, kConstU64 = 3, kConstComplex = 4, kConstString = 5;
constexpr uint32_t kTabNil = 0, kTabTrue = 2, kTabInt = 3, kTabNum = 4, kTabString = 5;

// How far past a template's copy the stores into it are looked for, and how much a template may
// grow: a slot too many only costs the memory of a slot, but a table is not made much larger
// than its constructor asked for.
constexpr uint32_t kScanWindow = 64;
constexpr size_t kMaxAddedKeys = 32;
constexpr uint32_t kMaxAddedSlots = 32;

struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  // The bytes of a LEB128 number from bit shift on, into v.
  bool leb(uint32_t& v, int shift) {
    for (; shift <= 28; shift += 7) {
      if (p >= end) return false;
      const uint8_t b = *p++;
      v |= static_cast<uint32_t>(b & 0x7f) << shift;
      if (b < 0x80) return true;
    }
    return false;
  }
  bool uleb(uint32_t& v) {
    v = 0;
    return leb(v, 0);
  }
  // The number form of the numeric constants: 32 bits after a flag bit (set for a double, whose
  // high word follows), so the first byte carries six of them.
  bool uleb33(uint32_t& v, bool& isDouble) {
    if (p >= end) return false;
    const uint8_t b = *p++;
    isDouble = (b & 1) != 0;
    v = (b >> 1) & 0x3f;
    return b < 0x80 || leb(v, 6);
  }
  bool skip(size_t n) {
    if (static_cast<size_t>(end - p) < n) return false;
    p += n;
    return true;
  }
  bool skipUlebs(int n) {
    uint32_t v;
    for (int i = 0; i < n; ++i) {
      if (!uleb(v)) return false;
    }
    return true;
  }
  // One key or value of a template; *text is set for a string.
  bool tableValue(std::string_view* text = nullptr) {
    uint32_t tp;
    if (!uleb(tp)) return false;
    if (tp >= kTabString) {
      const size_t n = tp - kTabString;
      const uint8_t* s = p;
      if (!skip(n)) return false;
      if (text) *text = std::string_view(reinterpret_cast<const char*>(s), n);
      return true;
    }
    if (tp == kTabInt) return skipUlebs(1);
    if (tp == kTabNum) return skipUlebs(2);
    return tp <= kTabTrue;
  }
};

void putUleb(std::string& out, uint32_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v);
}

uint32_t word(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct Opcodes {
  uint32_t tnew = 0, tdup = 0, tsets = 0, tsetb = 0, tsetm = 0;
  bool known = false;
};

struct Constant {
  const uint8_t* begin;
  const uint8_t* end;
  uint32_t tp;
  std::string_view text;  // of a string constant
};

// One function's part of a dump, up to its constants.
struct Proto {
  const uint8_t* body;
  const uint8_t* code;  // sizebc instructions
  uint32_t sizebc = 0;
  std::vector<Constant> consts;  // in dump order; an instruction's operand d names consts[size-1-d]
  const uint8_t* rest;           // numbers and debug information
  // The numeric constants as written: low word, high word (0 for an integer).
  std::vector<std::pair<uint32_t, uint32_t>> numbers;

  bool parse(const uint8_t* p, size_t len, uint32_t flags) {
    Reader r{p, p + len};
    body = p;
    if (len < 4) return false;
    const uint8_t sizeuv = p[3];
    r.p += 4;  // flags, parameters, frame size, upvalue count
    uint32_t sizekgc, sizekn;
    if (!r.uleb(sizekgc) || !r.uleb(sizekn) || !r.uleb(sizebc)) return false;
    if (!(flags & kFlagStripped)) {
      uint32_t sizedbg;
      if (!r.uleb(sizedbg)) return false;
      if (sizedbg && !r.skipUlebs(2)) return false;
    }
    code = r.p;
    if (!r.skip(static_cast<size_t>(sizebc) * 4) || !r.skip(static_cast<size_t>(sizeuv) * 2)) return false;
    consts.resize(sizekgc);
    for (Constant& k : consts) {
      k.begin = r.p;
      if (!r.uleb(k.tp)) return false;
      if (k.tp >= kConstString) {
        const size_t n = k.tp - kConstString;
        k.text = std::string_view(reinterpret_cast<const char*>(r.p), n);
        if (!r.skip(n)) return false;
      } else if (k.tp == kConstTable) {
        uint32_t narray, nhash;
        if (!r.uleb(narray) || !r.uleb(nhash)) return false;
        for (uint32_t i = 0; i < narray; ++i) {
          if (!r.tableValue()) return false;
        }
        for (uint32_t i = 0; i < nhash; ++i) {
          if (!r.tableValue() || !r.tableValue()) return false;
        }
      } else if (k.tp == kConstI64 || k.tp == kConstU64) {
        if (!r.skipUlebs(2)) return false;
      } else if (k.tp == kConstComplex) {
        if (!r.skipUlebs(4)) return false;
      } else if (k.tp != kConstChild) {
        return false;
      }
      k.end = r.p;
    }
    rest = r.p;
    uint32_t sizeknLeft = sizekn;
    numbers.reserve(sizekn);
    while (sizeknLeft-- > 0) {
      uint32_t lo, hi = 0;
      bool isDouble;
      if (!r.uleb33(lo, isDouble)) return false;
      if (isDouble && !r.uleb(hi)) return false;
      numbers.emplace_back(lo, hi);
    }
    return true;
  }
  uint32_t ins(uint32_t i) const { return word(code + 4 * static_cast<size_t>(i)); }
  const Constant* operand(uint32_t d) const { return d < consts.size() ? &consts[consts.size() - 1 - d] : nullptr; }
};

// What comes before a dump's functions: its flags, and where the first function starts.
struct Header {
  uint32_t flags = 0;
  size_t first = 0;
};

// False when the dump is not one this code reads.
bool readHeader(std::string_view bc, Header& h) {
  const auto* begin = reinterpret_cast<const uint8_t*>(bc.data());
  Reader r{begin, begin + bc.size()};
  if (bc.size() < 5 || bc[0] != '\x1b' || bc[1] != 'L' || bc[2] != 'J') return false;
  r.p += 4;  // signature and version
  if (!r.uleb(h.flags) || (h.flags & kFlagBigEndian)) return false;
  if (!(h.flags & kFlagStripped)) {
    uint32_t n;
    if (!r.uleb(n) || !r.skip(n)) return false;
  }
  h.first = static_cast<size_t>(r.p - begin);
  return true;
}

// Calls fn(flags, body, length) for each function of the dump, up to its end marker. False
// when the dump is cut short or runs on past the marker, or when fn says so.
template <class Fn>
bool forEachProto(std::string_view bc, const Header& h, Fn&& fn) {
  const auto* begin = reinterpret_cast<const uint8_t*>(bc.data());
  Reader r{begin + h.first, begin + bc.size()};
  for (;;) {
    uint32_t len;
    if (!r.uleb(len)) return false;
    if (len == 0) return r.p == r.end;
    const uint8_t* body = r.p;
    if (!r.skip(len) || !fn(h.flags, body, static_cast<size_t>(len))) return false;
  }
}

// The first array index of a store of many values (TSETM): the compiler writes it as the low word
// of a double biased by 2^52.
constexpr uint32_t kBiasedHigh = 0x43300000;
int64_t startOf(const Proto& pt, uint32_t d) {
  if (d >= pt.numbers.size() || pt.numbers[d].second != kBiasedHigh) return -1;
  return pt.numbers[d].first;
}

int appendDump(lua_State*, const void* p, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(static_cast<const char*>(p), n);
  return 0;
}

// The opcodes of the engine at hand, read off the dump of a chunk whose code is known:
//   TDUP 0 (a=true); TSETS 0 0 "b"; TSETB 0 0 2; TNEW 1; TDUP 2 (true); VARG 3; TSETM 3 (2);
//   RET0
Opcodes probeOpcodes(lua_State* L) {
  static constexpr char kProbe[] = "local t = {a = true} t.b = t t[2] = t local u = {} local w = {true, ...}";
  Opcodes ops;
  if (luaL_loadbuffer(L, kProbe, sizeof kProbe - 1, "=probe") != 0) {
    lua_pop(L, 1);
    return ops;
  }
  std::string bc;
  const int dumped = lua_dump(L, appendDump, &bc);
  lua_pop(L, 1);
  if (dumped != 0) return ops;
  Header h;
  Proto pt;
  int protos = 0;
  const bool parsed = readHeader(bc, h) && forEachProto(bc, h, [&](uint32_t flags, const uint8_t* body, size_t len) {
    ++protos;
    return pt.parse(body, len, flags);
  });
  if (!parsed || protos != 1 || pt.sizebc != 8) return ops;
  auto op = [&](uint32_t i) { return pt.ins(i) & 0xff; };
  auto a = [&](uint32_t i) { return (pt.ins(i) >> 8) & 0xff; };
  auto b = [&](uint32_t i) { return pt.ins(i) >> 24; };
  auto c = [&](uint32_t i) { return (pt.ins(i) >> 16) & 0xff; };
  const Constant* tmpl = pt.operand(pt.ins(0) >> 16);
  const Constant* key = pt.operand(c(1));
  if (!tmpl || tmpl->tp != kConstTable || !key || key->text != "b") return ops;
  if (a(0) != 0 || a(1) != 0 || b(1) != 0 || a(2) != 0 || b(2) != 0 || c(2) != 2 || a(3) != 1) return ops;
  if (op(4) != op(0) || a(4) != 2 || a(6) != 3 || startOf(pt, pt.ins(6) >> 16) != 2) return ops;
  ops.tdup = op(0);
  ops.tsets = op(1);
  ops.tsetb = op(2);
  ops.tnew = op(3);
  ops.tsetm = op(6);
  const uint32_t all[] = {ops.tdup, ops.tsets, ops.tsetb, ops.tnew, ops.tsetm};
  ops.known = true;
  for (uint32_t x : all) ops.known = ops.known && std::count(std::begin(all), std::end(all), x) == 1;
  return ops;
}

struct Growth {
  std::vector<std::string_view> keys;
  uint32_t arrayEnd = 0;  // one past the highest array index stored
};

// The template table constant k written again with the slots of g it lacks.
bool writeTemplate(const Constant& k, const Growth& g, std::string& out) {
  Reader r{k.begin, k.end};
  uint32_t tp, narray, nhash;
  if (!r.uleb(tp) || !r.uleb(narray) || !r.uleb(nhash)) return false;
  const uint8_t* arrayBegin = r.p;
  for (uint32_t i = 0; i < narray; ++i) {
    if (!r.tableValue()) return false;
  }
  const uint8_t* hashBegin = r.p;
  std::vector<std::string_view> present;
  for (uint32_t i = 0; i < nhash; ++i) {
    std::string_view key;
    if (!r.tableValue(&key) || !r.tableValue()) return false;
    if (key.data()) present.push_back(key);
  }
  std::vector<std::string_view> added;
  for (std::string_view key : g.keys) {
    if (added.size() >= kMaxAddedKeys) break;
    if (std::find(present.begin(), present.end(), key) != present.end()) continue;
    if (std::find(added.begin(), added.end(), key) != added.end()) continue;
    added.push_back(key);
  }
  const uint32_t newArray = g.arrayEnd > narray ? std::min(g.arrayEnd, narray + kMaxAddedSlots) : narray;
  putUleb(out, kConstTable);
  putUleb(out, newArray);
  putUleb(out, nhash + static_cast<uint32_t>(added.size()));
  out.append(reinterpret_cast<const char*>(arrayBegin), static_cast<size_t>(hashBegin - arrayBegin));
  out.append(newArray - narray, static_cast<char>(kTabNil));
  out.append(reinterpret_cast<const char*>(hashBegin), static_cast<size_t>(k.end - hashBegin));
  for (std::string_view key : added) {
    putUleb(out, kTabString + static_cast<uint32_t>(key.size()));
    out.append(key);
    out.push_back(static_cast<char>(kTabNil));
  }
  return true;
}

// One function rewritten into out; false leaves it to be copied as it is.
bool rewriteProto(const Opcodes& ops, uint32_t flags, const uint8_t* body, size_t len, std::string& out) {
  Proto pt;
  if (!pt.parse(body, len, flags)) return false;
  std::vector<Growth> growth(pt.consts.size());
  bool any = false;
  for (uint32_t i = 0; i < pt.sizebc; ++i) {
    const uint32_t w = pt.ins(i);
    if ((w & 0xff) != ops.tdup) continue;
    const uint32_t reg = (w >> 8) & 0xff;
    const Constant* tmpl = pt.operand(w >> 16);
    if (!tmpl || tmpl->tp != kConstTable) return false;
    Growth& g = growth[static_cast<size_t>(tmpl - pt.consts.data())];
    // The stores into the copy follow it; another table made in its register ends them. The
    // results of a call or a vararg as the last items are stored by one instruction (TSETM)
    // from their first index, with the table in the register below its base.
    for (uint32_t j = i + 1; j < pt.sizebc && j <= i + kScanWindow; ++j) {
      const uint32_t x = pt.ins(j), op = x & 0xff, a = (x >> 8) & 0xff, c = (x >> 16) & 0xff, b = x >> 24;
      if ((op == ops.tdup || op == ops.tnew) && a == reg) break;
      if (op == ops.tsetm && a == reg + 1) {
        const int64_t start = startOf(pt, x >> 16);
        if (start >= 0 && start < 0xffff) g.arrayEnd = std::max(g.arrayEnd, static_cast<uint32_t>(start) + 1);
        any = true;
        continue;
      }
      if (b != reg) continue;
      if (op == ops.tsets) {
        const Constant* key = pt.operand(c);
        if (!key || key->tp < kConstString) return false;
        g.keys.push_back(key->text);
        any = true;
      } else if (op == ops.tsetb) {
        g.arrayEnd = std::max(g.arrayEnd, c + 1);
        any = true;
      }
    }
  }
  if (!any) return false;
  out.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(pt.consts.empty() ? pt.rest - body : pt.consts[0].begin - body));
  for (size_t i = 0; i < pt.consts.size(); ++i) {
    const Constant& k = pt.consts[i];
    const Growth& g = growth[i];
    if (k.tp == kConstTable && (!g.keys.empty() || g.arrayEnd > 0)) {
      if (!writeTemplate(k, g, out)) return false;
    } else {
      out.append(reinterpret_cast<const char*>(k.begin), static_cast<size_t>(k.end - k.begin));
    }
  }
  out.append(reinterpret_cast<const char*>(pt.rest), static_cast<size_t>(body + len - pt.rest));
  return true;
}

}  // namespace

std::string KeepTemplateKeys(lua_State* L, std::string_view bytecode) {
  static const Opcodes ops = probeOpcodes(L);
  if (!ops.known) return std::string(bytecode);
  Header h;
  if (!readHeader(bytecode, h)) return std::string(bytecode);
  std::string out(bytecode.substr(0, h.first));
  out.reserve(bytecode.size() + bytecode.size() / 8);
  std::string proto;
  const bool ok = forEachProto(bytecode, h, [&](uint32_t flags, const uint8_t* body, size_t len) {
    if (!rewriteProto(ops, flags, body, len, proto)) proto.assign(reinterpret_cast<const char*>(body), len);
    putUleb(out, static_cast<uint32_t>(proto.size()));
    out.append(proto);
    return true;
  });
  if (!ok) return std::string(bytecode);
  out.push_back('\0');
  return out;
}

}  // namespace luajit
