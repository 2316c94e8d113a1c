#pragma once
// The bridge between one HTTP request and the script runner's records: NewHTTPContext fills a
// pooled execution context with the raw facts of the request (the "_request_" entries), and
// ApplyResponse writes what a script produced onto the HTTP response.
#include "http/facade.h"
#include "runner/context.h"
#include "runner/response.h"

namespace http {

// A pooled context holding "_request_method", "_request_path", "_request_url",
// "_request_cookies", "_request_query", "_request_headers" and, for POST and PUT with a
// URL-encoded body, "_request_form". With no request, a context with no entries.
runner::ContextPtr NewHTTPContext(const Request* req);

// Status, headers (replacing), cookies (one per name, the later wins) and the body: a string as
// it is, tables as JSON (application/json, or their text form when JSON cannot hold them),
// numbers and booleans as their text form. A content type is only added when the script set
// none.
void ApplyResponse(const runner::Response& from, Response& to);

}  // namespace http
