#include <memory>
#include <stdexcept>
#include <string>

#include "lua_fixture.h"

using luajit::ArgSpec;
using luajit::State;

namespace {

// Host functions registered by these tests stay in the registry; every test starts and ends
// with an empty one so counts are exact.
class HostFunctionTest : public LuaTest {
 protected:
  void SetUp() override { State::Cleanup(); }
  void TearDown() override { State::Cleanup(); }

  // Runs code under pcall and returns "true|<results>" or "false|<message>".
  std::string pcall(const std::string& body) {
    // The body runs inside a function of its own, so "return 1, 2" gives "true|1,2" and a raised
    // error gives "false|" and its message. The results are counted with the length operator,
    // which is not dependable when one of them is nil, so bodies should return non-nil values or
    // count them with select.
    auto v = s.ExecuteWithResult(
        "local r = {pcall(function() " + body + " end)} "
        "local out = tostring(r[1]) .. '|' "
        "for i = 2, #r do out = out .. tostring(r[i]) .. (i < #r and ',' or '') end return out");
    EXPECT_TRUE(v.ok()) << v.error().text();
    // The "?" matches no expected text, so a failed run shows up in the caller's comparison as
    // well, without reading a value that is not there.
    return v.ok() && v->is<std::string>() ? v->get<std::string>() : std::string("?");
  }
};

}  // namespace

TEST_F(HostFunctionTest, ArgumentsAndResults) {
  int seenTop = -1;
  std::string seenArgs;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the registration
  // succeeded.
  ASSERT_FALSE(s.RegisterHostFunction("__echo", [&](State& st) {
    // The function sees a stack of its own that starts with just the arguments: the height is 2
    // and index 1 is 'a'. The returned count picks that many values from the top, so "one" and 2
    // are handed back and the arguments below them are dropped.
    seenTop = st.GetTop();
    seenArgs = st.ToString(1) + "/" + st.ToString(2);
    st.PushString("one");
    st.PushNumber(2);
    return 2;
  }));
  ASSERT_FALSE(s.RegisterHostFunction("__nothing", [](State& st) {
    st.PushString("ignored");  // pushed but not returned
    return 0;
  }));
  EXPECT_EQ(s.GetTop(), 0);
  EXPECT_EQ(pcall("return __echo('a', 'b')"), "true|one,2");
  EXPECT_EQ(seenTop, 2);
  EXPECT_EQ(seenArgs, "a/b");
  EXPECT_EQ(pcall("return select('#', __nothing(1, 2, 3))"), "true|0");
  EXPECT_EQ(State::RegisteredFunctionCount(), 2u);
}

// Any of the negative counts used here marks the top value as the error: PushError returns -1 and
// "__negative" returns -7, with the same effect. C++ exceptions are caught before they reach Lua
// and their what() text becomes the message. A thrown int carries no text, so it gets a fixed one.
TEST_F(HostFunctionTest, FailuresBecomeLuaErrors) {
  struct Case {
    const char* name;
    luajit::HostFunction fn;
    std::string want;
  } cases[] = {
      {"__pusherr", [](State& st) { return st.PushError("fs.read_file: {}", "no such file"); },
       "false|fs.read_file: no such file"},
      {"__negative", [](State& st) { st.PushString("custom"); return -7; }, "false|custom"},
      {"__throws", [](State&) -> int { throw std::runtime_error("thrown text"); },
       "false|thrown text"},
      {"__throwsint", [](State&) -> int { throw 42; }, "false|unknown C++ exception in host function"},
      {"__badalloc", [](State&) -> int { throw std::bad_alloc(); }, "false|std::bad_alloc"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(s.RegisterHostFunction(c.name, c.fn));
    EXPECT_EQ(pcall(std::string("return ") + c.name + "()"), c.want) << c.name;
    EXPECT_EQ(s.GetTop(), 0);
  }
  // No position prefix is added to the message.
  EXPECT_EQ(pcall("local ok, e = pcall(__throws) return e"), "true|thrown text");
  // Unprotected, the failure reaches the host's call as a LuaError.
  Error err = s.DoString("__pusherr()");
  const auto* e = errors::as<luajit::LuaError>(err);
  ASSERT_NE(e, nullptr);
  // The message has a single colon, which is too few for a file and line, so it arrives whole.
  EXPECT_EQ(e->Message, "fs.read_file: no such file");
  EXPECT_EQ(e->Code, luajit::kErrRun);
  // The state is still usable after all of that.
  EXPECT_EQ(s.ExecuteWithResult("return 1 + 1").value(), HostValue(2));
}

TEST_F(HostFunctionTest, EngineErrorsInsideHostFunctionStayLuaErrors) {
  // A primitive raising a Lua error inside a host function unwinds like any Lua error.
  ASSERT_FALSE(s.RegisterHostFunction("__index_it", [](State& st) {
    st.PushString("k");
    // The error leaves the lambda from inside this call, so the return below is not reached. It
    // has to arrive with the engine's own message, not with the fixed text used for unknown C++
    // exceptions.
    st.GetTable(1);  // errors when argument 1 is not indexable
    return 1;
  }));
  EXPECT_EQ(pcall("return __index_it({k = 'v'})"), "true|v");
  std::string r = pcall("return __index_it(nil)");
  EXPECT_EQ(r.rfind("false|", 0), 0u) << r;
  EXPECT_NE(r.find("attempt to index"), std::string::npos) << r;
  EXPECT_EQ(pcall("return __index_it({k = 1})"), "true|1");
}

TEST_F(HostFunctionTest, HostFunctionCallsLuaAndHostAgain) {
  ASSERT_FALSE(s.RegisterHostFunction("__twice", [](State& st) {
    // Call consumes the function and its argument, so a copy is pushed and the original stays at
    // index 1. With the identity function 21 comes back and is doubled to 42.
    st.PushCopy(1);
    st.PushNumber(21);
    if (Error err = st.Call(1, 1)) return st.PushError("twice: {}", err);
    st.PushNumber(st.ToNumber(-1) * 2);
    return 1;
  }));
  ASSERT_FALSE(s.RegisterHostFunction("__registers", [](State& st) {
    // Registering from inside a call must not deadlock on the registry lock.
    if (Error err = st.PushHostFunction([](State& inner) { inner.PushString("inner"); return 1; })) {
      return st.PushError("{}", err);
    }
    return 1;
  }));
  EXPECT_EQ(pcall("return __twice(function(x) return x end)"), "true|42");
  // The first pair of parentheses returns the newly made closure, the second calls it.
  EXPECT_EQ(pcall("return __registers()()"), "true|inner");
  std::string r = pcall("return __twice(function() error('inner fail', 0) end)");
  // Level 0 keeps Lua from adding a position to 'inner fail'. Only the start is compared, because
  // the text of a LuaError can go on with a stack trace after the code.
  EXPECT_EQ(r.rfind("false|twice: [Call(1,1)] inner fail (code=2)", 0), 0u) << r;
}

TEST_F(HostFunctionTest, RunsInsideCoroutines) {
  ASSERT_FALSE(s.RegisterHostFunction("__top", [](State& st) {
    // The State passed in must stand for the running coroutine. The three arguments lie on that
    // coroutine's stack, and the main state's stack does not show them.
    st.PushNumber(st.GetTop());
    return 1;
  }));
  auto v = s.ExecuteWithResult(
      "local co = coroutine.create(function(a) return __top(a, a, a) end) "
      "local ok, n = coroutine.resume(co, 1) return n");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(*v, HostValue(3));
}

TEST_F(HostFunctionTest, RegistryEntriesAndCleanup) {
  luajit::HostFunction fn = [](State& st) { st.PushString("alive"); return 1; };
  // Pushing the same function twice makes two registry entries and two closures that compare
  // unequal; nothing is merged.
  ASSERT_FALSE(s.PushHostFunction(fn));
  ASSERT_FALSE(s.PushHostFunction(fn));
  EXPECT_EQ(s.GetTop(), 2);
  // SetGlobal pops what it stores, so copies are used up and the originals stay below. The second
  // closure is on top and so becomes f2 first.
  s.PushCopy(1);
  s.PushCopy(2);
  EXPECT_EQ(s.GetType(-1), luajit::LuaType::Function);
  s.SetGlobal("f2");
  s.SetGlobal("f1");
  s.SetTop(0);
  EXPECT_EQ(State::RegisteredFunctionCount(), 2u);
  EXPECT_EQ(s.ExecuteWithResult("return f1 ~= f2").value(), HostValue(true));

  ASSERT_FALSE(s.RegisterHostFunction("__g", fn));
  ASSERT_FALSE(s.DoString("kept = __g"));
  // This clears the global name only. The other reference, kept, still finds its entry and runs.
  s.UnregisterHostFunction("__g");
  EXPECT_EQ(s.ExecuteWithResult("return __g == nil").value(), HostValue(true));
  EXPECT_EQ(pcall("return kept()"), "true|alive");
  EXPECT_EQ(State::RegisteredFunctionCount(), 3u);  // unregistering keeps the entry

  State::Cleanup();
  EXPECT_EQ(State::RegisteredFunctionCount(), 0u);
  // The closure is still a valid Lua value after Cleanup, but its key no longer leads anywhere, so
  // the call ends in an ordinary Lua error.
  EXPECT_EQ(pcall("return kept()"), "false|error: function not found in registry");
  EXPECT_EQ(pcall("return f1()"), "false|error: function not found in registry");
  State::Cleanup();  // a second Cleanup finds nothing
  // Registration works again afterwards, and closures from before never reach the new
  // registrations, however many there are.
  for (int i = 0; i < 200; ++i) {
    // Each round replaces the global but adds an entry, which is why the count ends at 200. If
    // keys could be reused, one of these many entries might take over the key of kept or f1, and
    // those calls would then return "new".
    ASSERT_FALSE(s.RegisterHostFunction("__after", [](State& st) { st.PushString("new"); return 1; }));
  }
  EXPECT_EQ(pcall("return __after()"), "true|new");
  EXPECT_EQ(pcall("return kept()"), "false|error: function not found in registry");
  EXPECT_EQ(pcall("return f1()"), "false|error: function not found in registry");
  EXPECT_EQ(State::RegisteredFunctionCount(), 200u);
}

TEST_F(HostFunctionTest, CleanupReleasesCapturedResources) {
  auto resource = std::make_shared<int>(7);
  std::weak_ptr<int> watch = resource;
  ASSERT_FALSE(s.RegisterHostFunction("__uses", [resource](State& st) {
    st.PushNumber(*resource);
    return 1;
  }));
  // From here on the copy captured by the registered lambda is the sole owner, and the weak
  // pointer watches it without keeping it alive.
  resource.reset();
  EXPECT_EQ(pcall("return __uses()"), "true|7");
  EXPECT_FALSE(watch.expired());  // the registry holds the function
  State::Cleanup();
  // The global "__uses" still exists in Lua at this point, so the expiry shows that the closure
  // itself owns nothing of the C++ function.
  EXPECT_TRUE(watch.expired());
}

// Repeated calls are served from what the thread kept of the function: a Cleanup during a
// call must still leave that call its function, and the next call must find nothing and let
// the function go.
TEST_F(HostFunctionTest, ACleanupDuringACallLeavesTheCallItsFunction) {
  auto resource = std::make_shared<std::string>("still here");
  std::weak_ptr<std::string> watch = resource;
  ASSERT_FALSE(s.RegisterHostFunction("__inner", [](State& st) {
    st.PushString("inner");
    return 1;
  }));
  ASSERT_FALSE(s.RegisterHostFunction("__outer", [resource](State& st) {
    // A nested call first, so that the call cache is written from inside a call too.
    if (Error err = st.DoString("inner_said = __inner()")) return st.PushError("{}", err.text());
    if (st.GetTop() > 0 && st.GetType(1) == luajit::LuaType::Boolean) State::Cleanup();
    st.PushString(*resource);
    return 1;
  }));
  resource.reset();
  EXPECT_EQ(pcall("return __outer()"), "true|still here");
  EXPECT_EQ(pcall("return __outer()"), "true|still here");  // from the thread's cache
  EXPECT_EQ(pcall("return __outer(true)"), "true|still here");
  EXPECT_EQ(pcall("return inner_said"), "true|inner");
  EXPECT_EQ(pcall("return __outer()"), "false|error: function not found in registry");
  EXPECT_TRUE(watch.expired());
}

// Entries are counted across both states, but a global name exists only in the state it was
// registered on.
TEST_F(HostFunctionTest, RegistryIsSharedAcrossStates) {
  luajit::ScopedState other;
  ASSERT_FALSE(s.RegisterHostFunction("__a", [](State& st) { st.PushNumber(1); return 1; }));
  ASSERT_FALSE(other->RegisterHostFunction("__b", [](State& st) { st.PushNumber(2); return 1; }));
  EXPECT_EQ(State::RegisteredFunctionCount(), 2u);
  EXPECT_EQ(other->ExecuteWithResult("return __b()").value(), HostValue(2));
  EXPECT_EQ(other->ExecuteWithResult("return __a == nil").value(), HostValue(true));
}

TEST_F(HostFunctionTest, ArgumentCounts) {
  struct Case {
    int top;
    int min, exact;
    std::string minErr, exactErr;
  } cases[] = {
      {0, 1, 1, "expected at least 1 arguments, got 0", "expected exactly 1 arguments, got 0"},
      {2, 2, 2, "", ""},
      {3, 2, 2, "", "expected exactly 2 arguments, got 3"},
      {1, 0, 0, "", "expected exactly 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    // SetTop pads with nil, and those nils count as arguments because the checks go by the stack
    // height. An Error without a failure has empty text, which stands for success in the table.
    s.SetTop(c.top);
    EXPECT_EQ(s.CheckMinArgs(c.min).text(), c.minErr);
    EXPECT_EQ(s.CheckExactArgs(c.exact).text(), c.exactErr);
    EXPECT_EQ(s.GetTop(), c.top);
  }
}

// The specifications are walked in order and the first failure ends the walk: for 'p', 'five', 'x'
// the second predicate fails, so two checks are counted and 'x' is not examined.
TEST_F(HostFunctionTest, CheckArgsSpecifications) {
  int checks = 0;
  // Both predicates count their calls, so a case can tell where the walk stopped as well as what
  // it reported.
  auto isString = [&](State& st, int i) { ++checks; return st.GetType(i) == luajit::LuaType::String; };
  auto isNumber = [&](State& st, int i) { ++checks; return st.GetType(i) == luajit::LuaType::Number; };
  const std::vector<ArgSpec> specs = {
      {"path", "string", true, isString},
      {"mode", "number", false, isNumber},
      {"extra", "string", true, isString},
  };
  struct Case {
    const char* args;  // Lua expressions pushed as arguments
    std::string want;
    int checks;
  } cases[] = {
      {"", "missing argument 1: path", 0},
      {"'p'", "", 1},                      // optional second missing: done, third not looked at
      {"'p', nil", "missing argument 3: extra", 1},  // nil optional skips its check
      {"'p', 5, 'x'", "", 3},
      {"'p', 'five', 'x'", "argument 2 (mode) must be number", 2},
      {"5", "argument 1 (path) must be string", 1},
      {"nil", "argument 1 (path) must be string", 1},  // a required nil is checked
      {"'p', 5, 'x', {}, {}", "", 3},  // arguments beyond the list are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    s.SetTop(0);
    if (*c.args) run(std::string("return ") + c.args);
    checks = 0;
    EXPECT_EQ(s.CheckArgs(specs).text(), c.want);
    EXPECT_EQ(checks, c.checks);
  }
  s.SetTop(0);
  run("return 'p'");
  EXPECT_FALSE(s.CheckArgs({{"path", "string", true, isString}, {"mode", "number", false, isNumber}}));
  EXPECT_FALSE(s.CheckArgs({{"any", "value", true, nullptr}}));  // no predicate accepts any value
}

TEST_F(HostFunctionTest, ClosureWithoutItsKey) {
  ASSERT_FALSE(s.RegisterHostFunction("__f", [](State& st) { st.PushString("ran"); return 1; }));
  ASSERT_FALSE(s.RegisterHostFunction("__g", [](State& st) { st.PushString("ran"); return 1; }));
  // The closure's one upvalue is its registration key: replace it from Lua.
  EXPECT_EQ(pcall("debug.setupvalue(__f, 1, nil) return __f()"), "false|error: function pointer not found");
  EXPECT_EQ(pcall("debug.setupvalue(__g, 1, 'not a key') return __g()"),
            "false|error: function pointer not found");
  // The upvalue alone decides what runs: once "__k" carries the key of "__h", calling it gives
  // "ran" and not "k".
  ASSERT_FALSE(s.RegisterHostFunction("__h", [](State& st) { st.PushString("ran"); return 1; }));
  ASSERT_FALSE(s.RegisterHostFunction("__k", [](State& st) { st.PushString("k"); return 1; }));
  // A light userdata that is no key of the registry.
  EXPECT_EQ(pcall("local _, key = debug.getupvalue(__h, 1) "
                  "debug.setupvalue(__k, 1, key) return __k()"),
            "true|ran");
  // getupvalue returns a name and a value, and select keeps the value. Stored in a global, the key
  // outlives the Cleanup below, and it must not match the entry made for "__m" afterwards.
  ASSERT_FALSE(s.DoString("stolen = select(2, debug.getupvalue(__h, 1))"));
  State::Cleanup();
  ASSERT_FALSE(s.RegisterHostFunction("__m", [](State& st) { st.PushString("m"); return 1; }));
  EXPECT_EQ(pcall("debug.setupvalue(__m, 1, stolen) return __m()"),
            "false|error: function not found in registry");
}

// The frame holds the argument and the pushed string, so the claim of 5 is cut to 2 and the
// argument becomes the first result.
TEST_F(HostFunctionTest, ResultCountsAreClampedToTheFrame) {
  ASSERT_FALSE(s.RegisterHostFunction("__overclaims", [](State& st) {
    st.PushString("only");
    return 5;  // claims more results than the frame holds
  }));
  EXPECT_EQ(pcall("return select('#', __overclaims('arg'))"), "true|2");
  EXPECT_EQ(pcall("return __overclaims('arg')"), "true|arg,only");
}

// The refusal comes before any side effect: no value is pushed, no global is set and no entry is
// added.
TEST_F(HostFunctionTest, EmptyFunctionIsRefused) {
  Error err = s.RegisterHostFunction("__empty", luajit::HostFunction());
  EXPECT_EQ(err.text(), "cannot register an empty host function");
  EXPECT_EQ(s.GetTop(), 0);
  EXPECT_EQ(s.ExecuteWithResult("return __empty == nil").value(), HostValue(true));
  EXPECT_EQ(State::RegisteredFunctionCount(), 0u);
}
