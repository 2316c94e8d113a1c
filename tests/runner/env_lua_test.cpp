// The environment functions scripts see: the host functions and env.lua's request-copy view.
#include <gtest/gtest.h>

#include "helpers.h"
#include "runner/lualibs/env.h"
#include "runner/sandbox.h"

using runner::ResponsePtr;

namespace {

// Fixture with a process-wide store in a temporary directory and one sandboxed Lua state. Tests
// reach the functions in two ways: handle runs code as a request, eval runs it on the same state
// with no request context.
class EnvLuaTest : public ::testing::Test {
 protected:
  // A and NAME are put in the store alone. Request copies are built by the tests, so a value read
  // from the wrong place shows up.
  void SetUp() override {
    ASSERT_FALSE(lualibs::InitEnv(dir / "data"));
    // The tests keep their own reference to the store so they can check from C++ what a script
    // changed.
    env = lualibs::GetEnv();
    ASSERT_TRUE(env);
    env->Set("A", HostValue(int64_t{1}));
    env->Set("NAME", HostValue("store"));
    ASSERT_FALSE(sandbox.Setup(*L, false));
  }
  // The store is shared by the whole process, so it has to be dropped here or a later test would
  // start with these variables.
  void TearDown() override { lualibs::ResetEnv(); }

  // Runs a handler with a context whose "env" entry is the given copy (none when nil).
  HostValue handle(const std::string& code, HostValue envCopy = HostValue()) {
    runner::ContextPtr ctx = runner::AcquireContext();
    // A nil copy leaves the context with no env entry at all, which is a different case from
    // passing an empty Map.
    if (!envCopy.isNil()) ctx->Set("env", std::move(envCopy));
    Result<ResponsePtr> r = sandbox.Execute(*L, testutil::compile(code), *ctx);
    if (!r.ok()) {
      // The error text goes to lastError while the caller gets a marker value. A later success
      // doesn't clear lastError, so read it only after a call that returned "<error>".
      lastError = r.error().text();
      return HostValue("<error>");
    }
    return (*r)->Body;
  }
  // Runs code without a request context, which is how the tests see the behaviour outside a
  // request.
  HostValue eval(const std::string& code) {
    Result<HostValue> v = L->ExecuteWithResult(code);
    if (!v.ok()) {
      lastError = v.error().text();
      return HostValue("<error>");
    }
    return *v;
  }

  // Declared first and therefore destroyed last, so the directory outlives the store reference,
  // the Lua state and the sandbox.
  testutil::TempDir dir;
  std::shared_ptr<lualibs::EnvManager> env;
  luajit::ScopedState L;
  runner::Sandbox sandbox;
  std::string lastError;
};

// The host function takes exactly one argument. A wrong count or a table key gives nil instead of
// raising, even in the case where A exists but an extra argument follows.
TEST_F(EnvLuaTest, HostGetReadsTheStoreAndRefusesBadArguments) {
  const std::pair<const char*, HostValue> cases[] = {
      {"return __env_get('A')", HostValue(1)},
      {"return __env_get('NAME')", HostValue("store")},
      {"return __env_get('missing')", HostValue()},
      {"return __env_get()", HostValue()},
      {"return __env_get('A', 'extra')", HostValue()},
      {"return __env_get({})", HostValue()},
      {"return __env_get(nil)", HostValue()},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(eval(code), want) << code << " " << lastError;
}

// The return value tells whether the value was stored. It takes exactly two arguments, and a
// number key is turned into text, so 7 is stored under "7".
TEST_F(EnvLuaTest, HostSetStoresScalarsAndRefusesTheRest) {
  struct Case {
    const char* code;
    bool stored;
  };
  const Case cases[] = {
      {"return __env_set('N', 5)", true},         {"return __env_set('B', true)", true},
      {"return __env_set('S', 'text')", true},    {"return __env_set(7, 'num key')", true},
      {"return __env_set('A', nil)", false},      {"return __env_set('A', {1})", false},
      {"return __env_set('A')", false},           {"return __env_set({}, 1)", false},
      {"return __env_set('A', 1, 2)", false},     {"return __env_set('A', print)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(eval(c.code), HostValue(c.stored)) << c.code << " " << lastError;
  EXPECT_EQ(env->Get("N"), std::optional<HostValue>(HostValue(5.0)));  // numbers are doubles
  EXPECT_EQ(env->Get("B"), std::optional<HostValue>(HostValue(true)));
  EXPECT_EQ(env->Get("S"), std::optional<HostValue>(HostValue("text")));
  EXPECT_EQ(env->Get("7"), std::optional<HostValue>(HostValue("num key")));
  EXPECT_EQ(env->Get("A"), std::optional<HostValue>(HostValue(int64_t{1})));  // refused sets kept it
}

TEST_F(EnvLuaTest, HostGetAllCopiesTheStore) {
  // Changing the returned table must not write through to the store, where A stays 1.
  EXPECT_EQ(eval("local t = __env_get_all(); t.A = 99; return t.NAME"), HostValue("store"));
  EXPECT_EQ(env->Get("A"), std::optional<HostValue>(HostValue(int64_t{1})));
}

// The copy and the store hold different values for A, so the first check shows which one is read.
// There is no fallback to the store: NAME exists there, yet the default comes back.
TEST_F(EnvLuaTest, GetReadsTheRequestCopyWithDefault) {
  HostValue copy = Map{{"A", HostValue("from copy")}};
  EXPECT_EQ(handle("return env_get('A')", copy), HostValue("from copy"));
  EXPECT_EQ(handle("return env_get('NAME', 'dflt')", copy), HostValue("dflt"));  // not in the copy
  EXPECT_EQ(handle("return env_get('A', 'dflt')"), HostValue("dflt"));           // no copy at all
  EXPECT_EQ(eval("return env_get('A', 'outside')"), HostValue("outside"));
}

TEST_F(EnvLuaTest, SetWritesCopyAndStore) {
  HostValue copy = Map{{"A", HostValue(1)}};
  // Reading X back within the same request shows that the copy was updated too, and not just the
  // store.
  EXPECT_EQ(handle("local ok = env_set('X', 5); return { ok, env_get('X') }", copy),
            HostValue(Array{HostValue(true), HostValue(5)}));
  EXPECT_EQ(env->Get("X"), std::optional<HostValue>(HostValue(5.0)));
  // A context without an env table gets one.
  EXPECT_EQ(handle("env_set('Y', 'y'); return __ctx.env.Y"), HostValue("y"));
}

// The refusal is a false return and not a Lua error, so a handler has to look at the result to
// notice it.
TEST_F(EnvLuaTest, SetOfATableFailsAndKeepsTheStoredValue) {
  EXPECT_EQ(handle("return env_set('A', { 1, 2 })", Map{{"A", HostValue(1)}}), HostValue(false));
  EXPECT_EQ(env->Get("A"), std::optional<HostValue>(HostValue(int64_t{1})));
}

TEST_F(EnvLuaTest, ExistsLooksAtTheRequestCopyOnly) {
  HostValue copy = Map{{"A", HostValue(1)}};
  // A list holding only booleans comes back as a BoolArray, while lists of mixed types elsewhere
  // in these tests come back as an Array.
  EXPECT_EQ(handle("return { env_exists('A'), env_exists('NAME') }", copy),
            HostValue(BoolArray{true, false}));
  EXPECT_EQ(eval("return env_exists('A')"), HostValue(false));  // outside a request
  EXPECT_EQ(handle("return env_exists('A')"), HostValue(false));
}

// The result is a separate table, so adding EXTRA leaves the request's env alone. Outside a
// request this function does fall back to the store, unlike env_get, which returns its default
// there.
TEST_F(EnvLuaTest, GetAllPrefersTheRequestCopy) {
  HostValue copy = Map{{"ONLY", HostValue("copy")}};
  EXPECT_EQ(handle("local t = env_get_all(); t.EXTRA = 1; return { t.ONLY, __ctx.env.EXTRA == nil }", copy),
            HostValue(Array{HostValue("copy"), HostValue(true)}));
  EXPECT_EQ(eval("return env_get_all().NAME"), HostValue("store"));
}

// One value that can't be stored, here a table, makes the whole call return false.
TEST_F(EnvLuaTest, SetManyStoresEveryStringKey) {
  EXPECT_EQ(handle("return env_set_many({ P = 1, Q = 'q' })", Map{}), HostValue(true));
  EXPECT_EQ(env->Get("P"), std::optional<HostValue>(HostValue(1.0)));
  EXPECT_EQ(env->Get("Q"), std::optional<HostValue>(HostValue("q")));
  EXPECT_EQ(handle("return env_set_many({ R = {} })", Map{}), HostValue(false));
}

// The env.lua functions raise on bad arguments, where the host functions underneath return nil or
// false.
TEST_F(EnvLuaTest, ArgumentErrorsCarryEnvLuaPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"env_get(1)", "env_get: key must be a string"},
      {"env_set(nil, 1)", "env_set: key must be a string"},
      {"env_exists({})", "env_exists: key must be a string"},
      {"env_set_many('x')", "env_set_many: vars must be a table"},
      {"env_set_many({ [1] = 'a' })", "env_set_many: all keys must be strings"},
  };
  for (const auto& [code, message] : cases) {
    // This call has to come first, since it fills the lastError the next two checks search.
    EXPECT_EQ(handle(code), HostValue("<error>")) << code;
    EXPECT_NE(lastError.find(message), std::string::npos) << code << ": " << lastError;
    EXPECT_NE(lastError.find("env.lua:"), std::string::npos) << code << ": " << lastError;
  }
}

// The fixture still holds its reference to the store, so this shows that the host functions look
// up the process-wide instance on use. The empty table lets scripts iterate without a nil check.
TEST_F(EnvLuaTest, WithoutAStoreNothingIsStored) {
  lualibs::ResetEnv();
  EXPECT_EQ(eval("return __env_set('A', 1)"), HostValue(false));
  EXPECT_EQ(eval("return __env_get('A')"), HostValue());
  EXPECT_EQ(eval("local t = __env_get_all(); return type(t) == 'table' and next(t) == nil"), HostValue(true));
}

TEST_F(EnvLuaTest, ScriptChangesSurviveARestartThroughTheFile) {
  EXPECT_EQ(handle("return env_set('X', 5)"), HostValue(true));
  ASSERT_FALSE(env->Save());
  std::string content = testutil::readFile(dir / "data/.env");
  // The leading line break makes this match a whole line, so a longer key ending in X wouldn't
  // count.
  EXPECT_NE(content.find("\nX=5\n"), std::string::npos) << content;
  ASSERT_FALSE(lualibs::InitEnv(dir / "data"));
  // Asks for the current instance instead of using env, which was taken before the second InitEnv.
  // The script's 5 was a double, but the file holds just "5", which reads back as an integer.
  EXPECT_EQ(lualibs::GetEnv()->Get("X"), std::optional<HostValue>(HostValue(int64_t{5})));
}

}  // namespace
