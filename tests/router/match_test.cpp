// Matching: static before parameter before index, backtracking, the parameter cap, the route
// cache and its keys.
#include "route_fixture.h"

using namespace routertest;
using router::LuaRouter;
using router::Params;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// script serves twice: as the path of the expected file below the routes directory and as the text
// that running it returns, because each fixture script returns its own relative path.
struct Case {
  const char* method;
  const char* path;
  const char* script;  // nullptr: not found
  Pairs params;
};

// One tree of overlapping routes shared by the tests below. Static names, parameters and index
// scripts compete for the same paths, so a changed entry can alter the answers of several tests.
class MatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {
             "users/new/GET.lua",
             "users/[id]/GET.lua",
             "users/[id]/edit/GET.lua",
             "users/GET.lua",
             "docs/index.lua",
             "docs/GET.lua",
             "guides/index.lua",
             "guides/intro/GET.lua",
             "x/GET.lua",
             "pp/[a]/[b]/leaf/GET.lua",
             "pp/[a]/index.lua",
             "rep/[id]/in/[id]/GET.lua",
             "mixed/[slug]/index.lua",
             "mixed/static/deep/GET.lua",
         }) {
      d.script(f);
    }
    r = build(d);
    // A fatal failure here keeps the test body from running, so the tests can use r without
    // checking it.
    ASSERT_TRUE(r);
  }

  // Asks GetRouteInfo and Match the same question and requires the same script and bindings from
  // both, so a cached answer can't drift away from what the tree says.
  void check(const std::vector<Case>& cases, int rounds = 2) {
    // The second round is answered from the route cache; the answers must not change.
    for (int round = 0; round < rounds; ++round) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " round " + std::to_string(round));
        router::RouteInfo info = r->GetRouteInfo(c.method, c.path);
        Params p;
        auto [node, found] = r->Match(c.method, c.path, p);
        EXPECT_EQ(found, c.script != nullptr);
        // Node and flag must agree: no node without a match, and no match without a node.
        EXPECT_EQ(node != nullptr, found);
        if (!c.script) {
          EXPECT_FALSE(info.found);
          EXPECT_EQ(info.params.Count, 0);
          // A failed search may have bound parameters on the way, as /users/7/other does with id.
          // They must be gone again at the end.
          EXPECT_EQ(p.Count, 0);
          continue;
        }
        ASSERT_TRUE(info.found);
        EXPECT_EQ(info.scriptPath, d.path(c.script));
        // Running the bytecode proves more than the path does: a right path paired with another
        // route's bytecode would show here.
        EXPECT_EQ(run(info.bytecode), c.script);
        EXPECT_EQ(pairs(info.params), c.params);
        EXPECT_EQ(pairs(p), c.params);
        ASSERT_TRUE(node);
        EXPECT_EQ(node->script()->path, d.path(c.script));
      }
    }
  }

  RouteDir d;
  std::unique_ptr<LuaRouter> r;
};

// For /users/new/edit the static "new" is tried first, but it has no "edit" below it. The search
// goes back, binds id to "new" and finds the edit script there. Empty segments are skipped, which
// is why doubled, leading and trailing slashes change nothing.
TEST_F(MatchTest, StaticBeforeParameterBeforeIndex) {
  check({
      {"GET", "/users/new", "users/new/GET.lua", {}},
      {"GET", "/users/7", "users/[id]/GET.lua", {{"id", "7"}}},
      {"GET", "/users/new/edit", "users/[id]/edit/GET.lua", {{"id", "new"}}},  // backtracks
      {"GET", "/users/7/edit", "users/[id]/edit/GET.lua", {{"id", "7"}}},
      {"GET", "/users", "users/GET.lua", {}},
      {"GET", "/users/", "users/GET.lua", {}},
      {"GET", "//users", "users/GET.lua", {}},
      {"GET", "//users//", "users/GET.lua", {}},
      {"GET", "users", "users/GET.lua", {}},
      {"GET", "/users//7", "users/[id]/GET.lua", {{"id", "7"}}},
      {"GET", "/Users", nullptr, {}},  // segments compare byte for byte
      {"GET", "/users/7/other", nullptr, {}},
      {"POST", "/users/7", nullptr, {}},
      // Segments are bound as they come, percent signs and dots included.
      {"GET", "/users/a%20b", "users/[id]/GET.lua", {{"id", "a%20b"}}},
      {"GET", "/users/..", "users/[id]/GET.lua", {{"id", ".."}}},
  });
}

// The index script makes a directory answer for everything below it. Where a method script stands
// beside it, that script takes over for its own method, deeper paths included: GET /docs/a/b/c
// runs docs/GET.lua. Without an index a method script serves its exact path only, so
// /guides/intro/more falls back to the index of guides.
TEST_F(MatchTest, IndexScriptsServeDeeperPathsAndOtherMethods) {
  check({
      {"GET", "/docs", "docs/GET.lua", {}},
      {"POST", "/docs", "docs/index.lua", {}},
      {"GET", "/docs/a/b/c", "docs/GET.lua", {}},
      {"POST", "/docs/a/b/c", "docs/index.lua", {}},
      {"DELETE", "/docs/a", "docs/index.lua", {}},
      {"GET", "/guides/intro", "guides/intro/GET.lua", {}},
      {"POST", "/guides/intro", "guides/index.lua", {}},
      {"GET", "/guides/intro/more", "guides/index.lua", {}},
      {"GET", "/guides", "guides/index.lua", {}},
      // An index below a parameter directory binds the parameter.
      {"PUT", "/mixed/anything/x/y", "mixed/[slug]/index.lua", {{"slug", "anything"}}},
      {"GET", "/mixed/static/deep", "mixed/static/deep/GET.lua", {}},
      // The static branch fails deeper, so the parameter branch serves "static".
      {"GET", "/mixed/static/other", "mixed/[slug]/index.lua", {{"slug", "static"}}},
  });
}

TEST_F(MatchTest, MethodsMustMatchExactly) {
  check({
      {"GET", "/x", "x/GET.lua", {}},
      {"HEAD", "/x", nullptr, {}},
      {"get", "/x", nullptr, {}},
      {"Get", "/x", nullptr, {}},
      {"TRACE", "/x", nullptr, {}},
      {"", "/x", nullptr, {}},
  });
}

// For /pp/1/2/nope the search binds a=1 and b=2, finds no "nope" and goes back one level. Only b
// may be removed then, since a is still needed by the index that serves the path.
TEST_F(MatchTest, FailedParameterBranchLeavesOuterBindingsIntact) {
  check({
      {"GET", "/pp/1/2/leaf", "pp/[a]/[b]/leaf/GET.lua", {{"a", "1"}, {"b", "2"}}},
      // [b] fails below, so its binding goes again and [a]'s index serves the path.
      {"GET", "/pp/1/2/nope", "pp/[a]/index.lua", {{"a", "1"}}},
      {"POST", "/pp/1/2/leaf", "pp/[a]/index.lua", {{"a", "1"}}},
      {"GET", "/pp/1", "pp/[a]/index.lua", {{"a", "1"}}},
      {"GET", "/pp", nullptr, {}},
  });
}

// Both bindings stay in the list, in path order. A lookup by name must return the later one, as
// the inner directory is closer to the script.
TEST_F(MatchTest, RepeatedNamesKeepEveryBindingInOrder) {
  router::RouteInfo info = r->GetRouteInfo("GET", "/rep/1/in/2");
  ASSERT_TRUE(info.found);
  EXPECT_EQ(pairs(info.params), (Pairs{{"id", "1"}, {"id", "2"}}));
  ASSERT_NE(info.params.find("id"), nullptr);
  EXPECT_EQ(*info.params.find("id"), "2");  // the innermost wins
  EXPECT_EQ(info.params.find("missing"), nullptr);
}

// The route has 21 parameter directories, one more than can be stored. The last value is dropped,
// but its segment is still consumed, so the path matches and the script runs.
TEST(RouterMatch, ParameterCapIsTwentyAndTheMatchGoesOn) {
  RouteDir d;
  std::string rel, path;
  Pairs expect;
  for (int i = 1; i <= 21; ++i) {
    rel += "[p" + std::to_string(i) + "]/";
    path += "/v" + std::to_string(i);
    // The pairs stop at p20, so p21 must be absent although its segment took part in the match.
    if (i <= 20) expect.emplace_back("p" + std::to_string(i), "v" + std::to_string(i));
  }
  d.script(rel + "GET.lua");
  d.script(rel + "[p22]/x/GET.lua");  // a deeper branch that fails for the path below
  d.script(rel + "index.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  for (int round = 0; round < 2; ++round) {
    router::RouteInfo info = r->GetRouteInfo("GET", path);
    ASSERT_TRUE(info.found);
    EXPECT_EQ(info.params.Count, 20);
    EXPECT_EQ(pairs(info.params), expect);
    EXPECT_EQ(run(info.bytecode), rel + "GET.lua");

    // The [p22] branch fails below; the 21st node serves the deeper path (GET with its
    // method script, other methods with its index script) and the bindings are intact.
    info = r->GetRouteInfo("GET", path + "/v22/nope");
    ASSERT_TRUE(info.found);
    EXPECT_EQ(run(info.bytecode), rel + "GET.lua");
    EXPECT_EQ(pairs(info.params), expect);
    // Only a GET script lies at [p22]/x. POST therefore goes back to the index at level 21, and
    // stepping back from a parameter that was not stored must not remove p20.
    info = r->GetRouteInfo("POST", path + "/v22/x");
    ASSERT_TRUE(info.found);
    EXPECT_EQ(run(info.bytecode), rel + "index.lua");
    EXPECT_EQ(pairs(info.params), expect);
    info = r->GetRouteInfo("GET", path + "/v22/x");
    ASSERT_TRUE(info.found);
    EXPECT_EQ(run(info.bytecode), rel + "[p22]/x/GET.lua");
    EXPECT_EQ(pairs(info.params), expect);
  }
}

// Adds k0 to k24. The first twenty stay, so index 19 holds k19, while k20 and later are ignored
// without overwriting earlier ones.
TEST(RouterMatch, ParamsAddDropsBindingsBeyondCapacity) {
  Params p;
  for (int i = 0; i < 25; ++i) p.add("k" + std::to_string(i), "v" + std::to_string(i));
  EXPECT_EQ(p.Count, Params::kCapacity);
  EXPECT_EQ(p.Keys[19], "k19");
  EXPECT_EQ(p.find("k20"), nullptr);
}

TEST(RouterMatch, HashIsStandardFnv1a) {
  // Reference vectors of 64-bit FNV-1a.
  EXPECT_EQ(router::hashString(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(router::hashString("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(router::hashString("foobar"), 0x85944171f73967e8ull);
  // Method and path are joined by a colon before hashing, so the same path has a separate key for
  // each method.
  EXPECT_EQ(router::routeHash("GET", "/a/b"), router::hashString("GET:/a/b"));
  router::HashKey k(0x0102030405060708ull);
  // The key bytes run from the lowest to the highest: 0x...0708 starts with 08. The length is
  // given because these are raw bytes, not text.
  EXPECT_EQ(k.view(), std::string_view("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

TEST(RouterMatch, RouteCacheHoldsBytecodeKeyAndScriptUnderTheRequestKey) {
  RouteDir d;
  d.script("users/[id]/GET.lua");
  auto r = build(d);
  ASSERT_TRUE(r);
  // Returns a string of its own, copied while the temporary HashKey still exists; a plain view
  // could outlive it.
  auto key = [](std::string_view text) { return std::string(router::HashKey(router::hashString(text)).view()); };

  EXPECT_FALSE(r->GetRouteInfo("GET", "/nothing").found);
  EXPECT_FALSE(r->GetRouteInfo("POST", "/users/1").found);
  EXPECT_EQ(r->routeCache().GetStats().entries, 0u);  // unmatched requests leave nothing

  ASSERT_TRUE(r->GetRouteInfo("GET", "/users/1").found);
  const std::string script = d.path("users/[id]/GET.lua");
  auto value = r->routeCache().Get(key("GET:/users/1"));
  ASSERT_TRUE(value);
  // The value starts with the 8-byte bytecode key, followed by the script path. A cached request
  // can thus reach its bytecode without walking the tree.
  EXPECT_EQ(*value, key(script) + script);
  // The bytecode cache holds the route's bytecode under the same 8-byte key.
  auto bytecode = r->bytecodeCache().Get(key(script));
  ASSERT_TRUE(bytecode);
  EXPECT_EQ(*bytecode, r->GetRouteInfo("GET", "/users/1").bytecode);
  // Each request path is its own entry; the bindings are still computed per request.
  EXPECT_EQ(pairs(r->GetRouteInfo("GET", "/users/2").params), (Pairs{{"id", "2"}}));
  // One entry each for /users/1 and /users/2. The repeated request for /users/1 added none.
  EXPECT_EQ(r->routeCache().GetStats().entries, 2u);
}

// The order matters: an error, then a match with a parameter, then no match. Each call would show
// what the one before left behind, first the error, then the bindings, bytecode and path.
TEST(RouterMatch, ReusedRouteInfoIsResetBetweenCalls) {
  RouteDir d;
  d.script("a/[x]/GET.lua");
  d.write("bad/GET.lua", "return (");
  auto r = build(d);
  ASSERT_TRUE(r);
  router::RouteInfo info;
  r->GetRouteInfo("GET", "/bad", info);
  EXPECT_TRUE(info.err);
  r->GetRouteInfo("GET", "/a/1", info);
  EXPECT_FALSE(info.err);
  EXPECT_EQ(pairs(info.params), (Pairs{{"x", "1"}}));
  EXPECT_EQ(run(info.bytecode), "a/[x]/GET.lua");
  r->GetRouteInfo("GET", "/none", info);
  EXPECT_FALSE(info.found);
  EXPECT_EQ(info.params.Count, 0);
  EXPECT_TRUE(info.bytecode.empty());
  EXPECT_TRUE(info.scriptPath.empty());
}

}  // namespace
