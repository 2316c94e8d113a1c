#pragma once
// State: the handle of one LuaJIT engine state and its value stack. Everything the rest of the
// program does with Lua goes through it: stack and table operations, conversion between
// HostValue and Lua values, loading and running source and bytecode, and host functions.
//
// A State is a plain pointer wrapper: copies refer to the same engine state. The State returned
// by New owns the engine state until Close; the transient States handed to host functions own
// nothing. Primitives are unprotected (an engine error inside them is an ordinary Lua error);
// loading, running and calling are protected and return errors carrying a LuaError.
#include <fmt/format.h>

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/host_value.h"
#include "common/result.h"
#include "luajit/host_function.h"
#include "luajit/interrupt.h"
#include "luajit/lua_error.h"
#include "luajit/lua_type.h"
#include "luajit/table_builder.h"
#include "luajit/zstring.h"

struct lua_State;

namespace luajit {

// Pseudo-indices and status codes, equal to the engine's own.
inline constexpr int kRegistryIndex = -10000;
inline constexpr int kEnvironIndex = -10001;
inline constexpr int kGlobalsIndex = -10002;
constexpr int UpvalueIndex(int i) noexcept { return kGlobalsIndex - i; }
inline constexpr int kMultRet = -1;  // "all results" for Call and friends

inline constexpr int kStatusOK = 0;
inline constexpr int kStatusYield = 1;
inline constexpr int kErrRun = 2;
inline constexpr int kErrSyntax = 3;
inline constexpr int kErrMem = 4;
inline constexpr int kErrErr = 5;
inline constexpr int kErrFile = 6;

// Nesting limit of PushValue/ToValue/ToTable; deeper structures fail with an error.
inline constexpr int kMaxConversionDepth = 100;

class State {
 public:
  State() noexcept = default;
  explicit State(lua_State* l) noexcept : L(l) {}

  // ---- creation and end -------------------------------------------------------------------
  // A fresh engine state, with the standard libraries unless openLibs is false. The result
  // tests false (L == nullptr) when the engine cannot create a state.
  static State New(bool openLibs = true);
  // Closes the engine state and sets L to null; harmless when already closed.
  void Close();
  // For a state that must not be touched again (a call left by CallInterruptible's signal):
  // gives back all of its memory, the JIT's machine code included, without running any of
  // its code, and sets L to null.
  void Abandon();
  // Releases every host function registration of the whole process (all states).
  static void Cleanup();
  explicit operator bool() const noexcept { return L != nullptr; }

  // ---- stack ------------------------------------------------------------------------------
  int GetTop() const;
  void SetTop(int index);
  void PushCopy(int index);
  void Pop(int n);  // Pop(0) changes nothing
  void Remove(int index);
  void Insert(int index);  // moves the top value to index, shifting the values above up
  // Index above 0 or a pseudo-index: unchanged; otherwise top + index + 1.
  int absIndex(int index) const;
  // Makes room for n more values; false when the stack cannot grow.
  bool CheckStack(int n);

  // ---- types and scalar reads ---------------------------------------------------------------
  LuaType GetType(int index) const;  // LuaType::None beyond the top
  bool IsNil(int index) const;       // "none" is not nil
  bool IsBoolean(int index) const;
  bool IsTable(int index) const;
  bool IsFunction(int index) const;
  bool IsNumber(int index) const;  // numbers and numeric strings
  bool IsString(int index) const;  // strings and numbers
  bool ToBoolean(int index) const;
  double ToNumber(int index) const;  // 0 when not convertible
  // Exact bytes of a string; a number converts in place to its string; else "".
  std::string ToString(int index);
  // As ToString without the copy; valid while the value stays on the stack.
  std::string_view ToStringView(int index);
  void* ToUserdata(int index) const;  // full or light userdata address, else null
  // The identity of a table, function or userdata (for comparison only), else null.
  const void* ToPointer(int index) const;

  // ---- pushes -----------------------------------------------------------------------------
  void PushNil();
  void PushBoolean(bool b);
  void PushNumber(double n);
  void PushString(std::string_view s);  // bytes and length exact
  void PushLightUserdata(void* p);
  // A plain C function: no registration, for hot paths (metamethods). It must not let a C++
  // exception escape, and fails by RaiseError with only trivially destructible locals alive.
  using CFunction = int (*)(lua_State*);
  void PushCFunction(CFunction fn);
  // Raises the value on top as a Lua error; never returns.
  [[noreturn]] void RaiseError();

  // ---- tables, fields, globals -------------------------------------------------------------
  void CreateTable(int narr, int nrec);
  void NewTable();
  void GetTable(int index);  // pops key, pushes t[key]
  void SetTable(int index);  // pops value and key, t[key] = value
  void RawGet(int index);    // as GetTable/SetTable without metamethods
  void RawSet(int index);
  void RawGetI(int index, int n);  // pushes t[n], no metamethods
  void RawSetI(int index, int n);  // pops a value into t[n], no metamethods
  bool Next(int index);      // pops key; pushes next key and value, or false at the end
  void GetField(int index, ZString name);
  void SetField(int index, ZString name);
  int GetTableLength(int index) const;  // border of a table, byte length of a string
  void GetGlobal(ZString name);
  void SetGlobal(ZString name);
  void SetMetatable(int index);  // pops a table or nil
  bool GetMetatable(int index);  // pushes the metatable and true, or nothing and false
  // Pops the top value into the registry and returns the reference that finds it again.
  int Ref();
  void PushRef(int ref);  // [.. registry[ref]]
  void Unref(int ref);    // the reference may be handed out again
  // Makes the globals table the environment of the function at index (false: not a function
  // whose environment can be set).
  bool SetGlobalsEnvironment(int index);

  // Field readers: push t[name], read it, pop it; the stack is unchanged afterwards.
  std::string GetFieldString(int index, ZString name, std::string_view def);
  double GetFieldNumber(int index, ZString name, double def);
  bool GetFieldBool(int index, ZString name, bool def);  // only a real boolean counts
  // ToTable of t[name] and true; nil and false when not a table or not convertible.
  std::pair<HostValue, bool> GetFieldTable(int index, ZString name);

  // ---- walkers ------------------------------------------------------------------------------
  // visit(position, state) for t[1..GetTableLength] with t[i] on top; stops on false.
  // visit must leave the stack as it found it.
  template <class F>
  void ForEachArray(int index, F&& visit) {
    using Fn = std::remove_reference_t<F>;
    forEachArray(
        index, [](void* f, int i, State& s) { return static_cast<bool>((*static_cast<Fn*>(f))(i, s)); },
        const_cast<void*>(static_cast<const void*>(&visit)));
  }
  // visit(key text, value text) for entries whose key and value are both strings or numbers
  // (numbers as their Lua text); engine order; stops on false. The views are valid during
  // the visit only.
  template <class F>
  void ForEachTableKV(int index, F&& visit) {
    using Fn = std::remove_reference_t<F>;
    forEachTableKV(
        index,
        [](void* f, std::string_view k, std::string_view v) {
          return static_cast<bool>((*static_cast<Fn*>(f))(k, v));
        },
        const_cast<void*>(static_cast<const void*>(&visit)));
  }

  // ---- checked readers -------------------------------------------------------------------------
  Result<std::string> SafeToString(int index);  // "value at index %d is not a string"
  Result<double> SafeToNumber(int index);       // "value at index %d is not a number"
  Result<HostValue> SafeToTable(int index);     // "value at index %d is not a table"

  // ---- errors -----------------------------------------------------------------------------------
  // Analyses the error value on top (not popped): position prefix, message, trace, context.
  LuaError GetErrorInfo(std::string_view context);
  LuaError CreateLuaError(int code, std::string_view context);
  std::string GetStackTrace();  // debug.traceback(); the stack is unchanged
  // Pushes the message and returns -1: the failure result of a host function.
  int PushError(std::string_view message);
  template <class... Args>
    requires(sizeof...(Args) > 0)
  int PushError(fmt::format_string<Args...> f, Args&&... args) {
    return PushError(std::string_view(fmt::format(f, std::forward<Args>(args)...)));
  }

  // ---- conversion between HostValue and Lua ---------------------------------------------------
  // Pushes exactly one value; on failure nothing is pushed.
  ::Error PushValue(const HostValue& value);
  // Converts the value at index; the stack is unchanged. Tables become maps (length 0) or an
  // array kind chosen by sampling; whole numbers within 32 bits become integers.
  Result<HostValue> ToValue(int index);
  Result<HostValue> ToTable(int index);
  // Pushes a new empty table and returns a builder bound to it.
  TableBuilder NewTableBuilder();

  // ---- loading and running ----------------------------------------------------------------------
  // Failures return an Error whose payload is a LuaError (errors::as<LuaError>); the error
  // value is popped and the stack is as before (a failed call has consumed the function and
  // its arguments).
  ::Error LoadString(ZString code);  // pushes the compiled chunk
  ::Error LoadFile(ZString path);    // pushes the compiled chunk
  ::Error DoString(ZString code);
  ::Error DoFile(ZString path);
  Result<int> Execute(ZString code);  // results stay on the stack; returns their count
  Result<HostValue> ExecuteWithResult(ZString code);  // first result; stack unchanged
  ::Error BatchExecute(std::span<const std::string> statements);
  ::Error BatchExecute(std::initializer_list<std::string> statements);
  ::Error SetPackagePath(std::string_view path);
  ::Error AddPackagePath(std::string_view path);

  // ---- calling -------------------------------------------------------------------------------
  // Calls the function below the nargs arguments on top; nresults kMultRet keeps all.
  ::Error Call(int nargs, int nresults);
  // Calls the global function name with the arguments; returns all results converted
  // (a result that does not convert is nil). The stack is unchanged afterwards.
  Result<Array> CallGlobal(ZString name, std::initializer_list<HostValue> args = {});
  Result<Array> CallGlobal(ZString name, std::span<const HostValue> args);

  // Call, which another thread may stop through the token (see luajit/interrupt.h). When
  // token.abandoned is set afterwards the engine state was left mid-trace: Abandon it.
  ::Error CallInterruptible(int nargs, int nresults, Interruptible& token);

  // ---- bytecode ------------------------------------------------------------------------------
  // Compiles code (up to its first zero byte) to the engine's bytecode; the stack is
  // unchanged. name becomes the chunk name shown in error positions and traces.
  Result<std::string> CompileBytecode(ZString code, ZString name);
  // Pushes the function loaded from bytecode; "empty bytecode" for empty input. Source text
  // is refused: only the engine's binary chunks load here.
  ::Error LoadBytecode(std::string_view bytecode, ZString name);
  ::Error RunBytecode();                          // calls the function on top, no results
  ::Error RunBytecodeWithResults(int nresults);  // calls the function on top
  ::Error LoadAndRunBytecode(std::string_view bytecode, ZString name);
  ::Error LoadAndRunBytecodeWithResults(std::string_view bytecode, ZString name, int nresults);
  // Below 1024 bytes runs code with DoString; otherwise compiles then runs the bytecode.
  ::Error CompileAndRun(const std::string& code, ZString name);

  // ---- host functions --------------------------------------------------------------------------
  // Registers fn process-wide and pushes its native closure (one value).
  ::Error PushHostFunction(HostFunction fn);
  // PushHostFunction, then stores the closure as the global name.
  ::Error RegisterHostFunction(ZString name, HostFunction fn);
  // Sets the global to nil; the registration stays until Cleanup.
  void UnregisterHostFunction(ZString name);
  // Number of live registrations in the process-wide registry.
  static size_t RegisteredFunctionCount();

  // Argument checks for host functions.
  ::Error CheckMinArgs(int n);    // "expected at least %d arguments, got %d"
  ::Error CheckExactArgs(int n);  // "expected exactly %d arguments, got %d"
  ::Error CheckArgs(std::span<const ArgSpec> specs);
  ::Error CheckArgs(std::initializer_list<ArgSpec> specs);

  // ---- limits ------------------------------------------------------------------------------
  // Wraps the standard functions that call back into Lua from C so that recursion through
  // them fails with "C stack overflow" instead of running off the end of the thread's stack.
  // Run once on a fresh state, before scripts copy those functions.
  ::Error GuardCStack();

  // ---- memory ------------------------------------------------------------------------------
  // Caps the bytes the engine may hold in this state (0: no cap). An allocation that would
  // pass it fails, and the script that made it gets the engine's "not enough memory" error;
  // until TakeMemoryRefusal, an eighth more is allowed (so a caught error can be handled).
  void SetMemoryLimit(size_t bytes);
  // True when an allocation was refused since the last call (the script may have caught the
  // error, leaving its garbage behind).
  bool TakeMemoryRefusal();
  void CollectGarbage();
  // Stops or restarts the incremental collector (a state's setup makes little garbage).
  void SetCollecting(bool on);
  size_t MemoryBytes() const;  // bytes the engine has allocated

  lua_State* L = nullptr;  // the engine state; null once closed

 private:
  void forEachArray(int index, bool (*visit)(void*, int, State&), void* ctx);
  void forEachTableKV(int index, bool (*visit)(void*, std::string_view, std::string_view),
                      void* ctx);
};

// True when the calling thread has less native stack left than one guarded call into Lua may
// need.
bool CStackLow();

}  // namespace luajit

#include "luajit/scoped_state.h"  // IWYU pragma: export
