#pragma once
// One server-side session: its ID, the script's values, the flash messages of this and of the
// previous request, its times, and a dirty mark that tells the manager to store it. Sessions
// are stored as a compact binary record (Marshal/Unmarshal) of at most 4096 bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/host_value.h"
#include "common/result.h"
#include "sessions/clock.h"

namespace sessions {

class Session;

// Returns a session object to the pool when its owner lets go (that is what Release does).
struct SessionReleaser {
  void operator()(Session* s) const noexcept;
};
using SessionPtr = std::unique_ptr<Session, SessionReleaser>;

// The largest encoded session (the size of a pooled encode buffer).
inline constexpr size_t kMaxEncodedSize = 4096;

// "reuse buffer too small": the encoding would not fit kMaxEncodedSize bytes.
const Error& ErrReuseBufferTooSmall();

// A pooled encode buffer holding one encoded session; the buffer goes back to its pool when
// this is destroyed. Lets the manager store a session without copying the bytes out first.
class EncodedSession {
 public:
  struct Buffer {
    uint8_t bytes[kMaxEncodedSize];
  };
  struct BufferReleaser {
    void operator()(Buffer* b) const noexcept;
  };
  using BufferPtr = std::unique_ptr<Buffer, BufferReleaser>;

  EncodedSession(BufferPtr buf, size_t size) noexcept : buf_(std::move(buf)), size_(size) {}
  std::string_view bytes() const noexcept {
    return {reinterpret_cast<const char*>(buf_->bytes), size_};
  }

 private:
  BufferPtr buf_;
  size_t size_;
};

class Session {
 public:
  std::string ID;
  Map Data;       // the script's values
  Map FlashData;  // flashed during this request, shown on the next one
  Map OldFlash;   // flashed by the previous request, visible during this one
  Time CreatedAt{};
  Time UpdatedAt{};
  Time LastUsed{};  // refreshed at most every 5 seconds
  Time Expiry{};    // CreatedAt + lifetime; never moved

  Session() = default;
  Session(const Session&) = default;
  Session& operator=(const Session&) = default;

  // Values: Get and friends return deep copies, so callers never alias stored data.
  HostValue Get(std::string_view key) const;
  std::optional<Map> GetTable(std::string_view key) const;  // only when the value is a table
  // Data, then FlashData over it, then OldFlash for keys still absent.
  Map GetAll() const;
  // Stores value unless a deep-equal value is already there (then the session stays clean).
  void Set(std::string_view key, HostValue value);
  // As Set after validate(); on failure "session.SetSafe: <cause>" and no change.
  Error SetSafe(std::string_view key, HostValue value);
  Error SetTable(std::string_view key, Map table);
  void Delete(std::string_view key);
  void Clear();  // empties Data; flash untouched

  // Flash messages.
  void Flash(std::string_view key, HostValue value);
  Error FlashSafe(std::string_view key, HostValue value);  // "session.FlashSafe: <cause>"
  HostValue GetFlash(std::string_view key) const;          // FlashData, else OldFlash, else nil
  bool HasFlash(std::string_view key) const;
  Map GetAllFlash() const;  // OldFlash, then FlashData over it
  // Start of a request: last request's flash becomes visible, the older one is dropped.
  void AdvanceFlash();
  void ClearFlash();

  bool IsExpired() const;
  bool ExpiredAt(Time now) const noexcept { return now > Expiry; }
  void UpdateLastUsed();
  void UpdateLastUsed(Time now) noexcept;
  bool IsDirty() const noexcept { return dirty_; }
  void ResetDirty() noexcept { dirty_ = false; }
  bool IsEmpty() const noexcept { return Data.empty() && FlashData.empty() && OldFlash.empty(); }

  // Encoding. SizePlain is exact. MarshalPlain writes at pos and returns the position after
  // the record; it fails with "buffer too small" when buf can't hold it.
  size_t SizePlain() const noexcept;
  Result<size_t> MarshalPlain(size_t pos, std::span<uint8_t> buf) const;
  // Reads a record at pos into this session (its maps gain the decoded entries); returns the
  // position after it.
  Result<size_t> UnmarshalPlain(size_t pos, std::string_view bytes);
  // The record as bytes, built in a pooled 4096-byte buffer; "reuse buffer too small" when
  // the encoding is larger.
  Result<std::string> Marshal() const;
  // The same, left in the pooled buffer.
  Result<EncodedSession> MarshalPooled() const;

 private:
  friend struct SessionReleaser;
  void touch();
  size_t writeTo(uint8_t* buf, size_t pos) const noexcept;

  bool dirty_ = false;
};

// A pooled session with empty maps: created, updated and last used now, expiring after
// lifetimeSeconds; not dirty.
SessionPtr NewSession(std::string_view id, int64_t lifetimeSeconds);
// Decodes a record into a pooled session (trailing bytes are ignored). The dirty mark is
// clear. Errors: "buffer too small", "varint overflows a 64-bit integer", "value nested too
// deeply".
Result<SessionPtr> Unmarshal(std::string_view bytes);
// True when Unmarshal would decode the record into a session filed under id that is not
// expired at now and holds no flash messages for the next request (FlashData): a request that
// loads it and leaves it alone changes nothing. Read without decoding; false also for a record
// it does not take apart (values that are tables or lists), which then has to be decoded to tell.
bool LoadsUnchanged(std::string_view bytes, std::string_view id, Time now);

// Tests and start-up: put n fresh session objects into the pool; the number idle there.
void FillSessionPool(size_t n);
size_t IdleSessionObjects();

}  // namespace sessions
