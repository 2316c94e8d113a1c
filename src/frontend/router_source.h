#pragma once
// The router as the front end sees it: LuaRouter behind the RouteSource interface.
#include "frontend/route_source.h"

namespace router {
class LuaRouter;
}

namespace frontend {

class LuaRouterSource : public RouteSource {
 public:
  explicit LuaRouterSource(router::LuaRouter& r) : router_(r) {}
  void GetRouteInfo(std::string_view method, std::string_view path, RouteInfo& out) override;
  RouteStats GetRouteStats() override;
  std::shared_ptr<const ChunkLayout> ChunkLayoutFor(std::string_view scriptPath) override;

 private:
  router::LuaRouter& router_;
};

}  // namespace frontend
