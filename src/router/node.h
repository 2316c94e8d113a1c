#pragma once
// One position in a method's route tree, and the script records hanging on it. The shape of a
// tree is fixed once it is built (a rebuild makes new trees), so requests walk it without a
// lock; only a script's compile outcome and its oversized bytecode change afterwards, and those
// carry their own synchronisation.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "common/string_hash.h"
#include "router/hash.h"

namespace router {

// A script attached to the tree: a method script on one node, or an index script shared by the
// nodes of its directory in all seven trees. Its compile outcome belongs to the script, not to
// the node, so a node that carries both a method script and an index script reports each one's
// own error.
class RouteScript {
 public:
  RouteScript(std::string path, std::string fsPath, std::filesystem::file_time_type modTime)
      : path(std::move(path)),
        fsPath(std::move(fsPath)),
        modTime(modTime),
        bytecodeKey(hashString(this->path)) {}

  const std::string path;       // the script's path (routes directory joined, cleaned)
  const std::string fsPath;     // directory key of the script's directory
  const std::filesystem::file_time_type modTime;
  const HashKey bytecodeKey;    // key of its bytecode in the bytecode cache

  // Outcome of the last compile of this script: none after a success.
  Error err() const;
  void setErr(Error e);

  // Bytecode too large for the bounded cache is kept here instead, so such a route still runs.
  std::shared_ptr<const std::string> largeBytecode() const;
  void setLargeBytecode(std::shared_ptr<const std::string> b);

 private:
  mutable std::mutex mu_;
  std::atomic<bool> hasErr_{false};
  std::atomic<bool> hasLarge_{false};
  Error err_;
  std::shared_ptr<const std::string> large_;
};

struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> staticChild;
  std::unique_ptr<Node> paramChild;
  std::string paramName;                  // on a parameter child: the bound name (may be empty)
  std::shared_ptr<RouteScript> handler;   // method script of this node, or null
  std::shared_ptr<RouteScript> indexFile; // index script of this node, or null

  // The script a match on this node runs: the method script, else the index script.
  const std::shared_ptr<RouteScript>& script() const { return handler ? handler : indexFile; }
};

// The node for urlPath below root, created with its ancestors where missing. "[name]" segments
// go to the one parameter child, which keeps the name it was created with.
Node& findOrCreateNode(Node& root, std::string_view urlPath);

}  // namespace router
