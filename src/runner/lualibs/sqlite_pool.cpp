// The connection pool: opening, hand-out, statement cache, lock waits, deadlines, scripts.
#include "runner/lualibs/sqlite_pool.h"

#include <algorithm>
#include <thread>


namespace lualibs::sqlitepool {

namespace {

using namespace std::chrono_literals;

// Statements kept per connection. Handlers use a few dozen distinct texts; generated ones
// (multi-row inserts of varying length) must not grow the cache without end.
constexpr size_t kStatementCacheSize = 128;

// The deadline is checked every this many virtual-machine steps of a running statement.
constexpr int kProgressSteps = 1000;

constexpr const char* kSetup[] = {
    "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = 1000",
    "PRAGMA foreign_keys = ON",  "PRAGMA temp_store = MEMORY",
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool onlyBlanks(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!isBlank(*p)) return false;
  }
  return true;
}

}  // namespace

// ---- connection ----------------------------------------------------------------------------

Connection::Connection(sqlite3* handle, Pool* pool) : db(handle), owner(pool) {
  sqlite3_extended_result_codes(db, 1);
  // Double quotes name identifiers only: a misspelt column never turns into a string.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  sqlite3_busy_handler(db, &Connection::onBusy, this);
  sqlite3_progress_handler(db, kProgressSteps, &Connection::onProgress, this);
}

Connection::~Connection() {
  for (Cached& c : lru) sqlite3_finalize(c.stmt);
  lru.clear();
  cache.clear();
  if (db) sqlite3_close_v2(db);
}

int Connection::onBusy(void* self, int attempt) {
  // Another connection holds the lock. One of this process wakes the waiters when its
  // transaction ends; the bounded sleep covers other processes. Never past the deadline.
  auto* c = static_cast<Connection*>(self);
  const Clock::time_point now = Clock::now();
  if (now >= c->deadline) return 0;
  if (attempt < 2) {
    std::this_thread::yield();
    return 1;
  }
  c->owner->waitForLock(std::min(c->deadline, now + 2ms));
  return 1;
}

void Connection::CallEnded() {
  if (!InTransaction() && owner->lockWaiters.load(std::memory_order_acquire) > 0) owner->lockReleased();
}

int Connection::onProgress(void* self) {
  return Clock::now() >= static_cast<Connection*>(self)->deadline ? 1 : 0;
}

Error Connection::LastError(int rc) const {
  const int primary = rc & 0xff;
  std::string msg = sqlite3_errmsg(db);
  if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && Clock::now() >= deadline) {
    msg += " (call deadline passed)";
  }
  return errors::New(std::move(msg));
}

Error Connection::stepToEnd(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return LastError(rc);
  return {};
}

Error Connection::runSetup() {
  for (const char* sql : kSetup) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return LastError(rc);
    Error err = stepToEnd(stmt);
    sqlite3_finalize(stmt);
    if (err) return errors::wrap(sql, err);
  }
  setUp = true;
  return {};
}

Result<sqlite3_stmt*> Connection::Prepare(std::string_view sql) {
  auto hit = cache.find(sql);
  if (hit != cache.end()) {
    if (hit->second != lru.begin()) lru.splice(lru.begin(), lru, hit->second);
    return hit->second->stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, &tail);
  if (rc != SQLITE_OK) return LastError(rc);
  if (tail && !onlyBlanks(tail, sql.data() + sql.size())) {
    sqlite3_finalize(stmt);
    return errors::New("the SQL text holds more than one statement");
  }
  if (!stmt) return static_cast<sqlite3_stmt*>(nullptr);
  if (cache.size() >= kStatementCacheSize) {
    Cached& old = lru.back();
    cache.erase(old.sql);
    sqlite3_finalize(old.stmt);
    lru.pop_back();
  }
  lru.push_front(Cached{std::string(sql), stmt});
  cache.emplace(lru.front().sql, lru.begin());
  return stmt;
}

void Connection::Done(sqlite3_stmt* stmt) {
  if (!stmt) return;
  sqlite3_reset(stmt);
  // Text was bound without a copy: nothing may point into the caller's strings afterwards.
  sqlite3_clear_bindings(stmt);
}

Error Connection::RunScript(std::string_view sql) {
  auto run = [&](const char* text) -> Error {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, text, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    Error err = errors::New(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
  };
  const bool outside = sqlite3_get_autocommit(db) != 0;
  if (Error err = run("SAVEPOINT quillmire_script")) return err;
  Error failure;
  const char* p = sql.data();
  const char* end = p + sql.size();
  while (p < end) {
    while (p < end && isBlank(*p)) ++p;
    if (p == end) break;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) {
      failure = LastError(rc);
      break;
    }
    p = tail ? tail : end;
    if (!stmt) continue;  // only a comment or a lone ";"
    failure = stepToEnd(stmt);
    sqlite3_finalize(stmt);
    if (failure) break;
  }
  if (failure) {
    // Either may fail when the error already ended the transaction; the script's own error is
    // what the caller hears about.
    (void)run("ROLLBACK TO quillmire_script");
    (void)run("RELEASE quillmire_script");
    return failure;
  }
  // A script that ends the transaction itself (COMMIT, END, ROLLBACK) took the savepoint with
  // it: what it committed stands, and reporting a failure would invite a second run.
  if (outside && sqlite3_get_autocommit(db) != 0) return {};
  return run("RELEASE quillmire_script");
}

// ---- lease -----------------------------------------------------------------------------------

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = std::move(o.pool_);
    conn_ = o.conn_;
    o.conn_ = nullptr;
  }
  return *this;
}

void Lease::reset() {
  if (conn_) pool_->release(conn_);
  conn_ = nullptr;
  pool_.reset();
}

// ---- pool ------------------------------------------------------------------------------------

Result<std::shared_ptr<Pool>> Pool::Open(const std::string& path, int size) {
  std::shared_ptr<Pool> p(new Pool());
  p->path_ = path;
  const int n = std::max(size, 1);
  p->all.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return errors::format("{}: {}", path, msg);
    }
    p->all.push_back(std::unique_ptr<Connection>(new Connection(db, p.get())));
  }
  // The log mode is a property of the file: switched once here, so that the first writers do
  // not each try it while the others hold the database.
  Connection& first = *p->all.front();
  first.SetDeadline(Clock::now() + 5s);
  if (char* msg = nullptr; sqlite3_exec(first.db, "PRAGMA journal_mode = WAL", nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = errors::format("{}: {}", path, msg ? msg : "cannot enable the write-ahead log");
    sqlite3_free(msg);
    return err;
  }
  for (auto& c : p->all) p->free.push_back(c.get());
  return p;
}

Pool::~Pool() = default;

void Pool::waitForLock(Clock::time_point until) {
  std::unique_lock lock(lockMu);
  const uint64_t seen = lockEpoch;
  lockWaiters.fetch_add(1, std::memory_order_acq_rel);
  lockCv.wait_until(lock, until, [&] { return lockEpoch != seen; });
  lockWaiters.fetch_sub(1, std::memory_order_acq_rel);
}

void Pool::lockReleased() {
  {
    std::lock_guard lock(lockMu);
    ++lockEpoch;
  }
  lockCv.notify_all();
}

Result<Lease> Pool::Acquire(Clock::time_point deadline) {
  Connection* c = nullptr;
  {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return closed || !free.empty(); })) {
      return errors::New("no free connection before the deadline");
    }
    if (closed) return errors::New("the pool is closed");
    c = free.back();
    free.pop_back();
  }
  Lease lease(shared_from_this(), c);
  c->SetDeadline(deadline);
  if (!c->setUp) {
    if (Error err = c->runSetup()) return errors::wrap("connection set-up failed", err);
  }
  return lease;
}

void Pool::release(Connection* c) {
  {
    std::lock_guard lock(mu);
    if (!closed) {
      free.push_back(c);
    } else {
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.get() == c; });
      if (it != all.end()) all.erase(it);
      return;
    }
  }
  cv.notify_one();
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu);
    closed = true;
    for (Connection* c : free) {
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.get() == c; });
      if (it == all.end()) continue;
      closing.push_back(std::move(*it));
      all.erase(it);
    }
    free.clear();
  }
  cv.notify_all();
  std::string failures;
  for (auto& c : closing) {
    for (Connection::Cached& s : c->lru) sqlite3_finalize(s.stmt);
    c->lru.clear();
    c->cache.clear();
    const int rc = sqlite3_close(c->db);
    if (rc != SQLITE_OK) {
      if (!failures.empty()) failures += "; ";
      failures += sqlite3_errmsg(c->db);
      sqlite3_close_v2(c->db);
    }
    c->db = nullptr;
  }
  if (!failures.empty()) return errors::New(failures);
  return {};
}

}  // namespace lualibs::sqlitepool
