#pragma once
// The session manager: finds or creates the session of a request in a bounded in-memory store
// (key = session ID, value = the encoded session), stores changed sessions back, and sets the
// session cookie. Safe for concurrent use; the copy of a session stored last wins.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "cache/byte_cache.h"
#include "common/error.h"
#include "common/result.h"
#include "http/facade.h"
#include "sessions/session.h"

namespace sessions {

class RedisStore;

// The six cookie settings.
struct CookieOptions {
  std::string name = "QuillmireSID";
  std::string path = "/";
  std::string domain;  // empty: no Domain attribute
  bool secure = false;
  bool httpOnly = true;
  int64_t maxAge = 86400;  // seconds; also the lifetime of a new session
  // Not one of the six options: the browser then sends the cookie on top-level navigation to
  // the site but not on cross-site subrequests or form posts, which blunts CSRF.
  std::string sameSite = "Lax";
};

class SessionManager {
 public:
  static constexpr int64_t kDefaultCapacity = 10000;
  // Session records made ready when the server starts listening.
  static constexpr size_t kPrefilledSessions = 100;
  // IDs checked against the store for a collision before one is taken unchecked.
  static constexpr int kCheckedIDs = 3;

  // A store of capacity x 4096 bytes (capacity <= 0 means 10000) and the default cookie.
  explicit SessionManager(int64_t capacity);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // The session named by the request's session cookie, or a new one. Never fails with the
  // memory store; with Redis a lost store gives a new session (use LoadSession to tell).
  SessionPtr GetSessionFromRequest(const http::Request& req);
  // The same, failing when the store could not be asked (Redis lost): the request cannot be
  // served with its session then.
  Result<SessionPtr> LoadSession(const http::Request& req);
  // The stored session of that ID. An ID this process issued that the store does not hold
  // gets a new empty session under that ID (empty sessions are not stored); an empty,
  // unknown, undecodable or expired ID gives a new session under a new ID (an undecodable or
  // expired entry is deleted).
  SessionPtr GetSession(std::string_view id);
  // A new empty session under a fresh ID; it is stored once it holds something.
  SessionPtr CreateSession();
  // Stores the session when it is dirty and holds data or flash for the next request (a
  // session too large to encode is not stored and the previous version stays; a dirty one
  // that holds nothing is removed), then sets the session cookie on the response. Fails (and
  // sets no cookie) only when a shared store could not take the write.
  Error ApplySessionCookie(http::Response& resp, Session& session);
  // Whether a lookup can fail: a shared store can be out of reach, the memory store cannot. A
  // session whose lookup cannot fail may be loaded as late as a script's first read of it.
  bool LookupsCanFail() const noexcept { return redis_ != nullptr; }
  // The end of a request whose script neither read its session nor changed it: what loading
  // it (LoadSession), advancing its flash and ApplySessionCookie do together. A stored session
  // that is live and holds no flash messages for this request is not decoded: only its cookie
  // goes out.
  Error ApplyUnreadSession(const http::Request& req, http::Response& resp);
  // Removes a stored session.
  Error DeleteSession(std::string_view id);
  // Moves the session to a fresh ID: the old ID is deleted from the store and the session is
  // stored under the new one (data, flash and times kept; an empty one is not stored); the old
  // ID is never taken over again. Afterwards ApplySessionCookie sends
  // the new ID.
  Error RegenerateID(Session& session);

  // Keeps sessions in Redis instead of this process's memory, from now on.
  void UseRedis(std::unique_ptr<RedisStore> store);
  RedisStore* Redis() noexcept { return redis_.get(); }

  // Replaces all six cookie settings. The name keeps only token characters (empty: the
  // default name); path and domain lose ';' and control bytes, and the path is normalised.
  void SetCookieOptions(std::string_view name, std::string_view path, std::string_view domain, bool secure,
                        bool httpOnly, int64_t maxAge);
  CookieOptions GetCookieOptions() const;

  // "entries", "bytes", "max_bytes", "gets", "sets", "misses"; with Redis "gets", "sets",
  // "misses", "deletes" and "errors".
  std::unordered_map<std::string, uint64_t> GetCacheStats() const;

  // The store itself (status page, tests).
  cache::ByteCache& Store() noexcept { return *cache_; }

 private:
  // The store operations, on Redis when it is in use, else on the memory cache.
  Error storeSession(const Session& s);
  Result<bool> storeGet(std::string_view id, std::string& out);
  Result<SessionPtr> getSession(std::string_view id);
  // The session of id from what the store answered (found, and the record then).
  Result<SessionPtr> fromStored(std::string_view id, bool found, std::string_view stored);
  // The name of the session cookie, as of the options' current version.
  const std::string& cookieName() const;
  // The ID the request's session cookie names; none when it has no such cookie, or an empty one.
  std::optional<std::string_view> requestID(const http::Request& req) const;
  // Sets the session cookie for id.
  void setSessionCookie(http::Response& resp, std::string_view id);
  Result<SessionPtr> createSession();
  // The session of a lookup, or a new unstored one when the store failed (the never-failing
  // public forms).
  SessionPtr orUnstored(Result<SessionPtr> s);
  // A session ID the store does not hold yet (after a few tries, one taken unchecked).
  std::string newID();
  // A new, unstored session under id, with the configured lifetime.
  SessionPtr newSession(std::string_view id);

  // IDs moved away from by RegenerateID: never taken over again like other unstored issued
  // IDs (the newest kMaxRevoked are remembered).
  static constexpr size_t kMaxRevoked = 65536;
  void revoke(const std::string& id);
  bool revoked(std::string_view id) const;
  mutable std::shared_mutex revokedMu_;
  std::unordered_set<std::string> revoked_;
  std::deque<std::string> revokedOrder_;
  std::atomic<bool> anyRevoked_{false};

  std::unique_ptr<cache::ByteCache> cache_;
  std::unique_ptr<RedisStore> redis_;
  mutable std::shared_mutex cookieMu_;
  CookieOptions cookie_;  // guarded by cookieMu_
  // Changes with every SetCookieOptions, unique across managers: the rendered cookie header
  // is reused while it and the session ID stay the same.
  std::atomic<uint64_t> cookieVersion_;
};

// The same as the constructor, for callers that hold managers by pointer.
std::unique_ptr<SessionManager> NewSessionManager(int64_t capacity);

// The one process-wide manager (capacity 10000), created on first use.
SessionManager& GlobalSessionManager();

}  // namespace sessions
