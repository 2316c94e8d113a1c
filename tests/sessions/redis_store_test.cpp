// The Redis session store against a real redis-server.
#include "sessions/redis_store.h"

#include <gtest/gtest.h>

#include "support/redis_server.h"
#include "utils/logger/logger.h"

namespace {

using sessions::ParseRedisURL;
using sessions::RedisStore;
using sessions::RedisStoreOptions;

// When ok is false the fields after it are placeholders: the loop goes on to the next row before
// comparing them.
struct UrlCase {
  const char* name;
  const char* url;
  bool ok;
  const char* host;
  int port;
  int db;
  const char* user;
  const char* password;
};

TEST(RedisURL, ParsesAddressCredentialsAndDatabase) {
  const UrlCase cases[] = {
      {"host only", "redis://cache.internal", true, "cache.internal", 6379, 0, "", ""},
      {"port and db", "redis://127.0.0.1:6380/3", true, "127.0.0.1", 6380, 3, "", ""},
      {"password only", "redis://:s%40cret@h:1/0", true, "h", 1, 0, "", "s@cret"},
      {"user and password", "redis://app:pw@h", true, "h", 6379, 0, "app", "pw"},
      {"ipv6", "redis://[::1]:7000", true, "::1", 7000, 0, "", ""},
      {"empty host keeps the default", "redis://", true, "127.0.0.1", 6379, 0, "", ""},
      {"tls", "rediss://:pw@h:6380/2", true, "h", 6380, 2, "", "pw"},
      {"other scheme", "http://h", false, "", 0, 0, "", ""},
      {"port out of range", "redis://h:70000", false, "", 0, 0, "", ""},
      {"db not a number", "redis://h/x", false, "", 0, 0, "", ""},
      {"bad escape", "redis://:%zz@h", false, "", 0, 0, "", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ParseRedisURL(c.url);
    // Must be an ASSERT: the lines below read either the error or the address, and the wrong one
    // would not be there. A mismatch ends the whole test, so later rows do not run.
    ASSERT_EQ(a.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(a.error().text().find("pw"), std::string::npos);
      continue;
    }
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->db, c.db);
    EXPECT_EQ(a->user, c.user);
    EXPECT_EQ(a->password, c.password);
    EXPECT_EQ(a->tls, std::string_view(c.url).starts_with("rediss://"));
  }
}

TEST(RedisURL, ErrorsNeverQuoteThePassword) {
  // 99999 is above the highest port, 65535, so parsing fails on a URL that does contain a
  // password.
  auto a = ParseRedisURL("redis://:hunter2@h:99999");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text().find("hunter2"), std::string::npos) << a.error().text();
}

// Two connections are fewer than the eight threads of the pool test. The address is replaced as a
// whole here, so tests that need another password set it on the returned options.
RedisStoreOptions optionsFor(const redis_test::RedisServer& server, int timeoutMs = 500) {
  RedisStoreOptions o;
  o.address = *ParseRedisURL(server.url());
  o.timeout = std::chrono::milliseconds(timeoutMs);
  o.connections = 2;
  o.keyPrefix = "test:";
  return o;
}

TEST(RedisStore, StoresBinaryRecordsWithTheirLifetime) {
  redis_test::RedisServer server;
  RedisStore store(optionsFor(server));
  // An Error converts to true when something went wrong, so ASSERT_FALSE means success. Get works
  // differently: ok() says the server answered, and the value inside says whether the key exists.
  ASSERT_FALSE(store.Ping());
  // The length is given because the record contains a zero byte, at which a plain literal would be
  // cut off: 1 + 1 + 7 + 1 = 10 bytes.
  const std::string record("\x01\x00session\xff", 10);
  ASSERT_FALSE(store.Set("abc", record, 600));
  std::string got;
  auto found = store.Get("abc", got);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(*found);
  EXPECT_EQ(got, record);
  auto ttl = store.TTL("abc");
  ASSERT_TRUE(ttl.ok());
  // The remaining time has already begun to run, so a window of ten seconds is accepted instead of
  // exactly 600.
  EXPECT_GT(*ttl, 590);
  EXPECT_LE(*ttl, 600);
  EXPECT_TRUE(*store.Has("abc"));

  ASSERT_FALSE(store.Del("abc"));
  found = store.Get("abc", got);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  EXPECT_FALSE(*store.Has("abc"));
  // Redis itself answers -2 for a key that does not exist.
  EXPECT_EQ(*store.TTL("abc"), -2);
}

TEST(RedisStore, PasswordIsSentAndAWrongOneRefused) {
  // The space checks that the password reaches the server as one argument.
  redis_test::RedisServer server("pa ss");
  RedisStoreOptions o = optionsFor(server);
  o.address.password = "pa ss";
  RedisStore good(o);
  EXPECT_FALSE(good.Ping());
  o.address.password = "wrong";
  RedisStore bad(o);
  EXPECT_TRUE(bad.Ping());
  o.address.password = "";
  RedisStore none(o);
  // Without a password an ordinary command must report the refusal as well, not just Ping.
  Error err = none.Set("x", "y", 10);
  ASSERT_TRUE(err);
}

TEST(RedisStore, AnOutageIsLoggedOnceAndEndsWhenRedisReturns) {
  redis_test::RedisServer server;
  RedisStore store(optionsFor(server, 300));
  ASSERT_FALSE(store.Set("k", "v", 60));
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink refers to local variables, so it has to be removed before they go out of scope. That
  // happens before the lines are read below.
  logger::instance().setSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  server.Stop();
  std::string got;
  // Twenty failures in a row must produce a single "unreachable" line, counted below.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(store.Get("k", got).ok());
  EXPECT_FALSE(store.Reachable());
  server.Start();  // empty again: persistence is off
  bool back = false;
  for (int i = 0; i < 200 && !back; ++i) {
    // The restarted server has lost the key, but ok() is still true because a missing key is an
    // answer, not an error. The loop sleeps at most 200 times 20 ms, or 4 seconds.
    back = store.Get("k", got).ok();
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  logger::instance().setSink(nullptr);
  EXPECT_TRUE(back);
  EXPECT_TRUE(store.Reachable());
  int down = 0, up = 0;
  for (const auto& l : lines) {
    down += l.find("Session store unreachable") != std::string::npos;
    up += l.find("Session store reachable again") != std::string::npos;
  }
  EXPECT_EQ(down, 1);
  EXPECT_EQ(up, 1);
  // At least 20, because attempts made during the restart may fail too.
  EXPECT_GE(store.Stats().errors, 20u);
}

TEST(RedisStore, ManyThreadsShareTheSmallPool) {
  redis_test::RedisServer server;
  RedisStore store(optionsFor(server, 2000));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = std::to_string(t) + ":" + std::to_string(i);
        if (store.Set(id, id, 60)) ++failures;
        std::string got;
        auto f = store.Get(id, got);
        // Each value equals its own key, such as "3:17", so a reply handed to the wrong thread
        // shows up as a mismatch. The result is tested with ok() before it is read.
        if (!f.ok() || !*f || got != id) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
