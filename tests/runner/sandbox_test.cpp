// The execution protocol: __execute, exit, the HTTP response functions and the Response built
// from the response table.
#include <gtest/gtest.h>

#include "common/text.h"
#include "helpers.h"
#include "luajit/lua_error.h"
#include "runner/sandbox.h"
#include "support/cases.h"

using runner::ResponsePtr;

namespace {

// Each test gets its own state and its own sandbox, while the runs inside one test share them,
// which the tests on reuse and leftovers depend on. run hands back the raw result, ok insists on
// success, and eval goes around the executor to look at what an execution left in the globals.
class SandboxTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on with a state that
  // lacks the protocol functions.
  void SetUp() override {
    ASSERT_TRUE(L);
    Error err = sandbox.Setup(*L, false);
    ASSERT_FALSE(err) << err.text();
  }

  // The context belongs to this call and is released on return. A test that wants to fill it first
  // or inspect it afterwards passes its own to the other overload.
  Result<ResponsePtr> run(const std::string& code) {
    runner::ContextPtr ctx = runner::AcquireContext();
    return run(code, *ctx);
  }
  Result<ResponsePtr> run(const std::string& code, runner::Context& ctx) {
    // The source is compiled in a separate scratch state, so the state under test only ever
    // receives bytecode. A syntax error throws out of compile instead of coming back as a failed
    // Result.
    std::string bc = testutil::compile(code);
    // The height is compared with what was there before, not with zero, because a caller may
    // already have values on the stack. The check covers failed executions as well as successful
    // ones.
    const int top = L->GetTop();
    Result<ResponsePtr> r = sandbox.Execute(*L, bc, ctx);
    EXPECT_EQ(L->GetTop(), top) << "stack not restored";
    return r;
  }
  ResponsePtr ok(const std::string& code) {
    Result<ResponsePtr> r = run(code);
    if (!r.ok()) {
      ADD_FAILURE() << code << "\n-> " << r.error().text();
      // ADD_FAILURE does not stop the test, so callers that dereference the result at once still
      // need an object: they get a pooled response with default values.
      return runner::AcquireResponse();
    }
    return std::move(*r);
  }
  // This runs as plain code in the state, without a context or response table being set up for it.
  // On failure the caller gets a nil value, so its comparison is still well defined.
  HostValue eval(const std::string& code) {
    Result<HostValue> v = L->ExecuteWithResult(code);
    // The condition guards the message: error() is only asked for when there is an error.
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().text());
    return v.ok() ? *v : HostValue();
  }

  // Members are destroyed in reverse order, so the sandbox goes first, while the state it was set
  // up on still exists. Keep this order.
  luajit::ScopedState L;
  runner::Sandbox sandbox;
};

// One handler and the whole response expected from it. The headers are the complete map, not a
// subset, so a case expecting a dropped header simply leaves it out and fails if it shows up.
struct ProtocolCase {
  const char* name;
  const char* code;
  int status;
  HostValue body;
  StringMap headers;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }
};

// Every parameter runs on a fresh fixture, so a case that replaces the global response table or
// its headers cannot influence the next one.
class SandboxProtocol : public SandboxTest, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(SandboxProtocol, StatusHeadersAndBody) {
  const ProtocolCase& c = GetParam();
  ResponsePtr r = ok(c.code);
  EXPECT_EQ(r->Status, c.status);
  EXPECT_EQ(r->Body, c.body) << text::toText(r->Body);
  EXPECT_EQ(r->Headers, c.headers);
}

// exit yields the text __EXIT__ to whoever resumed the coroutine. From any call depth that ends
// the handler with a nil body and keeps earlier changes: status 201 and X-A stay, the later 500
// does not happen. Inside a coroutine the handler made itself, only that one is suspended and its
// resume returns the marker. Returning the same text counts as an exit too. A redirect also ends
// the handler, so X-After is missing. Status 404.9 is cut to 404, while a string or 1e300 leaves
// the default 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxProtocol,
    ::testing::Values(
        ProtocolCase{"NoReturn", "local x = 1", 200, HostValue(), {}},
        ProtocolCase{"ReturnsText", "return 'hello'", 200, HostValue("hello"), {}},
        ProtocolCase{"ReturnsNil", "return nil", 200, HostValue(), {}},
        ProtocolCase{"RedirectDefault",
                     "http_redirect('/login'); http_set_header('X-After', 'ran'); return 'after'", 302,
                     HostValue(), {{"Location", "/login"}}},
        ProtocolCase{"RedirectPermanent", "http_redirect('/new', 301)", 301, HostValue(), {{"Location", "/new"}}},
        ProtocolCase{"ExitKeepsEarlierChanges",
                     "http_set_status(201); http_set_header('X-A', 'a'); exit(); http_set_status(500); return 'no'",
                     201, HostValue(), {{"X-A", "a"}}},
        ProtocolCase{"ExitFromNestedCall",
                     "local function deep(n) if n == 0 then exit() end deep(n - 1) end; deep(10); return 'no'", 200,
                     HostValue(), {}},
        ProtocolCase{"ReturningExitMarker", "return '__EXIT__'", 200, HostValue(), {}},
        ProtocolCase{"YieldEndsHandlerWithValue", "coroutine.yield('yielded'); return 'no'", 200, HostValue("yielded"),
                     {}},
        ProtocolCase{"ExitInOwnCoroutineOnlySuspendsIt",
                     "local co = coroutine.create(function() exit(); error('resumed') end)\n"
                     "local ok, v = coroutine.resume(co)\n"
                     "return tostring(ok) .. ':' .. tostring(v) .. ':' .. coroutine.status(co)",
                     200, HostValue("true:__EXIT__:suspended"), {}},
        ProtocolCase{"NumberHeaderDropped", "http_set_header('X-N', 5); http_set_header('X-S', '5')", 200, HostValue(),
                     {{"X-S", "5"}}},
        ProtocolCase{"NonStringHeaderValuesDropped",
                     "http_set_header('X-B', true); http_set_header('X-T', {}); http_set_header('X-F', 1.5)", 200,
                     HostValue(), {}},
        ProtocolCase{"FractionalStatusTruncated", "__response.status = 404.9", 404, HostValue(), {}},
        ProtocolCase{"StringStatusIgnored", "__response.status = '404'", 200, HostValue(), {}},
        ProtocolCase{"HugeStatusIgnored", "__response.status = 1e300", 200, HostValue(), {}},
        ProtocolCase{"HeadersReplacedByArray", "__response.headers = {'a', 'b'}", 200, HostValue(), {}},
        ProtocolCase{"HeadersRemoved", "__response.headers = nil; http_set_header('X-New', 'v')", 200, HostValue(),
                     {{"X-New", "v"}}},
        ProtocolCase{"ResponseTableReplacedGlobally", "__response = {status = 500}; return 'x'", 200, HostValue("x"),
                     {}},
        ProtocolCase{"SendHtml", "return send_html('<p>')", 200, HostValue("<p>"), {{"Content-Type", "text/html; charset=utf-8"}}},
        ProtocolCase{"SendText", "return send_text('t')", 200, HostValue("t"), {{"Content-Type", "text/plain; charset=utf-8"}}},
        ProtocolCase{"SendXml", "return send_xml('<a/>')", 200, HostValue("<a/>"),
                     {{"Content-Type", "application/xml; charset=utf-8"}}},
        ProtocolCase{"SendJavascript", "return send_javascript('1')", 200, HostValue("1"),
                     {{"Content-Type", "application/javascript; charset=utf-8"}}},
        ProtocolCase{"SendCss", "return send_css('a{}')", 200, HostValue("a{}"), {{"Content-Type", "text/css; charset=utf-8"}}},
        ProtocolCase{"SendSvg", "return send_svg('<svg/>')", 200, HostValue("<svg/>"),
                     {{"Content-Type", "image/svg+xml; charset=utf-8"}}},
        ProtocolCase{"SendCsv", "return send_csv('a,b')", 200, HostValue("a,b"), {{"Content-Type", "text/csv; charset=utf-8"}}},
        ProtocolCase{"SendBinaryDefault", "return send_binary('\\0\\1')", 200, HostValue(std::string("\0\1", 2)),
                     {{"Content-Type", "application/octet-stream"}}},
        ProtocolCase{"SendBinaryType", "return send_binary('x', 'image/png')", 200, HostValue("x"),
                     {{"Content-Type", "image/png"}}},
        ProtocolCase{"SendJsonTable", "return send_json({a = 1})", 200, HostValue(Map{{"a", HostValue(1)}}),
                     {{"Content-Type", "application/json"}}},
        ProtocolCase{"ContentTypeThenText", "http_set_content_type('text/html'); return 'x'", 200, HostValue("x"),
                     {{"Content-Type", "text/html"}}},
        ProtocolCase{"ReturnsSequence", "return {1, 2, 3}", 200, HostValue(IntArray{1, 2, 3}), {}},
        ProtocolCase{"ReturnsEmptyTable", "return {}", 200, HostValue(Map{}), {}},
        ProtocolCase{"ReturnsBoolean", "return true", 200, HostValue(true), {}},
        ProtocolCase{"ReturnsFunction", "return function() end", 200, HostValue(), {}}),
    support::CaseName());

TEST_F(SandboxTest, HandlerErrorKeepsMessageAndIsWrapped) {
  Result<ResponsePtr> r = run("local x = 1\nerror('boom happened')");
  ASSERT_FALSE(r.ok());
  // The text carries the executor's prefix, while errors::as reaches the LuaError inside, whose
  // message and line can be read separately. rfind with position 0 is a test for a prefix.
  const std::string& t = r.error().text();
  EXPECT_EQ(t.rfind("script execution failed: ", 0), 0u) << t;
  EXPECT_NE(t.find("boom happened"), std::string::npos) << t;
  const luajit::LuaError* le = errors::as<luajit::LuaError>(r.error());
  ASSERT_NE(le, nullptr);
  EXPECT_NE(le->Message.find("boom happened"), std::string::npos);
  EXPECT_EQ(le->Line, 2) << le->Message;
}

TEST_F(SandboxTest, ErrorWithoutPositionGetsNone) {
  // Level 0 tells Lua's error function not to put a position in front of the message, so there is
  // nothing to take a line from and Line stays 0.
  Result<ResponsePtr> r = run("error('plain', 0)");
  ASSERT_FALSE(r.ok());
  const luajit::LuaError* le = errors::as<luajit::LuaError>(r.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->Message, "plain");
  EXPECT_EQ(le->Line, 0);
}

TEST_F(SandboxTest, StateStaysUsableAfterAFailure) {
  ASSERT_FALSE(run("error('first')").ok());
  ResponsePtr r = ok("return 'second'");
  EXPECT_EQ(r->Body, HostValue("second"));
  // eval runs after the execution has ended, so this sees the globals as the executor left them.
  EXPECT_EQ(eval("return __ctx == nil and __response == nil"), HostValue(true));
}

TEST_F(SandboxTest, HandlersInSequenceOnOneStateEachEndTheirOwnWay) {
  // Loaded handlers and their coroutines are reused between executions, so every way a
  // handler can end must leave the next execution clean.
  struct Step {
    const char* code;
    bool fails;
    HostValue body;
  };
  // The text of the first step comes back after an exit, an error and a yield, so a handler seen
  // before must still start from its beginning. The last step counts its arguments and expects 0:
  // nothing passed around by the earlier exits or yields may arrive as a parameter.
  const Step steps[] = {
      {"return 'first'", false, HostValue("first")},
      {"local function f() exit() end; f(); return 'no'", false, HostValue()},
      {"return 'after exit'", false, HostValue("after exit")},
      {"error('boom')", true, HostValue()},
      {"return 'after error'", false, HostValue("after error")},
      {"coroutine.yield('yielded'); return 'no'", false, HostValue("yielded")},
      {"return 'first'", false, HostValue("first")},
      {"return select('#', ...)", false, HostValue(0)},
  };
  for (const Step& step : steps) {
    Result<ResponsePtr> r = run(step.code);
    // This must be fatal: the body is read only from a successful result, and a wrong outcome
    // makes the remaining steps meaningless. The body of a failing step is never looked at.
    ASSERT_EQ(r.ok(), !step.fails) << step.code;
    if (r.ok()) {
      EXPECT_EQ((*r)->Body, step.body) << step.code;
    }
  }
}

TEST_F(SandboxTest, AReusedHandlerRunsInTheGlobalsAgain) {
  // The handler moves itself to another environment; its next run must see the globals.
  const std::string code = "local seen = marker; marker = true; setfenv(1, {}); return seen == nil";
  // In the first run marker is nil, so seen is nil and the result is true; marker is then set in
  // the globals before the environment changes. The second run finds marker set and returns false.
  // Had the empty environment stuck to the handler, marker would be nil again and the result true.
  // The final comparison uses only a local, so it also works in the empty environment.
  EXPECT_EQ(ok(code)->Body, HostValue(true));
  EXPECT_EQ(ok(code)->Body, HostValue(false));
}

TEST_F(SandboxTest, ManyDistinctHandlersEachRunTheirOwnCode) {
  // More handlers than the state keeps loaded: the oldest must be loaded again, never mixed up.
  for (int round = 0; round < 2; ++round) {
    // Each handler returns its own index, so running the wrong loaded chunk shows as a wrong body.
    // When handler 0 comes up again in the second round, 299 others have run in between.
    for (int i = 0; i < 300; ++i) {
      EXPECT_EQ(ok("return " + std::to_string(i))->Body, HostValue(i)) << i;
    }
  }
}

TEST_F(SandboxTest, HandlersReplacingBuiltinsDoNotBreakTheExecutor) {
  // The assignments hit the shared globals and stay for the rest of the test. Exit, environment
  // lookup and error reporting must therefore not depend on finding these names in the globals
  // when they are called.
  ok("coroutine = nil; error = nil; type = nil; pairs = nil");
  EXPECT_EQ(ok("exit()")->Body, HostValue());
  // The default is returned only while no value exists for A, which this line takes for granted.
  EXPECT_EQ(ok("return env_get('A', 'dflt')")->Body, HostValue("dflt"));
  Result<ResponsePtr> failing = run("local x = nil; return x.field");
  ASSERT_FALSE(failing.ok());
  // The engine's own message has to survive, not be replaced by a second error raised while
  // reporting the first.
  EXPECT_NE(failing.error().text().find("attempt to index"), std::string::npos) << failing.error().text();
}

// Pushes a few values and then fails, the way a pusher meets a value it cannot convert.
class FailingPusher final : public runner::ContextPusher {
 public:
  // Two values are on the stack when the error is returned, and the pusher does not remove them:
  // cleaning up is left to the executor.
  Error Push(luajit::State& L) override {
    L.PushString("half");
    L.CreateTable(0, 0);
    return errors::New("cannot push this");
  }
};

TEST_F(SandboxTest, AFailingContextPushLeavesTheStackAsItWas) {
  runner::ContextPtr ctx = runner::AcquireContext();
  FailingPusher pusher;
  // The context holds only the address of this local, so the pusher has to live through the run.
  ctx->Pusher = &pusher;
  L->PushString("caller's");
  // The stack holds one value before the call and must hold one after it; with the string and the
  // table left behind it would be three, and the check in run would fail. The handler itself is
  // not reached, since its context could not be pushed.
  Result<ResponsePtr> r = run("return 'never'", *ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "script execution failed: cannot push this");
  EXPECT_EQ(L->ToString(-1), "caller's");
}

TEST_F(SandboxTest, BadBytecodeFailsToLoad) {
  runner::ContextPtr ctx = runner::AcquireContext();
  const int top = L->GetTop();
  // Execute is called directly because run would compile its argument first, and text that is not
  // bytecode could not get through.
  Result<ResponsePtr> r = sandbox.Execute(*L, "not bytecode", *ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("failed to load bytecode: ", 0), 0u) << r.error().text();
  EXPECT_EQ(L->GetTop(), top);
  // Empty bytecode has a fixed message, so the whole text is compared. For the broken bytecode
  // above only the prefix is, as the rest is the loader's own wording.
  Result<ResponsePtr> empty = sandbox.Execute(*L, "", *ctx);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "failed to load bytecode: empty bytecode");
}

TEST_F(SandboxTest, ContextIsVisibleDuringExecutionOnly) {
  runner::ContextPtr ctx = runner::AcquireContext();
  ctx->Set("name", HostValue("ada"));
  ctx->Set("params", HostValue(StringMap{{"id", "7"}}));
  // Both names must refer to the same table, since Lua compares tables by identity. The nested
  // lookup shows that a string map stored by the host arrives as a table with string keys.
  Result<ResponsePtr> r = run("return __ctx.name .. ':' .. ctx.params.id .. ':' .. tostring(__ctx == ctx)", *ctx);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*r)->Body, HostValue("ada:7:true"));
  // The host's context values survive the execution unchanged.
  EXPECT_EQ(ctx->Values.size(), 2u);
  ASSERT_NE(ctx->Get("name"), nullptr);
  EXPECT_EQ(*ctx->Get("name"), HostValue("ada"));
  // __ctx and __response are cleared, ctx stays until the next execution.
  EXPECT_EQ(eval("return __ctx == nil and __response == nil and ctx.name == 'ada'"), HostValue(true));
}

TEST_F(SandboxTest, EachExecutionStartsWithAFreshResponseTable) {
  // The returned response is released at the end of this statement, so the next execution may get
  // the same pooled object. Both the Lua table and the host object must start clean for the checks
  // below to hold.
  ok("http_set_header('X-First', '1'); __response.metadata.k = 'v'; http_set_status(418)");
  ResponsePtr r = ok("return 'b'");
  EXPECT_EQ(r->Status, 200);
  EXPECT_TRUE(r->Headers.empty());
  EXPECT_TRUE(r->Metadata.empty());
}

TEST_F(SandboxTest, CookiesKeepOrderAndSkipTablesWithoutName) {
  ResponsePtr r = ok(R"lua(
    local c = __response.cookies
    c[#c + 1] = { name = "first", value = "1", path = "//a/./b/../c", domain = "example.org",
                  http_only = true, secure = true, max_age = 3.7 }
    c[#c + 1] = { value = "no name" }
    c[#c + 1] = { name = "", value = "empty name" }
    c[#c + 1] = "not a table"
    c[#c + 1] = { name = "second", value = 2, http_only = "yes", max_age = 60 }
    c[#c + 1] = { name = 5 }
  )lua");
  // Of six entries two remain. Dropped are the ones with no name, an empty name, the number 5 as
  // name, and the plain string, and the survivors keep their relative order.
  ASSERT_EQ(r->Cookies.size(), 2u);
  const http::Cookie& a = r->Cookies[0];
  EXPECT_EQ(a.name, "first");
  EXPECT_EQ(a.value, "1");
  // The doubled slash becomes one, the dot segment disappears, and b is removed by the two dots
  // after it: //a/./b/../c ends as /a/c.
  EXPECT_EQ(a.path, "/a/c");
  EXPECT_EQ(a.domain, "example.org");
  EXPECT_TRUE(a.httpOnly);
  EXPECT_TRUE(a.secure);
  // The fraction is cut off, not rounded: 3.7 gives 3.
  EXPECT_EQ(a.maxAge, 3);
  const http::Cookie& b = r->Cookies[1];
  EXPECT_EQ(b.name, "second");
  EXPECT_EQ(b.value, "");  // a number is not a cookie value
  // Only a real boolean switches the flag on; the text "yes" is truthy in Lua but does not count
  // here.
  EXPECT_FALSE(b.httpOnly);
  EXPECT_EQ(b.maxAge, 60);
}

TEST_F(SandboxTest, CookiesAsMapAreIgnored) {
  // The cookie itself is well formed, but it sits under the key x rather than at an array index.
  ResponsePtr r = ok("__response.cookies = { x = { name = 'a', value = 'b' } }");
  EXPECT_TRUE(r->Cookies.empty());
}

// A browser keeps a cookie with an empty value and no lifetime as a session cookie: deleting
// takes Max-Age=0, and an Expires in the past for clients that only read that.
TEST_F(SandboxTest, DeletedCookiesExpireAtOnce) {
  ResponsePtr r = ok("cookie_delete('theme', '/app') cookie_set('kept', 'v', { expires = 0 })");
  ASSERT_EQ(r->Cookies.size(), 2u);
  const std::string deleted = r->Cookies[0].toHeader();
  EXPECT_EQ(deleted.rfind("theme=;", 0), 0u) << deleted;
  for (const char* attr : {"; Path=/app", "; Max-Age=0", "; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "; Secure", "; HttpOnly"}) {
    EXPECT_NE(deleted.find(attr), std::string::npos) << attr << " in " << deleted;
  }
  // An expires of 0 in cookie_set means no lifetime at all, so neither attribute is written and
  // the cookie lasts for the session. Deletion must not end up in this form.
  const std::string kept = r->Cookies[1].toHeader();
  EXPECT_EQ(kept.find("Max-Age"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("Expires"), std::string::npos) << kept;
}

TEST_F(SandboxTest, SessionChangesAndFlashReachTheResponse) {
  ResponsePtr r = ok(R"lua(
    __response.session.__clear_all = true
    __response.session.user = "ada"
    __response.session.old = "__DELETE__"
    http_set_metadata("flash", "overridden")
    http_set_metadata("trace", 7)
    __response.flash.notice = "saved"
  )lua");
  // The clear and delete markers are handed on as ordinary entries next to the user: building the
  // response does not act on them.
  EXPECT_EQ(r->SessionData.size(), 3u);
  EXPECT_EQ(r->SessionData["__clear_all"], HostValue(true));
  EXPECT_EQ(r->SessionData["user"], HostValue("ada"));
  EXPECT_EQ(r->SessionData["old"], HostValue("__DELETE__"));
  EXPECT_EQ(r->Metadata["trace"], HostValue(7));
  // A flash table with entries takes the flash key of the metadata, so the text set by the script
  // is replaced. Other metadata keys, such as trace, are untouched.
  EXPECT_EQ(r->Metadata["flash"], HostValue(Map{{"notice", HostValue("saved")}}));
}

TEST_F(SandboxTest, EmptyFlashLeavesMetadataAlone) {
  // The counterpart of the override above: with no flash entries, the value the script stored
  // under that key stays.
  ResponsePtr r = ok("http_set_metadata('flash', 'kept')");
  EXPECT_EQ(r->Metadata["flash"], HostValue("kept"));
}

TEST_F(SandboxTest, GlobalsOfTheSandbox) {
  EXPECT_EQ(eval("return type(__execute) == 'function' and type(exit) == 'function'"), HostValue(true));
  EXPECT_EQ(eval("return type(__active_sqlite_connections) == 'table' and next(__active_sqlite_connections) == nil"),
            HostValue(true));
  EXPECT_EQ(eval("return type(http_redirect) == 'function' and type(env_get) == 'function'"), HostValue(true));
  EXPECT_EQ(eval("return type(__env_get) == 'function' and type(__env_set) == 'function'"), HostValue(true));
}

TEST_F(SandboxTest, ExecutorCalledDirectlyReturnsResultAndResponse) {
  // The executor takes the handler, the context and the response table, and returns the body
  // followed by that same table. The status written by http_set_status must land in resp, so 200
  // turns into 204, and the identity check rules out a copy.
  HostValue v = eval(R"lua(
    local resp = { status = 200, headers = {} }
    local body, out = __execute(function() http_set_status(204); return 'r' end, { a = 1 }, resp)
    return { body, out.status, out == resp }
  )lua");
  EXPECT_EQ(v, HostValue(Array{HostValue("r"), HostValue(204), HostValue(true)}));
}

TEST(SandboxSetup, VerboseLogsModulesInOrder) {
  // The capture has to exist before Setup runs, because it collects lines only while it is alive.
  testutil::LogCapture log;
  luajit::ScopedState L;
  runner::Sandbox sb;
  ASSERT_FALSE(sb.Setup(*L, true));
  std::string all = log.all();
  size_t http = all.find("Loaded http.lua");
  size_t env = all.find("Loaded env.lua");
  size_t sandbox = all.find("Loading sandbox.lua");
  // These checks must come before the comparisons: npos is the largest size_t, so a missing
  // sandbox line would otherwise still count as coming after env.
  ASSERT_NE(http, std::string::npos) << all;
  ASSERT_NE(env, std::string::npos) << all;
  ASSERT_NE(sandbox, std::string::npos) << all;
  EXPECT_LT(http, env);
  EXPECT_LT(env, sandbox);
}

TEST(SandboxSetup, QuietWithoutVerbose) {
  // The capture switches debug logging on, so the silence checked here comes from the verbose
  // argument and not from the log level.
  testutil::LogCapture log;
  luajit::ScopedState L;
  runner::Sandbox sb;
  ASSERT_FALSE(sb.Setup(*L, false));
  EXPECT_FALSE(log.has("Loaded")) << log.all();
}

TEST(SandboxSetup, CoreModuleTableOrder) {
  const auto& mods = runner::coreModules();
  ASSERT_EQ(mods.size(), 15u);
  std::string names;
  // Names, order and the globals flag are folded into one string, plus for true and minus for
  // false, so one comparison covers all three. Every entry ends in a space, and so does the
  // expected text.
  for (const auto& m : mods) names += std::string(m.name) + (m.definesGlobals ? "+" : "-") + " ";
  EXPECT_EQ(names,
            "http+ cookie+ session+ csrf+ render+ json+ sqlite- fs+ util+ string- table- crypto+ time- math- env+ ");
}

TEST(SandboxModules, TableModuleBecomesGlobal) {
  luajit::ScopedState L;
  ASSERT_FALSE(runner::loadModule(*L, "mymod", "return { answer = 42 }", false));
  // The table returned by the module is found under the module's name, although its source assigns
  // no global.
  Result<HostValue> v = L->ExecuteWithResult("return mymod.answer");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, HostValue(42));
  EXPECT_EQ(L->GetTop(), 0);
}

TEST(SandboxModules, FailingModuleReportsItsFileName) {
  luajit::ScopedState L;
  Error err = runner::loadModule(*L, "broken", "local x = 1\nerror('bad module')", true);
  ASSERT_TRUE(err);
  const luajit::LuaError* le = errors::as<luajit::LuaError>(err);
  ASSERT_NE(le, nullptr) << err.text();
  EXPECT_EQ(le->File, "broken.lua");
  EXPECT_EQ(le->Line, 2);
  // Lua itself would report "broken.lua:2: bad module"; the position has been split off into File
  // and Line, leaving the bare message.
  EXPECT_EQ(le->Message, "bad module");
  // This source fails while being compiled, whereas the one before failed while running. The stack
  // check at the end covers both ways of failing.
  Error syntax = runner::loadModule(*L, "syntax", "return {", false);
  ASSERT_TRUE(syntax);
  EXPECT_EQ(L->GetTop(), 0);
}

TEST(BuildResponse, NonMapResponseGivesDefaults) {
  // An integer array stands where the response map belongs. It is ignored, but the body is a
  // separate argument and still gets through.
  ResponsePtr r = runner::buildResponse(HostValue(IntArray{1, 2}), HostValue("body"));
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, HostValue("body"));
  EXPECT_TRUE(r->Headers.empty());
}

// The cases of the normal form itself are the cookie path tests in tests/common.
TEST(BuildResponse, CookiePathsAreNormalisedAndAnEmptyOneIsLeftOut) {
  const std::pair<const char*, const char*> cases[] = {
      // A separator is kept as given: the response then refuses the cookie rather than send it
      // with a path the script did not write.
      {"//a/./b/", "/a/b/"}, {"/x;Secure", "/x;Secure"}, {"rel", "/rel"}, {"", ""}};
  for (const auto& [in, want] : cases) {
    Map cookie{{"name", HostValue("c")}, {"path", HostValue(in)}};
    ResponsePtr r = runner::buildResponse(HostValue(Map{{"cookies", HostValue(Array{HostValue(cookie)})}}), HostValue());
    // An empty path drops only the path, not the cookie, so one cookie is expected in every case.
    // The check is fatal because the next line indexes the list.
    ASSERT_EQ(r->Cookies.size(), 1u) << in;
    EXPECT_EQ(r->Cookies[0].path, want) << in;
  }
}

TEST(ResponsePool, ReleasedResponsesComeBackReset) {
  // Kept only to compare addresses: once the inner scope ends, the object belongs to the pool
  // again and must not be used through this pointer.
  runner::Response* raw = nullptr;
  {
    ResponsePtr r = runner::AcquireResponse();
    raw = r.get();
    r->Status = 500;
    r->Body = HostValue("x");
    r->Headers["A"] = "b";
    r->Metadata["m"] = HostValue(1);
    r->SessionData["s"] = HostValue(1);
    r->Cookies.push_back(http::Cookie{});
  }
  ResponsePtr again = runner::AcquireResponse();
  // Without this check the ones below could pass on a newly made response and would say nothing
  // about the reset.
  EXPECT_EQ(again.get(), raw);  // reused
  EXPECT_EQ(again->Status, 200);
  EXPECT_TRUE(again->Body.isNil());
  EXPECT_TRUE(again->Headers.empty());
  EXPECT_TRUE(again->Metadata.empty());
  EXPECT_TRUE(again->SessionData.empty());
  EXPECT_TRUE(again->Cookies.empty());
  // Only one cookie was added, yet there must be room for at least four: a reset empties the list
  // but leaves storage ready for the next use.
  EXPECT_GE(again->Cookies.capacity(), 4u);
}

TEST(ContextPool, ReleasedContextsComeBackEmpty) {
  runner::Context* raw = nullptr;
  // Declared outside the inner scope so that it outlives the context pointing at it.
  http::Request req;
  {
    runner::ContextPtr c = runner::AcquireContext();
    raw = c.get();
    c->Set("k", HostValue("v"));
    c->RequestCtx = &req;
    // GetBuffer returns a reference, so this writes into the context's own buffer, which must be
    // empty again for the next user.
    c->GetBuffer() = "scratch";
    EXPECT_EQ(c->Get("missing"), nullptr);
  }
  runner::ContextPtr again = runner::AcquireContext();
  EXPECT_EQ(again.get(), raw);
  EXPECT_TRUE(again->Values.empty());
  // A pointer left over here would tie the next execution to the request of an earlier one.
  EXPECT_EQ(again->RequestCtx, nullptr);
  EXPECT_TRUE(again->GetBuffer().empty());
}

}  // namespace
