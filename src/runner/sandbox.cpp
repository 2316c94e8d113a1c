// Sandbox setup and the execution protocol of one handler.
#include "runner/sandbox.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "luajit/lua_error.h"
#include "common/path.h"
#include "luajit/stack_guard.h"
#include "luajit/json.h"
#include "luajit/state.h"
#include "runner/embedded.h"
#include "runner/lualibs/crypto.h"
#include "runner/lualibs/env.h"
#include "runner/lualibs/fs.h"
#include "runner/lualibs/http.h"
#include "runner/lualibs/password.h"
#include "runner/lualibs/sqlite.h"
#include "runner/lualibs/util.h"
#include "runner/module_loader.h"
#include "utils/logger/logger.h"

namespace runner {

namespace {

// Whole seconds of a Lua number, saturated at the 64-bit range.
int64_t truncateSeconds(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

void addCookie(Response& r, const Map& t) {
  auto str = [&](const char* key) -> const std::string* {
    auto it = t.find(key);
    return it == t.end() ? nullptr : it->second.getIf<std::string>();
  };
  auto boolean = [&](const char* key) -> const bool* {
    auto it = t.find(key);
    return it == t.end() ? nullptr : it->second.getIf<bool>();
  };
  const std::string* name = str("name");
  if (!name || name->empty()) return;
  http::Cookie c;
  c.name = *name;
  if (const std::string* v = str("value")) c.value = *v;
  // An empty path stays empty: the cookie then has no Path attribute.
  if (const std::string* v = str("path"); v && !v->empty()) {
    // A path carrying a separator or a control byte is kept as given, so that the response
    // refuses the cookie (with a warning) instead of sending a silently different path.
    const bool unsafe = std::any_of(v->begin(), v->end(), [](char ch) {
      const auto u = static_cast<unsigned char>(ch);
      return ch == ';' || u < 0x20 || u == 0x7f;
    });
    c.path = unsafe ? *v : paths::normalizeCookiePath(*v);
  }
  if (const std::string* v = str("domain")) c.domain = *v;
  if (const bool* v = boolean("http_only")) c.httpOnly = *v;
  if (const bool* v = boolean("secure")) c.secure = *v;
  if (auto it = t.find("max_age"); it != t.end()) {
    if (const int64_t* i = it->second.getIf<int64_t>()) c.maxAge = *i;
    if (const double* d = it->second.getIf<double>()) c.maxAge = truncateSeconds(*d);
  }
  // A negative lifetime deletes the cookie: Max-Age=0, and an Expires in the past for clients
  // that only read that.
  if (c.maxAge < 0) c.expires = 1;
  r.Cookies.push_back(std::move(c));
}

}  // namespace

const std::vector<CoreModule>& coreModules() {
  static const std::vector<CoreModule> modules = {
      {"http", true},    {"cookie", true}, {"session", true}, {"csrf", true},  {"render", true},
      {"json", true},    {"sqlite", false}, {"fs", true},     {"util", true},  {"string", false},
      {"table", false},  {"crypto", true}, {"time", false},   {"math", false}, {"env", true},
  };
  return modules;
}

const std::vector<HostLibrary>& hostLibraries() {
  // Registration order: crypto, env, fs, __http_request, password, sqlite, util. Libraries
  // join this list at their place as they are built.
  static const std::vector<HostLibrary> libs = {
      {"crypto", &lualibs::RegisterCryptoFunctions},
      {"env", &lualibs::RegisterEnvFunctions},
      {"fs", &lualibs::RegisterFSFunctions},
      {"http", &lualibs::RegisterHTTPFunctions},
      {"password", &lualibs::RegisterPasswordFunctions},
      {"sqlite", &lualibs::RegisterSQLiteFunctions},
      {"util", &lualibs::RegisterUtilFunctions},
  };
  return libs;
}

Error loadModule(luajit::State& L, std::string_view name, std::string_view source, bool definesGlobals) {
  // Compiled under the file's name, so that error positions read "env.lua:12:" rather than
  // quoting the source text.
  const std::string chunk = std::string(name) + ".lua";
  // An embedded module comes with the build's bytecode: parsing every module in every state was
  // most of a start. Any other source is compiled here.
  std::string compiled;
  std::string_view bc = embeddedBytecodeFor(name, source);
  if (bc.empty()) {
    Result<std::string> made = L.CompileBytecode(std::string(source), chunk);
    if (!made.ok()) return made.error();
    compiled = std::move(*made);
    bc = compiled;
  }
  if (definesGlobals) return L.LoadAndRunBytecode(bc, chunk);
  if (Error err = L.LoadAndRunBytecodeWithResults(bc, chunk, 1)) return err;  // [.. result]
  L.SetField(luajit::kGlobalsIndex, std::string(name));                         // [..]
  return {};
}

// Further files of a core module, run right after it into the table it made (the table library
// is long enough to be kept in three files).
constexpr std::pair<std::string_view, std::string_view> kModuleParts[] = {
    {"table", "table_sort"},
    {"table", "table_lists"},
};

Error loadSandboxIntoState(luajit::State& L, bool verbose) {
  for (const CoreModule& m : coreModules()) {
    std::string_view source = embeddedSource(m.name);
    if (source.empty()) continue;  // not part of this build yet
    if (Error err = loadModule(L, m.name, source, m.definesGlobals)) {
      if (verbose) logger::error("Failed to load {} module: {}", m.name, err);
      return err;
    }
    for (const auto& [module, part] : kModuleParts) {
      if (module != m.name) continue;
      if (Error err = loadModule(L, part, embeddedSource(part), true)) {
        if (verbose) logger::error("Failed to load {} module: {}", m.name, err);
        return err;
      }
    }
    if (verbose) logger::debug("Loaded {}.lua", m.name);
  }
  if (Error err = L.DoString("__active_sqlite_connections = {}")) return err;
  if (verbose) logger::debug("Loading sandbox.lua");
  std::string_view executor = embeddedSource("sandbox");
  if (executor.empty()) return errors::New("executor source is missing");
  return loadModule(L, "sandbox", executor, true);
}

Error registerCoreFunctions(luajit::State& L) {
  for (const HostLibrary& lib : hostLibraries()) {
    if (Error err = lib.Register(L)) return err;
  }
  return {};
}

Error Sandbox::Setup(luajit::State& L, bool verbose) {
  L.GetGlobal("os");  // [.. os]
  if (L.IsTable(-1)) {
    L.GetField(-1, "exit");  // [.. os exit]
    processExitRef = L.Ref();
  }
  L.Pop(1);
  if (Error err = loadSandboxIntoState(L, verbose)) return errors::wrap("failed to load sandbox", err);
  Result<std::string> bc = L.CompileBytecode("return __execute", "executor");
  if (!bc.ok()) return errors::wrap("failed to compile executor", bc.error());
  executorBytecode = std::move(*bc);
  return registerCoreFunctions(L);
}

void Sandbox::AllowProcessExit(luajit::State& L) {
  if (processExitRef == kNoRef) return;
  L.GetGlobal("os");  // [.. os]
  if (L.IsTable(-1)) {
    L.PushRef(processExitRef);  // [.. os exit]
    L.SetField(-2, "exit");
  }
  L.Pop(1);
}

namespace {

// The response table's shape, the one place it is written: its fields, in the order they are
// applied (flash goes into Metadata after metadata itself). Every execution starts from status
// 200 and the other fields empty, which is also what a fresh Response holds.
constexpr std::string_view kResponseFields[] = {"status", "headers", "cookies", "metadata", "session", "flash"};

void applyStatus(Response& r, const HostValue& v) {
  if (const int64_t* i = v.getIf<int64_t>()) {
    if (*i >= std::numeric_limits<int>::min() && *i <= std::numeric_limits<int>::max()) r.Status = static_cast<int>(*i);
  } else if (const double* d = v.getIf<double>()) {
    // Truncated like an integer conversion; values an int cannot hold keep 200.
    if (std::isfinite(*d) && *d > std::numeric_limits<int>::min() - 1.0 && *d < std::numeric_limits<int>::max() + 1.0) {
      r.Status = static_cast<int>(*d);
    }
  }
}

// One entry of the response table; a malformed one is ignored.
void applyResponseField(Response& r, std::string_view key, HostValue& v) {
  if (key == "status") return applyStatus(r, v);
  if (key == "headers") {
    if (Map* h = v.getIf<Map>()) {
      for (auto& [name, value] : *h) {
        if (std::string* s = value.getIf<std::string>()) r.Headers.insert_or_assign(name, std::move(*s));
      }
    } else if (StringMap* sh = v.getIf<StringMap>()) {
      for (auto& [name, value] : *sh) r.Headers.insert_or_assign(name, std::move(value));
    }
  } else if (key == "cookies") {
    if (const Array* cookies = v.getIf<Array>()) {
      for (const HostValue& c : *cookies) {
        if (const Map* t = c.getIf<Map>()) addCookie(r, *t);
      }
    } else if (const MapArray* cookies = v.getIf<MapArray>()) {
      for (const Map& t : *cookies) addCookie(r, t);
    }
  } else if (key == "metadata") {
    if (Map* md = v.getIf<Map>()) {
      for (auto& [k, value] : *md) r.Metadata.insert_or_assign(k, std::move(value));
    }
  } else if (key == "session") {
    if (Map* sd = v.getIf<Map>()) {
      // Mostly the only source of changes: the converted map is taken whole, not rebuilt.
      if (r.SessionData.empty()) {
        r.SessionData.swap(*sd);
      } else {
        for (auto& [k, value] : *sd) r.SessionData.insert_or_assign(k, std::move(value));
      }
    }
  } else if (key == "flash") {
    if (Map* f = v.getIf<Map>(); f && !f->empty()) r.Metadata.insert_or_assign("flash", std::move(v));
  }
}

bool isNonEmptyTable(luajit::State& L, int index) {
  if (!L.IsTable(index)) return false;
  L.PushNil();
  if (!L.Next(index)) return false;
  L.Pop(2);
  return true;
}

// The response table at index as the script left it. Only fields holding something are
// converted: most handlers touch none of the tables, and converting them all would be most of
// the cost of a small request.
ResponsePtr readResponse(luajit::State& L, int t, int keys, HostValue body) {
  ResponsePtr r = AcquireResponse();
  r->Body = std::move(body);
  // One walk tells which fields are there (mostly the status alone, the tables being made on
  // first use); those are then read in their order of application.
  unsigned present = 0;
  L.PushNil();  // [.. nil]
  while (L.Next(t)) {  // [.. key value]
    if (L.GetType(-2) == luajit::LuaType::String) {
      const std::string_view name = L.ToStringView(-2);
      for (size_t i = 0; i < std::size(kResponseFields); ++i) {
        if (kResponseFields[i] == name) {
          present |= 1u << i;
          break;
        }
      }
    }
    L.Pop(1);  // [.. key]
  }
  int n = 0;
  for (std::string_view key : kResponseFields) {
    if (!(present & (1u << n++))) continue;
    L.RawGetI(keys, n);
    L.RawGet(t);  // [.. value]
    const int v = L.GetTop();
    if (key == "status") {
      if (L.GetType(v) == luajit::LuaType::Number) applyStatus(*r, HostValue(L.ToNumber(v)));
    } else if (isNonEmptyTable(L, v)) {
      Result<HostValue> converted = L.ToValue(v);
      if (converted.ok()) applyResponseField(*r, key, *converted);
    }
    L.SetTop(v - 1);
  }
  return r;
}

// The chunk returning the metatable of the table every execution starts from ({ status = 200 },
// made by the host). Its tables are made on first use, through the metatable: most handlers
// touch none of them, and six empty tables per request were a good part of a small request's
// garbage.
std::string responseMetaSource() {
  std::string s = "local rawset, setmetatable = rawset, setmetatable\nlocal tables = { ";
  for (std::string_view key : kResponseFields) {
    if (key != "status") s.append(key).append(" = true, ");
  }
  s.append(
      "}\nlocal mt = { __index = function(t, k) if tables[k] then local v = {} rawset(t, k, v) return v end end }\n"
      "return mt");
  return s;
}

// The name "__execute" sits after the response field names in the table of interned names.
constexpr int kExecuteKey = static_cast<int>(std::size(kResponseFields)) + 1;

// Past this many handlers the cache starts afresh, so edited routes cannot pile up old code.
constexpr size_t kMaxCachedHandlers = 256;

}  // namespace

namespace {

// The error of a failed handler with the trace the executor took where the error was raised;
// the trace of the host's call, taken after the handler's frames were gone, shows nothing.
Error withHandlerTrace(luajit::State& L, Error err) {
  const int top = L.GetTop();
  std::string trace;
  L.GetGlobal("__execute_trace");  // [.. fn]
  if (L.IsFunction(-1) && !L.Call(0, 1) && L.IsString(-1)) trace = L.ToString(-1);
  L.SetTop(top);
  const luajit::LuaError* le = err.payload<luajit::LuaError>();
  if (!le || trace.empty()) return err;
  luajit::LuaError withTrace = *le;
  withTrace.StackTrace = std::move(trace);
  std::string text = withTrace.Error();
  return Error::withPayload(std::move(text), std::move(withTrace));
}

}  // namespace

Error Sandbox::prepareRefs(luajit::State& L) {
  if (Error err = L.LoadString(responseMetaSource())) return err;
  if (Error err = L.Call(0, 1)) return err;
  responseMetaRef = L.Ref();
  // The field names, interned once: readResponse fetches them by position.
  L.CreateTable(static_cast<int>(std::size(kResponseFields)), 0);
  int n = 0;
  for (std::string_view key : kResponseFields) {
    L.PushString(key);
    L.RawSetI(-2, ++n);
  }
  L.PushString("__execute");
  L.RawSetI(-2, kExecuteKey);
  responseKeysRef = L.Ref();
  return {};
}

namespace {

// A word at a time, since every request hashes its handler's bytecode. Not meant to resist
// chosen inputs: the bytecode is the site's own, and a collision only costs a reload.
uint64_t bytecodeHash(std::string_view b) {
  constexpr uint64_t kMul = 0xff51afd7ed558ccdull;
  uint64_t h = 0x9e3779b97f4a7c15ull ^ b.size();
  const char* p = b.data();
  size_t n = b.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 32;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * kMul;
  return h ^ (h >> 29);
}

}  // namespace

Error Sandbox::loadHandler(luajit::State& L, std::string_view bytecode) {
  // Loading is most of the cost of a small handler and gives every request a new function the
  // JIT knows nothing about; a loaded main chunk keeps no state between calls (its locals are
  // made anew by each call), so the function is kept per bytecode and reused. Found by a hash
  // of the bytecode and confirmed by comparing it, without interning it as a Lua string.
  const uint64_t hash = bytecodeHash(bytecode);
  auto it = handlers.find(hash);
  if (it != handlers.end() && it->second.bytecode == bytecode) {
    L.PushRef(it->second.ref);  // [.. fn]
    // A script may have given its own function another environment (setfenv(1, ...)).
    L.SetGlobalsEnvironment(-1);
    return {};
  }
  if (Error err = L.LoadBytecode(bytecode, "script")) return err;  // [.. fn]
  if (handlers.size() >= kMaxCachedHandlers) {
    for (auto& [h, cached] : handlers) L.Unref(cached.ref);
    handlers.clear();
  }
  L.PushCopy(-1);
  const int ref = L.Ref();
  if (it != handlers.end()) {
    // Two bytecodes with one hash: the newer one takes the slot.
    L.Unref(it->second.ref);
    it->second = {std::string(bytecode), ref};
  } else {
    handlers.emplace(hash, CachedHandler{std::string(bytecode), ref});
  }
  return {};
}

// A handler's result as a host value; nil when it cannot be converted. A string, the common
// answer, is taken as it is, without the general conversion.
static HostValue resultValue(luajit::State& L, int index) {
  if (L.GetType(index) == luajit::LuaType::String) return HostValue(L.ToStringView(index));
  Result<HostValue> converted = L.ToValue(index);
  return converted.ok() ? std::move(*converted) : HostValue();
}

Result<ResponsePtr> Sandbox::Execute(luajit::State& L, std::string_view bytecode, Context& ctx) {
  // Every way out leaves the stack as it was found.
  luajit::StackGuard stack(L);
  if (responseMetaRef == kNoRef) {
    if (Error err = prepareRefs(L)) {
      return errors::wrap("failed to prepare the executor", err);
    }
  }
  if (Error err = loadHandler(L, bytecode)) return errors::wrap("failed to load bytecode", err);
  const int handler = L.GetTop();  // [.. handler]
  // The executor chunk returns the global __execute. When the globals table holds a function
  // under that name, the chunk would return exactly it (a present key never reaches a
  // metamethod), so it is taken directly; otherwise the chunk runs as written.
  L.PushRef(responseKeysRef);
  L.RawGetI(-1, kExecuteKey);
  L.Remove(-2);
  L.RawGet(luajit::kGlobalsIndex);  // [.. handler __execute?]
  if (!L.IsFunction(-1)) {
    L.SetTop(handler);
    if (Error err = L.LoadBytecode(executorBytecode, "executor")) {
      return errors::wrap("failed to load executor", err);
    }
    if (Error err = L.Call(0, 1)) {  // [.. handler __execute]
      return errors::wrap("failed to get executor", err);
    }
  }
  L.PushCopy(handler);  // [.. handler __execute handler]

  Error pushErr;
  if (ctx.Pusher) {
    pushErr = ctx.Pusher->Push(L);
  } else {
    // The values map is moved into a HostValue for the push and back again: no copy, and the
    // map keeps its storage for the context's next use.
    HostValue values(std::move(ctx.Values));
    pushErr = L.PushValue(values);
    ctx.Values = std::move(values.get<Map>());
  }
  if (pushErr) {
    return errors::wrap("script execution failed", pushErr);
  }
  // The response table, { status = 200 } with the shared metatable, made here: a call into Lua
  // for it cost twice as much.
  L.CreateTable(0, 1);                              // [.. response]
  L.PushRef(responseKeysRef);                       // [.. response keys]
  L.RawGetI(-1, 1);                                 // [.. response keys "status"]
  L.Remove(-2);                                     // [.. response "status"]
  L.PushNumber(200);                                // [.. response "status" 200]
  L.RawSet(-3);                                     // [.. response]
  L.PushRef(responseMetaRef);                       // [.. response mt]
  L.SetMetatable(-2);                               // [.. response]
  // [.. handler __execute handler ctx response]
  if (Error err = interrupt ? L.CallInterruptible(3, 2, *interrupt) : L.Call(3, 2)) {
    // A call left mid-trace has left the engine state unusable; the runner replaces it.
    if (interrupt && interrupt->abandoned.load()) {
      stack.forget();
      return errors::wrap("script execution failed", err);
    }
    return errors::wrap("script execution failed", withHandlerTrace(L, std::move(err)));
  }
  // [.. handler body response]
  const int result = L.GetTop() - 1;
  ResponsePtr r;
  if (L.IsTable(result + 1)) {
    HostValue body;
    bool json = false;
    if (ctx.Pusher && L.IsTable(result)) {
      // A table answering an HTTP request is written as JSON straight from Lua: converting it
      // to a HostValue first was most of the cost of a JSON route. What the writer refuses (a
      // cycle, NaN) takes the conversion path and its text form, as before.
      std::string text;
      if (!luajit::AppendJSON(L, result, text)) {
        body = HostValue(std::move(text));
        json = true;
      }
    }
    if (!json) body = resultValue(L, result);
    L.PushRef(responseKeysRef);  // [.. body response keys]
    r = readResponse(L, result + 1, L.GetTop(), std::move(body));
    r->BodyIsJSON = json;
  }
  L.SetTop(result);
  if (!r) {
    // No response table came back: the result is the body of an untouched response.
    r = AcquireResponse();
    r->Body = resultValue(L, result);
  }
  return r;
}

ResponsePtr buildResponse(HostValue responseMap, HostValue body) {
  ResponsePtr r = AcquireResponse();
  r->Body = std::move(body);
  Map* m = responseMap.getIf<Map>();
  if (!m) return r;
  for (std::string_view key : kResponseFields) {
    if (auto it = m->find(std::string(key)); it != m->end()) applyResponseField(*r, key, it->second);
  }
  return r;
}

}  // namespace runner
