/*
 * Copies a request's parts into a pooled script context as separate entries, and later carries the
 * script's response back to the HTTP side. The two functions share no state; the first runs before
 * a script, the second once its response is filled in. Maps are built locally and moved into the
 * context, and a repeated name keeps the value visited last.
 */
#include "http/request_context.h"

#include "common/strings.h"

#include <strings.h>

#include "common/text.h"
#include "http/json_body.h"
#include "http/url.h"
#include "runner/buffer_pool.h"

namespace http {
namespace {

using strings::iequals;

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

}  // namespace

runner::ContextPtr NewHTTPContext(const Request* req) {
  runner::ContextPtr ctx = runner::AcquireContext();
  if (!req) return ctx;
  // Stores the pointer itself, so the request must outlive every use made of it through the
  // context.
  ctx->RequestCtx = req;
  const std::string method = req->method.empty() ? std::string("GET") : req->method;
  ctx->Set("_request_method", method);
  ctx->Set("_request_path", req->path);
  ctx->Set("_request_url", req->uri.empty() ? std::string("/") : req->uri);

  StringMap cookies;
  for (auto& [k, v] : req->cookies()) cookies.insert_or_assign(std::move(k), std::move(v));
  ctx->Set("_request_cookies", std::move(cookies));

  StringMap query;
  forEachURLEncoded(req->query, [&](const std::string& k, const std::string& v) { query.insert_or_assign(k, v); });
  ctx->Set("_request_query", std::move(query));

  // Compares the defaulted method, case-sensitively. A POST or PUT with another content type still
  // gets the entry, as an empty map.
  if (method == "POST" || method == "PUT") {
    StringMap form;
    auto type = req->header("Content-Type");
    static constexpr std::string_view kURLEncoded = "application/x-www-form-urlencoded";
    // Matching only the prefix lets parameters through, as in "application/x-www-form-urlencoded;
    // charset=utf-8". The size check comes first because strncasecmp must not read past a shorter
    // value.
    if (type && type->size() >= kURLEncoded.size() && strncasecmp(type->data(), kURLEncoded.data(), kURLEncoded.size()) == 0) {
      forEachURLEncoded(req->body, [&](const std::string& k, const std::string& v) { form.insert_or_assign(k, v); });
    }
    ctx->Set("_request_form", std::move(form));
  }

  StringMap headers;
  headers.reserve(req->headers.size());
  for (const auto& [k, v] : req->headers) headers.insert_or_assign(k, v);
  ctx->Set("_request_headers", std::move(headers));
  return ctx;
}

void ApplyResponse(const runner::Response& from, Response& to) {
  to.status = from.Status;
  bool hasType = false;
  for (const auto& [k, v] : from.Headers) {
    to.setHeader(k, v);
    // Accumulates over all headers, since a later one must not clear the flag; setType relies on
    // it below.
    hasType |= iequals(k, "content-type");
  }
  for (const auto& c : from.Cookies) to.setCookie(c);

  const HostValue& body = from.Body;
  // A nil body leaves the target's body as it was and adds no content type.
  if (body.isNil()) return;
  auto setType = [&](std::string_view t) {
    if (!hasType) to.setHeader("Content-Type", t);
  };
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
      // On failure the buffer's contents go unused and the text form is sent instead.
      if (AppendJSON(*buf, body)) {
        buf->push_back('\n');
        // Copies the bytes out, so the buffer can go back to the pool below.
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

}  // namespace http
