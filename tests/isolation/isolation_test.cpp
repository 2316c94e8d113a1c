// Broken or careless handlers, each in a site of its own served by the real binary: a fault
// costs the request that made it, never the process, the other requests or the other users.
#include "site_fixture.h"

namespace isolation {
namespace {

// value as a Lua string literal (a long bracket would turn \r\n into \n).
std::string luaString(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\' || c == '"') out.append(1, '\\').push_back(c);
    else out.push_back(c);
  }
  return out + "\"";
}

TEST_F(SiteTest, RoutesDirectoryAndItsParentsAreCreated0755EvenUnderUmaskZero) {
  launch("pool_size 1 } dirs { routes \"deep/er/routes\"", 0);
  for (const char* dir : {"deep", "deep/er", "deep/er/routes"}) {
    struct stat st {};
    ASSERT_EQ(::stat((site_ / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
  EXPECT_EQ(stop(), 0);
}

TEST_F(SiteTest, EnvironmentValuesWithLineBreaksAndBackslashesSurviveARestartExactly) {
  const std::string value = "-----BEGIN KEY-----\\nnot a break\nsecond line\r\nC:\\dir\\\n";
  route("/set", "env_set('SECRET', " + luaString(value) + ") env_set('AFTER', 'x') return 'ok'");
  route("/get", "return (env_get('SECRET') or '<nil>') .. '|' .. tostring(env_get('AFTER'))");
  launch();
  ASSERT_EQ(body("/set"), "ok");
  ASSERT_EQ(stop(), 0);
  EXPECT_EQ(read("data/.env").find("\nsecond"), std::string::npos) << "a variable split over lines";
  launch();
  EXPECT_EQ(body("/get"), value + "|x");
  EXPECT_EQ(stop(), 0);
}

// What one handler does to its state's globals, and what the next request on that state
// (pool of one) must still see.
struct PoisonCase {
  const char* name;
  const char* poison;
  const char* check;
  const char* want;
};

TEST_F(SiteTest, AHandlerChangingItsStatesGlobalsDoesNotBreakLaterRequests) {
  const PoisonCase cases[] = {
      {"strict metatable on _G",
       "setmetatable(_G, {__newindex = function(_, k) error('assignment to undeclared global ' .. k, 2) end, "
       "__index = function(_, k) error('undeclared global ' .. tostring(k), 2) end}) return 'strict'",
       "http_set_status(201) local after = ctx.path .. (__ctx.path == ctx.path and ' ok' or ' bad') "
       "__response.headers['X-After'] = after return after",
       "/check ok"},
      {"setfenv(0, t)",
       "setfenv(0, setmetatable({marker = 'poisoned'}, {__index = _G})) return 'poisoned'",
       "return tostring(loadstring('return marker')()) .. ' ' .. tostring(rawget(_G, 'marker'))", "nil nil"},
  };
  for (const PoisonCase& c : cases) {
    SCOPED_TRACE(c.name);
    route("/poison", c.poison);
    route("/check", c.check);
    launch();
    ASSERT_EQ(status("/poison"), 200) << log();
    for (int i = 0; i < 3; ++i) {
      auto r = get("/check");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, c.want) << log();
    }
    EXPECT_EQ(stop(), 0);
    TearDown();
    SetUp();
  }
}

TEST_F(SiteTest, CookielessRequestsGetACookieButLeaveNoSessionInTheStore) {
  route("/login", "__response.session.user = 'ada' return 'in'");
  route("/hello", "return 'hi'");
  route("/whoami", "return tostring(ctx.session.data.user)");
  launch("pool_size 2", 022, "debug true");
  auto login = get("/login");
  ASSERT_TRUE(login && login->header("Set-Cookie")) << log();
  const std::string cookie = login->header("Set-Cookie")->substr(0, login->header("Set-Cookie")->find(';'));
  for (int i = 0; i < 200; ++i) {
    auto r = get("/hello");
    ASSERT_TRUE(r && r->status == 200);
    ASSERT_TRUE(r->header("Set-Cookie")) << "the session cookie is still sent";
  }
  EXPECT_EQ(body("/whoami", "Cookie: " + cookie + "\r\n"), "ada");
  const std::string stats = body("/debug/stats");
  EXPECT_NE(stats.find("Active Sessions</th><td>1<"), std::string::npos) << stats.substr(stats.find("Active Sessions"), 60);
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace isolation
