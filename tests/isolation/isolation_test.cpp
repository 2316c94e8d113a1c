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
    ASSERT_EQ(status("/poison"), 200) << report();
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

// Recursion that re-enters Lua from C, in every form a script can build: each must end the
// request with a 500 and leave the server serving.
TEST_F(SiteTest, RecursionThroughCFramesFailsTheRequestNotTheProcess) {
  struct Case {
    const char* name;
    const char* handler;
    const char* logged;
  };
  const Case cases[] = {
      {"gsub callback", "local function f(s) return (s:gsub('.', f)) end return f('x')", "stack overflow"},
      {"gsub table with __index",
       "local t t = setmetatable({}, {__index = function() return ('x'):gsub('.', t) end}) return t.x",
       "stack overflow"},
      {"coroutine.wrap", "local function f() return coroutine.wrap(f)() end return f()", "stack overflow"},
      {"coroutine.resume",
       "local function f() local ok, e = coroutine.resume(coroutine.create(f)) if not ok then error(e, 0) end end "
       "return f()",
       "stack overflow"},
      {"table.sort comparator", "local function f() table.sort({3, 2, 1}, function(a, b) f() return a < b end) end f()",
       "stack overflow"},
      {"__tostring through string.format",
       "local t = setmetatable({}, {__tostring = function(t) return string.format('%s', t) end}) return tostring(t)",
       "stack overflow"},
      {"__tostring through print",
       "local t t = setmetatable({}, {__tostring = function() print(t) return 'x' end}) print(t)", "stack overflow"},
      {"load with a reader",
       "local function f() local g, e = load(function() f() end) if not g then error(e, 0) end end f()",
       "stack overflow"},
      {"dofile of itself",
       "local f = io.open('self.lua', 'w') f:write('dofile(\"self.lua\")') f:close() dofile('self.lua')",
       "stack overflow"},
      {"xpcall handler",
       "local function f() return xpcall(f, function(e) error(e, 0) end) end local ok, e = f() "
       "error('xpcall gave ' .. tostring(e), 0)",
       "xpcall gave"},
      {"__tostring through string.format at the deepest guarded level",
       "local mt = {__tostring = function(t) return string.format('%s', t) end} local deepest "
       "local function f(s) if not pcall(string.gsub, s, '.', f) then "
       "if not deepest then deepest = true tostring(setmetatable({}, mt)) end error('unwound', 0) end end "
       "f('x')",
       "unwound"},
      {"string.rep and .. under __concat",
       "local mt = {} mt.__concat = function(a, b) return string.rep(a .. b, 2) end "
       "return setmetatable({}, mt) .. 'x'",
       "stack overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route("/boom", c.handler);
    route("/hello", "return 'hi'");
    launch();
    auto r = get("/boom");
    EXPECT_EQ(r ? r->status : -1, 500);
    EXPECT_TRUE(alive()) << log();
    EXPECT_EQ(body("/hello"), "hi");
    EXPECT_NE(log().find(c.logged), std::string::npos) << log();
    EXPECT_EQ(stop(), 0);
    TearDown();
    SetUp();
  }
}

// One handler takes more than its state may hold: that request fails with the engine's error,
// the state gives the memory back before its next request, and the server keeps serving.
TEST_F(SiteTest, MemoryLimitFailsTheRequestThatCrossesItAndTheStateRecovers) {
  // About 256 MiB if nothing stops it.
  route("/hog", "local t = {} for i = 1, 256 * 1024 do t[i] = string.rep('x', 1024) .. i end return 'survived'");
  route("/caught",
        "local ok, e = pcall(function() local t = {} for i = 1, 256 * 1024 do t[i] = string.rep('y', 1024) .. i end end) "
        "return tostring(ok) .. ' ' .. tostring(e)");
  route("/global", "hoard = {} for i = 1, 256 * 1024 do hoard[i] = string.rep('z', 1024) .. i end return 'kept'");
  route("/mem", "return tostring(collectgarbage('count') < 8 * 1024) .. ' ' .. tostring(rawget(_G, 'hoard') ~= nil)");
  route("/hello", "return 'hi'");
  launch("pool_size 1 memory_limit 64");
  auto hog = get("/hog");
  ASSERT_TRUE(hog) << log();
  EXPECT_EQ(hog->status, 500);
  EXPECT_NE(log().find("not enough memory"), std::string::npos) << log();
  EXPECT_EQ(body("/hello"), "hi");
  // Caught by the script: the request succeeds, and the garbage is collected all the same.
  EXPECT_EQ(body("/caught"), "false not enough memory") << log();
  EXPECT_EQ(body("/mem"), "true false") << "under 8 MiB, and no hoard";
  // Kept reachable in a global: the state is replaced.
  EXPECT_EQ(status("/global"), 500);
  EXPECT_EQ(body("/mem"), "true false") << "under 8 MiB, and no hoard";
  EXPECT_NE(log().find("replaced by a fresh one"), std::string::npos) << log();
  EXPECT_TRUE(alive());
  EXPECT_EQ(stop(), 0);
}

// A handler that never ends, in the shapes the engine runs differently (compiled traces, the
// interpreter, C functions, code that catches errors): the time budget stops each with a 500
// and the server goes on serving on the same pool of one.
TEST_F(SiteTest, RequestTimeoutStopsRunawayHandlersEvenInCompiledLoops) {
  struct Case {
    const char* name;
    const char* handler;
  };
  const Case cases[] = {
      {"empty compiled loop", "while true do end"},
      {"compiled arithmetic loop", "local n = 0 while true do n = n + 1 end return n"},
      {"allocating compiled loop", "local t = {} local i = 0 while true do i = i + 1 t[i % 64 + 1] = {i} end"},
      {"loop through C functions", "while true do string.gsub('abc', 'b', 'x') end"},
      {"loop that catches every error",
       "local n = 0 while true do pcall(function() for i = 1, 1e12 do n = n + #tostring(i) end end) end"},
      {"compiled loop inside pcall inside a loop", "while true do pcall(function() while true do end end) end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    route("/spin", c.handler);
    route("/hello", "return 'hi'");
    launch("pool_size 1 request_timeout 0.3");
    const auto start = std::chrono::steady_clock::now();
    auto r = get("/spin", "", 10000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r ? r->status : -1, 500) << log();
    EXPECT_LT(took, 3s);
    EXPECT_EQ(body("/hello"), "hi");
    EXPECT_EQ(body("/hello"), "hi");
    EXPECT_NE(log().find("request timed out"), std::string::npos) << log();
    EXPECT_EQ(stop(), 0);
    EXPECT_LT(stopTook, 3s);
    TearDown();
    SetUp();
  }
}

// Without a time budget a runaway handler holds its state until the end; shutdown still keeps
// to its 5 seconds, saves the environment store and exits 0.
TEST_F(SiteTest, ShutdownKeepsItsBoundWithARunawayHandlerAndStillSaves) {
  route("/set", "env_set('SAVED', 'yes') return 'ok'");
  route("/spin", "while true do end");
  launch("pool_size 2");
  ASSERT_EQ(body("/set"), "ok");
  testhttp::RawClient stuck;
  ASSERT_TRUE(stuck.connect(port_));
  ASSERT_TRUE(stuck.send(testhttp::get("/spin")));
  std::this_thread::sleep_for(300ms);  // the handler is running
  EXPECT_EQ(stop(), 0) << log();
  EXPECT_LT(stopTook, 6500ms) << log();
  EXPECT_NE(read("data/.env").find("SAVED=yes"), std::string::npos) << log();
}

// A handler stopped by the time budget while it held much of its state's memory: the next
// request on that state still has the whole limit.
TEST_F(SiteTest, GarbageOfAStoppedHandlerIsCollectedBeforeTheNextRequest) {
  route("/fill", "local t = {} for i = 1, 40 * 1024 do t[i] = string.rep('f', 1024) .. i end "
                 "while true do string.gsub('abc', 'b', 'x') end");
  route("/big", "local t = {} for i = 1, 30 * 1024 do t[i] = string.rep('b', 1024) .. i end return 'fits'");
  launch("pool_size 1 memory_limit 64 request_timeout 0.5");
  EXPECT_EQ(status("/fill"), 500);
  EXPECT_EQ(body("/big"), "fits") << log();
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace isolation
