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
#include "sessions/session.h"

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

// The request headers twice, in two tables filled in one pass, each name and value interned
// once for both. A table of its own each: a script that edits one must not change the other.
void pushHeaders(luajit::State& L, const http::HeaderList& headers) {  // [.. headers headers2]
  const int size = static_cast<int>(headers.size());
  L.CreateTable(0, size);
  L.CreateTable(0, size);
  for (const auto& [k, v] : headers) {
    L.PushString(k);
    L.PushString(v);   // [.. t1 t2 k v]
    L.PushCopy(-2);
    L.PushCopy(-2);    // [.. t1 t2 k v k v]
    L.RawSet(-5);      // t2[k] = v
    L.RawSet(-4);      // t1[k] = v
  }
}

// The tables are assembled by a Lua function: its constructors come from templates with the
// keys already in place, where setting each key from here would intern its name every time.
// Found by the address of this marker: a light userdata key costs no string hashing.
char builderKey;
constexpr const char* kBuilderSource = R"(
local lower, next, setmetatable, type = string.lower, next, setmetatable, type
-- Header names are case-insensitive (RFC 9110): a lookup by any spelling finds the header,
-- while pairs() still shows the names as the client sent them.
local headers_mt = { __index = function(t, k)
  if type(k) ~= "string" then return nil end
  local want = lower(k)
  for name, v in next, t do
    if lower(name) == want then return v end
  end
end }
-- "query" and "cookies" name the "_request_" tables of the same content. Found through the
-- metatable rather than stored: sixteen keys fill the constructor's hash part, and one more
-- would double it (and the cost of every request's context with it).
local aliases = { query = "_request_query", cookies = "_request_cookies" }
-- Tables most requests leave empty (no query, no path parameters, no form) are made on first
-- use rather than for every request: pairs() shows them once something has looked at them.
local lazy = { _request_query = true, params = true, form = true }
local rawget, rawset = rawget, rawset
local ctx_mt = { __index = function(t, k)
  local raw = aliases[k]
  if raw then
    local v = rawget(t, raw)
    if v == nil and lazy[raw] then
      v = {}
      rawset(t, raw, v)
    end
    return v
  end
  if lazy[k] then
    local v = {}
    rawset(t, k, v)
    return v
  end
end }
-- The session's data and flash tables likewise.
local session_mt = { __index = function(t, k)
  if k == "data" or k == "flash" then
    local v = {}
    rawset(t, k, v)
    return v
  end
end }
return function(method, path, url, cookies, query, rform, headers, headers2, env, id, data, flash, host, params, form,
                body, addr)
  local ctx = setmetatable({
    _request_method = method, _request_path = path, _request_url = url,
    _request_cookies = cookies, _request_query = query,
    _request_headers = setmetatable(headers, headers_mt), env = env,
    session = setmetatable({ id = id, data = data, flash = flash }, session_mt),
    method = method, path = path, host = host, headers = setmetatable(headers2, headers_mt),
    params = params, form = form, body = body, remote_addr = addr,
  }, ctx_mt)
  -- POST and PUT only, so not in the constructor's template.
  if rform then ctx._request_form = rform end
  return ctx
end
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

Error pushBuilder(luajit::State& L) {  // [.. builder]
  L.PushLightUserdata(&builderKey);
  L.RawGet(luajit::kRegistryIndex);
  if (L.IsFunction(-1)) return {};
  L.Pop(1);
  if (Error err = L.LoadString(kBuilderSource)) return err;
  if (Error err = L.Call(0, 1)) return err;
  L.PushLightUserdata(&builderKey);
  L.PushCopy(-2);
  L.RawSet(luajit::kRegistryIndex);
  return {};
}

}  // namespace

Error RequestContextPusher::Push(luajit::State& L) {
  luajit::StackGuard stack(L);
  if (!L.CheckStack(24)) return errors::New("stack overflow while pushing the context");
  if (Error err = pushBuilder(L)) return err;
  const std::string_view method = method_.empty() ? std::string_view("GET") : method_;
  L.PushString(method);
  L.PushString(req_.path);
  L.PushString(req_.uri.empty() ? std::string_view("/") : std::string_view(req_.uri));

  L.CreateTable(0, 2);  // cookies
  req_.forEachCookie([&](std::string_view k, std::string_view v) { setString(L, k, v); });

  if (req_.query.empty()) {
    L.PushNil();  // the builder makes the empty table
  } else {
    L.CreateTable(0, 0);
    http::forEachURLEncoded(req_.query, [&](const std::string& k, const std::string& v) { setString(L, k, v); });
  }

  if (hasRawForm(method)) {
    L.CreateTable(0, 0);
    forEachRawFormField(req_, [&](const std::string& k, const std::string& v) { setString(L, k, v); });
  } else {
    L.PushNil();
  }

  pushHeaders(L, req_.headers);

  if (env_) {
    if (Error err = env_->PushAll(L)) return err;
  } else {
    L.PushNil();
  }

  // The session as it reads after the start of this request: data with the flash messages
  // over it, and the flash messages on their own.
  L.PushString(session_.ID);
  if (session_.IsEmpty()) {
    L.PushNil();
    L.PushNil();
  } else {
    L.CreateTable(0, static_cast<int>(session_.Data.size()));
    if (Error err = setValues(L, session_.Data)) return err;
    if (Error err = setValues(L, session_.FlashData)) return err;
    if (Error err = setValues(L, session_.OldFlash, true)) return err;
    L.CreateTable(0, 0);
    if (Error err = setValues(L, session_.OldFlash)) return err;
    if (Error err = setValues(L, session_.FlashData)) return err;
  }

  L.PushString(req_.host);

  if (params_.empty()) {
    L.PushNil();
  } else {
    const size_t n = std::min<size_t>(params_.size(), 20);
    L.CreateTable(0, static_cast<int>(n));
    for (size_t i = 0; i < n; ++i) setString(L, params_[i].first, params_[i].second);
  }

  if (form_) {
    L.CreateTable(0, static_cast<int>(form_->size()));
    if (Error err = setValues(L, *form_)) return err;
  } else {
    L.PushNil();
  }
  L.PushString(req_.body);
  L.PushString(peerAddress(req_.remoteAddr));
  // [.. builder method path url cookies query rform headers headers2 env id data flash host params form body addr]
  if (Error err = L.Call(17, 1)) return err;
  stack.release(1);  // [.. ctx]
  return {};
}

void ApplyResponse(const runner::Response& from, http::Response& to) {
  to.status = from.Status;
  bool hasType = false;
  for (const auto& [k, v] : from.Headers) {
    to.setHeader(k, v);
    hasType |= iequals(k, "content-type");
  }
  for (const auto& c : from.Cookies) to.setCookie(c);

  const HostValue& body = from.Body;
  if (body.isNil()) return;
  auto setType = [&](std::string_view t) {
    if (!hasType) to.setHeader("Content-Type", t);
  };
  if (from.BodyIsJSON) {
    to.body = body.get<std::string>();
    to.body.push_back('\n');
    setType("application/json");
    return;
  }
  switch (body.kind()) {
    case Kind::String:
      to.body = body.get<std::string>();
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
