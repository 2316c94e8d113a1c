// /metrics through the real server: off by default, and when on, a page in the text format whose
// counters follow the traffic, the static cache's and the session store's (Redis too) included.
#include <gtest/gtest.h>

#include <regex>

#include "instance.h"
#include "support/redis_server.h"

namespace {

const std::map<std::string, std::string> kSite = {
    {"routes/hello/GET.lua", "return 'hi'"},
    {"routes/users/[id]/GET.lua", "return ctx.params.id"},
    {"routes/boom/GET.lua", "error('boom')"},
    {"routes/login/GET.lua", "__response.session.user = 'ann' return 'in'"},
    {"routes/logout/GET.lua", "__response.session.__clear_all = true return 'out'"},
    {"public/a.txt", "static"},
};

// The value of the one sample line that starts with prefix, or -1.
double sample(const std::string& page, const std::string& prefix) {
  std::istringstream in(page);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(prefix + " ", 0) == 0) return std::stod(line.substr(prefix.size() + 1));
  }
  return -1;
}

TEST(MetricsPage, IsOffUnlessSwitchedOn) {
  scaleout::Instance off("", "", kSite);
  ASSERT_TRUE(off.Start()) << off.Log();
  auto r = off.Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

TEST(MetricsPage, CountsRequestsByRouteAndStatusClass) {
  scaleout::Instance on("metrics true", "runner { pool_size 2 }\n", kSite);
  ASSERT_TRUE(on.Start()) << on.Log();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(on.Get("/users/" + std::to_string(i))->status, 200);
  ASSERT_EQ(on.Get("/hello")->status, 200);
  ASSERT_EQ(on.Get("/boom")->status, 500);
  ASSERT_EQ(on.Get("/nowhere")->status, 404);
  // The second fetch of the file is answered from the static cache.
  ASSERT_EQ(on.Get("/public/a.txt")->status, 200);
  ASSERT_EQ(on.Get("/public/a.txt")->status, 200);

  auto r = on.Get("/metrics");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type").value_or(""), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& page = r->body;
  EXPECT_EQ(sample(page, R"(quillmire_http_requests_total{route="users/[id]/GET.lua",code="2xx"})"), 3) << page;
  EXPECT_EQ(sample(page, R"(quillmire_http_requests_total{route="hello/GET.lua",code="2xx"})"), 1);
  EXPECT_EQ(sample(page, R"(quillmire_http_requests_total{route="boom/GET.lua",code="5xx"})"), 1);
  EXPECT_EQ(sample(page, R"(quillmire_http_requests_total{route="not_found",code="4xx"})"), 1);
  EXPECT_EQ(sample(page, R"(quillmire_http_requests_total{route="static",code="2xx"})"), 2);
  EXPECT_EQ(sample(page, "quillmire_static_cache_hits_total"), 1);
  EXPECT_EQ(sample(page, "quillmire_static_cache_misses_total"), 1);
  EXPECT_EQ(sample(page, "quillmire_http_request_duration_seconds_count"), 8);
  EXPECT_GE(sample(page, "quillmire_lua_states"), 1);
  EXPECT_EQ(sample(page, "quillmire_lua_states_in_use"), 0);
  EXPECT_GE(sample(page, "quillmire_open_connections"), 1);  // the scrape's own
  EXPECT_GE(sample(page, R"(quillmire_session_store_operations_total{op="get"})"), 0);
  // The memory store keeps no count of its deletes: no sample rather than a false 0.
  EXPECT_EQ(sample(page, R"(quillmire_session_store_operations_total{op="delete"})"), -1);

  // Every line is a comment or a sample in the format's grammar.
  static const std::regex line(
      R"re(^(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*|[a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*",?)*\})? [-+0-9.eInfNa]+)$)re");
  std::istringstream in(page);
  std::string l;
  while (std::getline(in, l)) EXPECT_TRUE(std::regex_match(l, line)) << l;

  // The scrape itself is counted by the next one.
  auto again = on.Get("/metrics");
  EXPECT_EQ(sample(again->body, R"(quillmire_http_requests_total{route="metrics",code="2xx"})"), 1);
}

TEST(MetricsPage, SessionStoreFiguresFollowRedis) {
  redis_test::RedisServer redis;
  scaleout::Instance on("metrics true",
                        "sessions {\n  store \"redis\"\n  redis_url \"" + redis.url() + "\"\n}\nrunner { pool_size 2 }\n",
                        kSite);
  ASSERT_TRUE(on.Start()) << on.Log();
  ASSERT_EQ(on.Get("/hello", "QuillmireSID=nosuchsession")->status, 200);  // a get that misses
  auto login = on.Get("/login");                                            // a set
  ASSERT_TRUE(login);
  const std::string cookie = scaleout::sessionCookie(*login);
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(on.Get("/logout", cookie)->status, 200);  // a get that finds it, then a delete

  const std::string page = on.Get("/metrics")->body;
  EXPECT_EQ(sample(page, R"(quillmire_session_store_operations_total{op="get"})"), 2) << page;
  EXPECT_EQ(sample(page, R"(quillmire_session_store_operations_total{op="set"})"), 1);
  EXPECT_EQ(sample(page, R"(quillmire_session_store_operations_total{op="delete"})"), 1);
  EXPECT_EQ(sample(page, "quillmire_session_store_misses_total"), 1);
  EXPECT_EQ(sample(page, "quillmire_session_store_errors_total"), 0);
}

}  // namespace
