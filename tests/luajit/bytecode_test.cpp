/*
 * Exercises running Lua code through the fixture's state s, from source strings, files,
 * precompiled bytecode and direct calls. Source is either run at once or left on the stack as a
 * function for a later call, while compiled bytecode is a plain string that can be loaded again,
 * also into another state. An Error that tests false means success; a failure from the engine
 * carries a LuaError with context, code and position, which luaErr digs out. Many tests park a
 * value at the bottom of the stack first, so that the height afterwards shows whether an operation
 * cleaned up after itself. The tests share s within their own body, so SetTop and Pop between
 * steps matter for the indexes that follow.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/text.h"
#include "lua_fixture.h"
#include "support/temp_dir.h"

using luajit::LuaError;

namespace {

// Uses EXPECT_NE because the ASSERT macros need a function returning void. When no LuaError is
// found, the static empty one is returned, so the caller's field checks still run and fail without
// touching a null pointer. The result can refer into err, so err must stay alive while it is used.
const LuaError& luaErr(const Error& err) {
  const LuaError* e = errors::as<LuaError>(err);
  static const LuaError none{};
  EXPECT_NE(e, nullptr) << "not a LuaError: " << err.text();
  return e ? *e : none;
}


}  // namespace

// Runs the same checks over each way to load or run source, with syntax, runtime and missing-file
// failures. The contexts show which layer reports: the file functions add the path in parentheses,
// and ExecuteWithResult reports under Execute.
TEST_F(LuaTest, LoadAndRunFailuresCarryContextAndCode) {
  const std::string missing = "/nonexistent/dir/x.lua";
  support::TempDir dir("qm-luajit");
  const std::string bad = dir.write("bad.lua", "local = 1");
  const std::string boom = dir.write("boom.lua", "\nerror('file boom')");
  struct Case {
    const char* label;
    std::function<Error(luajit::State&)> op;
    // Compared as a whole, while messagePart need only occur somewhere in the message, since the
    // rest of the wording belongs to the engine.
    std::string context;
    int code;
    std::string messagePart;
  } cases[] = {
      {"LoadString syntax", [](auto& st) { return st.LoadString("x = = 1"); }, "LoadString",
       luajit::kErrSyntax, "unexpected symbol"},
      {"DoString syntax", [](auto& st) { return st.DoString("x = = 1"); }, "DoString",
       luajit::kErrSyntax, "unexpected symbol"},
      {"DoString runtime", [](auto& st) { return st.DoString("error('boom')"); }, "DoString",
       luajit::kErrRun, "boom"},
      {"LoadFile missing", [&](auto& st) { return st.LoadFile(missing); },
       "LoadFile(" + missing + ")", luajit::kErrFile, "cannot open"},
      {"LoadFile syntax", [&](auto& st) { return st.LoadFile(bad); }, "LoadFile(" + bad + ")",
       luajit::kErrSyntax, "near '='"},
      {"DoFile missing", [&](auto& st) { return st.DoFile(missing); }, "DoFile(" + missing + ")",
       luajit::kErrFile, "cannot open"},
      {"DoFile runtime", [&](auto& st) { return st.DoFile(boom); }, "DoFile(" + boom + ")",
       luajit::kErrRun, "file boom"},
      {"Execute runtime", [](auto& st) { return st.Execute("return nil + 1").error(); }, "Execute",
       luajit::kErrRun, "attempt to perform arithmetic"},
      {"ExecuteWithResult syntax", [](auto& st) { return st.ExecuteWithResult("return )").error(); },
       "Execute", luajit::kErrSyntax, "unexpected symbol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A marker below the operation: a failure has to leave exactly this one value, with neither a
    // half-loaded chunk nor the error message above it.
    s.PushString("below");
    Error err = c.op(s);
    ASSERT_TRUE(err);
    const LuaError& e = luaErr(err);
    EXPECT_EQ(e.Context, c.context);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_NE(e.Message.find(c.messagePart), std::string::npos) << e.Message;
    // Nothing is wrapped around the error at this level, so both texts match in full.
    EXPECT_EQ(err.text(), e.Error());
    EXPECT_EQ(s.GetTop(), 1);
    EXPECT_EQ(s.ToString(1), "below");
    s.SetTop(0);
  }
}

TEST_F(LuaTest, RuntimeErrorPosition) {
  Error err = s.DoString("local x = 1\n\nerror('third line')");
  const LuaError& e = luaErr(err);
  EXPECT_EQ(e.Line, 3);
  // Finding the prefix at offset 0 with rfind is a starts-with test. A chunk loaded from a string
  // is named by the engine after its source, in the form [string "..."].
  EXPECT_EQ(e.File.rfind("[string \"", 0), 0u) << e.File;
  // The position has been split off into File and Line, so the message holds just the text given
  // to error.
  EXPECT_EQ(e.Message, "third line");
  EXPECT_NE(e.StackTrace.find("stack traceback"), std::string::npos);
  // Only the first line is compared in full, because more text follows the newline.
  EXPECT_EQ(err.text().rfind(e.File + ":3 [DoString] third line (code=2)\n", 0), 0u) << err.text();
}

TEST_F(LuaTest, ErrorSurvivesWrapping) {
  // Two layers of wrapping go around the engine's error; the lookup has to pass through both and
  // still find the fields unchanged.
  Error err = errors::wrap("outer", errors::wrap("middle", s.DoString("error('deep')")));
  const LuaError* e = errors::as<LuaError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Message, "deep");
  EXPECT_EQ(e->Context, "DoString");
}

TEST_F(LuaTest, LoadStringPushesWithoutRunning) {
  // Loading leaves the compiled chunk on the stack as a function. The assignment to ran inside it
  // would show up as a global if the chunk had been run too early.
  ASSERT_FALSE(s.LoadString("ran = true return 5"));
  EXPECT_EQ(s.GetTop(), 1);
  EXPECT_TRUE(s.IsFunction(-1));
  s.GetGlobal("ran");
  EXPECT_TRUE(s.IsNil(-1));
  // Removes the nil read from ran, so that the chunk is on top again, where Call expects the
  // function when there are no arguments.
  s.Pop(1);
  ASSERT_FALSE(s.Call(0, 1));
  EXPECT_EQ(s.ToNumber(-1), 5);
}

TEST_F(LuaTest, DoStringStopsAtZeroByte) {
  // The length 21 is 5 characters of code, the zero byte and 15 more characters. Without it the
  // std::string would end at the zero and the test would prove nothing. Success shows that the
  // error call behind the zero was not run.
  ASSERT_FALSE(s.DoString(std::string("a = 1\0 error('never')", 21)));
  s.GetGlobal("a");
  EXPECT_EQ(s.ToNumber(-1), 1);
  s.Pop(1);
  EXPECT_EQ(s.GetTop(), 0);
}

TEST_F(LuaTest, ExecuteResults) {
  s.PushString("below");
  // Execute returns the number of results and leaves them on the stack: with the marker at 1, the
  // three results take 2 to 4, so 'two' is at index 3.
  auto n = s.Execute("return 1, 'two', {3}");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(s.GetTop(), 4);
  EXPECT_EQ(s.ToString(3), "two");
  // Drops the three results but keeps the marker, so the next call, which returns nothing, must
  // end at height 1.
  s.SetTop(1);
  n = s.Execute("local x = 1");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(s.GetTop(), 1);
}

// ExecuteWithResult hands back the first result as a host value, or nil if there is none, and
// takes everything it pushed off the stack. It fails both when the code fails and when the result
// has no host form, such as a function.
TEST_F(LuaTest, ExecuteWithResult) {
  struct Case {
    const char* code;
    bool ok;
    HostValue want;
    const char* err;
  } cases[] = {
      {"return 'first', 'second'", true, "first", ""},
      {"local x = 1", true, HostValue(), ""},
      {"return {a = 1}", true, Map{{"a", 1}}, ""},
      {"return print", false, HostValue(), "unsupported type: function"},
      {"error('bad', 0)", false, HostValue(), "[Execute] bad (code=2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    s.PushNumber(1);
    auto v = s.ExecuteWithResult(c.code);
    EXPECT_EQ(v.ok(), c.ok);
    // Errors are compared by prefix only, over the length of c.err, since text from the engine may
    // go on after the code.
    if (v.ok()) EXPECT_EQ(*v, c.want);
    else EXPECT_EQ(v.error().text().substr(0, std::string(c.err).size()), c.err);
    EXPECT_EQ(s.GetTop(), 1);
    s.SetTop(0);
  }
}

TEST_F(LuaTest, BatchExecuteJoinsStatements) {
  // The statements see each other's globals in order: a is 1, b is 2, and joining both numbers as
  // text gives "12".
  ASSERT_FALSE(s.BatchExecute({"a = 1", "b = a + 1", "c = a .. b"}));
  EXPECT_EQ(s.ExecuteWithResult("return c").value(), HostValue("12"));
  Error err = s.BatchExecute({"x = 1", "error('second', 0)"});
  // The context shows that the batch runs through DoString, not under a name of its own.
  EXPECT_EQ(luaErr(err).Context, "DoString");
  EXPECT_EQ(luaErr(err).Message, "second");
  // An empty batch is a success, not an error.
  EXPECT_FALSE(s.BatchExecute(std::vector<std::string>{}));
}

TEST_F(LuaTest, PackagePaths) {
  // Backslashes are turned into forward slashes, while the quotes and the newline must reach Lua
  // unchanged. A value pasted into Lua source without escaping would break on them.
  ASSERT_FALSE(s.SetPackagePath("C:\\libs\\?.lua;/a \"quoted\"/?.lua\n"));
  EXPECT_EQ(s.ExecuteWithResult("return package.path").value(),
            HostValue("C:/libs/?.lua;/a \"quoted\"/?.lua\n"));
  // The new entry goes behind the existing path with a semicolon between, and gets the same slash
  // conversion. The old path ends in a newline, which is why the semicolon follows one.
  ASSERT_FALSE(s.AddPackagePath("\\more\\?.lua"));
  EXPECT_EQ(s.ExecuteWithResult("return package.path").value(),
            HostValue("C:/libs/?.lua;/a \"quoted\"/?.lua\n;/more/?.lua"));
  EXPECT_EQ(s.GetTop(), 0);
}

// A call takes the function and its arguments off the stack. On success the requested results
// replace them; on failure nothing does, so the height returns to what it was below the function.
TEST_F(LuaTest, CallLeavesResultsOrHeightBelowFunction) {
  ASSERT_FALSE(s.DoString("function add(a, b) return a + b, 'extra' end"));
  s.PushString("below");
  s.GetGlobal("add");
  s.PushNumber(2);
  s.PushNumber(3);
  // Asking for one result drops 'extra': the marker and 5 make a height of 2.
  ASSERT_FALSE(s.Call(2, 1));
  EXPECT_EQ(s.GetTop(), 2);
  EXPECT_EQ(s.ToNumber(-1), 5);
  s.Pop(1);
  s.GetGlobal("add");
  s.PushNumber(2);
  ASSERT_TRUE(s.Call(1, luajit::kMultRet));  // nil arithmetic fails
  EXPECT_EQ(s.GetTop(), 1);
  s.GetGlobal("add");
  s.PushString("x");
  s.PushNumber(1);
  Error err = s.Call(2, -1);
  // The context quotes the argument and result counts as passed, with -1 meaning that all results
  // are wanted.
  EXPECT_EQ(luaErr(err).Context, "Call(2,-1)");
  EXPECT_EQ(luaErr(err).Code, luajit::kErrRun);
  EXPECT_EQ(s.GetTop(), 1);
  s.GetGlobal("add");
  s.PushNumber(1);
  s.PushNumber(1);
  ASSERT_FALSE(s.Call(2, luajit::kMultRet));
  // With all results kept, the marker, the sum 2 and 'extra' make three values.
  EXPECT_EQ(s.GetTop(), 3);
}

// CallGlobal looks up the function, pushes host values as arguments and collects all results into
// an array, leaving the stack as it found it on success and on failure.
TEST_F(LuaTest, CallGlobal) {
  ASSERT_FALSE(s.DoString("function f(a, b) return a, b, print, nil end  notfn = 5"));
  s.PushString("below");
  auto r = s.CallGlobal("f", {1, Map{{"k", "v"}}});
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The function print has no host form and becomes nil here, where ExecuteWithResult would fail.
  // The nil returned last keeps its place, so four results give four elements.
  EXPECT_EQ(*r, (Array{1, Map{{"k", "v"}}, HostValue(), HostValue()}));
  EXPECT_EQ(s.GetTop(), 1);

  // A function that returns nothing gives an empty array, not an array holding a nil.
  auto none = s.CallGlobal("print");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  struct Case {
    const char* name;
    std::vector<HostValue> args;
    std::string want;
  } cases[] = {
      {"notfn", {}, "global 'notfn' is not a function"},
      {"missing", {}, "global 'missing' is not a function"},
  };
  for (const auto& c : cases) {
    auto bad = s.CallGlobal(c.name, std::span<const HostValue>(c.args));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text(), c.want);
    EXPECT_EQ(s.GetTop(), 1);
  }

  HostValue deep = Map{};
  // Running up to and including the limit wraps the empty map limit + 1 times, which is past the
  // allowed depth.
  for (int i = 0; i <= luajit::kMaxConversionDepth; ++i) deep = Map{{"n", deep}};
  // The first argument converts and the second does not, so the function and argument 1 are
  // already on the stack when the push fails and have to be removed again.
  auto badArg = s.CallGlobal("f", {1, deep});
  ASSERT_FALSE(badArg.ok());
  EXPECT_EQ(badArg.error().text(),
            fmt::format("failed to push argument 2: value nesting deeper than {} levels",
                        luajit::kMaxConversionDepth));
  EXPECT_EQ(s.GetTop(), 1);

  ASSERT_FALSE(s.DoString("function fails() error('nope', 0) end"));
  auto failed = s.CallGlobal("fails", {1, 2, 3});
  ASSERT_FALSE(failed.ok());
  // Three arguments were passed and all results requested, hence 3 and -1. The Lua function
  // ignores the surplus arguments, as Lua allows.
  EXPECT_EQ(luaErr(failed.error()).Context, "Call(3,-1)");
  EXPECT_EQ(luaErr(failed.error()).Message, "nope");
  EXPECT_EQ(s.GetTop(), 1);
}

// Compiles once and runs the same string several ways. The chunk returns two values, and the
// requested count decides how many remain: 1 leaves 42, 2 leaves 'second' at index 2 as well, and
// the variants without a count leave none.
TEST_F(LuaTest, BytecodeRoundTrip) {
  auto bc = s.CompileBytecode("local a, b = ... return 40 + 2, 'second'", "roundtrip");
  ASSERT_TRUE(bc.ok()) << bc.error().text();
  // Compiling gives back a string only; the function it was made from is gone from the stack.
  EXPECT_EQ(s.GetTop(), 0);
  ASSERT_FALSE(bc->empty());
  EXPECT_EQ((*bc)[0], '\x1b');  // the engine's binary chunk signature
  ASSERT_FALSE(s.LoadBytecode(*bc, "roundtrip"));
  EXPECT_EQ(s.GetTop(), 1);
  ASSERT_FALSE(s.RunBytecodeWithResults(1));
  EXPECT_EQ(s.GetTop(), 1);
  EXPECT_EQ(s.ToNumber(-1), 42);
  s.SetTop(0);
  ASSERT_FALSE(s.LoadAndRunBytecodeWithResults(*bc, "roundtrip", 2));
  EXPECT_EQ(s.GetTop(), 2);
  EXPECT_EQ(s.ToString(2), "second");
  s.SetTop(0);
  ASSERT_FALSE(s.LoadAndRunBytecode(*bc, "roundtrip"));
  EXPECT_EQ(s.GetTop(), 0);
  // The name given at load time need not match the one used when compiling.
  ASSERT_FALSE(s.LoadBytecode(*bc, "x"));
  ASSERT_FALSE(s.RunBytecode());
  EXPECT_EQ(s.GetTop(), 0);
}

// Bytecode is plain data and not tied to the state that made it. Called without arguments, the
// chunk sees nil in the dots and falls back to its default text.
TEST_F(LuaTest, BytecodeLoadsIntoAnotherState) {
  auto bc = s.CompileBytecode("return ... or 'no args'", "other");
  ASSERT_TRUE(bc.ok());
  luajit::ScopedState other;
  ASSERT_FALSE(other->LoadAndRunBytecodeWithResults(*bc, "other", 1));
  EXPECT_EQ(other->ToString(-1), "no args");
}

TEST_F(LuaTest, LargeBytecodeGrowsBuffer) {
  std::string code = "local t = {}\n";
  // Each round adds an assignment with its own string constant, so the bytecode outgrows 8192
  // bytes and has to be gathered in more than one piece or a larger buffer.
  for (int i = 0; i < 400; ++i) code += fmt::format("t[{}] = 'value number {}'\n", i, i);
  code += "return #t, t[399]";
  auto bc = s.CompileBytecode(code, "large");
  ASSERT_TRUE(bc.ok());
  EXPECT_GT(bc->size(), 8192u);
  ASSERT_FALSE(s.LoadAndRunBytecodeWithResults(*bc, "large", 2));
  // The keys run from 0 to 399, but Lua's length counts from 1, so it gives 399 and not 400.
  EXPECT_EQ(s.ToNumber(1), 399);
  EXPECT_EQ(s.ToString(2), "value number 399");
}

// The name given to the compiler appears as the error's file exactly as written, without the
// [string "..."] form that source strings get. The error call is on the second line of the code.
TEST_F(LuaTest, CompiledChunkCarriesName) {
  auto bc = s.CompileBytecode("local x = 1\nerror('named')", "routes/users/GET.lua");
  ASSERT_TRUE(bc.ok());
  Error err = s.LoadAndRunBytecode(*bc, "routes/users/GET.lua");
  const LuaError& e = luaErr(err);
  EXPECT_EQ(e.File, "routes/users/GET.lua");
  EXPECT_EQ(e.Line, 2);
  EXPECT_EQ(e.Message, "named");
  EXPECT_EQ(e.Context, "LoadAndRunBytecode(routes/users/GET.lua)");
  EXPECT_EQ(e.Code, luajit::kErrRun);
  EXPECT_EQ(s.GetTop(), 0);
}

TEST_F(LuaTest, BytecodeFailures) {
  // Compiles without trouble and fails only when run, so one chunk serves for the load and the run
  // failures. Level 0 keeps Lua from adding a position to the message.
  auto goodBc = s.CompileBytecode("error('at run', 0)", "h");
  ASSERT_TRUE(goodBc.ok());
  // Begins with the same first byte as real bytecode, so a look at that byte alone would not
  // reject it.
  const std::string garbage = "\x1bLJ\x02garbage bytes here";
  struct Case {
    const char* label;
    std::function<Error(luajit::State&)> op;
    // Tells the two kinds of failure apart: empty input is refused with a plain error that holds
    // no LuaError, while the others come from the engine with context and code.
    bool lua;
    std::string text;  // the plain text, or the LuaError context
    int code;
  } cases[] = {
      {"load empty", [](auto& st) { return st.LoadBytecode("", "e"); }, false, "empty bytecode", 0},
      {"run empty", [](auto& st) { return st.LoadAndRunBytecode("", "e"); }, false, "empty bytecode", 0},
      {"run empty results", [](auto& st) { return st.LoadAndRunBytecodeWithResults("", "e", 1); },
       false, "empty bytecode", 0},
      {"load garbage", [&](auto& st) { return st.LoadBytecode(garbage, "junk"); }, true,
       "LoadBytecode(junk)", luajit::kErrSyntax},
      {"load random", [&](auto& st) { return st.LoadBytecode("\x01\x02\x03", "rnd"); }, true,
       "LoadBytecode(rnd)", luajit::kErrSyntax},
      {"source is not bytecode", [&](auto& st) { return st.LoadBytecode("return 1", "src"); }, true,
       "LoadBytecode(src)", luajit::kErrSyntax},
      {"truncated", [&](auto& st) { return st.LoadBytecode(goodBc->substr(0, goodBc->size() / 2), "half"); },
       true, "LoadBytecode(half)", luajit::kErrSyntax},
      {"and-run garbage", [&](auto& st) { return st.LoadAndRunBytecode(garbage, "junk"); }, true,
       "LoadAndRunBytecode(junk)", luajit::kErrSyntax},
      {"and-run failure", [&](auto& st) { return st.LoadAndRunBytecode(*goodBc, "h"); }, true,
       "LoadAndRunBytecode(h)", luajit::kErrRun},
      {"with results failure",
       [&](auto& st) { return st.LoadAndRunBytecodeWithResults(*goodBc, "h", 2); }, true,
       "LoadAndRunBytecodeWithResults(h, nresults=2)", luajit::kErrRun},
      {"with results garbage",
       [&](auto& st) { return st.LoadAndRunBytecodeWithResults(garbage, "g", -1); }, true,
       "LoadAndRunBytecodeWithResults(g, nresults=-1)", luajit::kErrSyntax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    s.PushString("below");
    Error err = c.op(s);
    ASSERT_TRUE(err);
    const LuaError* e = errors::as<LuaError>(err);
    if (c.lua) {
      ASSERT_NE(e, nullptr) << err.text();
      EXPECT_EQ(e->Context, c.text);
      EXPECT_EQ(e->Code, c.code);
    } else {
      EXPECT_EQ(e, nullptr);
      EXPECT_EQ(err.text(), c.text);
    }
    EXPECT_EQ(s.GetTop(), 1);
    s.SetTop(0);
  }
  // RunBytecode errors name the result count.
  ASSERT_FALSE(s.LoadBytecode(*goodBc, "h"));
  // The failed run has to take the loaded function with it, which leaves the stack empty.
  Error err = s.RunBytecodeWithResults(3);
  EXPECT_EQ(luaErr(err).Context, "RunBytecode(nresults=3)");
  EXPECT_EQ(s.GetTop(), 0);
  // The chunk is loaded again because the run before used it up.
  ASSERT_FALSE(s.LoadBytecode(*goodBc, "h"));
  EXPECT_EQ(luaErr(s.RunBytecode()).Context, "RunBytecode(nresults=0)");
}

TEST_F(LuaTest, CompileFailureIsWrapped) {
  s.PushString("below");
  // The context LoadString shows that compiling starts by loading the source. The added prefix
  // changes the text of the error, but the LuaError inside stays reachable.
  auto bc = s.CompileBytecode("this is not lua", "name");
  ASSERT_FALSE(bc.ok());
  const LuaError& e = luaErr(bc.error());
  EXPECT_EQ(e.Context, "LoadString");
  EXPECT_EQ(e.Code, luajit::kErrSyntax);
  EXPECT_EQ(bc.error().text(), "failed to load string: " + e.Error());
  EXPECT_EQ(s.GetTop(), 1);
}

TEST_F(LuaTest, CompileAndRunThreshold) {
  // Below 1024 bytes the code runs as a source string, from 1024 on as named bytecode: the
  // chunk name in the error position tells which path ran.
  for (size_t size : {1023u, 1024u, 4000u}) {
    SCOPED_TRACE(size);
    const std::string tail = "\nerror('sized')";
    std::string code = "--" + std::string(size - 2 - tail.size(), 'x') + tail;
    ASSERT_EQ(code.size(), size);
    Error err = s.CompileAndRun(code, "big.lua");
    ASSERT_TRUE(err);
    const LuaError& e = luaErr(err);
    if (size < 1024) {
      EXPECT_EQ(e.Context, "DoString");
      EXPECT_EQ(err.text().rfind("[string", 0), 0u) << err.text();
    } else {
      EXPECT_EQ(e.Context, "LoadAndRunBytecode(big.lua)");
      EXPECT_EQ(e.File, "big.lua");
      EXPECT_EQ(err.text().rfind("execution error: big.lua:2 ", 0), 0u) << err.text();
    }
    EXPECT_EQ(s.GetTop(), 0);
  }
  // 2007 bytes take the bytecode path, so the syntax error shows up while compiling and gets a
  // different prefix from an error at run time.
  std::string longBad = std::string(2000, ' ') + "x = = 1";
  Error err = s.CompileAndRun(longBad, "bad.lua");
  EXPECT_EQ(err.text().rfind("compile error: failed to load string: ", 0), 0u) << err.text();
  // The first and the last statement set the same global, so 7 shows that the long code was run to
  // its end.
  std::string ok = "result = 0 " + std::string(2000, ' ') + " result = 7";
  ASSERT_FALSE(s.CompileAndRun(ok, "ok.lua"));
  EXPECT_EQ(s.ExecuteWithResult("return result").value(), HostValue(7));
}
