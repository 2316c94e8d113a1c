#pragma once
// What the front end needs from the router: the compiled route of a method and path, and the
// route figures for the status page. The router's LuaRouter is adapted to this (router_source.h);
// tests hand in small fakes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/chunk_layout.h"
#include "common/error.h"

namespace frontend {

struct RouteInfo {
  std::string bytecode;    // may be empty
  std::string scriptPath;  // the handler's file
  Error err;               // the route's compile error, if any
  std::vector<std::pair<std::string, std::string>> params;  // in match order, at most 20
  bool found = false;
};

struct RouteStats {
  int routes = 0;
  int64_t bytecodeBytes = 0;
};

class RouteSource {
 public:
  virtual ~RouteSource() = default;
  // Fills out (reusing its buffers) for the method and path.
  virtual void GetRouteInfo(std::string_view method, std::string_view path, RouteInfo& out) = 0;
  virtual RouteStats GetRouteStats() = 0;
  // Where the lines of the script's compiled chunk came from (middleware files and the script
  // itself), for error positions in the user's files; none when the chunk is the file itself.
  virtual std::shared_ptr<const ChunkLayout> ChunkLayoutFor(std::string_view scriptPath) {
    (void)scriptPath;
    return nullptr;
  }
};

}  // namespace frontend
