#pragma once
// The HTTP front end: dispatches every request in a fixed order (status page in debug mode,
// static files under the static prefix, Lua routes), answers unmatched and failed routes with
// error pages, runs matched Lua routes with their session, and writes the access log.
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/host_value.h"
#include "http/facade.h"
#include "http/listener.h"
#include "frontend/route_source.h"
#include "http/static_files.h"
#include "common/object_pool.h"
#include "utils/debug.h"
#include "utils/error_pages.h"

namespace runner {
class Runner;
}
namespace sessions {
class SessionManager;
}
namespace metrics {
class Registry;
}

namespace frontend {

// The settings the front end reads, taken from the configuration record by the assembly.
struct Settings {
  std::string staticPrefix = "public";  // normalised to "/public/"
  std::string staticDir = "public";     // empty: no static file server
  std::string overrideDir;              // error page overrides; empty: none
  bool httpLogging = true;
  int64_t poolSize = 0;          // the runner's state pool size (sizes the spare thread pool)
  utils::StatsConfig stats;      // what the status page shows of the settings
  bool metrics = false;          // serve /metrics
  std::string routesDir;         // route labels of the metrics are paths below it
};

// Durations of one Lua route (all zero outside debug mode).
struct RouteTimings {
  std::chrono::nanoseconds context{0}, lua{0}, response{0};
};

class FrontEnd {
 public:
  FrontEnd(RouteSource* router, runner::Runner* runner, Settings settings, bool debugMode);
  // The same, owning the route source (it then lives exactly as long as the listener).
  FrontEnd(std::unique_ptr<RouteSource> router, runner::Runner* runner, Settings settings, bool debugMode);
  ~FrontEnd();
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;

  // Sets the static file server's cache duration (no-op without a static directory).
  void SetStaticCaching(std::chrono::seconds d);
  // Logs "Catch the swell at http://localhost<address>", listens and serves until shut down;
  // returns the listener's error (ErrServerClosed after a shutdown).
  Error ListenAndServe(const std::string& address);
  // The two halves of ListenAndServe: Listen binds (and logs the line) so that a port that
  // cannot be had is known before the start goes on; Serve then runs until shut down.
  Error Listen(const std::string& address);
  Error Serve();
  // Graceful shutdown of the listener within the limit.
  Error Shutdown(std::chrono::milliseconds limit);
  http::Listener& listener() { return *listener_; }

  // The dispatcher, called on an I/O thread for every request (it may block there).
  void handleRequest(const http::Request& req, http::Response& res);
  // The static part of the dispatch, for the I/O thread: true when the request was a static
  // file that could be answered without waiting (see Listener::setQuickHandler).
  bool handleStaticQuickly(const http::Request& req, http::Response& res);
  void send404(http::Response& res, const std::string& path);
  // 405 with the Allow header: the path has routes, none for the request's method.
  void send405(http::Response& res, const std::string& path, const std::string& allow);
  // The methods that have a route for path, as an Allow value ("GET, HEAD, POST"); empty when
  // none has.
  std::string allowedMethods(const std::string& path);
  // The page shows the error (in debug mode; the generic text otherwise) as the user reads it:
  // positions in the route's own files, a trace only in debug mode.
  void sendError(http::Response& res, const std::string& path, const Error& err, std::string_view scriptPath = {});
  // err as it is logged and shown: see luajit::UserErrorText.
  std::string errorText(const Error& err, std::string_view scriptPath);
  void handleDebugStats(http::Response& res);
  void handleMetrics(http::Response& res);
  // 503 for a request whose session store cannot be reached.
  void sendUnavailable(http::Response& res);
  RouteTimings handleLuaRoute(const http::Request& req, http::Response& res, const std::string& bytecode,
                              const std::string& scriptPath,
                              const std::vector<std::pair<std::string, std::string>>& params,
                              const std::string& method, const std::string& path);

 private:
  RouteSource* luaRouter_;
  runner::Runner* luaRunner_;
  Settings cfg_;
  bool debugMode_;
  sessions::SessionManager* sessionManager_;
  utils::ErrorPageConfig errorConfig_;
  std::string staticPrefix_;
  std::unique_ptr<http::StaticFileServer> staticHandler_;
  std::unique_ptr<RouteSource> ownedRouter_;  // destroyed after the listener below
  std::string cached404_;
  std::string cached500_;
  mutable std::shared_mutex errorCacheMu_;
  std::unique_ptr<http::Listener> listener_;
  std::unique_ptr<metrics::Registry> metrics_;  // null unless metrics are on
  // The metrics label of a route: its script path below the routes directory.
  std::string routeLabel(const std::string& scriptPath) const;
  void observe(std::string_view route, int status, std::chrono::steady_clock::time_point start);
  // Whether a request's duration is wanted (metrics or the access log): the clock is read only then.
  bool timed() const noexcept { return metrics_ || cfg_.httpLogging; }
};

// "/" in front and at the end when missing: "public" -> "/public/", "" -> "/".
std::string normalizeStaticPrefix(std::string_view prefix);

}  // namespace frontend
