#pragma once
// RouteInfo: what LuaRouter::GetRouteInfo answers for one method and path: the compiled chunk
// to run, its script, the route's compile error and the bound parameters.
#include <string>

#include "common/error.h"
#include "router/params.h"

namespace router {

struct RouteInfo {
  std::string bytecode;    // handler plus middleware; empty when none could be produced
  std::string scriptPath;  // the matched script; empty when not found
  Error err;               // the script's last compile error, or none
  Params params;           // the bindings of this match; Count 0 when not found
  bool found = false;      // false: no route serves this method and path (answer 404)
};

struct RouteStats {
  int64_t routes = 0;         // nodes carrying a script, summed over the seven trees
  int64_t bytecodeBytes = 0;  // estimate: 1024 bytes per route
};

}  // namespace router
