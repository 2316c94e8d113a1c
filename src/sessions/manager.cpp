#include "sessions/manager.h"

#include <mutex>
#include <vector>

#include "common/generation.h"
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
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  std::string out;
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || kSeparators.find(c) != std::string_view::npos) continue;
    out.push_back(c);
  }
  return out;
}

// The cookie path in normalised form: a leading slash, runs of slashes collapsed, "." segments
// dropped and ".." segments resolved (never above the root); a trailing slash is kept.
std::string normalizeCookiePath(std::string_view raw) {
  const std::string clean = sanitizeAttribute(raw);
  std::vector<std::string_view> segments;
  std::string_view rest = clean;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out = "/";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  const bool trailing = !clean.empty() && (clean.back() == '/' || clean.ends_with("/.") || clean.ends_with("/.."));
  if (trailing && !segments.empty()) out.push_back('/');
  return out;
}

}  // namespace

SessionManager::SessionManager(int64_t capacity) : cookieVersion_(NextGeneration()) {
  if (capacity <= 0) capacity = kDefaultCapacity;
  cache_ = std::make_unique<cache::ByteCache>(static_cast<size_t>(capacity) * kMaxEncodedSize);
  FillSessionPool(kPrefilledSessions);
}

std::unique_ptr<SessionManager> NewSessionManager(int64_t capacity) {
  return std::make_unique<SessionManager>(capacity);
}

SessionManager& GlobalSessionManager() {
  // Never destroyed: requests still finishing during exit may use it.
  static auto* manager = new SessionManager(SessionManager::kDefaultCapacity);
  return *manager;
}

bool SessionManager::storeSession(const Session& s) {
  Result<EncodedSession> enc = s.MarshalPooled();
  if (!enc.ok()) return false;
  cache_->Set(s.ID, enc->bytes());
  return true;
}

SessionPtr SessionManager::GetSessionFromRequest(const http::Request& req) {
  // The cookie name as of the options' current version, kept per thread.
  const std::string& name = ThreadCopy<std::string>(cookieVersion_, [&](std::string& out) {
    std::shared_lock lock(cookieMu_);
    out = cookie_.name;
    return cookieVersion_.load(std::memory_order_relaxed);
  });
  std::optional<std::string_view> id = req.cookie(name);
  if (!id || id->empty()) return CreateSession();
  return GetSession(*id);
}

SessionPtr SessionManager::GetSession(std::string_view id) {
  if (id.empty()) return CreateSession();
  // One buffer per thread: a lookup copies the stored bytes out without allocating.
  thread_local std::string stored;
  if (!cache_->Get(id, stored)) return CreateSession();
  Result<SessionPtr> decoded = Unmarshal(stored);
  // A record filed under another ID is as unusable as one that does not decode.
  if (!decoded.ok() || (*decoded)->ID != id || (*decoded)->IsExpired()) {
    cache_->Del(id);
    return CreateSession();
  }
  SessionPtr s = std::move(decoded).value();
  s->UpdateLastUsed();
  s->ResetDirty();
  return s;
}

std::string SessionManager::newID() {
  std::string id = GenerateSessionID();
  for (int i = 1; i < kCheckedIDs && cache_->Has(id); ++i) id = GenerateSessionID();
  if (cache_->Has(id)) id = GenerateSessionID();  // the fourth ID is taken as it comes
  return id;
}

SessionPtr SessionManager::CreateSession() {
  std::string id = newID();
  int64_t lifetime;
  {
    std::shared_lock lock(cookieMu_);
    lifetime = cookie_.maxAge;
  }
  SessionPtr s = NewSession(id, lifetime);
  storeSession(*s);
  s->ResetDirty();
  return s;
}

void SessionManager::ApplySessionCookie(http::Response& resp, Session& session) {
  if (session.IsDirty()) {
    // Too large to encode: the stored version stays and this request's changes are dropped.
    storeSession(session);
    session.ResetDirty();
  }
  // The header text depends on the options and the ID only, and a client mostly sends the same
  // session again: rendered once per thread for each pair. A version read before an options
  // change that the render then sees only costs one more render next time.
  thread_local uint64_t renderedVersion = 0;
  thread_local std::string renderedId;
  thread_local http::Cookie cookie;
  thread_local std::string rendered;
  const uint64_t version = cookieVersion_.load(std::memory_order_acquire);
  if (version != renderedVersion || session.ID != renderedId) {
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
    cookie.value = session.ID;
    rendered = cookie.toHeader();
    renderedId = session.ID;
    renderedVersion = version;
  }
  resp.setCookieHeader(cookie.name, rendered);
}

void SessionManager::RegenerateID(Session& session) {
  cache_->Del(session.ID);
  session.ID = newID();
  storeSession(session);
  session.ResetDirty();
}

void SessionManager::SetCookieOptions(std::string_view name, std::string_view path, std::string_view domain,
                                      bool secure, bool httpOnly, int64_t maxAge) {
  CookieOptions next;
  next.name = sanitizeName(name);
  if (next.name.empty()) next.name = CookieOptions().name;  // a cookie needs a name
  next.path = normalizeCookiePath(path);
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
