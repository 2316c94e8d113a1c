// Several instances on one Redis: a session made on one is seen, flash and all, on the other;
// Redis lost while serving gives 503 and service comes back by itself, a restart between
// requests costs none, and error replies are logged once like an outage; the key's TTL follows
// the session's lifetime; an unreachable Redis at start stops the server. Over TLS (rediss://)
// the same works with a private CA, and a server certificate that does not check out stops it.
#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include "instance.h"
#include "support/redis_server.h"

namespace {

using scaleout::Instance;
using scaleout::sessionCookie;

const std::map<std::string, std::string> kSite = {
    {"routes/login/[name]/GET.lua",
     "__response.session.user = ctx.params.name\n"
     "__response.flash.notice = 'welcome'\n"
     "return 'in'"},
    {"routes/me/GET.lua",
     "local s = ctx.session\n"
     "return (s.data.user or '-') .. '|' .. (s.flash.notice or '-')"},
    {"routes/logout/GET.lua", "__response.session.__clear_all = true return 'out'"},
    {"routes/hello/GET.lua", "return 'hi'"},
};

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Starts a, which must stop at once on an unreachable session store, and returns its log; the
// log must not show the secret.
std::string expectFatalStart(Instance& a, const std::string& secret) {
  a.Start();
  EXPECT_EQ(a.Wait(std::chrono::seconds(10)), 1);
  const std::string log = a.Log();
  EXPECT_NE(log.find("[F]"), std::string::npos) << log;
  EXPECT_NE(log.find("session store unreachable"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  return log;
}

std::string redisConfig(const redis_test::RedisServer& r, int timeoutMs = 1000, const std::string& host = "127.0.0.1",
                        const std::string& caFile = "") {
  return "sessions {\n  store \"redis\"\n  redis_url \"" + r.url(host) + "\"\n  redis_timeout_ms " + std::to_string(timeoutMs) +
         (caFile.empty() ? "" : "\n  redis_ca_file \"" + caFile + "\"") + "\n}\nrunner { pool_size 2 }\n";
}

TEST(RedisSessions, TwoInstancesShareSessionsFlashAndLogout) {
  redis_test::RedisServer redis;
  Instance a("", redisConfig(redis), kSite), b("", redisConfig(redis), kSite);
  ASSERT_TRUE(a.Start()) << a.Log();
  ASSERT_TRUE(b.Start()) << b.Log();

  auto login = a.Get("/login/zoe");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string cookie = sessionCookie(*login);
  ASSERT_FALSE(cookie.empty());

  // The flash shows once, on whichever instance the next request lands.
  auto first = b.Get("/me", cookie);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "zoe|welcome");
  EXPECT_EQ(sessionCookie(*first), cookie);
  EXPECT_EQ(a.Get("/me", cookie)->body, "zoe|-");
  EXPECT_EQ(b.Get("/me", cookie)->body, "zoe|-");

  ASSERT_EQ(b.Get("/logout", cookie)->status, 200);
  EXPECT_EQ(a.Get("/me", cookie)->body, "-|-");
  EXPECT_EQ(b.Get("/me", cookie)->body, "-|-");
}

TEST(RedisSessions, KeyTTLFollowsTheSessionLifetime) {
  redis_test::RedisServer redis;
  Instance a("", redisConfig(redis), kSite);
  ASSERT_TRUE(a.Start()) << a.Log();
  const std::string cookie = sessionCookie(*a.Get("/login/ann"));
  const std::string id = cookie.substr(cookie.find('=') + 1);
  timeval tv{1, 0};
  redisContext* c = redisConnectWithTimeout("127.0.0.1", redis.port(), tv);
  ASSERT_TRUE(c && !c->err);
  auto* r = static_cast<redisReply*>(redisCommand(c, "TTL quillmire:session:%s", id.c_str()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, REDIS_REPLY_INTEGER);
  EXPECT_GT(r->integer, 86400 - 30);
  EXPECT_LE(r->integer, 86400);
  freeReplyObject(r);
  // A request that changes nothing does not rewrite the record: count Redis's SET calls.
  auto setCalls = [&] {
    auto* info = static_cast<redisReply*>(redisCommand(c, "INFO commandstats"));
    std::string text(info->str, info->len);
    freeReplyObject(info);
    size_t p = text.find("cmdstat_set:calls=");
    return p == std::string::npos ? 0 : std::stoi(text.substr(p + 18));
  };
  ASSERT_EQ(a.Get("/me", cookie)->body, "ann|welcome");  // shows the flash: the session changes
  const int before = setCalls();
  EXPECT_GE(before, 2);
  ASSERT_EQ(a.Get("/me", cookie)->body, "ann|-");
  ASSERT_EQ(a.Get("/me", cookie)->body, "ann|-");
  EXPECT_EQ(setCalls(), before);
  redisFree(c);
}

TEST(RedisSessions, LostRedisGives503AndServiceResumesByItself) {
  redis_test::RedisServer redis;
  Instance a("", redisConfig(redis, 300), kSite);
  ASSERT_TRUE(a.Start()) << a.Log();
  const std::string cookie = sessionCookie(*a.Get("/login/ann"));
  ASSERT_EQ(a.Get("/me", cookie)->body, "ann|welcome");

  redis.Stop();
  for (int i = 0; i < 10; ++i) {
    auto r = a.Get("/me", cookie);
    ASSERT_TRUE(r) << "no answer while Redis is down";
    EXPECT_EQ(r->status, 503);
  }
  // Many at once neither pile threads up nor crash: every one is answered.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      auto r = a.Get("/hello");
      if (r && (r->status == 503 || r->status == 200)) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 32);

  redis.Start();  // empty: persistence is off
  int status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    auto r = a.Get("/login/back");
    status = r ? r->status : 0;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status, 200);
  const std::string log = a.Log();
  EXPECT_EQ(occurrences(log, "Session store unreachable"), 1) << log;
  EXPECT_EQ(occurrences(log, "Session store reachable again"), 1) << log;
  EXPECT_FALSE(a.Exited());
}

TEST(RedisSessions, ARestartBetweenRequestsCostsNoRequest) {
  redis_test::RedisServer redis;
  Instance a("", redisConfig(redis), kSite);
  ASSERT_TRUE(a.Start()) << a.Log();
  const std::string cookie = sessionCookie(*a.Get("/login/ann"));
  ASSERT_EQ(a.Get("/me", cookie)->body, "ann|welcome");

  // Nothing asks Redis while it is away; the pooled connections it closed are all that is left.
  redis.Stop();
  redis.Start();  // empty: persistence is off
  for (int i = 0; i < 4; ++i) {
    auto r = a.Get("/me", cookie);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << "request " << i << " after the restart";
    EXPECT_EQ(r->body, "-|-");
  }
  auto login = a.Get("/login/bob");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(a.Get("/me", sessionCookie(*login))->body, "bob|welcome");
  EXPECT_EQ(occurrences(a.Log(), "Session store unreachable"), 0) << a.Log();
}

TEST(RedisSessions, ErrorRepliesGive503AndAreLoggedOncePerOutage) {
  redis_test::RedisServer redis("pw-not-for-logs");
  Instance a("", redisConfig(redis), kSite);
  ASSERT_TRUE(a.Start()) << a.Log();
  const std::string cookie = sessionCookie(*a.Get("/login/ann"));
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(a.Get("/me", cookie)->body, "ann|welcome");  // the flash is gone: reading writes nothing

  ASSERT_EQ(redis.Run({"CONFIG", "SET", "maxmemory-policy", "noeviction"}), "OK");
  ASSERT_EQ(redis.Run({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  for (int i = 0; i < 5; ++i) {
    auto r = a.Get("/login/secret-value-" + std::to_string(i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Retry-After").value_or(""), "1");
  }
  // Reads still work while writes are refused: they neither end the outage nor log again.
  auto read = a.Get("/hello", cookie);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(a.Get("/login/zed")->status, 503);

  ASSERT_EQ(redis.Run({"CONFIG", "SET", "maxmemory", "0"}), "OK");
  EXPECT_EQ(a.Get("/login/back")->status, 200);
  EXPECT_EQ(a.Get("/login/again")->status, 200);

  const std::string log = a.Log();
  EXPECT_EQ(occurrences(log, "Session store refuses commands"), 1) << log;
  EXPECT_EQ(occurrences(log, "OOM command not allowed"), 1) << log;
  EXPECT_EQ(occurrences(log, "Session store takes commands again"), 1) << log;
  EXPECT_EQ(occurrences(log, "Session store unreachable"), 0) << log;
  EXPECT_EQ(log.find("pw-not-for-logs"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret-value"), std::string::npos) << log;
  EXPECT_EQ(log.find(cookie.substr(cookie.find('=') + 1)), std::string::npos) << log;
}

TEST(RedisSessions, UnreachableAtStartIsFatal) {
  const int port = testhttp::freePort();  // nothing listens there
  Instance a("", "sessions {\n  store \"redis\"\n  redis_url \"redis://:topsecret@127.0.0.1:" + std::to_string(port) + "/0\"\n}\n",
             kSite);
  expectFatalStart(a, "topsecret");
}

TEST(RedisSessions, TLSSharesSessionsOnlyWithAVerifiedServer) {
  const redis_test::TestCA ca, otherCA;
  const redis_test::TLSFiles good = ca.Issue("good", "IP:127.0.0.1,DNS:localhost");
  const redis_test::TLSFiles stranger = otherCA.Issue("stranger", "IP:127.0.0.1,DNS:localhost");
  const redis_test::TLSFiles elsewhere = ca.Issue("elsewhere", "IP:10.9.9.9,DNS:redis.example");
  struct Case {
    const char* name;
    const redis_test::TLSFiles& server;
    std::string host;    // in the URL
    std::string caFile;  // redis_ca_file; empty: the system's store
    std::string password;
    bool works;
  };
  const Case cases[] = {
      {"test CA, by IP", good, "127.0.0.1", ca.caFile(), "", true},
      {"test CA, by name, with a password", good, "localhost", ca.caFile(), "tls-pw-not-for-logs", true},
      {"signed by another CA", stranger, "127.0.0.1", ca.caFile(), "tls-pw-not-for-logs", false},
      {"issued for another IP address", elsewhere, "127.0.0.1", ca.caFile(), "", false},
      {"issued for another host name", elsewhere, "localhost", ca.caFile(), "", false},
      {"test CA not in the system store", good, "127.0.0.1", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    redis_test::RedisServer redis(c.password, c.server);
    const std::string config = redisConfig(redis, 1000, c.host, c.caFile);
    Instance a("", config, kSite), b("", config, kSite);
    if (!c.works) {
      const std::string log = expectFatalStart(a, "tls-pw-not-for-logs");
      EXPECT_NE(log.find("server certificate not trusted"), std::string::npos) << log;
      continue;
    }
    ASSERT_TRUE(a.Start()) << a.Log();
    ASSERT_TRUE(b.Start()) << b.Log();
    EXPECT_NE(a.Log().find("over TLS"), std::string::npos) << a.Log();
    auto login = a.Get("/login/zoe");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 200);
    const std::string cookie = sessionCookie(*login);
    ASSERT_FALSE(cookie.empty());
    EXPECT_EQ(b.Get("/me", cookie)->body, "zoe|welcome");
    EXPECT_EQ(a.Get("/me", cookie)->body, "zoe|-");
    const std::string ttl = redis.Run({"TTL", "quillmire:session:" + cookie.substr(cookie.find('=') + 1)});
    ASSERT_FALSE(ttl.empty());
    EXPECT_GT(std::stoi(ttl), 86400 - 30) << ttl;
    EXPECT_LE(std::stoi(ttl), 86400) << ttl;
    // A restart leaves only pooled TLS connections Redis closed: replaced without a failed request.
    redis.Stop();
    redis.Start();  // empty: persistence is off
    auto after = a.Get("/me", cookie);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "-|-");
  }
}

}  // namespace
