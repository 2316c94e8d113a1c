// Sandbox setup and the execution protocol of one handler.
#include "runner/sandbox.h"

#include <cmath>
#include <limits>

#include "luajit/state.h"
#include "runner/embedded.h"
#include "runner/lualibs/env.h"
#include "runner/module_loader.h"
#include "utils/logger/logger.h"

namespace runner {

namespace {

std::string_view embeddedSource(std::string_view name) {
  for (const auto& [n, source] : embeddedModules()) {
    if (n == name) return source;
  }
  return {};
}

// The response table every execution starts from.
const HostValue& initialResponse() {
  static const HostValue v = Map{
      {"status", HostValue(200)},
      {"headers", HostValue(StringMap{})},
      {"cookies", HostValue(Array{})},
      {"metadata", HostValue(Map{})},
      {"session", HostValue(Map{})},
      {"flash", HostValue(Map{})},
  };
  return v;
}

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
  if (const std::string* v = str("path")) c.path = normalizeCookiePath(*v);
  if (const std::string* v = str("domain")) c.domain = *v;
  if (const bool* v = boolean("http_only")) c.httpOnly = *v;
  if (const bool* v = boolean("secure")) c.secure = *v;
  if (auto it = t.find("max_age"); it != t.end()) {
    if (const int64_t* i = it->second.getIf<int64_t>()) c.maxAge = *i;
    if (const double* d = it->second.getIf<double>()) c.maxAge = truncateSeconds(*d);
  }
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
      {"env", &lualibs::RegisterEnvFunctions},
  };
  return libs;
}

Error loadModule(luajit::State& L, std::string_view name, std::string_view source, bool definesGlobals) {
  // Compiled under the file's name, so that error positions read "env.lua:12:" rather than
  // quoting the source text.
  const std::string chunk = std::string(name) + ".lua";
  Result<std::string> bc = L.CompileBytecode(std::string(source), chunk);
  if (!bc.ok()) return bc.error();
  if (definesGlobals) return L.LoadAndRunBytecode(*bc, chunk);
  if (Error err = L.LoadAndRunBytecodeWithResults(*bc, chunk, 1)) return err;  // [.. result]
  L.SetField(luajit::kGlobalsIndex, std::string(name));                         // [..]
  return {};
}

Error loadSandboxIntoState(luajit::State& L, bool verbose) {
  for (const CoreModule& m : coreModules()) {
    std::string_view source = embeddedSource(m.name);
    if (source.empty()) continue;  // not part of this build yet
    if (Error err = loadModule(L, m.name, source, m.definesGlobals)) {
      if (verbose) logger::error("Failed to load {} module: {}", m.name, err);
      return err;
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
  if (Error err = loadSandboxIntoState(L, verbose)) return errors::wrap("failed to load sandbox", err);
  Result<std::string> bc = L.CompileBytecode("return __execute", "executor");
  if (!bc.ok()) return errors::wrap("failed to compile executor", bc.error());
  executorBytecode = std::move(*bc);
  return registerCoreFunctions(L);
}

Result<ResponsePtr> Sandbox::Execute(luajit::State& L, std::string_view bytecode, Context& ctx) {
  const int base = L.GetTop();
  if (Error err = L.LoadBytecode(bytecode, "script")) return errors::wrap("failed to load bytecode", err);
  const int handler = L.GetTop();  // [.. handler]
  // The executor chunk returns the global __execute. When the globals table holds a function
  // under that name, the chunk would return exactly it (a present key never reaches a
  // metamethod), so it is taken directly; otherwise the chunk runs as written.
  L.PushString("__execute");
  L.RawGet(luajit::kGlobalsIndex);  // [.. handler __execute?]
  if (!L.IsFunction(-1)) {
    L.SetTop(handler);
    if (Error err = L.LoadBytecode(executorBytecode, "executor")) {
      L.SetTop(base);
      return errors::wrap("failed to load executor", err);
    }
    if (Error err = L.Call(0, 1)) {  // [.. handler __execute]
      L.SetTop(base);
      return errors::wrap("failed to get executor", err);
    }
  }
  L.PushCopy(handler);  // [.. handler __execute handler]

  // The values map is moved into a HostValue for the push and back again: no copy, and the
  // map keeps its storage for the context's next use.
  HostValue values(std::move(ctx.Values));
  Error pushErr = L.PushValue(values);
  ctx.Values = std::move(values.get<Map>());
  if (!pushErr) pushErr = L.PushValue(initialResponse());
  if (pushErr) {
    L.SetTop(base);
    return errors::wrap("script execution failed", pushErr);
  }
  // [.. handler __execute handler ctx response]
  if (Error err = L.Call(3, 1)) {
    L.SetTop(base);
    return errors::wrap("script execution failed", err);
  }
  // [.. handler result]
  Result<HostValue> converted = L.ToValue(-1);
  L.SetTop(base);

  HostValue result = converted.ok() ? std::move(*converted) : HostValue();
  if (Array* arr = result.getIf<Array>(); arr && arr->size() > 1 && (*arr)[1].is<Map>()) {
    HostValue body = std::move((*arr)[0]);
    HostValue response = std::move((*arr)[1]);
    return buildResponse(std::move(response), std::move(body));
  }
  return buildResponse(initialResponse(), std::move(result));
}

ResponsePtr buildResponse(HostValue responseMap, HostValue body) {
  ResponsePtr r = AcquireResponse();
  r->Body = std::move(body);
  Map* m = responseMap.getIf<Map>();
  if (!m) return r;

  if (auto it = m->find("status"); it != m->end()) {
    if (const int64_t* i = it->second.getIf<int64_t>()) {
      if (*i >= std::numeric_limits<int>::min() && *i <= std::numeric_limits<int>::max()) r->Status = static_cast<int>(*i);
    } else if (const double* d = it->second.getIf<double>()) {
      // Truncated like an integer conversion; values an int cannot hold keep 200.
      if (std::isfinite(*d) && *d > std::numeric_limits<int>::min() - 1.0 && *d < std::numeric_limits<int>::max() + 1.0) {
        r->Status = static_cast<int>(*d);
      }
    }
  }

  if (auto it = m->find("headers"); it != m->end()) {
    if (Map* h = it->second.getIf<Map>()) {
      for (auto& [name, value] : *h) {
        if (std::string* s = value.getIf<std::string>()) r->Headers.insert_or_assign(name, std::move(*s));
      }
    } else if (StringMap* sh = it->second.getIf<StringMap>()) {
      for (auto& [name, value] : *sh) r->Headers.insert_or_assign(name, std::move(value));
    }
  }

  if (auto it = m->find("cookies"); it != m->end()) {
    if (const Array* cookies = it->second.getIf<Array>()) {
      for (const HostValue& c : *cookies) {
        if (const Map* t = c.getIf<Map>()) addCookie(*r, *t);
      }
    } else if (const MapArray* cookies = it->second.getIf<MapArray>()) {
      for (const Map& t : *cookies) addCookie(*r, t);
    }
  }

  if (auto it = m->find("metadata"); it != m->end()) {
    if (Map* md = it->second.getIf<Map>()) {
      for (auto& [k, v] : *md) r->Metadata.insert_or_assign(k, std::move(v));
    }
  }

  if (auto it = m->find("session"); it != m->end()) {
    if (Map* s = it->second.getIf<Map>()) {
      for (auto& [k, v] : *s) r->SessionData.insert_or_assign(k, std::move(v));
    }
  }

  if (auto it = m->find("flash"); it != m->end()) {
    if (Map* f = it->second.getIf<Map>(); f && !f->empty()) r->Metadata.insert_or_assign("flash", std::move(it->second));
  }
  return r;
}

std::string normalizeCookiePath(std::string_view path) {
  if (path.empty()) return {};
  std::string out = cleanPath(std::string("/").append(path));
  if (path.back() == '/' && out != "/") out.push_back('/');
  return out;
}

}  // namespace runner
