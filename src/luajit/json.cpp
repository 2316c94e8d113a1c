// JSON between Lua values and text (see json.h). The decoder reads the text once, pushing
// each value as it is read; strings without escapes go to the engine straight from the text.
// The encoder is the common one (common/json.h) fed from the Lua stack.
#include "luajit/json.h"

#include <algorithm>
#include <charconv>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "common/json.h"
#include "common/text.h"
#include "luajit/detail/engine.h"

namespace luajit {
namespace {

// ---- encoding -----------------------------------------------------------------------------

bool encodable(int type) {
  return type == LUA_TNIL || type == LUA_TBOOLEAN || type == LUA_TNUMBER || type == LUA_TSTRING ||
         type == LUA_TTABLE;
}

// One member of an object being written. Its name is a Lua string kept on the stack (str), or
// text in the encoder's key arena (a number key, or any key on the fallback path, where keys
// are not kept on the stack); text is where "name":value stands in the output on that path.
// prefix holds the name's first eight bytes (big-endian, zero-padded), so that most
// comparisons while sorting are one of integers.
struct Member {
  const char* str;
  uint64_t prefix;
  size_t nameOffset;
  size_t nameLength;
  size_t textOffset;
  size_t textLength;
  int slot;  // stack index of the key; the value is just above it
  int valueType;
};

// A member's place in the written order: members stay where the walk put them, and only these
// (its prefix, for most comparisons, and its index in the walk) are moved while sorting.
struct Rank {
  uint64_t prefix;
  size_t index;
};

// A growable array of plain records that only grows at its end and is cut back; unlike
// std::vector's, its push is inline.
template <class T>
class Pile {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Pile() = default;
  Pile(const Pile&) = delete;
  Pile& operator=(const Pile&) = delete;
  ~Pile() { std::free(items_); }

  size_t size() const { return count_; }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T* at(size_t i) { return items_ + i; }
  void push(const T& item) {
    if (count_ == capacity_) grow();
    items_[count_++] = item;
  }
  // Room for n more at the end, counted in: the caller fills them.
  T* extend(size_t n) {
    while (capacity_ - count_ < n) grow();
    count_ += n;
    return items_ + count_ - n;
  }
  void truncate(size_t n) { count_ = n; }
  // Empties the pile; gives its memory back when it grew past kept bytes.
  void reset(size_t kept) {
    count_ = 0;
    if (capacity_ * sizeof(T) > kept) {
      std::free(items_);
      items_ = nullptr;
      capacity_ = 0;
    }
  }

 private:
  [[gnu::noinline]] void grow() {
    const size_t capacity = std::max<size_t>(64, capacity_ * 2);
    T* items = static_cast<T*>(std::realloc(items_, capacity * sizeof(T)));
    if (!items) throw std::bad_alloc();
    items_ = items;
    capacity_ = capacity;
  }

  T* items_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
uint32_t load32(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}
uint64_t bigEndian64(uint64_t w) { return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w; }
uint32_t bigEndian32(uint32_t w) { return std::endian::native == std::endian::little ? __builtin_bswap32(w) : w; }

[[gnu::always_inline]] inline uint64_t namePrefix(const char* p, size_t n) {
  if (n >= 8) return bigEndian64(load64(p));
  if (n >= 4) {  // two words that overlap; the shared bytes are the same in both
    return uint64_t{bigEndian32(load32(p))} << 32 | uint64_t{bigEndian32(load32(p + n - 4))} << (64 - 8 * n);
  }
  if (n == 0) return 0;
  auto byte = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (56 - 8 * i); };
  return byte(0) | byte(n >> 1) | byte(n - 1);
}

// Copies n bytes to dst; a short name or value costs no call to memcpy.
[[gnu::always_inline]] inline void copyShort(char* dst, const char* s, size_t n) {
  if (n >= 8 && n <= 16) {
    const uint64_t a = load64(s), b = load64(s + n - 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    const uint32_t a = load32(s), b = load32(s + n - 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) dst[i] = s[i];
  } else {
    std::memcpy(dst, s, n);
  }
}

// Working space of the encoder, kept by the thread: a small value would otherwise spend much
// of its time growing these afresh.
struct EncoderSpace {
  std::string keys;
  Pile<Member> members;
  Pile<Rank> order;
  std::string scratch;  // the members of an object while they are put in order

  void release() {
    constexpr size_t kKept = 256 * 1024;
    if (keys.capacity() > kKept) std::string().swap(keys);
    if (scratch.capacity() > kKept) std::string().swap(scratch);
    members.reset(kKept);
    order.reset(kKept);
    keys.clear();
    scratch.clear();
  }
};

// Objects with at most this many members keep their keys and values on the Lua stack while
// they are written; larger ones take the path that needs no stack.
constexpr int kMaxStackMembers = 2000;

// Stack slots asked for beyond a need, so that most pushes find room already granted.
constexpr int kSpareSlots = 64;

// The text goes through a raw cursor into out, which is grown ahead in chunks (and cut to
// what was written at the end): a byte costs a store, not a call. Every write first makes
// room for the most it can write.
//
// The encoder keeps its own count of the stack's top (top) and of the highest slot that
// lua_checkstack granted (granted), so that it needs neither lua_gettop nor a check per push.
struct Encoder {
  lua_State* L;
  std::string& out;
  EncoderSpace& space;
  char* cur;
  char* end;
  int top;
  int granted;
  const void* path[kMaxJSONDepth];  // the tables being written, outermost first; [0, depth) is set
  int depth = 0;
  Error err = {};

  Encoder(lua_State* L, std::string& out, EncoderSpace& space)
      : L(L), out(out), space(space), cur(out.data() + out.size()), end(cur), top(lua_gettop(L)), granted(top) {}

  size_t size() const { return static_cast<size_t>(cur - out.data()); }
  void finish() { out.resize(size()); }
  void room(size_t n) {
    if (static_cast<size_t>(end - cur) < n) grow(n);
  }
  [[gnu::noinline]] void grow(size_t n);
  void put(char c) { *cur++ = c; }  // after room
  void append(const char* p, size_t n) {
    room(n);
    std::memcpy(cur, p, n);
    cur += n;
  }
  [[gnu::always_inline]] inline void string(const char* s, size_t n);
  [[gnu::always_inline]] inline void memberName(bool first, std::string_view name);
  [[gnu::noinline]] void escaped(std::string_view s, size_t from);
  bool number(double d);

  // Room for need more slots above top; false when the stack cannot grow that far.
  bool slots(int need) {
    if (top + need <= granted) return true;
    return grant(need);
  }
  [[gnu::noinline]] bool grant(int need);

  [[gnu::always_inline]] inline bool value(int idx, int type);
  bool table(int t);
  bool object(int t);
  bool objectFromStack(int t);
  bool objectBySegments(int t);

  std::string_view name(const Member& m) const {
    return m.str ? std::string_view(m.str, m.nameLength) : std::string_view(space.keys).substr(m.nameOffset, m.nameLength);
  }
  bool less(const Member& a, const Member& b) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return name(a) < name(b);
  }
  bool sameName(const Member& a, const Member& b) const { return a.prefix == b.prefix && name(a) == name(b); }
  size_t sortMembers(size_t base);
  [[gnu::noinline]] bool tieBefore(size_t base, const Rank& a, const Rank& b) const;
  // The member at place k of the order sortMembers made.
  const Member& ranked(size_t base, size_t k) const { return space.members[base + space.order[k].index]; }
  std::string& scratch() { return space.scratch; }
};

void Encoder::grow(size_t n) {
  const size_t used = size();
  // At least double what is written, so that a long text is not resized over and over.
  out.resize(used + std::max(n, std::max<size_t>(256, used)));
  cur = out.data() + used;
  end = out.data() + out.size();
}

bool Encoder::grant(int need) {
  // The most that is asked first; then just the need, which is what decides success.
  if (lua_checkstack(L, need + kSpareSlots)) {
    granted = top + need + kSpareSlots;
    return true;
  }
  if (lua_checkstack(L, need)) {
    granted = top + need;
    return true;
  }
  return false;
}

// Leaves room for a separator after the closing quote.
// The cursor is kept in a local between stores: a store through a char pointer could change
// any member, cur among them, for all the compiler knows.
inline void Encoder::string(const char* s, size_t n) {
  const size_t plain = json::PlainLength(std::string_view(s, n));
  room(plain + 3);
  char* p = cur;
  *p++ = '"';
  copyShort(p, s, plain);
  p += plain;
  if (plain < n) {
    cur = p;
    escaped(std::string_view(s, n), plain);
    p = cur;
  }
  *p++ = '"';
  cur = p;
}

// A member's name with the comma before it (unless it is the first) and the colon after.
inline void Encoder::memberName(bool first, std::string_view name) {
  const size_t plain = json::PlainLength(name);
  room(plain + 4);
  char* p = cur;
  *p = ',';
  p += first ? 0 : 1;
  *p++ = '"';
  copyShort(p, name.data(), plain);
  p += plain;
  if (plain < name.size()) {
    cur = p;
    escaped(name, plain);
    p = cur;
  }
  p[0] = '"';
  p[1] = ':';
  cur = p + 2;
}

void Encoder::escaped(std::string_view s, size_t from) {
  // In pieces, so that a long string never needs room for its worst case at once.
  constexpr size_t kPiece = 4096;
  size_t i = from;
  while (i < s.size()) {
    const size_t stop = std::min(s.size(), i + kPiece);
    room(json::kMaxEscapedBytes * (stop - i) + 3);
    cur = json::WriteEscaped(cur, s, i, stop);
  }
}

bool Encoder::number(double d) {
  room(json::kNumberRoom);
  if (char* e = json::WriteNumber(cur, d)) {
    cur = e;
    return true;
  }
  err = errors::format("unsupported value: {}", text::formatFloat(d));
  return false;
}

// type is lua_type of idx, an absolute index.
inline bool Encoder::value(int idx, int type) {
  switch (type) {
    case LUA_TNIL: append("null", 4); return true;
    case LUA_TBOOLEAN:
      if (lua_toboolean(L, idx)) {
        append("true", 4);
      } else {
        append("false", 5);
      }
      return true;
    case LUA_TNUMBER: return number(lua_tonumber(L, idx));
    case LUA_TSTRING: {
      size_t len = 0;
      const char* p = lua_tolstring(L, idx, &len);
      string(p, len);
      return true;
    }
    case LUA_TTABLE: return table(idx);
    default:  // only reached inside arrays: members of these types were left out
      append("null", 4);
      return true;
  }
}

bool Encoder::table(int t) {
  const void* id = lua_topointer(L, t);
  for (int i = 0; i < depth; ++i) {
    if (path[i] == id) {
      err = errors::New("cannot convert a table that contains itself");
      return false;
    }
  }
  if (depth >= kMaxJSONDepth) {
    err = errors::format("table nesting deeper than {} levels", kMaxJSONDepth);
    return false;
  }
  if (!slots(4)) {
    err = errors::New("stack overflow while converting a table");
    return false;
  }
  path[depth++] = id;
  bool okay = true;
  const int n = static_cast<int>(lua_objlen(L, t));
  if (n <= 0) {
    okay = object(t);
  } else {
    const bool raw = readsRaw(L, t);
    room(1);
    put('[');
    // Elements of a plain table are left on the stack and dropped a batch at a time, where the
    // stack has room for a batch; one at a time otherwise.
    constexpr int kBatch = 16;
    const int batch = raw && slots(kBatch + 4) ? kBatch : 1;
    const int elements = top;
    for (int i = 1; i <= n && okay; ++i) {
      if (i > 1) {
        room(1);
        put(',');
      }
      if (top - elements == batch) lua_settop(L, top = elements);
      pushElement(L, t, i, raw);  // [.. t[i]]
      ++top;
      // A metamethod ran Lua code: what was granted is asked for again before the next push.
      if (!raw) granted = top;
      okay = value(top, lua_type(L, top));
    }
    lua_settop(L, top = elements);
    room(1);
    put(']');
  }
  --depth;
  return okay;
}

// Members go out in ascending order of their names; where a number key and a string key have
// the same text, the later one in the walk wins, as when the table is converted to a map.
bool Encoder::object(int t) {
  const int base = top;
  if (objectFromStack(t)) return true;
  if (err) return false;
  // Too many members to keep on the stack: the other way, from the start.
  lua_settop(L, top = base);
  return objectBySegments(t);
}

// For two ranks with the same prefix: the whole names decide, then the walk order.
bool Encoder::tieBefore(size_t base, const Rank& a, const Rank& b) const {
  const Member& x = space.members[base + a.index];
  const Member& y = space.members[base + b.index];
  if (x.nameLength <= 8 && y.nameLength <= 8) {
    // The prefixes hold these names whole, but for zero bytes at their ends.
    if (x.nameLength != y.nameLength) return x.nameLength < y.nameLength;
  } else if (int c = name(x).compare(name(y))) {
    return c < 0;
  }
  return a.index < b.index;
}

// Puts the members from base on in order of their names, the walk order deciding between
// equal ones, as places in space.order; returns where they start there.
size_t Encoder::sortMembers(size_t base) {
  Pile<Rank>& order = space.order;
  const size_t first = order.size();
  const size_t n = space.members.size() - base;
  Rank* ranks = order.extend(n);
  const Member* members = space.members.at(base);
  for (size_t i = 0; i < n; ++i) ranks[i] = Rank{members[i].prefix, i};
  auto before = [&](const Rank& a, const Rank& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : tieBefore(base, a, b);
  };
  if (n > 32) {
    std::sort(ranks, ranks + n, before);
    return first;
  }
  // Insertion sort: in place, and fast for the few members most objects have.
  for (size_t i = 1; i < n; ++i) {
    const Rank r = ranks[i];
    size_t hole = i;
    while (hole > 0 && before(r, ranks[hole - 1])) {
      ranks[hole] = ranks[hole - 1];
      --hole;
    }
    ranks[hole] = r;
  }
  return first;
}

// Each key and value stays on the stack as the walk yields it (which also keeps the key
// strings alive); the members are then sorted by name and written from there.
// False without an error when the object has too many members for the stack (nothing has
// been written then; the caller restores the stack).
bool Encoder::objectFromStack(int t) {
  Pile<Member>& members = space.members;
  const size_t keyBase = space.keys.size();
  const size_t base = members.size();
  const int stackBase = top;
  lua_pushnil(L);  // [.. keys nil]
  ++top;
  while (lua_next(L, t) != 0) {  // [.. members key value]
    ++top;
    const int kt = lua_type(L, top - 1);
    const int vt = lua_type(L, top);
    if (!(kt == LUA_TSTRING || kt == LUA_TNUMBER) || !encodable(vt)) {
      lua_settop(L, --top);  // [.. members key]
      continue;
    }
    if (members.size() - base >= kMaxStackMembers || !slots(8)) {
      // Nothing was written yet; the caller takes the other way (false with no error).
      members.truncate(base);
      space.keys.resize(keyBase);
      return false;
    }
    Member& m = *members.extend(1);
    m = Member{nullptr, 0, 0, 0, 0, 0, top - 1, vt};
    if (kt == LUA_TNUMBER) {
      // Written as a JSON number would be (1000000, not 1e+06); an infinite key by its text.
      const double d = lua_tonumber(L, top - 1);
      m.nameOffset = space.keys.size();
      if (!json::AppendNumber(space.keys, d)) space.keys.append(text::formatFloat(d));
      m.nameLength = space.keys.size() - m.nameOffset;
      m.prefix = namePrefix(space.keys.data() + m.nameOffset, m.nameLength);
    } else {
      m.str = lua_tolstring(L, top - 1, &m.nameLength);  // a string key: no conversion in place
      m.prefix = namePrefix(m.str, m.nameLength);
    }
    // The pair stays where it is and the walk goes on with a copy of the key on top.
    lua_pushvalue(L, top - 1);  // [.. members key value key']
    ++top;
  }
  --top;  // lua_next took the last key
  const size_t first = sortMembers(base);
  room(1);
  put('{');
  bool okay = true;
  bool any = false;
  const size_t end = space.order.size();
  for (size_t k = first; k < end && okay; ++k) {
    const Member& m = ranked(base, k);  // only until the value is written: that may move it
    if (k + 1 < end && sameName(ranked(base, k + 1), m)) continue;
    const int slot = m.slot;
    const int type = m.valueType;
    memberName(!any, name(m));
    any = true;
    okay = value(slot + 1, type);
  }
  room(1);
  put('}');
  lua_settop(L, top = stackBase);
  members.truncate(base);
  space.order.truncate(first);
  space.keys.resize(keyBase);
  return okay;
}

// For objects too large to keep their keys on the stack: members are written in the order the
// table yields them, each value while its key is at hand, and then put in order. Names are
// copied into the key arena, since a metamethod run while a value is written may drop the
// table that holds the key strings.
bool Encoder::objectBySegments(int t) {
  Pile<Member>& members = space.members;
  std::string& keys = space.keys;
  const size_t keyBase = keys.size();
  const size_t base = members.size();
  const size_t start = size();
  room(1);
  put('{');
  bool okay = true;
  lua_pushnil(L);  // [.. nil]
  ++top;
  while (okay && lua_next(L, t) != 0) {  // [.. key value]
    ++top;
    const int kt = lua_type(L, top - 1);
    const int vt = lua_type(L, top);
    if ((kt == LUA_TSTRING || kt == LUA_TNUMBER) && encodable(vt)) {
      if (members.size() > base) {
        room(1);
        put(',');
      }
      Member m{nullptr, 0, keys.size(), 0, size(), 0, 0, vt};
      if (kt == LUA_TNUMBER) {
        const double d = lua_tonumber(L, top - 1);
        if (!json::AppendNumber(keys, d)) keys.append(text::formatFloat(d));
      } else {
        size_t len = 0;
        const char* k = lua_tolstring(L, top - 1, &len);
        keys.append(k, len);
      }
      m.nameLength = keys.size() - m.nameOffset;
      m.prefix = namePrefix(keys.data() + m.nameOffset, m.nameLength);
      memberName(true, name(m));  // the comma is already out, before textOffset
      okay = value(top, vt);
      m.textLength = size() - m.textOffset;
      members.push(m);
    }
    lua_settop(L, --top);  // [.. key]
  }
  if (!okay) {
    lua_settop(L, --top);  // the key lua_next left
    members.truncate(base);
    keys.resize(keyBase);
    return false;
  }
  --top;  // lua_next took the last key
  const size_t end = members.size();
  bool ordered = true;
  for (size_t i = base + 1; i < end && ordered; ++i) ordered = less(members[i - 1], members[i]);
  if (!ordered) {
    const size_t first = sortMembers(base);
    const size_t last = space.order.size();
    scratch().assign(out.data() + start + 1, size() - start - 1);
    cur = out.data() + start + 1;
    bool any = false;
    for (size_t k = first; k < last; ++k) {
      const Member& m = ranked(base, k);
      if (k + 1 < last && sameName(ranked(base, k + 1), m)) continue;
      if (any) append(",", 1);
      any = true;
      append(scratch().data() + (m.textOffset - start - 1), m.textLength);
    }
    space.order.truncate(first);
  }
  room(1);
  put('}');
  members.truncate(base);
  keys.resize(keyBase);
  return true;
}

// ---- decoding -----------------------------------------------------------------------------

enum class Fault { kNone, kNoValue, kSyntax, kEscape, kControl, kUnclosed, kNumber, kLiteral, kUTF8, kDepth, kStack };

std::string faultText(Fault f, int maxDepth) {
  switch (f) {
    case Fault::kNoValue: return "syntax error: no value";
    case Fault::kSyntax: return "syntax error: misplaced or missing character, or text after the value";
    case Fault::kEscape: return "syntax error: invalid escape in a string";
    case Fault::kControl: return "syntax error: control character in a string";
    case Fault::kUnclosed: return "syntax error: unterminated string";
    case Fault::kNumber: return "syntax error: malformed number, or one beyond the range of a double or a 64-bit integer";
    case Fault::kLiteral: return "syntax error: invalid literal";
    case Fault::kUTF8: return "invalid UTF-8";
    case Fault::kDepth: return "nesting deeper than " + std::to_string(maxDepth) + " levels";
    case Fault::kStack: return "no stack space left for the document";
    case Fault::kNone: break;
  }
  return {};
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// What may follow a number or a literal.
bool endsAtom(char c) { return isSpace(c) || c == ',' || c == ']' || c == '}'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the UTF-8 form of cp (at most 4 bytes) to out; returns the bytes written.
size_t writeUTF8(char* out, uint32_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// The first byte from p on that a string cannot hold as it is: a quote, a backslash, a control
// character or the start of a multibyte character (or end). Eight bytes at a time: in each
// word, the lowest flagged byte is the first such byte (a flag above it may be false).
const char* skipPlain(const char* p, const char* end) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    const uint64_t quote = x ^ (kOnes * '"');
    const uint64_t backslash = x ^ (kOnes * '\\');
    const uint64_t flags =
        (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((x - kOnes * 0x20) & ~x) | x) & kHighs;
    if (flags) return p + (std::countr_zero(flags) >> 3);
    p += 8;
  }
  while (p != end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

// The common short decimal in one floating-point operation: when its digits, leading zeros
// aside, make an integer below 2^53 and its power of ten is within 10^22, both are exact
// doubles, so one multiplication or division rounds correctly. False otherwise.
bool exactDouble(const char* whole, const char* wholeEnd, const char* fraction, const char* fractionEnd, long exponent,
                 double& out) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  uint64_t significand = 0;
  int counted = 0;
  auto take = [&](const char* from, const char* to) {
    for (; from != to; ++from) {
      if (counted == 0 && *from == '0') continue;
      if (++counted > 16) return false;
      significand = significand * 10 + static_cast<uint64_t>(*from - '0');
    }
    return true;
  };
  if (!take(whole, wholeEnd) || !take(fraction, fractionEnd)) return false;
  if (significand > (uint64_t{1} << 53)) return false;
  const long power = exponent - static_cast<long>(fractionEnd - fraction);
  if (power < -22 || power > 22) return false;
  const auto m = static_cast<double>(significand);
  out = power >= 0 ? m * kPowers[power] : m / kPowers[-power];
  return true;
}

// Unescaped strings are built here: a plain buffer, grown by doubling, whose writes need no
// more than a capacity check. One that grew for a long string is given back afterwards.
struct StringBuffer {
  static constexpr size_t kKept = 1 << 20;
  std::unique_ptr<char[]> bytes;
  size_t capacity = 0;

  // Room for more bytes after the first used ones.
  char* room(size_t used, size_t more) {
    if (capacity - used < more) {
      const size_t grown = std::max(capacity * 2, used + more + 64);
      auto fresh = std::make_unique_for_overwrite<char[]>(grown);
      if (used) std::memcpy(fresh.get(), bytes.get(), used);
      bytes = std::move(fresh);
      capacity = grown;
    }
    return bytes.get();
  }
  void trim() {
    if (capacity > kKept) {
      bytes.reset();
      capacity = 0;
    }
  }
};

// One pass over the text, pushing values as it reads them. A fault leaves whatever was pushed
// on the stack for the caller to drop. Containers are at most maxDepth deep, so the recursion
// is bounded whatever the input.
class Decoder {
 public:
  Decoder(lua_State* L, std::string_view text, int maxDepth, StringBuffer& scratch)
      : L(L), p(text.data()), end(text.data() + text.size()), maxDepth(maxDepth), scratch(scratch) {}

  Fault run() {
    skipSpace();
    if (p == end) return Fault::kNoValue;
    if (!value(0)) return fault;
    skipSpace();
    return p == end ? Fault::kNone : Fault::kSyntax;
  }

 private:
  lua_State* L;
  const char* p;
  const char* const end;
  const int maxDepth;
  StringBuffer& scratch;
  size_t used = 0;  // bytes of the string being unescaped
  Fault fault = Fault::kNone;

  bool fail(Fault f) {
    fault = f;
    return false;
  }

  void skipSpace() {
    // Compact text has none: one comparison for the common case.
    while (p != end && static_cast<unsigned char>(*p) <= ' ' && isSpace(*p)) ++p;
  }

  // Pushes one value (nil for null); depth counts the containers it is inside.
  bool value(int depth) {
    if (p == end) return fail(Fault::kSyntax);
    switch (*p) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': return string();
      case 't': return literal("true", 4, [this] { lua_pushboolean(L, 1); });
      case 'f': return literal("false", 5, [this] { lua_pushboolean(L, 0); });
      case 'n': return literal("null", 4, [this] { lua_pushnil(L); });
      default: return isDigit(*p) || *p == '-' ? number() : fail(Fault::kSyntax);
    }
  }

  template <typename Push>
  bool literal(const char* word, size_t n, Push push) {
    if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return fail(Fault::kLiteral);
    p += n;
    if (p != end && !endsAtom(*p)) return fail(Fault::kLiteral);
    push();
    return true;
  }

  // The first kHeld items of a container wait on the stack, so that a container of up to that
  // many is created at its final size; a longer one is created then and grows as it fills.
  static constexpr int kHeld = 32;

  // Enters the container at p ('[' or '{') with room for slots more stack values.
  bool enter(int depth, int slots) {
    if (depth >= maxDepth) return fail(Fault::kDepth);
    ++p;
    if (!lua_checkstack(L, slots)) return fail(Fault::kStack);
    skipSpace();
    return true;
  }

  // True, with p past it, when c is next.
  bool take(char c) {
    if (p == end || *p != c) return false;
    ++p;
    return true;
  }

  enum class Next { kItem, kClosed, kFault };

  // What follows an item: a comma and another item, or the end of the container.
  Next next(char close) {
    skipSpace();
    if (take(close)) return Next::kClosed;
    if (p == end || *p != ',') {
      fail(Fault::kSyntax);
      return Next::kFault;
    }
    ++p;
    skipSpace();
    return Next::kItem;
  }

  bool array(int depth) {
    if (!enter(depth, kHeld + 4)) return false;
    const int base = lua_gettop(L);  // the table goes to base + 1, the items above it
    if (take(']')) {
      lua_createtable(L, 0, 0);
      return true;
    }
    lua_pushnil(L);
    bool made = false;
    for (int i = 1;; ++i) {
      if (!value(depth + 1)) return false;  // null stays as nil: a hole that keeps its index
      if (made) {
        if (lua_isnil(L, -1)) {
          lua_pop(L, 1);
        } else {
          lua_rawseti(L, base + 1, i);
        }
      } else if (i > kHeld) {
        makeArray(base, i, 2 * i);
        made = true;
      }
      const Next n = next(']');
      if (n == Next::kFault) return false;
      if (n == Next::kClosed) {
        if (!made) makeArray(base, i, i);
        return true;
      }
    }
  }

  // Puts the n items held above base + 1 into a new table there, sized for size.
  void makeArray(int base, int n, int size) {
    lua_createtable(L, size, 0);
    lua_replace(L, base + 1);
    for (int i = n; i >= 1; --i) lua_rawseti(L, base + 1, i);
  }

  bool object(int depth) {
    if (!enter(depth, 2 * kHeld + 4)) return false;
    const int base = lua_gettop(L);  // the table goes to base + 1, the members above it
    if (take('}')) {
      lua_createtable(L, 0, 0);
      return true;
    }
    lua_pushnil(L);
    bool made = false;
    for (int n = 1;; ++n) {
      if (p == end || *p != '"') return fail(Fault::kSyntax);
      if (!string()) return false;  // [.. key]
      skipSpace();
      if (!take(':')) return fail(Fault::kSyntax);
      skipSpace();
      if (!value(depth + 1)) return false;  // [.. key value]
      if (made) {
        lua_rawset(L, base + 1);
      } else if (n > kHeld) {
        makeObject(base, n, 2 * n);
        made = true;
      }
      const Next after = next('}');
      if (after == Next::kFault) return false;
      if (after == Next::kClosed) {
        if (!made) makeObject(base, n, n);
        return true;
      }
    }
  }

  // Puts the n members held above base + 1 into a new table there, sized for size. They are
  // stored in the order read, so a later member of the same name wins, and a null one (nil)
  // removes an earlier one.
  void makeObject(int base, int n, int size) {
    lua_createtable(L, 0, size);
    lua_replace(L, base + 1);
    for (int k = 0; k < n; ++k) {
      lua_pushvalue(L, base + 2 + 2 * k);
      lua_pushvalue(L, base + 3 + 2 * k);
      lua_rawset(L, base + 1);
    }
    lua_settop(L, base + 1);
  }

  // Moves p past the UTF-8 sequence it starts (a byte of 0x80 or more).
  bool multibyte() {
    const size_t n = json::UTF8SequenceLength(std::string_view(p, static_cast<size_t>(end - p)), 0);
    if (n == 0) return fail(Fault::kUTF8);
    p += n;
    return true;
  }

  bool string() {
    const char* start = ++p;
    // Most strings hold no escape: pushed straight from the text.
    for (;;) {
      p = skipPlain(p, end);
      if (p == end) return fail(Fault::kUnclosed);
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        lua_pushlstring(L, start, static_cast<size_t>(p - start));
        ++p;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return fail(Fault::kControl);
      if (!multibyte()) return false;
    }
    used = 0;
    append(start, p);
    for (;;) {
      const char* from = p;
      p = skipPlain(p, end);
      append(from, p);
      if (p == end) return fail(Fault::kUnclosed);
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        lua_pushlstring(L, scratch.bytes.get(), used);
        ++p;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
        continue;
      }
      if (c < 0x20) return fail(Fault::kControl);
      from = p;
      if (!multibyte()) return false;
      append(from, p);
    }
  }

  void append(const char* from, const char* to) {
    const auto n = static_cast<size_t>(to - from);
    if (n == 0) return;
    std::memcpy(scratch.room(used, n) + used, from, n);
    used += n;
  }

  void put(char c) {
    char* d = scratch.room(used, 1);
    d[used] = c;
    ++used;
  }

  // Four hex digits after "\u"; -1 when they are not there.
  int32_t hex4() {
    if (end - p < 4) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hexDigit(p[k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p += 4;
    return v;
  }

  // p at the backslash; appends what the escape stands for.
  bool escape() {
    if (end - p < 2) return fail(Fault::kUnclosed);
    const char e = p[1];
    p += 2;
    switch (e) {
      case '"': put('"'); return true;
      case '\\': put('\\'); return true;
      case '/': put('/'); return true;
      case 'b': put('\b'); return true;
      case 'f': put('\f'); return true;
      case 'n': put('\n'); return true;
      case 'r': put('\r'); return true;
      case 't': put('\t'); return true;
      case 'u': break;
      default: return fail(Fault::kEscape);
    }
    const int32_t unit = hex4();
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return fail(Fault::kEscape);
    if (unit < 0xD800 || unit > 0xDBFF) {
      used += writeUTF8(scratch.room(used, 4) + used, static_cast<uint32_t>(unit));
      return true;
    }
    // A high surrogate counts only with the low one after it.
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return fail(Fault::kEscape);
    p += 2;
    const int32_t low = hex4();
    if (low < 0xDC00 || low > 0xDFFF) return fail(Fault::kEscape);
    const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    used += writeUTF8(scratch.room(used, 4) + used, cp);
    return true;
  }

  bool number() {
    const char* start = p;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end || !isDigit(*p)) return fail(Fault::kNumber);
    // The integer part: its value while it fits 64 bits, and its count of digits.
    uint64_t whole = 0;
    bool fits = true;
    const char* digits = p;
    if (*p == '0') {
      ++p;
    } else {
      while (p != end && isDigit(*p)) {
        const auto d = static_cast<uint64_t>(*p - '0');
        if (__builtin_mul_overflow(whole, 10, &whole) || __builtin_add_overflow(whole, d, &whole)) fits = false;
        ++p;
      }
    }
    const auto wholeDigits = static_cast<long>(p - digits);
    bool integer = true;
    long leadingZeros = 0;  // of the fraction, when the integer part is 0
    const char* fraction = p;
    const char* fractionEnd = p;
    if (p != end && *p == '.') {
      integer = false;
      ++p;
      if (p == end || !isDigit(*p)) return fail(Fault::kNumber);
      fraction = p;
      while (p != end && isDigit(*p)) ++p;
      fractionEnd = p;
      if (*digits == '0') {
        while (fraction + leadingZeros != p && fraction[leadingZeros] == '0') ++leadingZeros;
      }
    }
    long exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
      integer = false;
      ++p;
      bool down = false;
      if (p != end && (*p == '+' || *p == '-')) down = *p++ == '-';
      if (p == end || !isDigit(*p)) return fail(Fault::kNumber);
      while (p != end && isDigit(*p)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        ++p;
      }
      if (down) exponent = -exponent;
    }
    if (p != end && !endsAtom(*p)) return fail(Fault::kNumber);  // "01", "1x", "1.2.3"
    if (integer) {
      // Integer literals must fit 64 bits, signed when negative (-0 is the integer 0).
      if (!fits || (negative && whole > (uint64_t{1} << 63))) return fail(Fault::kNumber);
      if (!negative) {
        lua_pushnumber(L, static_cast<lua_Number>(whole));
      } else {
        const int64_t i = whole == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(whole);
        lua_pushnumber(L, static_cast<lua_Number>(i));
      }
      return true;
    }
    double d = 0;
    if (exactDouble(digits, digits + wholeDigits, fraction, fractionEnd, exponent, d)) {
      lua_pushnumber(L, negative ? -d : d);
      return true;
    }
    const auto [stop, ec] = std::from_chars(start, p, d);
    if (ec == std::errc::result_out_of_range) {
      // Past the range of a double either way: too small reads as zero, too large is refused.
      const long magnitude = (*digits == '0' ? -leadingZeros : wholeDigits) + exponent;
      if (magnitude > 0) return fail(Fault::kNumber);
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || stop != p || std::isinf(d)) {
      return fail(Fault::kNumber);
    }
    lua_pushnumber(L, d);
    return true;
  }
};

}  // namespace

Error AppendJSON(State& s, int index, std::string& out) {
  lua_State* L = s.L;
  const int idx = s.absIndex(index);
  const int type = lua_type(L, idx);
  if (!encodable(type)) {
    return errors::format("unsupported type: {}", String(static_cast<LuaType>(type)));
  }
  thread_local EncoderSpace space;
  Encoder e{L, out, space};
  const int top = e.top;
  const bool okay = type == LUA_TTABLE ? e.table(idx) : e.value(idx, type);
  e.finish();
  lua_settop(L, top);
  space.release();
  if (!okay) return e.err;
  return {};
}

Error PushJSON(State& s, std::string_view text, int maxDepth) {
  thread_local StringBuffer scratch;
  const int top = lua_gettop(s.L);
  const Fault fault = Decoder(s.L, text, maxDepth, scratch).run();
  scratch.trim();
  if (fault == Fault::kNone) return {};
  lua_settop(s.L, top);
  return errors::New(faultText(fault, maxDepth));
}

}  // namespace luajit
