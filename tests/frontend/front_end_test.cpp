// The front end end to end: dispatch order, static files, error pages, the access log and a
// saturated pool.
#include "front_end_fixture.h"

namespace {

using namespace frontend_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The prefix ends up with one slash at both ends and inner slashes are kept, so "a/b" gives
// "/a/b/". Both "" and "/" collapse to a single "/", not "//"; since request paths begin with "/",
// that prefix matches them all.
TEST(StaticPrefix, IsNormalisedWithSlashesOnBothEnds) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"public", "/public/"}, {"/public", "/public/"}, {"public/", "/public/"},
               {"", "/"},              {"/", "/"},              {"a/b", "/a/b/"}};
  for (const auto& c : cases) EXPECT_EQ(frontend::normalizeStaticPrefix(c.in), c.out) << c.in;
}

// Two routes are registered on purpose where another handler could claim the path. "/public" has
// no trailing slash, so it does not start with "/public/" and reaches the router. A missing file
// under the prefix does not fall through to the router: it gets the plain-text 404, while an
// unmatched route gets the HTML page.
TEST_F(FrontEndTest, DispatchOrderStaticThenRoutesThenNotFound) {
  router_.add("GET", "/hello", "return 'hi there'");
  router_.add("GET", "/public", "return 'routed'");
  router_.add("GET", "/debug/stats", "return 'routed stats'");
  start();
  struct Case {
    const char* target;
    int status;
    const char* type;
    const char* bodyHas;
  } cases[] = {
      {"/public/site.css", 200, "text/css; charset=utf-8", "margin: 0"},
      {"/public/missing.css", 404, "text/plain; charset=utf-8", "Cannot open requested path"},
      {"/public", 200, "text/plain; charset=utf-8", "routed"},
      {"/hello", 200, "text/plain; charset=utf-8", "hi there"},
      {"/debug/stats", 200, "text/plain; charset=utf-8", "routed stats"},  // not the status page outside debug
      {"/nope", 404, "text/html; charset=utf-8", "<code>/nope</code>"},
      {"/", 404, "text/html; charset=utf-8", "<h1>404</h1>"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->header("Content-Type"), c.type) << c.target;
    EXPECT_NE(r->body.find(c.bodyHas), std::string::npos) << c.target << ": " << r->body;
    EXPECT_EQ(r->header("Server"), "Quillmire/1.0") << c.target;
  }
  auto root = get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body.find("<code>"), std::string::npos);  // the cached page has no path
}

TEST_F(FrontEndTest, CompressedStaticFilesWhetherOrNotTheVariantExistsYet) {
  std::string css;
  // The hundred near-identical rules come to 2290 bytes (10 of 22 bytes and 90 of 23), repetitive
  // enough that the compressed body is sure to be smaller, which the size check below relies on.
  for (int i = 0; i < 100; ++i) css += ".c" + std::to_string(i) + " { padding: 1px; }\n";
  std::ofstream(base_ / "public" / "big.css") << css;
  start();
  // The client must not be able to tell the two rounds apart: status, encoding and reduced size
  // are checked the same way for both.
  for (int i = 0; i < 2; ++i) {  // made by a worker first, then sent from the file
    auto r = get("/public/big.css", "Accept-Encoding: zstd\r\n");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
    EXPECT_EQ(r->header("Content-Encoding"), "zstd") << i;
    EXPECT_LT(r->body.size(), css.size()) << i;
  }
  // The variant is stored beside its source with ".zst" added to the full name, so big.css and its
  // compressed form can sit in one directory.
  EXPECT_TRUE(fs::exists(base_ / "public" / "big.css.zst"));
}

TEST_F(FrontEndTest, EmptyPrefixSendsEverythingToStaticFiles) {
  // An empty prefix is normalised to "/", so static files claim "/hello" before the router is
  // asked. There is no such file, and the plain-text body proves that the answer came from the
  // static side and not from the HTML not-found page.
  settings_.staticPrefix = "";
  router_.add("GET", "/hello", "return 'hi'");
  start();
  auto css = get("/site.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  auto lua = get("/hello");
  ASSERT_TRUE(lua);
  EXPECT_EQ(lua->status, 404);
  EXPECT_EQ(lua->body, "Cannot open requested path");
}

TEST_F(FrontEndTest, NoStaticDirectorySendsPrefixPathsToTheRouter) {
  // With no directory configured the static step is skipped even though the path matches the
  // prefix. The Lua body shows that the router got the request.
  settings_.staticDir = "";
  router_.add("GET", "/public/site.css", "return 'from lua'");
  start();
  auto r = get("/public/site.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "from lua");
}

TEST_F(FrontEndTest, StatusPageOnlyInDebugMode) {
  router_.add("GET", "/a", "return 1");
  // No route is registered for /debug/stats here, so the page can come only from the front end
  // itself. In the dispatch test above the same path outside debug mode runs a Lua route.
  start(true);
  auto r = get("/debug/stats");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("LuaRunner"), std::string::npos);
  EXPECT_NE(r->body.find("Active Sessions"), std::string::npos);
}

TEST_F(FrontEndTest, CompileErrorsShowDetailOnlyInDebugModeAndAlwaysInTheLog) {
  // Both modes run in one test, so the fixture is rebuilt at the end of each pass. The log capture
  // is created inside the loop, which keeps lines from the first pass out of the second.
  for (bool debug : {false, true}) {
    LogCapture log;
    // The chunk stops after the opening bracket, so the Lua parser reports "unexpected symbol".
    // That phrase is the marker searched for in the page and in the log.
    router_.add("GET", "/broken", "return (");
    start(debug);
    auto r = get("/broken");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    bool shown = r->body.find("unexpected symbol") != std::string::npos;
    EXPECT_EQ(shown, debug) << r->body;
    // Checked in both modes: even the detailed debug page must not reveal where the route scripts
    // are stored.
    EXPECT_EQ(r->body.find("/site/routes"), std::string::npos);
    // Outside debug mode the page hides the reason, so the log is where a maintainer has to find
    // it.
    if (!debug) {
      EXPECT_GE(log.count("unexpected symbol"), 1);
    }
    // The server is dropped before the runner, and then SetUp prepares a new fixture. The SetUp
    // after the last pass matters too, because gtest calls TearDown once more when the test body
    // ends.
    TearDown();
    server_.reset();
    runner_.reset();
    SetUp();
  }
}

TEST_F(FrontEndTest, ScriptErrorGives500WithoutDetailOutsideDebugAndLogsIt) {
  LogCapture log;
  // Lua's error() puts the chunk name and line in front of a string message, which is where
  // "GET.lua:1:" in the expected log line comes from.
  router_.add("GET", "/fail", "error('secret detail 42')");
  start(false);
  auto r = get("/fail");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.find("secret detail"), std::string::npos);
  EXPECT_EQ(r->count("Set-Cookie"), 0);
  // Exact counts are used so that a failure logged twice, for instance by two layers, fails the
  // test.
  EXPECT_EQ(log.count("Lua execution error: "), 1);
  EXPECT_EQ(log.count("secret detail 42"), 1);
  // The log line says where, without the engine's internals or a trace outside debug mode.
  EXPECT_EQ(log.count("Lua execution error: script execution failed: GET.lua:1: secret detail 42"), 1);
  EXPECT_EQ(log.count("stack traceback"), 0);
}

TEST_F(FrontEndTest, AccessLogLinePerRequestWhenOn) {
  settings_.httpLogging = true;
  router_.add("GET", "/a", "return 'x'");
  LogCapture log;
  start(true);
  for (const char* t : {"/a", "/public/site.css", "/debug/stats", "/missing"}) ASSERT_TRUE(get(t)) << t;
  auto lines = log.lines();
  int n = 0;
  // The spaces around each target make it match as a whole word, so " /a " is not found inside a
  // longer path. Each match adds one to n: four requests give 4, and one repeated line would give
  // 5.
  for (const auto& l : lines) {
    for (const char* t : {" /a ", " /public/site.css ", " /debug/stats ", " /missing "}) n += l.find(t) != std::string::npos;
  }
  EXPECT_EQ(n, 4) << ::testing::PrintToString(lines);
}

TEST_F(FrontEndTest, NoAccessLogWhenOff) {
  router_.add("GET", "/a", "return 'x'");
  LogCapture log;
  start();
  ASSERT_TRUE(get("/a"));
  ASSERT_TRUE(get("/public/site.css"));
  // The search has no surrounding spaces here, so a path appearing in any form in a captured line
  // is a failure.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find("/a"), std::string::npos) << l;
    EXPECT_EQ(l.find("site.css"), std::string::npos) << l;
  }
}


TEST_F(FrontEndTest, SaturatedPoolAnswers500AndBlockedScriptsDoNotStallOthers) {
  // Two files act as signals between the test and the script. The script creates "started" once it
  // is running, then loops until "release" can be opened. The 20 second limit in the script ends
  // the loop even if the release file never appears.
  std::string flag = (base_ / "release").string();
  std::string started = (base_ / "started").string();
  router_.add("GET", "/block", "io.open('" + started + "', 'w'):close() local t = os.time() "
              "while os.time() - t < 20 do local f = io.open('" + flag + "') if f then f:close() break end end return 'done'");
  router_.add("GET", "/quick", "return 'quick'");
  LogCapture log;
  start(false, 1);
  // A separate client is needed because this request must stay unanswered while the test sends
  // others.
  testhttp::RawClient blocked;
  ASSERT_TRUE(blocked.connect(port_));
  ASSERT_TRUE(blocked.send(testhttp::get("/block")));
  // Sending the request does not prove that the script runs. The started file does, so the test
  // waits for it, for about 5 seconds at most (500 tries of 10 ms).
  for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started));

  // The one state is busy: a Lua route gives up waiting and gets the error page...
  auto waited = get("/quick");
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, 500);
  EXPECT_EQ(waited->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_GE(log.count("operation timed out"), 1);
  // ... while static files and unmatched paths are answered meanwhile.
  auto css = get("/public/site.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  auto missing = get("/nothing");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The temporary stream is closed at the end of this statement, so the file is there when the
  // script next tries to open it.
  std::ofstream(flag) << "go";
  auto done = blocked.read(30000);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
  // The state must be usable again after the blocked script ends, and the earlier timeout must not
  // have cost the pool its one state.
  auto after = get("/quick");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "quick");
}

}  // namespace
