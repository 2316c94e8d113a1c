#pragma once
// The connection pool behind the script databases: a fixed set of open connections to one
// database file, handed out one call at a time. Each connection keeps its own bounded cache of
// prepared statements keyed by SQL text, waits for locks held by other connections until the
// deadline of the call that holds it, and is interrupted when that deadline passes.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "common/string_hash.h"

namespace lualibs::sqlitepool {

using Clock = std::chrono::steady_clock;

class Pool;

// One open connection. Only the holder of its lease touches it.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const noexcept { return db; }
  // The statement for sql, prepared once and kept; fails when the text holds anything but
  // white space after its first statement. Null (and no error) for a text without a statement.
  // The statement is reset and its bindings cleared by Done.
  Result<sqlite3_stmt*> Prepare(std::string_view sql);
  static void Done(sqlite3_stmt* stmt);
  // Runs every statement of a script inside one savepoint, released on success and rolled
  // back on the first failure.
  Error RunScript(std::string_view sql);
  // The connection's last error, with a note when it was the deadline that stopped it.
  Error LastError(int rc) const;
  // True while a transaction is open on the connection.
  bool InTransaction() const { return sqlite3_get_autocommit(db) == 0; }
  void SetDeadline(Clock::time_point d) noexcept { deadline = d; }
  // Called after each call on the connection: when it holds no transaction any more, the
  // connections of its pool waiting for the write lock try again at once.
  void CallEnded();

 private:
  friend class Pool;
  Connection(sqlite3* db, Pool* owner);
  Error runSetup();
  Error stepToEnd(sqlite3_stmt* stmt);

  static int onBusy(void* self, int attempt);
  static int onProgress(void* self);

  struct Cached {
    std::string sql;
    sqlite3_stmt* stmt;
  };
  sqlite3* db;
  Pool* owner;
  bool setUp = false;  // the set-up pragmas ran
  Clock::time_point deadline{};
  // Most recently used first; the map's keys point into the list's strings.
  std::list<Cached> lru;
  std::unordered_map<std::string_view, std::list<Cached>::iterator, StringHash, std::equal_to<>> cache;
};

// A connection taken from a pool; goes back when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, Connection* c) : pool_(std::move(pool)), conn_(c) {}
  Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(o.conn_) { o.conn_ = nullptr; }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { reset(); }
  Connection* operator->() const noexcept { return conn_; }
  Connection& operator*() const noexcept { return *conn_; }
  explicit operator bool() const noexcept { return conn_ != nullptr; }
  // Gives the connection back now.
  void reset();

 private:
  std::shared_ptr<Pool> pool_;
  Connection* conn_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens size connections to the file (read-write, created when missing, write-ahead log).
  static Result<std::shared_ptr<Pool>> Open(const std::string& path, int size);
  ~Pool();

  // A free connection, waiting for one until the deadline, which also becomes the
  // connection's deadline. Runs the connection's set-up statements on its first use.
  Result<Lease> Acquire(Clock::time_point deadline);
  // Closes the free connections now and the others when they come back; fails when a
  // connection would not close (it is dropped all the same).
  Error Close();

  const std::string& path() const noexcept { return path_; }
  int size() const noexcept { return static_cast<int>(all.size()); }

 private:
  friend class Lease;
  friend class Connection;
  Pool() = default;
  void release(Connection* c);
  // Waits until a connection of this pool may have released the write lock, at most until
  // the time given.
  void waitForLock(Clock::time_point until);
  void lockReleased();

  std::string path_;
  std::vector<std::unique_ptr<Connection>> all;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Connection*> free;  // last returned on top: its caches are the warmest
  bool closed = false;

  // Lock waits: a connection that finds the database locked by another connection of this
  // process sleeps here instead of polling, and is woken when that one's transaction ends.
  std::mutex lockMu;
  std::condition_variable lockCv;
  std::atomic<int> lockWaiters{0};
  uint64_t lockEpoch = 0;  // under lockMu; moves at every release
};

}  // namespace lualibs::sqlitepool
