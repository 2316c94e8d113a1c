// Rebuilds: edits, additions and deletions picked up by Refresh, cached routes whose script is
// gone, and reads and rebuilds running at the same time.
#include <thread>

#include "route_fixture.h"

using namespace routertest;
using namespace std::chrono_literals;

// Request-time checks go by modification time, but a rebuild must not: with both old times
// restored, a check by time alone would still answer "a1".
TEST(RouterRefresh, RereadsEveryScriptEvenWithAnUnchangedTime) {
  RouteDir d;
  d.write("middleware.lua", "local m = 'a'\n");
  d.write("x/GET.lua", "return m .. '1'");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(runRoute(*r, "GET", "/x"), "a1");
  const auto ts = d.mtime("x/GET.lua"), tm = d.mtime("middleware.lua");
  d.write("x/GET.lua", "return m .. '2'");
  d.write("middleware.lua", "local m = 'b'\n");
  // Restored only after both writes, since each write gives the file a new time.
  d.setMtime("x/GET.lua", ts);
  d.setMtime("middleware.lua", tm);
  EXPECT_FALSE(r->Refresh());
  EXPECT_EQ(runRoute(*r, "GET", "/x"), "b2");
}

TEST(RouterRefresh, AddedFilesJoinTheTrees) {
  RouteDir d;
  d.script("users/[id]/GET.lua");
  d.script("docs/index.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  // Cached before the additions.
  EXPECT_EQ(runRoute(*r, "GET", "/users/new"), "users/[id]/GET.lua");
  EXPECT_EQ(runRoute(*r, "GET", "/docs"), "docs/index.lua");
  EXPECT_EQ(runRoute(*r, "GET", "/other"), "<not found>");

  d.script("users/new/GET.lua");
  d.script("docs/GET.lua");
  d.script("other/GET.lua");
  // A middleware file added at the root changes the chain of every route. Only the tagged script
  // reads the new local, so it shows that the chain was rebuilt too.
  d.write("middleware.lua", "local via = 'mw'\n");
  d.write("tagged/GET.lua", "return via");
  EXPECT_FALSE(r->Refresh());
  // The rebuilt trees decide, not the entries cached before them.
  EXPECT_EQ(runRoute(*r, "GET", "/users/new"), "users/new/GET.lua");
  EXPECT_EQ(runRoute(*r, "GET", "/users/7"), "users/[id]/GET.lua");
  EXPECT_EQ(runRoute(*r, "GET", "/docs"), "docs/GET.lua");
  EXPECT_EQ(runRoute(*r, "POST", "/docs"), "docs/index.lua");
  EXPECT_EQ(runRoute(*r, "GET", "/other"), "other/GET.lua");
  EXPECT_EQ(runRoute(*r, "GET", "/tagged"), "mw");
  // Routes are counted per method. The docs directory gives seven, one for each method, with its
  // GET script taking the index script's place rather than adding one. The other four are the GET
  // routes /users/[id], /users/new, /other and /tagged.
  EXPECT_EQ(r->GetRouteStats().routes, 7 + 4);
}

// The cached entry for /a names a script that the rebuilt trees no longer contain. The first
// request finds that out and answers "not found"; the following ones search the tree and reach the
// root index script. Code that relies on Refresh must allow for this single miss.
TEST(RouterRefresh, CachedRouteWhoseScriptIsGoneIsNotFoundOnceThenMatchedAfresh) {
  RouteDir d;
  d.script("index.lua");
  d.script("a/GET.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "a/GET.lua");  // now in the route cache

  d.remove("a");
  EXPECT_FALSE(r->Refresh());
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "<not found>");
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "index.lua");
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "index.lua");
  // The lookup by script path has to forget the deleted file as well, as it is the way to tell
  // that a cached entry is stale.
  EXPECT_FALSE(r->nodeForHandler(d.path("a/GET.lua")).second);
}

// The failure report describes the last build only. A failure appears after the Refresh that meets
// it and is gone after the one that finds the script repaired.
TEST(RouterRefresh, ReportsFollowTheLatestBuild) {
  RouteDir d;
  d.script("ok/GET.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ReportFailedRoutes().empty());

  d.write("bad/[id]/PUT.lua", "return (");
  Error err = r->Refresh();
  EXPECT_TRUE(errors::is(err, router::ErrSomeRoutesFailed()));
  auto failed = r->ReportFailedRoutes();
  ASSERT_EQ(failed.size(), 1u);
  // The report gives the route's pattern with the parameter name, not a requested path such as
  // /bad/1.
  EXPECT_EQ(failed[0].Path, "/bad/[id]");
  EXPECT_EQ(failed[0].Method, "PUT");
  EXPECT_EQ(failed[0].ScriptPath, d.path("bad/[id]/PUT.lua"));
  EXPECT_TRUE(r->GetRouteInfo("PUT", "/bad/1").err);

  d.write("bad/[id]/PUT.lua", "return 'good'");
  EXPECT_FALSE(r->Refresh());
  EXPECT_TRUE(r->ReportFailedRoutes().empty());
  EXPECT_EQ(runRoute(*r, "PUT", "/bad/1"), "good");
}

// A missing routes directory is a different kind of error from failing scripts, and callers can
// tell them apart. The old trees are not kept: /a was served and cached before, but it must not be
// answered any more.
TEST(RouterRefresh, VanishedRoutesDirectoryLeavesEmptyTrees) {
  RouteDir d;
  d.script("a/GET.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "a/GET.lua");
  fs::remove_all(d.dir());
  Error err = r->Refresh();
  EXPECT_EQ(err.text(), "open " + d.dir() + ": No such file or directory");
  EXPECT_FALSE(errors::is(err, router::ErrSomeRoutesFailed()));
  EXPECT_EQ(r->GetRouteStats().routes, 0);
  EXPECT_EQ(runRoute(*r, "GET", "/a"), "<not found>");

  // Writing a script brings the directory back. The same router then recovers with its next
  // Refresh and needs no new build.
  d.script("b/GET.lua");
  EXPECT_FALSE(r->Refresh());
  EXPECT_EQ(runRoute(*r, "GET", "/b"), "b/GET.lua");
}

// Six readers send requests while this thread rebuilds. The stable routes must give the same
// answer throughout, and the rewritten one may give its old or its new text but nothing else.
TEST(RouterRefresh, RequestsAndRebuildsRunTogether) {
  RouteDir d;
  struct Case {
    const char* method;
    std::string path;
    std::string script;
    std::vector<std::pair<std::string, std::string>> params;
  };
  std::vector<Case> cases;
  d.write("middleware.lua", "local base = 'ok:'\n");
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    d.write("s" + n + "/[id]/GET.lua", "return base .. 's" + n + "'");
    cases.push_back({"GET", "/s" + n + "/" + n, "s" + n + "/[id]/GET.lua", {{"id", n}}});
    d.write("t" + n + "/index.lua", "return base .. 't" + n + "'");
    cases.push_back({"POST", "/t" + n + "/x/y", "t" + n + "/index.lua", {}});
  }
  // One route is rewritten between rebuilds (whole files, as an editor saves them).
  auto writeFlip = [&](const char* text) {
    d.write("flip/GET.lua.tmp", text);
    // The rename puts the finished file in place in one step, so a compile running at that moment
    // reads the old text or the new one, not half a file.
    fs::rename(d.path("flip/GET.lua.tmp"), d.path("flip/GET.lua"));
  };
  writeFlip("return base .. 'A'");
  auto r = build(d);
  ASSERT_TRUE(r);
  // Expected run results, taken once in this thread.
  std::vector<std::string> results;
  // results has the same order as cases, so one index serves both. The readers only read the two
  // vectors, which is why these need no lock.
  for (const Case& c : cases) {
    results.push_back(runRoute(*r, c.method, c.path));
    ASSERT_EQ(results.back().rfind("ok:", 0), 0u) << results.back();
  }

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> requests{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      router::RouteInfo info;
      size_t i = static_cast<size_t>(t);
      while (!stop.load()) {
        const Case& c = cases[i % cases.size()];
        if (i % 7 == 0) dropBytecode(*r, d.path(c.script));  // forces request-time compiles
        r->GetRouteInfo(c.method, c.path, info);
        const bool good = info.found && !info.err && !info.bytecode.empty() &&
                          info.scriptPath == d.path(c.script) && pairs(info.params) == c.params;
        // fetch_add returns the count before the addition: each bad answer is counted, but only
        // the first five are printed.
        if (!good && bad.fetch_add(1) < 5) {
          ADD_FAILURE() << c.method << " " << c.path << " found=" << info.found << " err=" << info.err.text()
                        << " bytecode=" << info.bytecode.size() << " script=" << info.scriptPath
                        << " params=" << info.params.Count;
        }
        // Running the bytecode costs more than comparing fields, so only a sample is run. The
        // check of good comes first, as a failed answer may have no bytecode to run.
        if (i % 97 == 0 && good && run(info.bytecode) != results[i % cases.size()]) bad.fetch_add(1);
        if (i % 11 == 0) {
          r->GetRouteInfo("GET", "/flip", info);
          const std::string got = info.found && !info.err ? run(info.bytecode) : "missing";
          // Either text is right, since a rebuild may finish just before or just after the
          // request.
          if (got != "ok:A" && got != "ok:B" && bad.fetch_add(1) < 5) ADD_FAILURE() << "flip: " << got;
        }
        requests.fetch_add(1);
        // With 80 cases, steps of 5 take a reader through 16 of them: reader 0 visits 0, 5, 10 and
        // so on. The starting points 0 to 4 cover all the cases together, and reader 5 repeats
        // those of reader 0.
        i += 5;
      }
    });
  }
  for (int k = 0; k < 15; ++k) {
    // The file starts as A and the first round writes B, so each rebuild meets a changed text.
    writeFlip(k % 2 ? "return base .. 'A'" : "return base .. 'B'");
    EXPECT_FALSE(r->Refresh());
    (void)r->GetRouteStats();
    (void)r->ReportFailedRoutes();
  }
  while (requests.load() < 5000) std::this_thread::yield();
  stop = true;
  // The readers use r, d and the counters by reference, so they must have ended before the final
  // count is read and those objects are destroyed.
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0) << "of " << requests.load() << " requests";
}
