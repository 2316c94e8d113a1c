#pragma once
// RouteError: one method script that failed to compile during the last build, as listed by
// LuaRouter::ReportFailedRoutes.
#include <string>

#include "common/error.h"

namespace router {

struct RouteError {
  std::string Path;        // the route's URL path, parameter segments with their brackets
  std::string Method;      // upper-cased file name without ".lua"
  std::string ScriptPath;  // the script's path
  Error Err;               // the compile (or file) error
};

}  // namespace router
