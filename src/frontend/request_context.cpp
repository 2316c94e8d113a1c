#include "frontend/request_context.h"

#include "common/strings.h"

#include <strings.h>

#include "common/text.h"
#include "http/json_body.h"
#include "http/url.h"
#include "luajit/stack_guard.h"
#include "luajit/state.h"
#include "runner/buffer_pool.h"
#include "runner/lualibs/env.h"
#include "sessions/manager.h"

namespace frontend {
namespace {

using strings::iequals;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// "_request_form" exists for POST and PUT, and holds the fields of a URL-encoded body.
bool hasRawForm(std::string_view method) { return method == "POST" || method == "PUT"; }

template <class Fn>
void forEachRawFormField(const http::Request& req, Fn&& fn) {
  static constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";
  auto type = req.header("Content-Type");
  if (type && type->size() >= kURLEncoded.size() && strncasecmp(type->data(), kURLEncoded.data(), kURLEncoded.size()) == 0) {
    http::forEachURLEncoded(req.body, fn);
  }
}

}  // namespace

runner::ContextPtr NewHTTPContext(const http::Request* req) {
  runner::ContextPtr ctx = runner::AcquireContext();
  if (!req) return ctx;
  ctx->RequestCtx = req;
  const std::string method = req->method.empty() ? std::string("GET") : req->method;
  ctx->Set("_request_method", method);
  ctx->Set("_request_path", req->path);
  ctx->Set("_request_url", req->uri.empty() ? std::string("/") : req->uri);

  StringMap cookies;
  for (auto& [k, v] : req->cookies()) cookies.insert_or_assign(std::move(k), std::move(v));
  ctx->Set("_request_cookies", std::move(cookies));

  StringMap query;
  http::forEachURLEncoded(req->query, [&](const std::string& k, const std::string& v) { query.insert_or_assign(k, v); });
  ctx->Set("_request_query", std::move(query));

  if (hasRawForm(method)) {
    StringMap form;
    forEachRawFormField(*req, [&](const std::string& k, const std::string& v) { form.insert_or_assign(k, v); });
    ctx->Set("_request_form", std::move(form));
  }

  StringMap headers;
  headers.reserve(req->headers.size());
  for (const auto& [k, v] : req->headers) headers.insert_or_assign(k, v);
  ctx->Set("_request_headers", std::move(headers));
  return ctx;
}

namespace {

// Stack effects are noted as [.. what is on top]; every helper leaves the table it fills on top.
void setString(luajit::State& L, std::string_view key, std::string_view value) {  // [.. t]
  L.PushString(key);
  L.PushString(value);
  L.RawSet(-3);
}

// t[key] = value for each entry; a later entry replaces an earlier one of the same key, as in
// a map. onlyNew leaves keys that are already set alone.
Error setValues(luajit::State& L, const Map& m, bool onlyNew = false) {  // [.. t]
  for (const auto& [k, v] : m) {
    L.PushString(k);
    if (onlyNew) {
      L.RawGet(-2);  // [.. t t[k]]
      bool taken = !L.IsNil(-1);
      L.Pop(1);
      if (taken) continue;
      L.PushString(k);
    }
    if (Error err = L.PushValue(v)) {
      L.Pop(1);
      return err;
    }
    L.RawSet(-3);
  }
  return {};
}

void pushHeaders(luajit::State& L, const http::HeaderList& headers) {  // [.. headers]
  L.CreateTable(0, static_cast<int>(headers.size()));
  for (const auto& [k, v] : headers) setString(L, k, v);
}

// The metatables every context shares, kept in the registry under the address of a marker: a
// light userdata key costs no string hashing.
char headersMetaKey;
char contextMetaKey;
constexpr const char* kHeadersMetaSource = R"(
local lower, next, type = string.lower, next, type
-- Header names are case-insensitive (RFC 9110): a lookup by any spelling finds the header,
-- while pairs() still shows the names as the client sent them.
return { __index = function(t, k)
  if type(k) ~= "string" then return nil end
  local want = lower(k)
  for name, v in next, t do
    if lower(name) == want then return v end
  end
end }
)";

// The peer's address without its port: "192.0.2.7", "::1" ("[::1]:5000" as the listener
// records it).
std::string_view peerAddress(std::string_view hostPort) {
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return hostPort;
  std::string_view host = hostPort.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// Builds a metatable the first time a state needs it. [.. mt]
Error makeHeadersMeta(luajit::State& L) {
  if (Error err = L.LoadString(kHeadersMetaSource)) return err;
  return L.Call(0, 1);
}
Error makeContextMeta(luajit::State& L) {
  L.CreateTable(0, 1);
  L.PushCFunction(&RequestContextPusher::IndexEntry);
  L.SetField(-2, "__index");
  return {};
}

// The state's metatable under key, made by make on first use. [.. mt]
Error pushMeta(luajit::State& L, char* key, Error (*make)(luajit::State&)) {
  L.PushLightUserdata(key);
  L.RawGet(luajit::kRegistryIndex);
  if (L.IsTable(-1)) return {};
  L.Pop(1);
  if (Error err = make(L)) return err;
  L.PushLightUserdata(key);
  L.PushCopy(-2);
  L.RawSet(luajit::kRegistryIndex);
  return {};
}

// The entries, by the bit that marks them made.
enum Entry : int {
  kRawMethod, kRawPath, kRawURL, kRawCookies, kRawQuery, kRawForm, kRawHeaders, kEnv, kSession,
  kMethod, kPath, kHost, kHeaders, kParams, kForm, kBody, kRemoteAddr, kEntryCount
};
constexpr std::string_view kEntryNames[kEntryCount] = {
    "_request_method", "_request_path", "_request_url", "_request_cookies", "_request_query",
    "_request_form", "_request_headers", "env", "session", "method", "path", "host", "headers",
    "params", "form", "body", "remote_addr",
};
static_assert(kEntryCount <= 32);

int entryOf(std::string_view name) {
  for (int i = 0; i < kEntryCount; ++i) {
    if (kEntryNames[i] == name) return i;
  }
  return -1;
}

// The context being served on this thread (a state runs one execution at a time, on the thread
// that called it).
thread_local RequestContextPusher* tlsPusher = nullptr;

}  // namespace

sessions::Session* RequestSession::get() {
  if (!tried_) {
    tried_ = true;
    Result<sessions::SessionPtr> loaded = manager_->LoadSession(*req_);
    if (!loaded.ok()) {
      err_ = loaded.error();
      return nullptr;
    }
    session_ = std::move(loaded).value();
    // Last request's flash becomes visible now and is no longer stored once the session is saved.
    session_->AdvanceFlash();
  }
  return session_.get();
}

RequestContextPusher::~RequestContextPusher() {
  if (live_ && tlsPusher == this) tlsPusher = outer_;
}

Error RequestContextPusher::Push(luajit::State& L) {
  luajit::StackGuard stack(L);
  if (!L.CheckStack(8)) return errors::New("stack overflow while pushing the context");
  if (Error err = pushMeta(L, &contextMetaKey, makeContextMeta)) return err;  // [.. mt]
  L.CreateTable(0, 1);                                        // [.. mt ctx]
  L.PushCopy(-2);
  L.SetMetatable(-2);
  L.Remove(-2);  // [.. ctx]
  table_ = L.ToPointer(-1);
  made_ = 0;
  if (!live_) {
    outer_ = tlsPusher;
    tlsPusher = this;
    live_ = true;
  }
  stack.release(1);
  return {};
}

int RequestContextPusher::IndexEntry(lua_State* raw) {
  // Only trivially destructible values live in this frame: a failure raises a Lua error,
  // which leaves it without running destructors.
  luajit::State L(raw);  // [t k]
  if (L.GetType(2) != luajit::LuaType::String) return 0;
  const std::string_view key = L.ToStringView(2);
  // "query" and "cookies" name the "_request_" tables of the same content, found through here
  // rather than stored twice.
  std::string_view name = key;
  if (key == "query") name = kEntryNames[kRawQuery];
  if (key == "cookies") name = kEntryNames[kRawCookies];
  if (name.data() != key.data()) {
    L.PushString(name);
    L.RawGet(1);
    if (!L.IsNil(-1)) return 1;
    L.Pop(1);
  }
  const int f = entryOf(name);
  RequestContextPusher* p = tlsPusher;
  // Another request's table (kept by a script past its request), or an entry made once
  // already and since removed by the script: nothing to make.
  if (f < 0 || !p || p->table_ != L.ToPointer(1) || ((p->made_ >> f) & 1u) != 0) return 0;
  p->made_ |= 1u << f;
  if (p->pushEntry(L, f) < 0) L.RaiseError();  // [t k v]
  if (L.IsNil(-1)) return 1;
  L.PushString(name);
  L.PushCopy(-2);
  L.RawSet(1);
  return 1;
}

int RequestContextPusher::pushEntry(luajit::State& L, int f) const {
  if (!L.CheckStack(8)) return L.PushError("stack overflow while making a context entry");
  auto failed = [&](const Error& err) { return L.PushError(err.text()); };
  switch (f) {
    case kRawMethod:
    case kMethod: L.PushString(method()); return 1;
    case kRawPath:
    case kPath: L.PushString(req_.path); return 1;
    case kRawURL: L.PushString(req_.uri.empty() ? std::string_view("/") : std::string_view(req_.uri)); return 1;
    case kRawCookies:
      L.CreateTable(0, 2);
      req_.forEachCookie([&](std::string_view k, std::string_view v) { setString(L, k, v); });
      return 1;
    case kRawQuery:
      L.CreateTable(0, 0);
      http::forEachURLEncoded(req_.query, [&](const std::string& k, const std::string& v) { setString(L, k, v); });
      return 1;
    case kRawForm:
      if (!hasRawForm(method())) {
        L.PushNil();
        return 1;
      }
      L.CreateTable(0, 0);
      forEachRawFormField(req_, [&](const std::string& k, const std::string& v) { setString(L, k, v); });
      return 1;
    case kRawHeaders:
    case kHeaders:
      // A table of its own each, made from the request: a script that edits one of the two
      // does not change the other.
      pushHeaders(L, req_.headers);
      if (Error err = pushMeta(L, &headersMetaKey, makeHeadersMeta)) return failed(err);
      L.SetMetatable(-2);
      return 1;
    case kEnv:
      if (!env_) {
        L.PushNil();
        return 1;
      }
      if (Error err = env_->PushAll(L)) return failed(err);
      return 1;
    case kSession: {
      const sessions::Session* session = session_.get();
      if (!session) return failed(session_.error());
      // The session as it reads after the start of this request: data with the flash
      // messages over it, and the flash messages on their own.
      L.CreateTable(0, 3);
      setString(L, "id", session->ID);
      L.PushString("data");
      L.CreateTable(0, static_cast<int>(session->Data.size()));
      if (Error err = setValues(L, session->Data)) return failed(err);
      if (Error err = setValues(L, session->FlashData)) return failed(err);
      if (Error err = setValues(L, session->OldFlash, true)) return failed(err);
      L.RawSet(-3);
      L.PushString("flash");
      L.CreateTable(0, 0);
      if (Error err = setValues(L, session->OldFlash)) return failed(err);
      if (Error err = setValues(L, session->FlashData)) return failed(err);
      L.RawSet(-3);
      return 1;
    }
    case kHost: L.PushString(req_.host); return 1;
    case kParams: {
      const size_t n = std::min<size_t>(params_.size(), 20);
      L.CreateTable(0, static_cast<int>(n));
      for (size_t i = 0; i < n; ++i) setString(L, params_[i].first, params_[i].second);
      return 1;
    }
    case kForm:
      L.CreateTable(0, form_ ? static_cast<int>(form_->size()) : 0);
      if (form_) {
        if (Error err = setValues(L, *form_)) return failed(err);
      }
      return 1;
    case kBody: L.PushString(req_.body); return 1;
    case kRemoteAddr: L.PushString(peerAddress(req_.remoteAddr)); return 1;
    default: L.PushNil(); return 1;
  }
}

void ApplyResponse(runner::Response& from, http::Response& to) {
  to.status = from.Status;
  bool hasType = false;
  for (const auto& [k, v] : from.Headers) {
    to.setHeader(k, v);
    hasType |= iequals(k, "content-type");
  }
  for (const auto& c : from.Cookies) to.setCookie(c);

  HostValue& body = from.Body;
  if (body.isNil()) return;
  auto setType = [&](std::string_view t) {
    if (!hasType) to.setKnownHeader("Content-Type", t);
  };
  // The body's text is taken, not copied: the script's response is done with once applied.
  if (from.BodyIsJSON) {
    to.body = std::move(body.get<std::string>());
    to.body.push_back('\n');
    setType("application/json");
    return;
  }
  switch (body.kind()) {
    case Kind::String:
      to.body = std::move(body.get<std::string>());
      setType(kTextPlain);
      return;
    case Kind::Int:
    case Kind::Float:
    case Kind::Bool:
      to.body = text::toText(body);
      setType(kTextPlain);
      return;
    default: {
      std::unique_ptr<runner::ByteBuffer> buf = runner::GetByteBuffer();
      if (http::AppendJSON(*buf, body)) {
        buf->push_back('\n');
        to.body.assign(*buf);
        setType("application/json");
      } else {
        to.body = text::toText(body);
        setType(kTextPlain);
      }
      runner::PutByteBuffer(std::move(buf));
      return;
    }
  }
}

}  // namespace frontend
