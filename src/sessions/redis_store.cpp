/*
 * Parses Redis URLs and keeps byte strings in Redis under prefixed keys, using a bounded pool of
 * connections. The public operations build their arguments and go through command, which acquires
 * a connection, runs one request on it, releases it and records the outcome as success, refusal or
 * failure. That outcome drives the outage state, which acquire consults before it opens another
 * connection. mu_ guards the idle list, the open count, the outage and refusal state and the
 * counters; it is let go before any connect or command runs.
 */
#include "sessions/redis_store.h"

#include <cerrno>
#include <charconv>

#include "utils/logger/logger.h"

namespace sessions {

namespace {

// How long a store known to be down is left alone before the next connection attempt.
constexpr std::chrono::milliseconds kRetryInterval{250};

// Splits into whole seconds and the rest in microseconds, as tv_usec must stay below one million:
// 1500 ms gives 1 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// The value of one hex digit, 0 to 15, or -1 so that the caller can reject anything else.
int percentValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XX into one byte: in "%2F" hi is 2 and lo is 15, so 2 * 16 + 15 = 47, a slash. A
// plus sign stays a plus.
Result<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must be there: "a%4" has i = 1 and size 3, so it is refused, while "%41" has i =
    // 0 and passes.
    if (i + 2 >= s.size()) return errors::New("bad percent escape");
    const int hi = percentValue(s[i + 1]), lo = percentValue(s[i + 2]);
    if (hi < 0 || lo < 0) return errors::New("bad percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The text of an error reply, fit for the log: Redis echoes the arguments of some errors
// ("unknown command 'x', with args beginning with: ..."), and those may be a password or a
// session record, so that part is cut off, and the rest kept short.
std::string replyErrorText(const redisReply* r) {
  std::string_view t(r->str, r->len);
  if (size_t p = t.find(", with args beginning with"); p != std::string_view::npos) t = t.substr(0, p);
  if (t.size() > 200) t = t.substr(0, 200);
  return std::string(t);
}

// Succeeds only when the whole text is a number that fits an int, so "63x" fails. A leading minus
// is accepted, which is why the callers check the range themselves.
bool parseInt(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<RedisAddress> ParseRedisURL(std::string_view url) {
  // The message never quotes the URL: it may hold a password.
  auto bad = [](std::string_view why) { return errors::format("invalid Redis URL: {}", why); };
  RedisAddress a;
  a.tls = url.starts_with("rediss://");
  if (!a.tls && !url.starts_with("redis://")) return bad("it must start with redis:// or rediss://");
  std::string_view rest = url.substr(a.tls ? 9 : 8);
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
    if (!db.empty() && (!parseInt(db, a.db) || a.db < 0)) return bad("the database must be a number");
  }
  // The last @ is the separator, so a password holding a bare @ still leaves the right host.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view auth = rest.substr(0, at);
    rest = rest.substr(at + 1);
    std::string_view user = auth, pass;
    // The first colon splits, so later colons belong to the password; a colon in the user name
    // must be escaped.
    if (size_t colon = auth.find(':'); colon != std::string_view::npos) {
      user = auth.substr(0, colon);
      pass = auth.substr(colon + 1);
    } else {
      // "redis://secret@host": a lone credential is the password, as Redis has no user then.
      pass = auth;
      user = {};
    }
    // Decoding comes after the splitting, so that an escaped colon, @ or slash is never taken for
    // a separator.
    Result<std::string> u = percentDecode(user), p = percentDecode(pass);
    if (!u.ok() || !p.ok()) return bad("bad percent escape in the credentials");
    a.user = *u;
    a.password = *p;
  }
  std::string_view host = rest, port;
  // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:6380" gives host ::1
  // and port 6380.
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after the host");
      port = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!host.empty()) a.host = std::string(host);
  if (!port.empty() && (!parseInt(port, a.port) || a.port < 1 || a.port > 65535)) return bad("the port must be 1-65535");
  return a;
}

namespace {

// A command failed because its connection is gone (closed or reset by Redis), not because the
// reply took too long: worth one more try on a new connection.
bool connectionBroken(const redisContext* ctx, int err) {
  if (ctx->err == REDIS_ERR_EOF) return true;
  return ctx->err == REDIS_ERR_IO && (err == ECONNRESET || err == EPIPE || err == ECONNABORTED || err == ENOTCONN);
}

}  // namespace

// One connection: hiredis's own for redis://, the TLS transport for rediss://.
struct RedisStore::Conn {
  redisContext* ctx = nullptr;
  std::unique_ptr<RedisTLSConn> tls;
  bool reused = false;  // has been back in the pool: Redis may have closed it meanwhile
  // Copied right after the command, since later calls may overwrite errno before broken looks at
  // it.
  int lastErrno = 0;
  ~Conn() {
    if (ctx) redisFree(ctx);
  }
  // One command and its reply; nullptr when the connection failed (see errstr, broken).
  redisReply* run(const std::vector<const char*>& argv, const std::vector<size_t>& lens) {
    if (tls) return tls->Command(static_cast<int>(argv.size()), const_cast<const char**>(argv.data()), lens.data());
    // Cleared so that a value left by an earlier call is not read as the cause of this failure.
    errno = 0;
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx, static_cast<int>(argv.size()),
                                                        const_cast<const char**>(argv.data()), lens.data()));
    lastErrno = errno;
    return r;
  }
  std::string errstr() const { return tls ? tls->Error() : std::string(ctx->errstr); }
  bool broken() const { return tls ? tls->Broken() : connectionBroken(ctx, lastErrno); }
};

RedisStore::RedisStore(RedisStoreOptions options) : options_(std::move(options)) {
  // With a limit of zero, acquire could never open a connection and each call would wait out its
  // timeout.
  if (options_.connections < 1) options_.connections = 1;
  if (options_.address.tls) {
    Result<std::shared_ptr<RedisTLSContext>> t = RedisTLSContext::New(options_.caFile);
    if (t.ok()) tls_ = *t;
    else tlsError_ = t.error();
  }
}

RedisStore::~RedisStore() = default;

// Opens a connection and prepares it for use: authentication first, because a server that demands
// a password refuses SELECT before it. acquire calls this without mu_ held and with the slot
// already counted. On an error return the half-made Conn closes itself.
Result<std::unique_ptr<RedisStore::Conn>> RedisStore::connect() {
  auto c = std::make_unique<Conn>();
  if (options_.address.tls) {
    if (!tls_) return tlsError_;
    Result<std::unique_ptr<RedisTLSConn>> t =
        RedisTLSConn::Connect(*tls_, options_.address.host, options_.address.port, options_.timeout);
    if (!t.ok()) return t.error();
    c->tls = std::move(*t);
  } else {
    const timeval tv = toTimeval(options_.timeout);
    c->ctx = redisConnectWithTimeout(options_.address.host.c_str(), options_.address.port, tv);
    if (!c->ctx) return errors::New("cannot allocate a Redis connection");
    // hiredis reports a failed connect through a context with err set, which ~Conn still has to
    // free.
    if (c->ctx->err) return errors::format("connect to {}:{}: {}", options_.address.host, options_.address.port, c->ctx->errstr);
    // The connect timeout covers only the connecting; this one bounds the later sends and
    // receives.
    if (redisSetTimeout(c->ctx, tv) != REDIS_OK) return errors::New("cannot set the Redis timeout");
  }
  auto run = [&](std::vector<std::string> args) -> Error {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisReply* r = c->run(argv, lens);
    // Only the command's name goes into the message, since the other arguments of AUTH are
    // credentials.
    if (!r) return errors::format("Redis {}: {}", args[0], c->errstr());
    Error err;
    if (r->type == REDIS_REPLY_ERROR) err = errors::format("Redis {}: {}", args[0], replyErrorText(r));
    freeReplyObject(r);
    return err;
  };
  const RedisAddress& a = options_.address;
  if (!a.password.empty()) {
    Error err = a.user.empty() ? run({"AUTH", a.password}) : run({"AUTH", a.user, a.password});
    if (err) return err;
  }
  // A new connection starts on database 0, so SELECT is needed only for another one.
  if (a.db != 0) {
    if (Error err = run({"SELECT", std::to_string(a.db)})) return err;
  }
  return c;
}

// Takes an idle connection, else opens one while the limit allows, else waits for a release. The
// connection handed out stays counted in open_ until it is given to release, so each one must go
// back there exactly once. The deadline is fixed at the start, so wake-ups that find nothing do
// not lengthen the wait.
Result<std::unique_ptr<RedisStore::Conn>> RedisStore::acquire(bool fresh) {
  const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    // A fresh request skips the idle connections while there is room for another. With a limit of
    // 2, both open and one idle, it drops the idle one, open_ falls to 1, and the next round
    // connects.
    if (!idle_.empty() && (!fresh || open_ >= options_.connections)) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (!fresh) return c;
      // The pool is full: an idle connection (likely as dead as the one that just failed) makes
      // room for the new one.
      --open_;
      continue;
    }
    if (open_ < options_.connections) {
      const auto now = std::chrono::steady_clock::now();
      // Holds back new connects only; an idle connection is still handed out above, and a success
      // on it ends the outage.
      if (down_ && now < nextTry_) {
        ++stats_.errors;
        return errors::New("session store unavailable");
      }
      // The slot is taken before unlocking, so that other threads cannot pass the limit while this
      // one connects.
      ++open_;
      lock.unlock();
      Result<std::unique_ptr<Conn>> c = connect();
      lock.lock();
      if (!c.ok()) {
        // The slot goes back and a waiter may try in its turn. The lock must be released before
        // noteFailure, which locks mu_ itself.
        --open_;
        cv_.notify_one();
        lock.unlock();
        noteFailure(c.error().text());
        return c.error();
      }
      return c;
    }
    // Even after a timeout the state is checked once more, so a connection or slot freed at the
    // last moment is used rather than refused.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() && open_ >= options_.connections) {
      return errors::New("timed out waiting for a Redis connection");
    }
  }
}

// An unhealthy connection is closed as c is destroyed. Either way one waiter can go on, with a
// pooled connection or a free slot, so both cases notify.
void RedisStore::release(std::unique_ptr<Conn> c, bool healthy) {
  std::lock_guard lock(mu_);
  if (healthy) {
    c->reused = true;
    idle_.push_back(std::move(c));
  } else {
    --open_;  // dropped; a later acquire connects anew
  }
  cv_.notify_one();
}

// Each failure counts and pushes the next connect 250 ms ahead, but only the change from up to
// down is logged. The log call is kept outside the lock.
void RedisStore::noteFailure(const std::string& why) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    ++stats_.errors;
    first = !down_;
    down_ = true;
    nextTry_ = std::chrono::steady_clock::now() + kRetryInterval;
  }
  if (first) logger::error("Session store unreachable, answering 503 until it returns: {}", why);
}

void RedisStore::noteRefusal(std::string_view cmd, const std::string& why) {
  bool reconnected = false, first = false;
  {
    std::lock_guard lock(mu_);
    ++stats_.errors;
    // An answer, if a refusal, still ends a lost connection.
    reconnected = down_;
    down_ = false;
    // Only the first refused command is remembered; refusals of others are counted but neither
    // logged nor tracked until it succeeds.
    first = refused_.empty();
    if (first) refused_ = std::string(cmd);
  }
  if (reconnected) logger::info("Session store reachable again");
  if (first) logger::error("Session store refuses commands, answering 503 until it takes them again: {}", why);
}

// Any success ends an outage, but a refusal ends only with its own command: after a refused SET, a
// good GET leaves refused_ at "SET" and the next good SET clears it.
void RedisStore::noteSuccess(std::string_view cmd) {
  bool recovered = false, accepted = false;
  {
    std::lock_guard lock(mu_);
    recovered = down_;
    down_ = false;
    accepted = !refused_.empty() && refused_ == cmd;
    if (accepted) refused_.clear();
  }
  if (recovered) logger::info("Session store reachable again");
  if (accepted) logger::info("Session store takes commands again");
}

// The text behind args must live until this returns, as argv points into it; the lengths let
// arguments hold zero bytes. On success the caller owns the reply and must free it.
Result<redisReply*> RedisStore::command(std::vector<std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (std::string_view a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  Result<std::unique_ptr<Conn>> c = acquire();
  if (!c.ok()) return c.error();
  redisReply* r = (*c)->run(argv, lens);
  // A timeout is not retried, as that would double the wait, nor is a failure on a connection that
  // was never pooled.
  if (!r && (*c)->reused && (*c)->broken()) {
    // Redis closed the connection while it sat in the pool (a restart, an idle timeout): that
    // says nothing about Redis now. One try on a new connection (every command here may run
    // twice); its failure is an outage.
    release(std::move(*c), false);
    c = acquire(true);
    if (!c.ok()) return c.error();
    r = (*c)->run(argv, lens);
  }
  if (!r) {
    // I/O failure or timeout: the connection's state is unknown, so it is dropped.
    std::string why = (*c)->errstr();
    // The error text was copied out first, since the connection is gone after this.
    release(std::move(*c), false);
    noteFailure(why);
    return errors::format("Redis {}: {}", std::string(args[0]), why);
  }
  // An error reply is still a complete answer, so the connection is fit for reuse whatever the
  // reply says.
  release(std::move(*c), true);
  if (r->type == REDIS_REPLY_ERROR) {
    Error refused = errors::format("Redis {}: {}", std::string(args[0]), replyErrorText(r));
    freeReplyObject(r);
    noteRefusal(args[0], refused.text());
    return refused;
  }
  noteSuccess(args[0]);
  return r;
}

Error RedisStore::Ping() {
  Result<redisReply*> r = command({"PING"});
  if (!r.ok()) return r.error();
  freeReplyObject(*r);
  return {};
}

// Leaves out untouched unless the key is found. A missing key comes back as a nil reply, not a
// string, and counts as a miss; a failed command does not.
Result<bool> RedisStore::Get(std::string_view id, std::string& out) {
  const std::string key = options_.keyPrefix + std::string(id);
  {
    std::lock_guard lock(mu_);
    ++stats_.gets;
  }
  Result<redisReply*> r = command({"GET", key});
  if (!r.ok()) return r.error();
  bool found = (*r)->type == REDIS_REPLY_STRING;
  if (found) out.assign((*r)->str, (*r)->len);
  freeReplyObject(*r);
  if (!found) {
    std::lock_guard lock(mu_);
    ++stats_.misses;
  }
  return found;
}

Result<bool> RedisStore::Has(std::string_view id) {
  const std::string key = options_.keyPrefix + std::string(id);
  Result<redisReply*> r = command({"EXISTS", key});
  if (!r.ok()) return r.error();
  const bool found = (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer > 0;
  freeReplyObject(*r);
  return found;
}

Error RedisStore::Set(std::string_view id, std::string_view bytes, int64_t ttlSeconds) {
  const std::string key = options_.keyPrefix + std::string(id);
  // Redis rejects an expiry of zero or less, so 0 or -5 becomes 1.
  const std::string ttl = std::to_string(ttlSeconds < 1 ? 1 : ttlSeconds);
  {
    std::lock_guard lock(mu_);
    ++stats_.sets;
  }
  Result<redisReply*> r = command({"SET", key, bytes, "EX", ttl});
  if (!r.ok()) return r.error();
  freeReplyObject(*r);
  return {};
}

// Deleting an absent key succeeds too, as the count in the reply is not looked at.
Error RedisStore::Del(std::string_view id) {
  const std::string key = options_.keyPrefix + std::string(id);
  {
    std::lock_guard lock(mu_);
    ++stats_.dels;
  }
  Result<redisReply*> r = command({"DEL", key});
  if (!r.ok()) return r.error();
  freeReplyObject(*r);
  return {};
}

// A key without an expiry gives -1, passed on as Redis reports it.
Result<int64_t> RedisStore::TTL(std::string_view id) {
  const std::string key = options_.keyPrefix + std::string(id);
  Result<redisReply*> r = command({"TTL", key});
  if (!r.ok()) return r.error();
  const int64_t ttl = (*r)->type == REDIS_REPLY_INTEGER ? (*r)->integer : -2;
  freeReplyObject(*r);
  return ttl;
}

RedisStoreStats RedisStore::Stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// Tells the outcome of the latest traffic without asking Redis; it is true before the first
// command.
bool RedisStore::Reachable() const {
  std::lock_guard lock(mu_);
  return !down_;
}

}  // namespace sessions
