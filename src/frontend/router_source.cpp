#include "frontend/router_source.h"

#include "router/router.h"

namespace frontend {

void LuaRouterSource::GetRouteInfo(std::string_view method, std::string_view path, RouteInfo& out) {
  // Per worker thread, so the router's buffers are reused from request to request.
  thread_local router::RouteInfo info;
  router_.GetRouteInfo(method, path, info);
  out.found = info.found;
  // Swapped, not copied: both records keep a buffer of the right size for the next request.
  out.bytecode.swap(info.bytecode);
  out.scriptPath.swap(info.scriptPath);
  out.err = info.err;
  out.params.resize(static_cast<size_t>(info.params.Count));
  for (int i = 0; i < info.params.Count; ++i) {
    out.params[static_cast<size_t>(i)].first.assign(info.params.Keys[static_cast<size_t>(i)]);
    out.params[static_cast<size_t>(i)].second.assign(info.params.Values[static_cast<size_t>(i)]);
  }
}

RouteStats LuaRouterSource::GetRouteStats() {
  router::RouteStats s = router_.GetRouteStats();
  return {static_cast<int>(s.routes), s.bytecodeBytes};
}

std::shared_ptr<const ChunkLayout> LuaRouterSource::ChunkLayoutFor(std::string_view scriptPath) {
  return router_.ChunkLayoutFor(scriptPath);
}

}  // namespace frontend
