#include "frontend/front_end.h"

#include <algorithm>

#include "common/processors.h"
#include "common/text.h"
#include "http/forms.h"
#include "http/response_head.h"
#include "frontend/request_context.h"
#include "luajit/lua_error.h"
#include "metrics/metrics.h"
#include "runner/lualibs/env.h"
#include "runner/runner.h"
#include "sessions/manager.h"
#include "sessions/script_changes.h"
#include "utils/color/color.h"
#include "utils/logger/logger.h"

namespace frontend {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHTML = "text/html; charset=utf-8";


// Spare threads for blocked handlers; well above the number of Lua states, so that requests
// waiting for a state (or served without one, like static files) always find a thread.
size_t workerCount(int64_t poolSize) {
  size_t states = poolSize > 0 ? static_cast<size_t>(poolSize) : static_cast<size_t>(sys::processorCount());
  return std::max<size_t>(64, 2 * states + 16);
}

}  // namespace

std::string normalizeStaticPrefix(std::string_view prefix) {
  std::string p(prefix);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.back() != '/') p.push_back('/');
  return p;
}

FrontEnd::FrontEnd(RouteSource* router, runner::Runner* runner, Settings settings, bool debugMode)
    : luaRouter_(router),
      luaRunner_(runner),
      cfg_(std::move(settings)),
      debugMode_(debugMode),
      sessionManager_(&sessions::GlobalSessionManager()),
      errorConfig_{cfg_.overrideDir, debugMode},
      staticPrefix_(normalizeStaticPrefix(cfg_.staticPrefix)) {
  cached404_ = utils::ErrorPage(errorConfig_, 404, "", "");
  cached500_ = utils::ErrorPage(errorConfig_, 500, "", "Internal Server Error");
  if (!cfg_.staticDir.empty()) {
    http::StaticOptions o;
    o.root = cfg_.staticDir;
    o.stripBytes = staticPrefix_.size() - 1;
    o.cacheDuration = std::chrono::hours(1);
    staticHandler_ = std::make_unique<http::StaticFileServer>(std::move(o));
  }
  http::ListenerOptions opts;
  opts.workerThreads = workerCount(cfg_.poolSize);
  // One lane per processor this process may run on: more runnable threads than cores only
  // fight over them.
  opts.ioThreads = std::clamp<size_t>(static_cast<size_t>(sys::processorCount()), 1, 64);
  listener_ = std::make_unique<http::Listener>(opts, [this](const http::Request& req, http::Response& res) { handleRequest(req, res); });
  if (cfg_.metrics) {
    metrics_ = std::make_unique<metrics::Registry>();
    auto& m = *metrics_;
    if (luaRunner_) {
      m.AddGauge("quillmire_lua_states", "Lua states in the pool.", [r = luaRunner_] { return double(r->PoolSize()); });
      m.AddGauge("quillmire_lua_states_in_use", "Lua states running a script now.",
                 [r = luaRunner_] { return double(r->PoolSize() - r->FreeStates()); });
      m.AddCounterFunc("quillmire_lua_state_waits_total", "Executions that waited for a free Lua state.",
                       [r = luaRunner_] { return double(r->StateWaits()); });
      m.AddCounterFunc("quillmire_lua_state_wait_timeouts_total", "Executions that found no free Lua state in time.",
                       [r = luaRunner_] { return double(r->StateWaitTimeouts()); });
    }
    auto stat = [sm = sessionManager_](const char* key) {
      return [sm, key] {
        auto st = sm->GetCacheStats();
        auto it = st.find(key);
        return it == st.end() ? 0.0 : double(it->second);
      };
    };
    m.AddCounterFunc("quillmire_session_store_operations_total{op=\"get\"}", "Session store calls by operation.", stat("gets"));
    m.AddCounterFunc("quillmire_session_store_operations_total{op=\"set\"}", "Session store calls by operation.", stat("sets"));
    // Only a store that counts its deletes (Redis) shows them: a sample stuck at 0 would mislead.
    if (sessionManager_->GetCacheStats().count("deletes")) {
      m.AddCounterFunc("quillmire_session_store_operations_total{op=\"delete\"}", "Session store calls by operation.",
                       stat("deletes"));
    }
    m.AddCounterFunc("quillmire_session_store_misses_total", "Session lookups that found nothing.", stat("misses"));
    m.AddCounterFunc("quillmire_session_store_errors_total", "Session store calls that failed.", stat("errors"));
    m.AddGauge("quillmire_sessions", "Sessions held by the store (memory store only).", stat("entries"));
    m.AddGauge("quillmire_open_connections", "Client connections open now.",
               [l = listener_.get()] { return double(l->OpenConnections()); });
    if (staticHandler_) {
      m.AddCounterFunc("quillmire_static_cache_hits_total", "Static file requests answered from the cache.",
                       [s = staticHandler_.get()] { return double(s->cacheHits()); });
      m.AddCounterFunc("quillmire_static_cache_misses_total", "Static file requests the cache could not answer.",
                       [s = staticHandler_.get()] { return double(s->cacheMisses()); });
    }
  }
  if (staticHandler_) {
    listener_->setQuickHandler([this](const http::Request& req, http::Response& res) { return handleStaticQuickly(req, res); });
  }
}

FrontEnd::FrontEnd(std::unique_ptr<RouteSource> router, runner::Runner* runner, Settings settings, bool debugMode)
    : FrontEnd(router.get(), runner, std::move(settings), debugMode) {
  ownedRouter_ = std::move(router);
}

FrontEnd::~FrontEnd() = default;

void FrontEnd::SetStaticCaching(std::chrono::seconds d) {
  if (staticHandler_) staticHandler_->setCacheDuration(d);
}

Error FrontEnd::ListenAndServe(const std::string& address) {
  if (Error err = Listen(address)) return err;
  return Serve();
}

Error FrontEnd::Listen(const std::string& address) {
  // Bound first, so that a client that waits for this line finds the port open.
  if (Error err = listener_->Listen(address)) return err;
  logger::info("Catch the swell at {}", color::Cyan("http://localhost" + address));
  return {};
}

Error FrontEnd::Serve() { return listener_->Serve(); }

Error FrontEnd::Shutdown(std::chrono::milliseconds limit) { return listener_->Shutdown(limit); }

bool FrontEnd::handleStaticQuickly(const http::Request& req, http::Response& res) {
  const Clock::time_point start = timed() ? Clock::now() : Clock::time_point();
  const std::string& path = req.path;
  if (debugMode_ && path == "/debug/stats") return false;
  if (path.size() < staticPrefix_.size() || path.compare(0, staticPrefix_.size(), staticPrefix_) != 0) return false;
  if (!staticHandler_->tryServe(req, res)) return false;
  if (metrics_) observe("static", res.status, start);
  if (cfg_.httpLogging) {
    logger::Request(http::SentStatus(res.status), req.method.empty() ? "GET" : req.method, path,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  }
  return true;
}

void FrontEnd::handleRequest(const http::Request& req, http::Response& res) {
  const Clock::time_point start = timed() ? Clock::now() : Clock::time_point();
  static const std::string kGet = "GET";
  const std::string& method = req.method.empty() ? kGet : req.method;
  const std::string& path = req.path;
  // What answered, for the metrics: a route's label, or the kind of answer.
  std::string_view label = "not_found";
  thread_local std::string routeName;
  auto accessLog = [&] {
    if (metrics_) observe(label, res.status == 0 ? 200 : res.status, start);
    if (cfg_.httpLogging) {
      // The status that goes out, which is not always the one the handler set.
      logger::Request(http::SentStatus(res.status), method, path,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    }
  };

  if (debugMode_ && path == "/debug/stats") {
    label = "debug_stats";
    handleDebugStats(res);
    return accessLog();
  }
  if (metrics_ && path == "/metrics") {
    label = "metrics";
    handleMetrics(res);
    return accessLog();
  }
  if (staticHandler_ && path.size() >= staticPrefix_.size() &&
      path.compare(0, staticPrefix_.size(), staticPrefix_) == 0) {
    label = "static";
    staticHandler_->serve(req, res);
    return accessLog();
  }

  Clock::time_point lookupStart;
  if (debugMode_) lookupStart = Clock::now();
  // Worker threads live as long as the server: their route record keeps its buffers.
  thread_local RouteInfo route;
  route.found = false;
  route.err = Error();
  route.bytecode.clear();
  route.params.clear();
  if (luaRouter_) {
    luaRouter_->GetRouteInfo(method, path, route);
    // A GET route answers HEAD too (the listener leaves the body out), as HTTP asks of every
    // general-purpose server; a HEAD.lua of its own still wins.
    if (!route.found && method == "HEAD") luaRouter_->GetRouteInfo("GET", path, route);
  }
  std::chrono::nanoseconds lookup{0};
  if (debugMode_) lookup = Clock::now() - lookupStart;
  if (metrics_ && route.found) {
    routeName = routeLabel(route.scriptPath);
    label = routeName;
  }
  if (!route.found) {
    // A path that other methods answer is there, just not for this one: 405 with the list.
    std::string allow = allowedMethods(path);
    if (allow.empty()) {
      send404(res, path);
    } else {
      send405(res, path, allow);
    }
  } else if (route.bytecode.empty() || route.err) {
    // Outside debug mode the page shows no detail, so the log must have it.
    if (!debugMode_) logger::error("Route {} {}: {}", method, path, route.err ? route.err.text() : "no bytecode");
    // The router reports compile errors in the user's files already.
    sendError(res, path, route.err);
  } else {
    RouteTimings t = handleLuaRoute(req, res, route.bytecode, route.scriptPath, route.params, method, path);
    if (debugMode_) {
      logger::debug("Route: {}, Context: {}, Lua: {}, Response: {}", text::formatDuration(lookup),
                    text::formatDuration(t.context), text::formatDuration(t.lua), text::formatDuration(t.response));
    }
  }
  accessLog();
}

std::string FrontEnd::allowedMethods(const std::string& path) {
  if (!luaRouter_) return {};
  thread_local RouteInfo probe;
  std::string allow;
  bool get = false;
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    probe.found = false;
    if (m == "HEAD" && get) {
      probe.found = true;
    } else {
      luaRouter_->GetRouteInfo(m, path, probe);
    }
    if (!probe.found) continue;
    get |= m == "GET";
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  return allow;
}

void FrontEnd::send405(http::Response& res, const std::string& path, const std::string& allow) {
  res.setHeader("Content-Type", kHTML);
  res.setHeader("Allow", allow);
  res.status = 405;
  res.body = utils::ErrorPage(errorConfig_, 405, path, "");
}

void FrontEnd::sendUnavailable(http::Response& res) {
  res.reset();
  res.status = 503;
  res.setHeader("Content-Type", kHTML);
  res.setHeader("Retry-After", "1");
  res.body =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>503 Service Unavailable</title></head>"
      "<body><h1>503 Service Unavailable</h1><p>Please try again in a moment.</p></body></html>";
}

void FrontEnd::handleMetrics(http::Response& res) {
  res.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  res.status = 200;
  res.body = metrics_->Render();
}

std::string FrontEnd::routeLabel(const std::string& scriptPath) const {
  std::string_view p = scriptPath;
  const std::string& dir = cfg_.routesDir;
  if (!dir.empty() && p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/') {
    p.remove_prefix(dir.size() + 1);
  }
  return std::string(p);
}

void FrontEnd::observe(std::string_view route, int status, Clock::time_point start) {
  metrics_->ObserveRequest(route, status, std::chrono::duration<double>(Clock::now() - start).count());
}

void FrontEnd::send404(http::Response& res, const std::string& path) {
  res.setHeader("Content-Type", kHTML);
  res.status = 404;
  if (path == "/") {
    std::shared_lock lock(errorCacheMu_);
    res.body = cached404_;
    return;
  }
  res.body = utils::ErrorPage(errorConfig_, 404, path, "");
}

std::string FrontEnd::errorText(const Error& err, std::string_view scriptPath) {
  std::shared_ptr<const ChunkLayout> layout;
  if (luaRouter_ && !scriptPath.empty()) layout = luaRouter_->ChunkLayoutFor(scriptPath);
  return luajit::UserErrorText(err, debugMode_, layout.get());
}

void FrontEnd::sendError(http::Response& res, const std::string& path, const Error& err, std::string_view scriptPath) {
  // A script may have set headers or a body before it failed: none of it goes out.
  res.reset();
  res.setHeader("Content-Type", kHTML);
  res.status = 500;
  if (!err) {
    std::shared_lock lock(errorCacheMu_);
    res.body = cached500_;
    return;
  }
  // The page generator leaves the message out unless the server runs in debug mode.
  res.body = utils::ErrorPage(errorConfig_, 500, path, errorText(err, scriptPath));
}

void FrontEnd::handleDebugStats(http::Response& res) {
  utils::SystemStats stats = utils::CollectSystemStats(cfg_.stats);
  if (luaRouter_) {
    RouteStats rs = luaRouter_->GetRouteStats();
    stats.Components.RouteCount = rs.routes;
    stats.Components.BytecodeBytes = rs.bytecodeBytes;
  }
  stats.Components.ModuleCount = 0;
  stats.Components.SessionStats = sessionManager_->GetCacheStats();
  res.setHeader("Content-Type", kHTML);
  res.status = 200;
  res.body = utils::DebugStatsPage(stats);
}

RouteTimings FrontEnd::handleLuaRoute(const http::Request& req, http::Response& res, const std::string& bytecode,
                                    const std::string& scriptPath,
                                    const std::vector<std::pair<std::string, std::string>>& params,
                                    const std::string& method, const std::string& path) {
  RouteTimings t;
  Clock::time_point mark;
  if (debugMode_) mark = Clock::now();

  RequestSession session(*sessionManager_, req);
  // A shared store can be out of reach: its session is loaded before the script runs, and no
  // script runs without it (the store logs the outage once). The memory store's cannot fail,
  // and it is loaded when the script first reads it, or at the end.
  if (sessionManager_->LookupsCanFail() && !session.get()) {
    sendUnavailable(res);
    return t;
  }

  std::optional<Map> form;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    Result<Map> parsed = http::ParseForm(req);
    if (!parsed.ok()) {
      if (debugMode_) logger::warning("Error parsing form: {}", parsed.error());
    } else {
      form = std::move(*parsed);
    }
  }

  // The context table is pushed straight from these records when the script starts.
  runner::ContextPtr ctx = runner::AcquireContext();
  ctx->RequestCtx = &req;
  std::shared_ptr<lualibs::EnvManager> env = lualibs::GetEnv();
  RequestContextPusher pusher(req, method, session, env.get(), params, form ? &*form : nullptr);
  ctx->Pusher = &pusher;

  if (debugMode_) {
    auto now = Clock::now();
    t.context = now - mark;
    mark = now;
  }

  Result<runner::ResponsePtr> result = luaRunner_->Execute(bytecode, *ctx, scriptPath);
  if (!result.ok()) {
    // No session write-back and no cookie: the stored session stays as it was.
    logger::error("Lua execution error: {}", errorText(result.error(), scriptPath));
    sendError(res, path, result.error(), scriptPath);
    return t;
  }
  runner::ResponsePtr response = std::move(*result);

  if (debugMode_) {
    auto now = Clock::now();
    t.lua = now - mark;
    mark = now;
  }

  const bool regenerate = sessions::TakeRegenerate(response->SessionData);
  Error stored;
  if (!session.loaded() && !regenerate && !sessions::HasScriptChanges(response->SessionData, response->Metadata)) {
    // Neither read nor changed: the session is only confirmed, mostly without decoding it.
    stored = sessionManager_->ApplyUnreadSession(req, res);
  } else if (sessions::Session* s = session.get()) {
    for (const sessions::FlashFailure& f : sessions::ApplyScriptChanges(*s, response->SessionData, response->Metadata)) {
      if (debugMode_) logger::warning("Error setting flash data {}: {}", f.key, f.err);
    }
    // session_regenerate(): the changed session moves to a new ID before its cookie is sent.
    stored = regenerate ? sessionManager_->RegenerateID(*s) : Error();
    if (!stored) stored = sessionManager_->ApplySessionCookie(res, *s);
  } else {
    stored = session.error();
  }
  if (stored) {
    // The script's session changes could not be kept: answering as if they were would lie.
    sendUnavailable(res);
    return t;
  }
  ApplyResponse(*response, res);
  response.reset();

  if (debugMode_) t.response = Clock::now() - mark;
  return t;
}

}  // namespace frontend
