#pragma once
// Response: what a script's execution produced (body, status, headers, cookies, metadata and
// session changes), built by the sandbox from the response table the script filled. Pooled:
// it goes back (reset) when the ResponsePtr lets go or ReleaseResponse is called.
#include <memory>
#include <vector>

#include "common/host_value.h"
#include "http/facade.h"

namespace runner {

struct Response {
  Response();

  HostValue Body;    // the handler's result; nil when absent
  // Body is already the JSON text of the table the handler returned (HTTP requests only: the
  // table is written straight from Lua, without a HostValue in between).
  bool BodyIsJSON = false;
  Map Metadata;      // free data for the host; pending flash messages under "flash"
  int Status = 200;  // HTTP status code
  StringMap Headers;
  std::vector<http::Cookie> Cookies;  // in the order the script set them
  Map SessionData;                    // session changes ("__DELETE__", "__clear_all")
};

struct ResponseReleaser {
  void operator()(Response* r) const noexcept;
};
using ResponsePtr = std::unique_ptr<Response, ResponseReleaser>;

// A response from the pool: status 200, everything else empty.
ResponsePtr AcquireResponse();
// Resets the response and returns it to the pool; null is ignored.
void ReleaseResponse(Response* r);

}  // namespace runner
