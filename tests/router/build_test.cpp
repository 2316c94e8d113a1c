// How a routes directory becomes route trees: method files and their case rules, index
// scripts, [param] and (group) directories, ignored names, construction errors.
#include <sys/stat.h>

#include "route_fixture.h"

using namespace routertest;
using router::LuaRouter;
using router::Params;

namespace {

// One request and its expected outcome; params are listed in the order in which the router
// captured them.
struct Expect {
  const char* method;
  const char* path;
  const char* script;  // relative to the routes directory; nullptr: not found
  std::vector<std::pair<std::string, std::string>> params;
};

// Looks up each request and compares the script path, the parameters and the result of running the
// bytecode. Scripts made with d.script return their own relative path, so the run shows that the
// bytecode belongs to the reported file.
void checkAll(LuaRouter& r, const RouteDir& d, const std::vector<Expect>& cases) {
  for (const Expect& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    router::RouteInfo info = r.GetRouteInfo(c.method, c.path);
    if (!c.script) {
      // A miss must come back blank. For /users/42/more the id is matched before the walk fails,
      // and it must not be left in the result.
      EXPECT_FALSE(info.found);
      EXPECT_EQ(info.scriptPath, "");
      EXPECT_EQ(info.params.Count, 0);
      continue;
    }
    // A fatal failure leaves only this helper; the calling test carries on after it.
    ASSERT_TRUE(info.found);
    EXPECT_EQ(info.scriptPath, d.path(c.script));
    EXPECT_FALSE(info.err) << info.err.text();
    EXPECT_EQ(run(info.bytecode), c.script);
    EXPECT_EQ(pairs(info.params), c.params);
  }
}

}  // namespace

// The file name gives the method in either case and the directories give the path. A name in
// parentheses only groups files, so (admin)/settings/POST.lua answers POST /settings, and the
// spelling with the group in the URL is not found.
TEST(RouterBuild, MethodFilesGroupsParamsAndIndexMapToRoutes) {
  RouteDir d;
  d.script("users/[id]/GET.lua");
  d.script("(admin)/settings/POST.lua");
  d.script("post.lua");          // lower case names the method too
  d.script("items/Delete.lua");  // and mixed case
  d.script("()/grouped/PUT.lua");  // "()" is a group
  d.script("a/b/c/PATCH.lua");
  d.script("opts/OPTIONS.lua");
  d.script("opts/HEAD.lua");
  d.script(".well-known/GET.lua");  // hidden names are ordinary names
  auto r = build(d);
  ASSERT_TRUE(r);
  checkAll(*r, d,
           {
               {"GET", "/users/42", "users/[id]/GET.lua", {{"id", "42"}}},
               {"POST", "/settings", "(admin)/settings/POST.lua", {}},
               {"POST", "/(admin)/settings", nullptr, {}},  // a group adds no segment
               {"GET", "/settings", nullptr, {}},
               {"POST", "/", "post.lua", {}},
               {"DELETE", "/items", "items/Delete.lua", {}},
               {"PUT", "/grouped", "()/grouped/PUT.lua", {}},
               {"PATCH", "/a/b/c", "a/b/c/PATCH.lua", {}},
               {"PATCH", "/a/b", nullptr, {}},  // intermediate nodes carry no script
               {"OPTIONS", "/opts", "opts/OPTIONS.lua", {}},
               {"HEAD", "/opts", "opts/HEAD.lua", {}},
               {"GET", "/.well-known", ".well-known/GET.lua", {}},
               {"GET", "/users", nullptr, {}},
               {"GET", "/users/42/more", nullptr, {}},
           });
}

// An index script answers for every method, and also for paths below its directory that match
// nothing better. POST /api falls back to it because api has only a GET script.
TEST(RouterBuild, RootIndexServesEveryMethodAndEveryUnmatchedPath) {
  RouteDir d;
  d.script("index.lua");
  d.script("api/GET.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  std::vector<Expect> cases;
  // The views are passed on as C strings, so the entries of kMethods must be null-terminated.
  for (std::string_view m : router::kMethods) {
    cases.push_back({m.data(), "/", "index.lua", {}});
    cases.push_back({m.data(), "/no/such/place", "index.lua", {}});
  }
  cases.push_back({"GET", "/api", "api/GET.lua", {}});
  cases.push_back({"POST", "/api", "index.lua", {}});
  checkAll(*r, d, cases);
}

// Files are visited in byte order, where capitals sort before small letters, and a later script
// takes the place of an earlier one. The two names for /x differ only in case, so the test needs a
// file system that distinguishes them.
TEST(RouterBuild, LaterFileForTheSameMethodReplacesTheEarlier) {
  RouteDir d;
  d.write("x/GET.lua", "return 'upper'");
  d.write("x/get.lua", "return 'lower'");  // visited after GET.lua (byte order)
  // Two directories giving one URL: the later in the walk wins as well.
  d.write("(a)/y/GET.lua", "return 'group a'");
  d.write("(b)/y/GET.lua", "return 'group b'");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(runRoute(*r, "GET", "/x"), "lower");
  EXPECT_EQ(r->GetRouteInfo("GET", "/x").scriptPath, d.path("x/get.lua"));
  EXPECT_EQ(runRoute(*r, "GET", "/y"), "group b");
  // The replaced scripts hang on no node any more.
  EXPECT_FALSE(r->nodeForHandler(d.path("x/GET.lua")).second);
  EXPECT_TRUE(r->nodeForHandler(d.path("x/get.lua")).second);
}

// Within one tree, parameter directories at the same level are merged into one node that keeps the
// name seen first. GET /p/hello/x therefore runs the script under [slug] but delivers the value as
// "id", so a script cannot rely on the name of its own directory.
TEST(RouterBuild, SiblingParameterDirectoriesShareTheFirstName) {
  RouteDir d;
  d.script("p/[id]/GET.lua");
  d.script("p/[slug]/x/GET.lua");
  d.script("p/[slug]/POST.lua");
  // Empty brackets are still a parameter, with the empty string as its name.
  d.script("q/[]/GET.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  checkAll(*r, d,
           {
               {"GET", "/p/5", "p/[id]/GET.lua", {{"id", "5"}}},
               {"GET", "/p/hello/x", "p/[slug]/x/GET.lua", {{"id", "hello"}}},
               // Each method has its own tree: in POST's, [slug] came first.
               {"POST", "/p/hello", "p/[slug]/POST.lua", {{"slug", "hello"}}},
               {"GET", "/q/v", "q/[]/GET.lua", {{"", "v"}}},
           });
}

// Method names may be in any case, but the .lua extension, index and middleware must be in small
// letters. TRACE and CONNECT are HTTP methods that the router does not serve. Skipped names are
// neither errors nor failed routes.
TEST(RouterBuild, NamesThatAreNotRoutesAreIgnored) {
  RouteDir d;
  for (const char* name : {"Index.lua", "Middleware.lua", "shared.lua", "readme.txt", "GET.LUA",
                           "GET.Lua", "TRACE.lua", "CONNECT.lua", "GET.lua.bak", "GET", ".lua"}) {
    d.script(std::string("x/") + name);
  }
  d.mkdir("GET.lua");  // a directory is never a script
  auto [r, err] = router::NewLuaRouter(d.dir());
  ASSERT_TRUE(r);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(r->GetRouteStats().routes, 0);
  // "/" is checked as well because the directory named GET.lua lies at the root.
  for (std::string_view m : router::kMethods) {
    EXPECT_FALSE(r->GetRouteInfo(m, "/x").found) << m;
    EXPECT_FALSE(r->GetRouteInfo(m, "/").found) << m;
  }
  EXPECT_TRUE(r->ReportFailedRoutes().empty());
}

// A directory without scripts is valid: there is a router and no error, and lookups simply miss.
TEST(RouterBuild, EmptyDirectoryMatchesNothing) {
  RouteDir d;
  auto [r, err] = router::NewLuaRouter(d.dir());
  ASSERT_TRUE(r);
  EXPECT_FALSE(err);
  EXPECT_EQ(r->GetRouteStats().routes, 0);
  EXPECT_EQ(r->GetRouteStats().bytecodeBytes, 0);
  for (const char* p : {"/", "/a", "//"}) EXPECT_FALSE(r->GetRouteInfo("GET", p).found);
  // The three misses above left nothing in the route cache.
  EXPECT_EQ(r->routeCache().GetStats().entries, 0u);
}

// Here the router itself is null, unlike with failed scripts or an unreadable subdirectory, where
// a router comes back together with the error.
TEST(RouterBuild, UnusableRoutesDirectoryGivesNoRouter) {
  RouteDir d;
  d.write("file.txt", "x");
  struct Case {
    std::string dir;
    std::string error;
  };
  const std::string missing = (d.base() / "missing").string();
  for (const Case& c : {Case{missing, "stat " + missing + ": No such file or directory"},
                        Case{d.path("file.txt"), "routes path is not a directory"}}) {
    auto [r, err] = router::NewLuaRouter(c.dir);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(err.text(), c.error);
  }
}

// routesDir() returns the text as it was given, while script paths are normalised, so different
// spellings of one directory report the same script. The last spelling relies on the fixture's
// directory being called routes.
TEST(RouterBuild, ScriptPathsAreJoinedAndCleaned) {
  RouteDir d;
  d.script("a/GET.lua");
  for (const std::string& dir : {d.dir() + "/", d.dir() + "//", d.dir() + "/./", d.dir() + "/../routes"}) {
    auto [r, err] = router::NewLuaRouter(dir);
    ASSERT_TRUE(r) << dir;
    EXPECT_EQ(r->routesDir(), dir);
    EXPECT_EQ(r->GetRouteInfo("GET", "/a").scriptPath, d.path("a/GET.lua")) << dir;
  }
}

// A script that does not compile costs only its own route. The build returns both a router and an
// error, and the details come from ReportFailedRoutes.
TEST(RouterBuild, FailedMethodScriptsAreReportedAndTheRouterStillServes) {
  RouteDir d;
  d.write("users/[id]/GET.lua", "return (");  // syntax error
  d.write("users/[id]/post.lua", "local = 1");
  d.script("ok/GET.lua");
  Error err;
  auto r = build(d, &err);
  ASSERT_TRUE(r);
  EXPECT_TRUE(errors::is(err, router::ErrSomeRoutesFailed()));
  EXPECT_EQ(err.text(), "some routes failed to compile");

  auto failed = r->ReportFailedRoutes();
  ASSERT_EQ(failed.size(), 2u);
  // Sorted by method so that the checks do not depend on the order of the report.
  std::sort(failed.begin(), failed.end(), [](auto& a, auto& b) { return a.Method < b.Method; });
  EXPECT_EQ(failed[0].Method, "GET");
  EXPECT_EQ(failed[1].Method, "POST");
  for (const auto& f : failed) {
    // The report gives the route pattern with its brackets, not a requested URL.
    EXPECT_EQ(f.Path, "/users/[id]");
    // The Lua error is still reachable through the wrapped error, so its code can be checked
    // without comparing text.
    const luajit::LuaError* le = errors::as<luajit::LuaError>(f.Err);
    ASSERT_NE(le, nullptr) << f.Err.text();
    EXPECT_EQ(le->Code, luajit::kErrSyntax);
  }
  EXPECT_EQ(failed[0].ScriptPath, d.path("users/[id]/GET.lua"));
  EXPECT_EQ(failed[1].ScriptPath, d.path("users/[id]/post.lua"));

  // The failed route is still matched, with its error and no bytecode.
  router::RouteInfo info = r->GetRouteInfo("GET", "/users/9");
  EXPECT_TRUE(info.found);
  EXPECT_TRUE(info.bytecode.empty());
  EXPECT_EQ(info.err.text(), failed[0].Err.text());
  EXPECT_EQ(pairs(info.params), (std::vector<std::pair<std::string, std::string>>{{"id", "9"}}));
  EXPECT_EQ(runRoute(*r, "GET", "/ok"), "ok/GET.lua");
}

// POST has no script of its own in docs and so reaches the broken index, which is the first place
// its error shows. The build returns no error and the report stays empty.
TEST(RouterBuild, FailedIndexScriptIsNotReportedButSurfacesOnRequest) {
  RouteDir d;
  d.write("docs/index.lua", "return )");
  d.script("docs/GET.lua");
  auto [r, err] = router::NewLuaRouter(d.dir());
  ASSERT_TRUE(r);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(r->ReportFailedRoutes().empty());

  router::RouteInfo post = r->GetRouteInfo("POST", "/docs");
  EXPECT_TRUE(post.found);
  EXPECT_EQ(post.scriptPath, d.path("docs/index.lua"));
  EXPECT_TRUE(post.bytecode.empty());
  ASSERT_TRUE(post.err);
  EXPECT_NE(errors::as<luajit::LuaError>(post.err), nullptr);
  // The method script on the same node keeps its own clean outcome.
  EXPECT_EQ(runRoute(*r, "GET", "/docs"), "docs/GET.lua");
  // The index makes the node answer for deeper paths too, and the GET script takes precedence over
  // it there as well.
  EXPECT_EQ(runRoute(*r, "GET", "/docs/deeper"), "docs/GET.lua");
}

// A script counts once for each method tree it is in, and there are seven trees. An index at the
// root plus other/GET.lua makes 7 + 1 = 8, while a/GET.lua beside a/index.lua stays at 7 because
// they share the GET node. Replaced scripts and middleware add nothing.
TEST(RouterBuild, StatsCountEveryScriptNodeInEveryTree) {
  struct Case {
    std::vector<std::string> files;
    int64_t routes;
  };
  const std::vector<Case> cases = {
      {{"index.lua", "other/GET.lua"}, 8},
      {{"a/GET.lua", "a/POST.lua"}, 2},
      {{"a/GET.lua", "a/index.lua"}, 7},  // one node in the GET tree carries both
      {{"a/GET.lua", "a/get.lua"}, 1},
      {{"(g)/x/GET.lua", "x/GET.lua", "a/middleware.lua"}, 1},
  };
  for (const Case& c : cases) {
    RouteDir d;
    for (const auto& f : c.files) d.script(f);
    auto r = build(d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetRouteStats().routes, c.routes) << c.files[0];
    // The byte figure is a flat 1024 for each counted route, whatever the real size of the
    // bytecode.
    EXPECT_EQ(r->GetRouteStats().bytecodeBytes, c.routes * 1024) << c.files[0];
  }
}

TEST(RouterBuild, UnreadableDirectoryStopsTheBuildWithItsError) {
  RouteDir d;
  d.script("a/GET.lua");
  d.script("b/GET.lua");
  d.script("c/GET.lua");
  ::chmod(d.path("b").c_str(), 0);
  // A privileged user such as root can read the directory in spite of its mode, so the failure
  // cannot be provoked. The mode is restored before skipping.
  if (::access(d.path("b").c_str(), R_OK) == 0) {
    ::chmod(d.path("b").c_str(), 0755);
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  // The mode is put back right after the build and before any assertion, because a fatal one would
  // leave the test with the directory still locked.
  auto [r, err] = router::NewLuaRouter(d.dir());
  ::chmod(d.path("b").c_str(), 0755);
  ASSERT_TRUE(r);
  EXPECT_EQ(err.text(), "open " + d.path("b") + ": Permission denied");
  // The middleware walk met the failure first, so no route walk ran.
  EXPECT_FALSE(r->GetRouteInfo("GET", "/a").found);
}
