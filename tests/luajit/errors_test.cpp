/*
 * Pins down how the value on top of a Lua stack becomes a LuaError with file, line, message,
 * context, code and trace, and how that struct is printed as text. Several tests push a value, ask
 * the state for the error and then check the stack height, since these readers must leave the
 * stack as they found it. The others cover the traceback, also with a damaged debug table, and the
 * message formatting of PushError.
 */
#include <string>

#include "lua_fixture.h"

using luajit::LuaError;

// An empty stack is valid input: a fixed message and the given context come back, and the other
// fields stay empty or zero.
TEST_F(LuaTest, ErrorInfoEmptyStack) {
  LuaError e = s.GetErrorInfo("Ctx");
  EXPECT_EQ(e.Message, "unknown error (empty stack)");
  EXPECT_EQ(e.Context, "Ctx");
  EXPECT_EQ(e.File, "");
  EXPECT_EQ(e.Line, 0);
  EXPECT_EQ(e.Code, 0);
  EXPECT_EQ(e.StackTrace, "");
  EXPECT_EQ(s.GetTop(), 0);
}

// The text is split at its first two colons into file, line and message. The line is read as a
// leading integer, so "-3x" gives -3. If it reads as 0, the whole text stays the message but the
// file is still set. An empty piece before either colon means no position at all, so "a.lua::empty
// piece" has no file.
TEST_F(LuaTest, ErrorInfoMessageAnalysis) {
  struct Case {
    std::string text, file;
    int line;
    std::string message;
  } cases[] = {
      {"no colon here", "", 0, "no colon here"},
      {"single: colon", "", 0, "single: colon"},
      {":leading:colon", "", 0, ":leading:colon"},
      {"[string \"x = 1\"]:12: \t boom here \n", "[string \"x = 1\"]", 12, "boom here"},
      {"file.lua:notanumber: msg", "file.lua", 0, "file.lua:notanumber: msg"},
      {"C:\\path\\x.lua:3: msg", "C", 0, "C:\\path\\x.lua:3: msg"},
      {"a.lua: 7 : spaced", "a.lua", 7, "spaced"},
      {"a.lua:\t-3x: signed", "a.lua", -3, "signed"},
      {"a.lua:+4: plus", "a.lua", 4, "plus"},
      {"a.lua::empty piece", "", 0, "a.lua::empty piece"},
      {"a.lua:5:", "a.lua", 5, ""},
      {"x:1:y:2: nested", "x", 1, "y:2: nested"},
      {"", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    s.PushString(c.text);
    LuaError e = s.GetErrorInfo("Test");
    EXPECT_EQ(e.File, c.file);
    EXPECT_EQ(e.Line, c.line);
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Context, "Test");
    EXPECT_EQ(e.Code, 0);
    EXPECT_EQ(s.GetTop(), 1);  // not popped
    s.Pop(1);
  }
}

// A table has no text form and gives an empty message, not the empty-stack one.
TEST_F(LuaTest, ErrorInfoNonStringValues) {
  s.NewTable();
  LuaError e = s.GetErrorInfo("T");
  EXPECT_EQ(e.Message, "");
  EXPECT_EQ(s.GetTop(), 1);
  s.PushNumber(42);
  e = s.GetErrorInfo("T");
  EXPECT_EQ(e.Message, "42");
  EXPECT_EQ(s.GetType(-1), luajit::LuaType::Number);  // the caller's value is not converted
}

TEST_F(LuaTest, CreateLuaErrorSetsCode) {
  s.PushString("f.lua:2: bad");
  LuaError e = s.CreateLuaError(luajit::kErrRun, "Call(0,0)");
  EXPECT_EQ(e.Code, 2);
  EXPECT_EQ(e.File, "f.lua");
  EXPECT_EQ(e.Line, 2);
  EXPECT_EQ(e.Message, "bad");
  EXPECT_NE(e.StackTrace.find("stack traceback"), std::string::npos) << e.StackTrace;
}

// The position appears only with both a file and a nonzero line, and the code only when nonzero.
// An empty message keeps the space on each side of it, hence the double space in the LoadString
// case.
TEST(LuaErrorText, Parts) {
  struct Case {
    LuaError e;
    std::string want;
  } cases[] = {
      {{2, "boom", "f.lua", 3, "", "DoString"}, "f.lua:3 [DoString] boom (code=2)"},
      {{3, "", "", 0, "", "LoadString"}, "[LoadString]  (code=3)"},
      {{0, "msg", "f.lua", 0, "", ""}, "msg"},
      {{0, "msg", "", 9, "", "X"}, "[X] msg"},
      {{1, "msg", "f", 1, "trace\nline", ""}, "f:1 msg (code=1)\ntrace\nline"},
      {{0, "", "", 0, "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Error(), c.want);
}

TEST_F(LuaTest, StackTraceLeavesStack) {
  s.PushString("keep");
  std::string trace = s.GetStackTrace();
  EXPECT_EQ(trace.rfind("stack traceback:", 0), 0u) << trace;
  EXPECT_EQ(s.GetTop(), 1);
  EXPECT_EQ(s.ToString(-1), "keep");
}

// The damage is done to globals, so each case gets its own state. A traceback function that raises
// yields an empty string, and the error does not escape.
TEST_F(LuaTest, StackTraceWithoutDebugLibrary) {
  struct Case {
    const char* setup;
    const char* want;
  } cases[] = {
      {"debug = nil", "debug table not available"},
      {"debug = {traceback = 1}", "debug.traceback not available"},
      {"debug = {traceback = function() error('no') end}", ""},
  };
  for (const auto& c : cases) {
    luajit::ScopedState st;
    ASSERT_FALSE(st->DoString(c.setup));
    st->PushNumber(1);
    EXPECT_EQ(st->GetStackTrace(), c.want) << c.setup;
    EXPECT_EQ(st->GetTop(), 1);
  }
}

TEST_F(LuaTest, PushErrorFormats) {
  // Without arguments the text is pushed as it stands, so braces are not placeholders. A host
  // function can return the -1 directly to raise the pushed message.
  EXPECT_EQ(s.PushError("plain {} text"), -1);
  EXPECT_EQ(s.ToString(-1), "plain {} text");
  EXPECT_EQ(s.PushError("fs.read_file: {} ({})", "denied", 13), -1);
  EXPECT_EQ(s.ToString(-1), "fs.read_file: denied (13)");
  EXPECT_EQ(s.GetTop(), 2);
}
