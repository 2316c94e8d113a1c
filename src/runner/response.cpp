/*
 * Recycles response records through one function-local static pool: dropping a ResponsePtr runs
 * its releaser, which resets the fields before the record goes back, so that the next acquire
 * needs no reset of its own.
 */
#include "runner/response.h"

#include "common/object_pool.h"

namespace runner {

namespace {
ObjectPool<Response>& responsePool() {
  static ObjectPool<Response> p;
  return p;
}
}  // namespace

Response::Response() { Cookies.reserve(4); }

void ResponseReleaser::operator()(Response* r) const noexcept { ReleaseResponse(r); }

ResponsePtr AcquireResponse() { return ResponsePtr(responsePool().Get().release()); }

void ReleaseResponse(Response* r) {
  if (!r) return;
  r->Body = HostValue();
  r->BodyIsJSON = false;
  r->Status = 200;
  r->Headers.clear();
  r->Metadata.clear();
  r->SessionData.clear();
  r->Cookies.clear();  // keeps its storage
  responsePool().Put(std::unique_ptr<Response>(r));
}

}  // namespace runner
