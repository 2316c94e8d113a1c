/*
 * Keeps session state in memory and turns it into bytes and back. Session objects and encode
 * buffers are borrowed from two process-wide pools and return there through their unique_ptr
 * deleters. The changing methods decide whether the dirty mark goes up. writeTo, UnmarshalPlain
 * and LoadsUnchanged walk one record layout (ID, Data, FlashData, OldFlash, four times), so a
 * change to one needs the same change in the others and in SizePlain.
 */
#include "sessions/session.h"

#include <cstring>

#include "sessions/encoding.h"
#include "common/object_pool.h"
#include "sessions/values.h"

namespace sessions {
namespace {

constexpr size_t kTimesSize = 4 * 8;
constexpr auto kLastUsedResolution = std::chrono::seconds(5);

// Pools live for the whole process (never destroyed), so a session released during static
// destruction still has a pool to go back to.
ObjectPool<Session>& sessionPool() {
  static auto* pool = new ObjectPool<Session>(4096);
  return *pool;
}

ObjectPool<EncodedSession::Buffer>& bufferPool() {
  static auto* pool = new ObjectPool<EncodedSession::Buffer>(256);
  return *pool;
}

HostValue findCopy(const Map& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? HostValue() : deepCopy(it->second);
}

void copyInto(Map& out, const Map& from) {
  for (const auto& [k, v] : from) out.insert_or_assign(k, deepCopy(v));
}

// Undoes the cast in writeTo: a time one second before 1970 is stored as 2^64-1 and comes back as
// -1.
Error readTime(encoding::Reader& r, Time& out) {
  uint64_t bits = 0;
  if (Error err = encoding::readFixed64(r, bits)) return err;
  out = fromUnixSeconds(static_cast<int64_t>(bits));
  return {};
}

}  // namespace

const Error& ErrReuseBufferTooSmall() {
  static const Error e = errors::New("reuse buffer too small");
  return e;
}

void SessionReleaser::operator()(Session* s) const noexcept {
  if (s == nullptr) return;
  // A reused object must hold no entries, since decoding adds to the maps it finds. The four times
  // are left as they are: NewSession and a successful Unmarshal overwrite them all.
  s->ID.clear();
  s->Data.clear();
  s->FlashData.clear();
  s->OldFlash.clear();
  s->dirty_ = false;
  sessionPool().Put(std::unique_ptr<Session>(s));
}

void EncodedSession::BufferReleaser::operator()(Buffer* b) const noexcept {
  if (b != nullptr) bufferPool().Put(std::unique_ptr<Buffer>(b));
}

void FillSessionPool(size_t n) { sessionPool().Fill(n); }
size_t IdleSessionObjects() { return sessionPool().Idle(); }

SessionPtr NewSession(std::string_view id, int64_t lifetimeSeconds) {
  SessionPtr s(sessionPool().Get().release());
  s->ID.assign(id);
  // One clock reading serves all the times, so Expiry is exactly the lifetime after CreatedAt;
  // with a lifetime of 0 the session expires as soon as the clock passes CreatedAt.
  const Time now = Now();
  s->CreatedAt = now;
  s->UpdatedAt = now;
  s->LastUsed = now;
  s->Expiry = addSeconds(now, lifetimeSeconds);
  s->ResetDirty();
  return s;
}

// Writes to the public fields bypass this, so code that edits Data directly leaves the dirty mark
// as it was. AdvanceFlash and ClearFlash raise only the mark and leave UpdatedAt alone.
void Session::touch() {
  UpdatedAt = Now();
  dirty_ = true;
}

HostValue Session::Get(std::string_view key) const { return findCopy(Data, key); }

// A StringMap or IntMap is rebuilt entry by entry as a Map. An absent key and a value that is no
// table both give nullopt.
std::optional<Map> Session::GetTable(std::string_view key) const {
  auto it = Data.find(std::string(key));
  if (it == Data.end()) return std::nullopt;
  const HostValue& v = it->second;
  switch (v.kind()) {
    case Kind::Map: return v.get<Map>();
    case Kind::StringMap: {
      Map m;
      for (const auto& [k, s] : v.get<StringMap>()) m.emplace(k, s);
      return m;
    }
    case Kind::IntMap: {
      Map m;
      for (const auto& [k, i] : v.get<IntMap>()) m.emplace(k, i);
      return m;
    }
    default: return std::nullopt;
  }
}

Map Session::GetAll() const {
  Map all;
  all.reserve(Data.size() + FlashData.size() + OldFlash.size());
  copyInto(all, Data);
  copyInto(all, FlashData);
  // try_emplace keeps what is there: with a key at 1 in Data and 3 in OldFlash the result is 1,
  // whereas a FlashData entry would have replaced the 1.
  for (const auto& [k, v] : OldFlash) all.try_emplace(k, deepCopy(v));
  return all;
}

void Session::Set(std::string_view key, HostValue value) {
  std::string k(key);
  auto it = Data.find(k);
  if (it != Data.end()) {
    if (deepEqual(it->second, value)) return;
    it->second = std::move(value);
  } else {
    Data.emplace(std::move(k), std::move(value));
  }
  touch();
}

Error Session::SetSafe(std::string_view key, HostValue value) {
  if (Error err = validate(value)) return errors::wrap("session.SetSafe", err);
  Set(key, std::move(value));
  return {};
}

Error Session::SetTable(std::string_view key, Map table) { return SetSafe(key, HostValue(std::move(table))); }

void Session::Delete(std::string_view key) {
  Data.erase(std::string(key));
  // Runs even when the key was absent, so deleting nothing still marks the session dirty.
  touch();
}

void Session::Clear() {
  Data.clear();
  touch();
}

void Session::Flash(std::string_view key, HostValue value) {
  FlashData.insert_or_assign(std::string(key), std::move(value));
  touch();
}

Error Session::FlashSafe(std::string_view key, HostValue value) {
  if (Error err = validate(value)) return errors::wrap("session.FlashSafe", err);
  Flash(key, std::move(value));
  return {};
}

HostValue Session::GetFlash(std::string_view key) const {
  std::string k(key);
  if (auto it = FlashData.find(k); it != FlashData.end()) return deepCopy(it->second);
  if (auto it = OldFlash.find(k); it != OldFlash.end()) return deepCopy(it->second);
  return HostValue();
}

bool Session::HasFlash(std::string_view key) const {
  std::string k(key);
  return FlashData.count(k) != 0 || OldFlash.count(k) != 0;
}

Map Session::GetAllFlash() const {
  Map all;
  all.reserve(OldFlash.size() + FlashData.size());
  copyInto(all, OldFlash);
  copyInto(all, FlashData);
  return all;
}

void Session::AdvanceFlash() {
  OldFlash.clear();
  // Dropping only old messages leaves the dirty mark as it was; LoadsUnchanged relies on this when
  // it ignores how many entries OldFlash has.
  if (FlashData.empty()) return;
  // OldFlash is empty now, so after the swap FlashData is too.
  std::swap(OldFlash, FlashData);
  dirty_ = true;
}

void Session::ClearFlash() {
  if (FlashData.empty() && OldFlash.empty()) return;
  FlashData.clear();
  OldFlash.clear();
  dirty_ = true;
}

bool Session::IsExpired() const { return ExpiredAt(Now()); }

void Session::UpdateLastUsed() { UpdateLastUsed(Now()); }

void Session::UpdateLastUsed(Time now) noexcept {
  // A gap of exactly 5 seconds changes nothing, one of 6 moves LastUsed. The dirty mark is not
  // raised, so use alone does not ask for a store.
  if (now - LastUsed > kLastUsedResolution) LastUsed = now;
}

size_t Session::SizePlain() const noexcept {
  return encoding::stringSize(ID) + encoding::mapSize(Data) + encoding::mapSize(FlashData) +
         encoding::mapSize(OldFlash) + kTimesSize;
}

// Checks no bounds: callers must first make sure that SizePlain() bytes fit at pos.
size_t Session::writeTo(uint8_t* buf, size_t pos) const noexcept {
  pos = encoding::putString(buf, pos, ID);
  pos = encoding::putMap(buf, pos, Data);
  pos = encoding::putMap(buf, pos, FlashData);
  pos = encoding::putMap(buf, pos, OldFlash);
  for (Time t : {CreatedAt, UpdatedAt, LastUsed, Expiry}) {
    pos = encoding::putFixed64(buf, pos, static_cast<uint64_t>(toUnixSeconds(t)));
  }
  return pos;
}

Result<size_t> Session::MarshalPlain(size_t pos, std::span<uint8_t> buf) const {
  // The first test keeps the unsigned subtraction from wrapping: with pos 120 and a buffer of 100
  // bytes, 100 - 120 would be huge and pass the second test.
  if (pos > buf.size() || buf.size() - pos < SizePlain()) return ErrBufferTooSmall();
  return writeTo(buf.data(), pos);
}

// After an error the fields read so far keep their new contents, so the object has to be emptied
// or dropped, as Unmarshal does.
Result<size_t> Session::UnmarshalPlain(size_t pos, std::string_view bytes) {
  encoding::Reader r(bytes, pos);
  if (Error err = encoding::readString(r, ID)) return err;
  if (Error err = encoding::readMap(r, Data)) return err;
  if (Error err = encoding::readMap(r, FlashData)) return err;
  if (Error err = encoding::readMap(r, OldFlash)) return err;
  for (Time* t : {&CreatedAt, &UpdatedAt, &LastUsed, &Expiry}) {
    if (Error err = readTime(r, *t)) return err;
  }
  return r.pos;
}

Result<EncodedSession> Session::MarshalPooled() const {
  const size_t size = SizePlain();
  if (size > kMaxEncodedSize) return ErrReuseBufferTooSmall();
  EncodedSession::BufferPtr buf(bufferPool().Get().release());
  writeTo(buf->bytes, 0);
  return EncodedSession(std::move(buf), size);
}

Result<std::string> Session::Marshal() const {
  Result<EncodedSession> enc = MarshalPooled();
  if (!enc.ok()) return enc.error();
  return std::string(enc->bytes());
}

Result<SessionPtr> Unmarshal(std::string_view bytes) {
  SessionPtr s(sessionPool().Get().release());
  Result<size_t> end = s->UnmarshalPlain(0, bytes);
  if (!end.ok()) return end.error();  // s goes back to the pool emptied
  s->ResetDirty();
  return s;
}

bool LoadsUnchanged(std::string_view bytes, std::string_view id, Time now) {
  // The same reads in the same order as UnmarshalPlain, with nothing built.
  encoding::Reader r(bytes);
  uint64_t len = 0;
  // Checking len against remaining() before memcmp keeps a truncated record from being read past
  // its end.
  if (!encoding::takeVarint(r, len) || len != id.size() || len > r.remaining() ||
      std::memcmp(r.data + r.pos, id.data(), id.size()) != 0) {
    return false;
  }
  r.pos += id.size();
  uint64_t count = 0;
  if (!encoding::skipScalarMap(r, count)) return false;                  // Data
  // A message here would be moved by AdvanceFlash, which marks the session dirty, so such a record
  // cannot count as unchanged.
  if (!encoding::skipScalarMap(r, count) || count != 0) return false;    // FlashData
  // OldFlash: the load empties it without marking the session changed, so what it holds
  // (a message shown already) changes nothing either.
  if (!encoding::skipScalarMap(r, count)) return false;
  uint64_t times[4];
  for (uint64_t& t : times) {
    if (!encoding::takeFixed64(r, t)) return false;
  }
  // The same test as ExpiredAt: a record whose Expiry equals now is not expired yet.
  return !(now > fromUnixSeconds(static_cast<int64_t>(times[3])));  // Expiry
}

}  // namespace sessions
