// The combined chunk (middleware chain + handler), compile failures, and the caches that spare
// recompiles and rereads.
#include <algorithm>
#include "route_fixture.h"

using namespace routertest;
using namespace std::chrono_literals;

namespace {

// Reads the bytes unchanged: binary mode does no newline translation, so the result can be
// compared with a chunk byte for byte. A file that can't be opened gives an empty string rather
// than a failure.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Looks chains up by directory, with no request involved. The outermost middleware must come first
// because its code runs first and later parts may use its locals. "/api/admin" has no middleware
// of its own and "/api/admin/deeper" does not even exist on disk; both still get the chain of the
// nearest directories above them.
TEST(RouterCompile, ChainRunsFromTheRootDownToTheRouteDirectory) {
  RouteDir d;
  d.write("middleware.lua", "-- root\n");
  d.write("api/middleware.lua", "-- api\n");
  d.write("apix/middleware.lua", "-- apix\n");
  d.write("(g)/middleware.lua", "-- group\n");
  d.write("(g)/x/middleware.lua", "-- group x\n");
  d.script("api/admin/GET.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  using V = std::vector<std::string>;
  const std::string root = d.path("middleware.lua"), api = d.path("api/middleware.lua"),
                    g = d.path("(g)/middleware.lua"), gx = d.path("(g)/x/middleware.lua");
  // The key is a directory below the routes root with group names kept, so "/(g)/x" and "/x" are
  // different keys with different chains.
  struct Case {
    const char* dirKey;
    V chain;
  };
  // "/apix" and "/ap" guard against comparing plain string prefixes: "/api" is a prefix of "/apix"
  // but not a parent directory of it, so api's middleware must stay out of that chain.
  for (const Case& c : std::vector<Case>{
           {"/", {root}},
           {"/api", {root, api}},
           {"/api/admin", {root, api}},
           {"/api/admin/deeper", {root, api}},
           {"/apix", {root, d.path("apix/middleware.lua")}},
           {"/ap", {root}},
           {"/(g)/x", {root, g, gx}},
           {"/x", {root}},  // the group's middleware stays inside the group
       }) {
    EXPECT_EQ(r->getMiddlewareChain(c.dirKey), c.chain) << c.dirKey;
  }
}

// Pins the exact text of the chunk, since line numbers in error messages are worked out from this
// layout. One header line more or less would shift every position after it.
TEST(RouterCompile, CombinedChunkHasAHeaderLineBeforeEachPart) {
  RouteDir d;
  d.write("middleware.lua", "local a = 1");
  d.write("api/middleware.lua", "local b = 2\n");
  d.write("api/admin/GET.lua", "return a + b");
  d.write("plain/GET.lua", "return 'plain'\n");
  auto r = build(d);
  ASSERT_TRUE(r);
  const std::string m1 = d.path("middleware.lua"), m2 = d.path("api/middleware.lua"),
                    s = d.path("api/admin/GET.lua"), plain = d.path("plain/GET.lua");

  auto chunk = r->buildCombinedSource("/api/admin", s);
  ASSERT_TRUE(chunk.ok()) << chunk.error().text();
  // A newline is added after each middleware whether or not the file ends with one. The first file
  // has none, so the added one ends its last line; the second has one already, so a blank line
  // follows. The handler comes last and gets nothing added.
  EXPECT_EQ(*chunk, "-- Middleware: " + m1 + "\n" + readFile(m1) + "\n" + "-- Middleware: " + m2 + "\n" +
                        readFile(m2) + "\n" + "-- Handler: " + s + "\n" + readFile(s));
  // The source key lists the chain in running order and then the script, joined by "|", so the
  // same script under another chain would have another key.
  EXPECT_EQ(r->getSourceCacheKey("/api/admin", s), m1 + "|" + m2 + "|" + s);
  // Both middleware locals are visible in the handler because all parts share one chunk: 1 + 2
  // gives 3.
  EXPECT_EQ(runRoute(*r, "GET", "/api/admin"), "3");

  // Only the root middleware lies on the way to /plain.
  chunk = r->buildCombinedSource("/plain", plain);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(*chunk, "-- Middleware: " + m1 + "\n" + readFile(m1) + "\n-- Handler: " + plain + "\n" + readFile(plain));

  RouteDir bare;
  bare.write("GET.lua", "return 1\n");
  auto rb = build(bare);
  ASSERT_TRUE(rb);
  const std::string bs = bare.path("GET.lua");
  chunk = rb->buildCombinedSource("/", bs);
  ASSERT_TRUE(chunk.ok());
  EXPECT_EQ(*chunk, "-- Handler: " + bs + "\nreturn 1\n");
  // No chain means no separator either: the key is just the script path.
  EXPECT_EQ(rb->getSourceCacheKey("/", bs), bs);

  // A script that can't be read makes the whole build an error that names the path, not a chunk
  // with an empty handler part.
  chunk = rb->buildCombinedSource("/", bare.path("missing.lua"));
  ASSERT_FALSE(chunk.ok());
  EXPECT_EQ(chunk.error().text(), "open " + bare.path("missing.lua") + ": No such file or directory");
}

// Group directories such as (admin) do not show in the URL, so /settings is served from
// "(admin)/settings" although a plain "settings" directory exists too. The chain must follow the
// directory on disk and not the URL: the script sees admin_tag, while settings_tag from the
// directory of the same URL stays nil.
TEST(RouterCompile, MiddlewareLocalsReachTheRouteOnlyWithinTheirDirectory) {
  RouteDir d;
  d.write("(admin)/middleware.lua", "local admin_tag = 'admin'\n");
  d.write("settings/middleware.lua", "local settings_tag = 'settings'\n");
  d.write("(admin)/settings/POST.lua", "return tostring(admin_tag) .. ',' .. tostring(settings_tag)");
  d.write("(auth)/middleware.lua", "local who = 'auth'\n");
  d.write("(auth)/me/GET.lua", "return who");
  d.write("me2/GET.lua", "return tostring(who)");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(runRoute(*r, "POST", "/settings"), "admin,nil");
  EXPECT_EQ(runRoute(*r, "GET", "/me"), "auth");
  EXPECT_EQ(runRoute(*r, "GET", "/me2"), "nil");
}

// Lua sees one chunk, so its own positions count from the chunk's first line. Compile errors must
// come back already turned into file and line; run-time errors are translated afterwards through
// the layout.
TEST(RouterCompile, ErrorPositionsNameTheFileAndLineTheUserWrote) {
  RouteDir d;
  d.write("middleware.lua", "x = 1\ny = 2");  // 2 lines, behind a header line
  d.write("a/GET.lua", "local ok = 1\nreturn (");  // the error is on its line 2
  d.write("b/GET.lua", "local z = x\nerror('boom')");
  d.write("c/middleware.lua", "local m = 1\nif m then\n");  // never closed: reported at the end
  d.write("c/GET.lua", "return 1\n");
  Error err;
  auto r = build(d, &err);
  // Failing routes do not stop the build: a router comes back, and the failures are listed in its
  // report.
  ASSERT_TRUE(r);
  auto failed = r->ReportFailedRoutes();
  ASSERT_EQ(failed.size(), 2u);
  // Sorted by path so that the entries line up with want[] whatever order the report uses: "/a"
  // before "/c".
  std::sort(failed.begin(), failed.end(), [](const auto& x, const auto& y) { return x.Path < y.Path; });
  struct Want {
    std::string file;
    int line;
    std::string message;
  } want[] = {
      {d.path("a/GET.lua"), 2, "unexpected symbol near '<eof>'"},
      // The block opened in the middleware file, the end of the chunk in the handler.
      {d.path("c/GET.lua"), 2, "'end' expected (to close 'if' at " + d.path("c/middleware.lua") + ":2) near '<eof>'"},
  };
  for (size_t i = 0; i < 2; ++i) {
    // The typed error must still be reachable through the wrapper, since File and Line are read
    // from it and not parsed out of the text.
    const luajit::LuaError* le = errors::as<luajit::LuaError>(failed[i].Err);
    ASSERT_NE(le, nullptr);
    EXPECT_EQ(le->File, want[i].file);
    EXPECT_EQ(le->Line, want[i].line);
    EXPECT_EQ(failed[i].Err.text(), want[i].file + ":" + std::to_string(want[i].line) + ": " + want[i].message);
  }

  // A run-time error carries the position in the chunk; the route's layout turns it back into
  // the script's own line, in the message and in a trace alike.
  router::RouteInfo info = r->GetRouteInfo("GET", "/b");
  ASSERT_TRUE(info.found);
  EXPECT_FALSE(info.err);
  luajit::ScopedState st;
  // /b compiles, because its mistake shows up only when it runs. Loading therefore succeeds, and
  // the error comes from RunBytecode.
  ASSERT_FALSE(st->LoadBytecode(info.bytecode, "b"));
  Error runErr = st->RunBytecode();
  const luajit::LuaError* re = errors::as<luajit::LuaError>(runErr);
  ASSERT_NE(re, nullptr) << runErr.text();
  EXPECT_EQ(re->Line, 1 + 2 + 1 + 2);
  auto layout = r->ChunkLayoutFor(info.scriptPath);
  ASSERT_TRUE(layout);
  const std::string at = printedChunkName(info.scriptPath) + ":" + std::to_string(re->Line);
  EXPECT_EQ(layout->Translate(at + ": boom\n\t" + at + ": in main chunk"),
            d.path("b/GET.lua") + ":2: boom\n\t" + d.path("b/GET.lua") + ":2: in main chunk");
}

// The fault lies in one middleware file, but the failures are reported per route script, since
// each chunk that includes the middleware fails by itself. The web directory has another chain and
// is untouched.
TEST(RouterCompile, BrokenMiddlewareFailsEveryRouteBelowIt) {
  RouteDir d;
  d.write("api/middleware.lua", "if then");
  d.script("api/GET.lua");
  d.script("api/v1/[id]/POST.lua");
  d.script("api/index.lua");
  d.script("web/GET.lua");
  Error err;
  auto r = build(d, &err);
  ASSERT_TRUE(r);
  EXPECT_TRUE(errors::is(err, router::ErrSomeRoutesFailed()));
  std::vector<std::string> scripts;
  for (const auto& f : r->ReportFailedRoutes()) scripts.push_back(f.ScriptPath);
  std::sort(scripts.begin(), scripts.end());
  // The index script is not listed; the two method scripts are, each under its own path.
  EXPECT_EQ(scripts, (std::vector<std::string>{d.path("api/GET.lua"), d.path("api/v1/[id]/POST.lua")}));
  // DELETE /api is served by the index script, which has the same broken chain. It is left out of
  // the report, yet a request for it still gets the error.
  EXPECT_TRUE(r->GetRouteInfo("DELETE", "/api").err);
  EXPECT_EQ(runRoute(*r, "GET", "/web"), "web/GET.lua");
}

// Dropping the cache entry must not lose the compile result. As long as the files keep their
// modification times, the router puts the earlier bytecode back instead of compiling again.
TEST(RouterCompile, EvictedBytecodeIsRefilledWithoutACompile) {
  RouteDir d;
  d.write("middleware.lua", "local m = 'm'\n");
  d.write("a/GET.lua", "return m .. 'v1'");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "mv1");
  const uint64_t compiles = r->CompileCount();
  const auto before = d.mtime("a/GET.lua");

  // New bytes under the old modification time: a refill that compiled would show them.
  d.write("a/GET.lua", "return m .. 'v2'");
  // The time has to be put back after the write, because writing the file sets a new one.
  d.setMtime("a/GET.lua", before);
  dropBytecode(*r, d.path("a/GET.lua"));
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "mv1");
  EXPECT_EQ(r->CompileCount(), compiles);
  // The request has also put the bytecode back into the cache, under the hash of the script path.
  EXPECT_TRUE(r->bytecodeCache().Has(router::HashKey(router::hashString(d.path("a/GET.lua"))).view()));
}

// Edits to the script and to either middleware must all count as a change of the route. In the
// last case the right-hand m is still the root's local, so "m" becomes "m+" and the result is
// "m+v1".
TEST(RouterCompile, EditedFilesAreCompiledAgainWhenTheirBytecodeIsGone) {
  struct Case {
    const char* edited;
    const char* content;
    const char* result;
  };
  for (const Case& c : std::vector<Case>{
           {"a/GET.lua", "return m .. 'v2'", "mv2"},
           {"middleware.lua", "local m = 'M'\n", "Mv1"},
           {"a/middleware.lua", "local m = m .. '+'\n", "m+v1"},
       }) {
    SCOPED_TRACE(c.edited);
    RouteDir d;
    d.write("middleware.lua", "local m = 'm'\n");
    d.write("a/middleware.lua", "-- nothing yet\n");
    d.write("a/GET.lua", "return m .. 'v1'");
    auto r = build(d);
    ASSERT_TRUE(r);
    EXPECT_EQ(runRoute(*r, "GET", "/a"), "mv1");

    d.write(c.edited, c.content);
    // Moves the modification time explicitly, so the test does not depend on the file system clock
    // having ticked since the first write.
    d.touch(c.edited, 5s);
    // Still cached: an edit alone changes nothing until the bytecode is needed again.
    EXPECT_EQ(runRoute(*r, "GET", "/a"), "mv1");
    const uint64_t compiles = r->CompileCount();
    dropBytecode(*r, d.path("a/GET.lua"));
    EXPECT_EQ(runRoute(*r, "GET", "/a"), c.result);
    // Exactly one compile for the edit. The second request must then find the new bytecode, so the
    // count stays where it is.
    EXPECT_EQ(r->CompileCount(), compiles + 1);
    EXPECT_EQ(runRoute(*r, "GET", "/a"), c.result);
    EXPECT_EQ(r->CompileCount(), compiles + 1);
  }
}

// The chain is fixed when the trees are built. A middleware file that disappears later is
// therefore an error for the route and is not skipped, as skipping it would run the handler
// without the code meant to run before it.
TEST(RouterCompile, DeletedMiddlewareFailsTheNextCompileCheck) {
  RouteDir d;
  d.write("api/middleware.lua", "local m = 'mw'\n");
  d.write("api/GET.lua", "return tostring(m)");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(runRoute(*r, "GET", "/api"), "mw");

  d.remove("api/middleware.lua");
  dropBytecode(*r, d.path("api/GET.lua"));
  router::RouteInfo info = r->GetRouteInfo("GET", "/api");
  // The route still matches; only its bytecode is missing. A caller has to look at err as well as
  // at found.
  EXPECT_TRUE(info.found);
  EXPECT_TRUE(info.bytecode.empty());
  EXPECT_EQ(info.err.text(), "stat " + d.path("api/middleware.lua") + ": No such file or directory");
  // It stays an error page while the file is missing ...
  EXPECT_EQ(r->GetRouteInfo("GET", "/api").err.text(), info.err.text());
  // ... and a rebuild drops the middleware from the chain.
  EXPECT_FALSE(r->Refresh());
  EXPECT_EQ(runRoute(*r, "GET", "/api"), "nil");
}

// The same rule for the handler itself: without a rebuild the tree still holds the route, so the
// answer is a match with an error, not "not found".
TEST(RouterCompile, DeletedScriptWithoutRefreshAnswersWithItsStatusError) {
  RouteDir d;
  d.script("a/GET.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  d.remove("a/GET.lua");
  dropBytecode(*r, d.path("a/GET.lua"));
  router::RouteInfo info = r->GetRouteInfo("GET", "/a");
  EXPECT_TRUE(info.found);
  EXPECT_TRUE(info.bytecode.empty());
  EXPECT_EQ(info.err.text(), "stat " + d.path("a/GET.lua") + ": No such file or directory");
}

TEST(RouterCompile, RestoredFileClearsAnEarlierFileError) {
  // A file missing for a moment, then back with its old time: the cached compile is valid
  // again and the route must not keep the stale error.
  RouteDir d;
  d.write("api/middleware.lua", "local m = 'mw'\n");
  d.write("api/GET.lua", "return m");
  auto r = build(d);
  ASSERT_TRUE(r);
  // Time and bytes are saved before the removal, as both are needed to restore the file to the
  // state the earlier compile saw.
  const auto t = d.mtime("api/middleware.lua");
  const std::string saved = readFile(d.path("api/middleware.lua"));
  d.remove("api/middleware.lua");
  dropBytecode(*r, d.path("api/GET.lua"));
  EXPECT_TRUE(r->GetRouteInfo("GET", "/api").err);
  d.write("api/middleware.lua", saved);
  d.setMtime("api/middleware.lua", t);
  EXPECT_EQ(runRoute(*r, "GET", "/api"), "mw");
}

// A compile error is not final: once the file's time changes, the next request compiles again,
// with no Refresh in between.
TEST(RouterCompile, FixedScriptCompilesOnTheNextRequest) {
  RouteDir d;
  d.write("a/GET.lua", "return (");
  Error err;
  auto r = build(d, &err);
  ASSERT_TRUE(r);
  EXPECT_TRUE(errors::is(err, router::ErrSomeRoutesFailed()));
  router::RouteInfo info = r->GetRouteInfo("GET", "/a");
  EXPECT_TRUE(info.err);
  EXPECT_EQ(r->routeCache().GetStats().entries, 0u);  // nothing cached for a failing route

  d.write("a/GET.lua", "return 'fixed'");
  d.touch("a/GET.lua", 5s);
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "fixed");
  // The success must also clear the stored error, or this later request would still report it.
  EXPECT_FALSE(r->GetRouteInfo("GET", "/a").err);
}

// An index script answers every method, so its node appears in each method's tree. The bytecode is
// keyed by script path, which lets all of them share one compile and one cache entry.
TEST(RouterCompile, IndexScriptCompilesOnceForAllSevenTrees) {
  RouteDir d;
  d.script("index.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->CompileCount(), 1u);
  EXPECT_EQ(r->bytecodeCache().GetStats().entries, 1u);
  for (std::string_view m : router::kMethods) EXPECT_EQ(runRoute(*r, m, "/"), "index.lua") << m;
  EXPECT_EQ(r->CompileCount(), 1u);
}

// One URL can lead to scripts from different directories. The chain belongs to the script's
// directory; if it were kept per URL, the index script would see the group's tag or the method
// script would miss it.
TEST(RouterCompile, EachScriptOfANodeUsesItsOwnDirectorysChain) {
  // /x is served by a method script inside a group and an index script outside it.
  RouteDir d;
  d.write("(a)/middleware.lua", "local tag = 'group'\n");
  d.write("(a)/x/GET.lua", "return tostring(tag) .. ' get'");
  d.write("x/index.lua", "return tostring(tag) .. ' index'");
  auto r = build(d);
  ASSERT_TRUE(r);
  // The first round uses the bytecode from the build, the second what is compiled on request after
  // the drop and the new times at the end of round one.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(runRoute(*r, "GET", "/x"), "group get");
    EXPECT_EQ(runRoute(*r, "POST", "/x"), "nil index");
    // Compiled again at request time, each still with its own chain.
    dropBytecode(*r, d.path("(a)/x/GET.lua"));
    dropBytecode(*r, d.path("x/index.lua"));
    d.touch("(a)/x/GET.lua", 5s);
    d.touch("x/index.lua", 5s);
  }
}

TEST(RouterCompile, BytecodeTooLargeForTheCacheIsStillServed) {
  RouteDir d;
  std::string big = "local t = {\n";
  // Each string is different on purpose: equal strings would share one constant and the bytecode
  // would stay small.
  for (int i = 0; i < 12000; ++i) big += "  'constant-string-" + std::to_string(i) + "',\n";
  big += "}\nreturn #t";
  d.write("big/GET.lua", big);
  d.write("small/GET.lua", "return 'small'");
  auto r = build(d);
  ASSERT_TRUE(r);
  const std::string bigPath = d.path("big/GET.lua");
  for (int i = 0; i < 3; ++i) {
    router::RouteInfo info = r->GetRouteInfo("GET", "/big");
    ASSERT_TRUE(info.found);
    EXPECT_FALSE(info.err);
    EXPECT_GT(info.bytecode.size(), cache::ByteCache::kMaxEntrySize);
    EXPECT_EQ(run(info.bytecode), "12000");
  }
  // Two scripts, two compiles. The three requests for /big add none, although its bytecode can't
  // be held in the cache.
  EXPECT_EQ(r->CompileCount(), 2u);  // served from the route itself, not recompiled
  EXPECT_FALSE(r->bytecodeCache().Has(router::HashKey(router::hashString(bigPath)).view()));

  // Shrunk below the limit: back in the bounded cache.
  d.write("big/GET.lua", "return 'now small'");
  ASSERT_FALSE(r->Refresh());
  // The small bytecode must replace the large copy kept with the route, otherwise the old result
  // would be served again.
  EXPECT_EQ(runRoute(*r, "GET", "/big"), "now small");
  EXPECT_TRUE(r->bytecodeCache().Has(router::HashKey(router::hashString(bigPath)).view()));
}
