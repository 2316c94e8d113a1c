#pragma once
// The bridge between one HTTP request and the script runner's records: NewHTTPContext fills a
// pooled execution context with the raw facts of the request (the "_request_" entries), and
// ApplyResponse writes what a script produced onto the HTTP response.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/host_value.h"
#include "http/facade.h"
#include "runner/context.h"
#include "runner/response.h"

#include "sessions/session.h"

struct lua_State;

namespace sessions {
class SessionManager;
}
namespace lualibs {
class EnvManager;
}

namespace frontend {

// A pooled context holding "_request_method", "_request_path", "_request_url",
// "_request_cookies", "_request_query", "_request_headers" and, for POST and PUT with a
// URL-encoded body, "_request_form". With no request, a context with no entries.
runner::ContextPtr NewHTTPContext(const http::Request* req);

// The session of one request, loaded from the store when first asked for: most handlers never
// read theirs, and decoding it was a good part of a small request's cost.
class RequestSession {
 public:
  RequestSession(sessions::SessionManager& manager, const http::Request& req) : manager_(&manager), req_(&req) {}
  // One loaded already, as the request sees it.
  explicit RequestSession(sessions::SessionPtr loaded) : session_(std::move(loaded)), tried_(true) {}
  RequestSession(const RequestSession&) = delete;
  RequestSession& operator=(const RequestSession&) = delete;

  // The session as this request sees it (last request's flash made visible); null when the
  // store could not be asked, with the reason in error().
  sessions::Session* get();
  bool loaded() const noexcept { return tried_; }
  const Error& error() const noexcept { return err_; }

 private:
  sessions::SessionManager* manager_ = nullptr;
  const http::Request* req_ = nullptr;
  sessions::SessionPtr session_;
  Error err_;
  bool tried_ = false;
};

// The whole context table of one routed request, pushed straight from the request, its
// session and the environment store: the "_request_" entries as NewHTTPContext makes them, plus
// "env", "session" (id, data, flash), "method", "path", "host", "headers", "params", "form",
// "query" and "cookies" (the same tables as their "_request_" entries), "body" (the raw request
// body, empty when none was sent) and "remote_addr" (the peer's IP address). Both header tables
// answer a lookup by any spelling of a name.
//
// Each entry is made when a script first reads it, while the request is served: most handlers
// read a few of them, and making all of them was a good part of a small request's cost. The
// table's pairs() therefore shows the entries read so far (and whatever scripts stored), and
// an entry never read during the request reads nil afterwards. The pusher must outlive the
// execution it pushed for.
class RequestContextPusher final : public runner::ContextPusher {
 public:
  RequestContextPusher(const http::Request& req, std::string_view method, RequestSession& session,
                       const lualibs::EnvManager* env, const std::vector<std::pair<std::string, std::string>>& params,
                       const Map* form)
      : req_(req), method_(method), session_(session), env_(env), params_(params), form_(form) {}
  // The pusher keeps references: a temporary list of parameters would be gone before the push.
  RequestContextPusher(const http::Request&, std::string_view, RequestSession&, const lualibs::EnvManager*,
                       std::vector<std::pair<std::string, std::string>>&&, const Map*) = delete;
  RequestContextPusher(const RequestContextPusher&) = delete;
  RequestContextPusher& operator=(const RequestContextPusher&) = delete;
  ~RequestContextPusher();
  Error Push(luajit::State& L) override;

  // The context table's __index: (table, key) -> the entry, made now. Not for other use.
  static int IndexEntry(lua_State* L);

 private:
  std::string_view method() const { return method_.empty() ? std::string_view("GET") : method_; }
  // Pushes entry f's value (nil when the request has none); -1 with a message pushed instead.
  int pushEntry(luajit::State& L, int f) const;

  const http::Request& req_;
  std::string_view method_;
  RequestSession& session_;  // loaded when a script reads "session"
  const lualibs::EnvManager* env_;  // none: no "env" entry
  const std::vector<std::pair<std::string, std::string>>& params_;
  const Map* form_;  // the parsed form; none: an empty table

  const void* table_ = nullptr;          // the context table pushed
  uint32_t made_ = 0;                    // entries made so far, a bit each
  RequestContextPusher* outer_ = nullptr;  // the thread's pusher before this one
  bool live_ = false;                    // this is, or was, the thread's pusher
};

// Status, headers (replacing), cookies (one per name, the later wins) and the body: a string as
// it is, tables as JSON (application/json, or their text form when JSON cannot hold them),
// numbers and booleans as their text form. A content type is only added when the script set
// none. The body's text moves out of from.
void ApplyResponse(runner::Response& from, http::Response& to);

}  // namespace frontend
