#include "sessions/manager.h"

#include <array>
#include <mutex>
#include <vector>

#include "common/generation.h"
#include "common/path.h"
#include "common/strings.h"
#include "sessions/clock.h"
#include "sessions/redis_store.h"
#include "sessions/session_id.h"

namespace sessions {
namespace {

// Cookie attribute values must not break the Set-Cookie header: drop separators and control
// bytes, the way browsers would refuse them anyway.
std::string sanitizeAttribute(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ';' || u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

// The session cookie's name: a token (no separators, blanks or control bytes).
std::string sanitizeName(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (strings::isTokenChar(c)) out.push_back(c);
  }
  return out;
}

// What a later request could still see: values and flash messages not shown yet (the flash
// shown now is dropped by the next request). Only such sessions are worth a place in the store.
bool holdsSomething(const Session& s) { return !s.Data.empty() || !s.FlashData.empty(); }

// IDs are made here or checked against their tag on the way in, so they hold only the ID
// alphabet, which a header value always takes; the check stays, at a few instructions a byte.
constexpr auto kIDChars = [] {
  std::array<bool, 256> t{};
  for (char c : kSessionIDAlphabet) t[static_cast<unsigned char>(c)] = true;
  return t;
}();
bool cookieSafeID(std::string_view id) {
  bool ok = true;
  for (char c : id) ok &= kIDChars[static_cast<unsigned char>(c)];
  return ok;
}

}  // namespace

SessionManager::~SessionManager() = default;

SessionManager::SessionManager(int64_t capacity) : cookieVersion_(NextGeneration()) {
  if (capacity <= 0) capacity = kDefaultCapacity;
  cache_ = std::make_unique<cache::ByteCache>(static_cast<size_t>(capacity) * kMaxEncodedSize);
}

std::unique_ptr<SessionManager> NewSessionManager(int64_t capacity) {
  return std::make_unique<SessionManager>(capacity);
}

SessionManager& GlobalSessionManager() {
  // Never destroyed: requests still finishing during exit may use it.
  static auto* manager = new SessionManager(SessionManager::kDefaultCapacity);
  return *manager;
}

void SessionManager::UseRedis(std::unique_ptr<RedisStore> store) { redis_ = std::move(store); }

Error SessionManager::storeSession(const Session& s) {
  Result<EncodedSession> enc = s.MarshalPooled();
  if (!enc.ok()) return {};  // too large: the stored version stays, as documented
  if (redis_) {
    // The key lives as long as the session: its expiry never moves.
    const int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(s.Expiry - Now()).count();
    return redis_->Set(s.ID, enc->bytes(), ttl);
  }
  cache_->Set(s.ID, enc->bytes());
  return {};
}

Result<bool> SessionManager::storeGet(std::string_view id, std::string& out) {
  if (redis_) return redis_->Get(id, out);
  return cache_->Get(id, out);
}

Error SessionManager::DeleteSession(std::string_view id) {
  if (redis_) return redis_->Del(id);
  cache_->Del(id);
  return {};
}

SessionPtr SessionManager::orUnstored(Result<SessionPtr> s) {
  if (s.ok()) return std::move(s).value();
  // The store could not be asked: a session that is never stored, so the request still runs.
  SessionPtr fresh = NewSession(GenerateSessionID(), GetCookieOptions().maxAge);
  fresh->ResetDirty();
  return fresh;
}

SessionPtr SessionManager::GetSessionFromRequest(const http::Request& req) { return orUnstored(LoadSession(req)); }

const std::string& SessionManager::cookieName() const {
  // Kept per thread, renewed when the options change.
  return ThreadCopy<std::string>(cookieVersion_, [&](std::string& out) {
    std::shared_lock lock(cookieMu_);
    out = cookie_.name;
    return cookieVersion_.load(std::memory_order_relaxed);
  });
}

std::optional<std::string_view> SessionManager::requestID(const http::Request& req) const {
  std::optional<std::string_view> id = req.cookie(cookieName());
  if (id && id->empty()) return std::nullopt;
  return id;
}

Result<SessionPtr> SessionManager::LoadSession(const http::Request& req) {
  std::optional<std::string_view> id = requestID(req);
  return id ? getSession(*id) : createSession();
}

SessionPtr SessionManager::GetSession(std::string_view id) { return orUnstored(getSession(id)); }

namespace {
// One buffer per thread: a lookup copies the stored bytes out without allocating.
std::string& lookupBuffer() {
  thread_local std::string stored;
  return stored;
}
}  // namespace

Result<SessionPtr> SessionManager::getSession(std::string_view id) {
  if (id.empty()) return createSession();
  std::string& stored = lookupBuffer();
  Result<bool> found = storeGet(id, stored);
  if (!found.ok()) return found.error();
  return fromStored(id, *found, stored);
}

Result<SessionPtr> SessionManager::fromStored(std::string_view id, bool found, std::string_view stored) {
  if (!found) {
    // Empty sessions are not stored, so the ID this server gave a client a moment ago is not
    // in the store either; such a client keeps its ID instead of getting a new one on every
    // request (or two at once from one page). Any other unknown ID gets a new one.
    if (IsIssuedSessionID(id) && !revoked(id)) return newSession(id);
    return createSession();
  }
  Result<SessionPtr> decoded = Unmarshal(stored);
  const Time now = Now();
  // A record filed under another ID is as unusable as one that does not decode.
  if (!decoded.ok() || (*decoded)->ID != id || (*decoded)->ExpiredAt(now)) {
    if (Error err = DeleteSession(id)) return err;
    return createSession();
  }
  SessionPtr s = std::move(decoded).value();
  s->UpdateLastUsed(now);
  s->ResetDirty();
  return s;
}

Error SessionManager::ApplyUnreadSession(const http::Request& req, http::Response& resp) {
  std::optional<std::string_view> id = requestID(req);
  Result<SessionPtr> loaded = SessionPtr();
  if (id) {
    std::string& stored = lookupBuffer();
    Result<bool> found = storeGet(*id, stored);
    if (!found.ok()) return found.error();
    if (*found && LoadsUnchanged(stored, *id, Now())) {
      // Decoded, it would be the same session, not changed by a flash advance, not stored again.
      setSessionCookie(resp, *id);
      return {};
    }
    loaded = fromStored(*id, *found, stored);
  } else {
    loaded = createSession();
  }
  if (!loaded.ok()) return loaded.error();
  SessionPtr s = std::move(loaded).value();
  s->AdvanceFlash();
  return ApplySessionCookie(resp, *s);
}

std::string SessionManager::newID() {
  // With Redis, 96 random bits make a collision check a wasted round trip.
  if (redis_) return GenerateSessionID();
  // Each ID is looked up once; the one after the last checked is taken as it comes.
  std::string id = GenerateSessionID();
  for (int checked = 1; cache_->Has(id); ++checked) {
    id = GenerateSessionID();
    if (checked == kCheckedIDs) break;
  }
  return id;
}

SessionPtr SessionManager::CreateSession() { return orUnstored(createSession()); }

Result<SessionPtr> SessionManager::createSession() { return newSession(newID()); }

SessionPtr SessionManager::newSession(std::string_view id) {
  int64_t lifetime;
  {
    std::shared_lock lock(cookieMu_);
    lifetime = cookie_.maxAge;
  }
  // Not stored until it holds something (ApplySessionCookie): a session with nothing in it is
  // not worth a write, and cookieless traffic would otherwise fill the bounded memory store
  // with empty sessions and evict the ones users rely on.
  SessionPtr s = NewSession(id, lifetime);
  s->ResetDirty();
  return s;
}

Error SessionManager::ApplySessionCookie(http::Response& resp, Session& session) {
  if (session.IsDirty()) {
    // Nothing left for a later request: an empty session takes no room in the store. Too
    // large to encode: the stored version stays and this request's changes are dropped.
    Error err = holdsSomething(session) ? storeSession(session) : DeleteSession(session.ID);
    session.ResetDirty();
    if (err) return err;
  }
  setSessionCookie(resp, session.ID);
  return {};
}

void SessionManager::setSessionCookie(http::Response& resp, std::string_view id) {
  // The header text is the cookie name, the ID and what the options add after it. That part
  // is rendered and checked once per thread for each version of the options; a client mostly
  // sends the same session again, so the whole text is kept for the last ID too. A version read
  // before an options change that the render then sees only costs one more render next time.
  thread_local uint64_t renderedVersion = 0;
  thread_local std::string name;
  thread_local std::string attributes;  // from the "; " after the value on
  thread_local bool attributesValid = false;
  thread_local std::string renderedId;
  thread_local std::string rendered;
  thread_local bool renderedValid = false;
  const uint64_t version = cookieVersion_.load(std::memory_order_acquire);
  if (version != renderedVersion) {
    http::Cookie cookie;
    {
      std::shared_lock lock(cookieMu_);
      cookie.name = cookie_.name;
      cookie.path = cookie_.path;
      cookie.domain = cookie_.domain;
      cookie.secure = cookie_.secure;
      cookie.httpOnly = cookie_.httpOnly;
      cookie.maxAge = cookie_.maxAge;
      cookie.sameSite = cookie_.sameSite;
    }
    const std::string full = cookie.toHeader();  // "name=" and the attributes: no value
    name = cookie.name;
    attributes = full.substr(name.size() + 1);
    attributesValid = http::validHeaderField("Set-Cookie", full);
    renderedVersion = version;
    renderedId.clear();
    rendered.clear();
  }
  if (rendered.empty() || id != renderedId) {
    rendered.assign(name).append(1, '=').append(id).append(attributes);
    renderedValid = attributesValid && (cookieSafeID(id) || http::validHeaderField("Set-Cookie", id));
    renderedId = id;
  }
  if (renderedValid) resp.setCookieHeader(name, rendered, true);
}

void SessionManager::revoke(const std::string& id) {
  std::unique_lock lock(revokedMu_);
  if (!revoked_.insert(id).second) return;
  revokedOrder_.push_back(id);
  if (revokedOrder_.size() > kMaxRevoked) {
    revoked_.erase(revokedOrder_.front());
    revokedOrder_.pop_front();
  }
  anyRevoked_.store(true, std::memory_order_release);
}

bool SessionManager::revoked(std::string_view id) const {
  if (!anyRevoked_.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(revokedMu_);
  return revoked_.count(std::string(id)) != 0;
}

Error SessionManager::RegenerateID(Session& session) {
  if (Error err = DeleteSession(session.ID)) return err;
  // Whoever else knew the old ID (planted it, say) must not find a session there again.
  revoke(session.ID);
  session.ID = newID();
  Error err = holdsSomething(session) ? storeSession(session) : Error();
  session.ResetDirty();
  return err;
}

void SessionManager::SetCookieOptions(std::string_view name, std::string_view path, std::string_view domain,
                                      bool secure, bool httpOnly, int64_t maxAge) {
  CookieOptions next;
  next.name = sanitizeName(name);
  if (next.name.empty()) next.name = CookieOptions().name;  // a cookie needs a name
  next.path = paths::normalizeCookiePath(path);
  next.domain = sanitizeAttribute(domain);
  next.secure = secure;
  next.httpOnly = httpOnly;
  next.maxAge = maxAge;
  std::unique_lock lock(cookieMu_);
  cookie_ = std::move(next);
  cookieVersion_.store(NextGeneration(), std::memory_order_release);
}

CookieOptions SessionManager::GetCookieOptions() const {
  std::shared_lock lock(cookieMu_);
  return cookie_;
}

std::unordered_map<std::string, uint64_t> SessionManager::GetCacheStats() const {
  std::unordered_map<std::string, uint64_t> out;
  if (redis_) {
    const RedisStoreStats st = redis_->Stats();
    out.emplace("gets", st.gets);
    out.emplace("sets", st.sets);
    out.emplace("misses", st.misses);
    out.emplace("deletes", st.dels);
    out.emplace("errors", st.errors);
    return out;
  }
  if (!cache_) return out;
  const cache::Stats st = cache_->GetStats();
  out.emplace("entries", st.entries);
  out.emplace("bytes", st.bytes);
  out.emplace("max_bytes", st.maxBytes);
  out.emplace("gets", st.gets);
  out.emplace("sets", st.sets);
  out.emplace("misses", st.misses);
  return out;
}

}  // namespace sessions
