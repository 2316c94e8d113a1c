#pragma once
// A session store in Redis, for several instances behind one balancer: each session's encoded
// record under a key prefix, with the session's remaining lifetime as the key's TTL. A small
// pool of connections is shared by the worker threads; every wait (for a connection, to
// connect, for a reply) is bounded by one timeout, so a lost Redis costs a request at most that
// long, and while Redis stays down, requests fail at once instead of each waiting again.
#include <hiredis/hiredis.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "sessions/redis_tls.h"

namespace sessions {

// Where the store is, from a URL of the form redis://[[user]:password@]host[:port][/db];
// rediss:// for the same over TLS.
struct RedisAddress {
  std::string host = "127.0.0.1";
  int port = 6379;
  int db = 0;
  std::string user;
  std::string password;
  bool tls = false;
};
Result<RedisAddress> ParseRedisURL(std::string_view url);

struct RedisStoreOptions {
  RedisAddress address;
  std::chrono::milliseconds timeout{1000};
  int connections = 32;
  std::string keyPrefix = "quillmire:session:";
  // With TLS: a PEM file of the CAs that may sign Redis's certificate; empty: the system's.
  std::string caFile;
};

// Counters of the store's operations, for the metrics page.
struct RedisStoreStats {
  uint64_t gets = 0, sets = 0, dels = 0, errors = 0;
  uint64_t misses = 0;  // gets of a key Redis does not hold
};

class RedisStore {
 public:
  explicit RedisStore(RedisStoreOptions options);
  ~RedisStore();
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // Connects one connection and checks it answers: the start-up check.
  Error Ping();
  // The stored bytes of id into out: true when found, false when absent; an error when Redis
  // could not be asked.
  Result<bool> Get(std::string_view id, std::string& out);
  Result<bool> Has(std::string_view id);
  // Stores the bytes with a TTL of ttlSeconds (at least one second).
  Error Set(std::string_view id, std::string_view bytes, int64_t ttlSeconds);
  Error Del(std::string_view id);
  // The TTL Redis reports for id, in seconds (-2: no such key) — for tests and the status page.
  Result<int64_t> TTL(std::string_view id);

  RedisStoreStats Stats() const;
  bool Reachable() const;
  const RedisStoreOptions& Options() const noexcept { return options_; }

 private:
  struct Conn;
  // A connected connection, or an error once the timeout is spent or Redis is known down.
  // fresh: a newly made one, never one from the pool.
  Result<std::unique_ptr<Conn>> acquire(bool fresh = false);
  void release(std::unique_ptr<Conn> c, bool healthy);
  Result<std::unique_ptr<Conn>> connect();
  // Runs one command; a reply of type REDIS_REPLY_ERROR is an error too.
  Result<redisReply*> command(std::vector<std::string_view> args);
  void noteFailure(const std::string& why);
  // An error reply to cmd: Redis is there but refuses it (out of memory, read-only, ...).
  void noteRefusal(std::string_view cmd, const std::string& why);
  void noteSuccess(std::string_view cmd);

  RedisStoreOptions options_;
  // For TLS: the shared context, or why it could not be made (then every connect fails so).
  std::shared_ptr<RedisTLSContext> tls_;
  Error tlsError_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;  // connections out of the pool or idle in it
  // Outage state: logged once when it starts and once when it ends; while down, a new connect
  // is tried at most every retry interval and requests in between fail at once.
  bool down_ = false;
  std::chrono::steady_clock::time_point nextTry_{};
  // The command whose error replies started a refusal (logged like an outage); empty when none.
  // The refusal ends when that command succeeds again: others (reads while writes are refused
  // for lack of memory) may succeed all along.
  std::string refused_;
  RedisStoreStats stats_;
};

}  // namespace sessions
