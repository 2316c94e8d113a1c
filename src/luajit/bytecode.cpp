// Loading and running source and bytecode, protected calls. Every engine failure becomes an
// Error carrying a LuaError whose Context names the operation; the error value is popped.
#include <cstdlib>
#include <cstring>

#include "luajit/detail/engine.h"
#include "luajit/state.h"
#include "luajit/template_keys.h"

namespace luajit {
namespace {

constexpr size_t kInitialBytecodeCapacity = 1024;
// Measured in bytes of source and tested with a strict less-than in CompileAndRun: 1023 bytes run
// directly as source, 1024 go through bytecode.
constexpr size_t kCompileThreshold = 1024;

// The common failure exit: analyse the error value on top, pop it, wrap the record.
Error fail(State& s, int status, std::string_view context) {
  // The record must be built before the pop, since it is read from the value on top. The text is
  // likewise taken before e is moved into the payload.
  LuaError e = s.CreateLuaError(status, context);
  s.Pop(1);
  std::string text = e.Error();
  return Error::withPayload(std::move(text), std::move(e));
}

// Source compiled to bytecode carries the caller's name (a script path or a label) as a
// file-style chunk name, so error positions and traces point at the script; the engine
// shortens long names from the front, keeping the file name.
std::string chunkName(const char* name) {
  std::string out = "@";
  out.append(name);
  return out;
}

// Builds a double-quoted Lua literal that reads back as the same bytes, so a path can be spliced
// into source run by DoString. A zero byte becomes \000 and so cannot end the C string early.
std::string luaQuote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned: with a signed char, bytes from 0x80 up would be negative and fall under the
  // control-character test. As it is, UTF-8 passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Lua reads up to three decimal digits after a backslash, hence the padding. Byte 1
          // followed by the character 2 gives \0012, read as byte 1 and then 2; unpadded, \12
          // would be a newline.
          out.append(fmt::format("\\{:03d}", static_cast<int>(c)));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string forwardSlashes(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

}  // namespace

// Compiles without running: on success the chunk is left on the stack as a function, ready for
// Call.
Error State::LoadString(ZString code) {
  const int status = luaL_loadstring(L, code.c_str());
  if (status != 0) return fail(*this, status, "LoadString");
  return {};
}

Error State::LoadFile(ZString path) {
  const int status = luaL_loadfile(L, path.c_str());
  if (status != 0) return fail(*this, status, fmt::format("LoadFile({})", path.c_str()));
  return {};
}

Error State::DoString(ZString code) {
  const int status = do_string(L, code.c_str());
  if (status != 0) return fail(*this, status, "DoString");
  return {};
}

Error State::DoFile(ZString path) {
  const int status = do_file(L, path.c_str());
  if (status != 0) return fail(*this, status, fmt::format("DoFile({})", path.c_str()));
  return {};
}

// Returns how many values the code left above the entry height. They stay on the stack, and the
// caller has to pop them.
Result<int> State::Execute(ZString code) {
  const int base = lua_gettop(L);
  const int status = execute_with_results(L, code.c_str(), true);
  if (status != 0) return fail(*this, status, "Execute");
  return lua_gettop(L) - base;
}

Result<HostValue> State::ExecuteWithResult(ZString code) {
  const int base = lua_gettop(L);
  Result<int> n = Execute(code);
  if (!n.ok()) {
    lua_settop(L, base);
    return n.error();
  }
  if (*n == 0) return HostValue();
  // The first result sits just above the old top: with base 3 it is slot 4. It must be converted
  // before the stack is cut back, which then drops it and any further results, even when the
  // conversion failed.
  Result<HostValue> v = ToValue(base + 1);
  lua_settop(L, base);
  return v;
}

// Joins the statements into one chunk, so {"a=1", "b=2"} runs as "a=1; b=2". A local declared in
// one is visible in the later ones, and a syntax error in any of them keeps them all from running.
Error State::BatchExecute(std::span<const std::string> statements) {
  std::string code;
  for (size_t i = 0; i < statements.size(); ++i) {
    if (i) code.append("; ");
    code.append(statements[i]);
  }
  return DoString(code);
}

Error State::BatchExecute(std::initializer_list<std::string> statements) {
  return BatchExecute(std::span<const std::string>(statements.begin(), statements.size()));
}

Error State::SetPackagePath(std::string_view path) {
  return DoString("package.path = " + luaQuote(forwardSlashes(path)));
}

Error State::AddPackagePath(std::string_view path) {
  // The separator goes inside the quoted text: lib\?.lua runs as package.path = package.path ..
  // ";lib/?.lua".
  return DoString("package.path = package.path .. " + luaQuote(";" + forwardSlashes(path)));
}

// Expects the function below its nargs arguments. lua_pcall removes them all either way, leaving
// the results or a single error value, which fail pops; after an error nothing of the call
// remains.
Error State::Call(int nargs, int nresults) {
  const int status = lua_pcall(L, nargs, nresults, 0);
  if (status != 0) return fail(*this, status, fmt::format("Call({},{})", nargs, nresults));
  return {};
}

Result<Array> State::CallGlobal(ZString name, std::initializer_list<HostValue> args) {
  return CallGlobal(name, std::span<const HostValue>(args.begin(), args.size()));
}

Result<Array> State::CallGlobal(ZString name, std::span<const HostValue> args) {
  lua_getfield(L, LUA_GLOBALSINDEX, name.c_str());  // [.. f]
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return errors::format("global '{}' is not a function", name.c_str());
  }
  // The results will start in the function's own slot, so this index marks both where to read them
  // and where to cut the stack back.
  const int fnIndex = lua_gettop(L);
  if (!lua_checkstack(L, static_cast<int>(args.size()) + 1)) {
    lua_pop(L, 1);
    return errors::format("too many arguments for '{}': {}", name.c_str(), args.size());
  }
  for (size_t k = 0; k < args.size(); ++k) {
    if (Error err = PushValue(args[k])) {
      // Drops the function together with the arguments pushed so far.
      lua_settop(L, fnIndex - 1);
      return errors::wrap(fmt::format("failed to push argument {}", k + 1), err);
    }
  }
  if (Error err = Call(static_cast<int>(args.size()), LUA_MULTRET)) return err;
  const int top = lua_gettop(L);
  Array results;
  // With fnIndex 5 and three results, top is 7 and the count 3. With no results top is 4, the
  // count is 0 and the loop is skipped.
  results.reserve(static_cast<size_t>(top - fnIndex + 1));
  for (int i = fnIndex; i <= top; ++i) {
    Result<HostValue> v = ToValue(i);
    // A result that cannot be converted becomes an empty HostValue instead of failing the call, so
    // the later ones keep their positions.
    results.push_back(v.ok() ? std::move(v).value() : HostValue());
  }
  lua_settop(L, fnIndex - 1);
  return results;
}

// Compiles the source without running it and returns the dumped bytes. The length comes from
// strlen, so source stops at its first zero byte.
Result<std::string> State::CompileBytecode(ZString code, ZString name) {
  const char* src = code.c_str();
  const int status = luaL_loadbuffer(L, src, std::strlen(src), chunkName(name.c_str()).c_str());
  if (status != 0) return errors::wrap("failed to load string", fail(*this, status, "LoadString"));

  BytecodeBuffer b;
  b.buf = static_cast<char*>(std::malloc(kInitialBytecodeCapacity));
  if (!b.buf) {
    lua_pop(L, 1);
    return errors::New("failed to allocate initial buffer");
  }
  b.capacity = kInitialBytecodeCapacity;
  const int dumped = lua_dump(L, buffered_bytecode_writer, &b);
  lua_pop(L, 1);  // the compiled chunk, whatever the dump's outcome
  if (dumped != 0) {
    std::free(b.buf);
    return errors::format("failed to dump bytecode: status {}", dumped);
  }
  // b.buf is read only after the dump, because the writer may have moved the block while growing
  // it. The result is a string of its own, so the block can be freed next.
  std::string out = KeepTemplateKeys(L, std::string_view(b.buf, static_cast<size_t>(b.size)));
  std::free(b.buf);
  return out;
}

Error State::LoadBytecode(std::string_view bytecode, ZString name) {
  if (bytecode.empty()) return errors::New("empty bytecode");
  const int status = load_bytecode(L, bytecode.data(), bytecode.size(), name.c_str());
  if (status != 0) return fail(*this, status, fmt::format("LoadBytecode({})", name.c_str()));
  return {};
}

Error State::RunBytecode() { return RunBytecodeWithResults(0); }

// Calls the function on top of the stack with no arguments. Lua pads with nil or cuts the results
// to nresults; LUA_MULTRET keeps them all.
Error State::RunBytecodeWithResults(int nresults) {
  const int status = lua_pcall(L, 0, nresults, 0);
  if (status != 0) return fail(*this, status, fmt::format("RunBytecode(nresults={})", nresults));
  return {};
}

Error State::LoadAndRunBytecode(std::string_view bytecode, ZString name) {
  if (bytecode.empty()) return errors::New("empty bytecode");
  const int status = load_and_run_bytecode(L, bytecode.data(), bytecode.size(), name.c_str(), 0);
  if (status != 0) {
    return fail(*this, status, fmt::format("LoadAndRunBytecode({})", name.c_str()));
  }
  return {};
}

Error State::LoadAndRunBytecodeWithResults(std::string_view bytecode, ZString name, int nresults) {
  if (bytecode.empty()) return errors::New("empty bytecode");
  const int status =
      load_and_run_bytecode(L, bytecode.data(), bytecode.size(), name.c_str(), nresults);
  if (status != 0) {
    return fail(*this, status,
                fmt::format("LoadAndRunBytecodeWithResults({}, nresults={})", name.c_str(), nresults));
  }
  return {};
}

// Short source skips the bytecode step, and then name is unused and errors carry the DoString
// context. On the longer path the prefix tells a compile error from an execution error, and no
// results are requested.
Error State::CompileAndRun(const std::string& code, ZString name) {
  if (code.size() < kCompileThreshold) return DoString(code);
  Result<std::string> bc = CompileBytecode(code, name);
  if (!bc.ok()) return errors::wrap("compile error", bc.error());
  if (Error err = LoadAndRunBytecode(*bc, name)) return errors::wrap("execution error", err);
  return {};
}

}  // namespace luajit
