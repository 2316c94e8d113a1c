#pragma once
// A routes directory in a fresh temporary directory, files written on demand, and helpers to
// run the bytecode a router hands out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "luajit/state.h"
#include "router/hash.h"
#include "router/router.h"
#include "support/temp_dir.h"

namespace routertest {

namespace fs = std::filesystem;

class RouteDir {
 public:
  RouteDir() : base_(tmp_.path()) {
    fs::create_directories(base_ / "routes");
    dir_ = (base_ / "routes").string();
  }
  RouteDir(const RouteDir&) = delete;
  RouteDir& operator=(const RouteDir&) = delete;

  const std::string& dir() const { return dir_; }
  // The path the router stores for a file at rel below the routes directory.
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  // Writes a file; the default body returns the file's own relative path, so running the
  // bytecode tells which script was chosen.
  void write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  void script(const std::string& rel) const { write(rel, "return \"" + rel + "\"\n"); }
  void mkdir(const std::string& rel) const { fs::create_directories(fs::path(dir_) / rel); }
  void remove(const std::string& rel) const { fs::remove_all(fs::path(dir_) / rel); }
  // Moves a file's modification time relative to now (positive: into the future).
  void touch(const std::string& rel, std::chrono::seconds offset) const {
    fs::last_write_time(fs::path(dir_) / rel, fs::file_time_type::clock::now() + offset);
  }
  fs::file_time_type mtime(const std::string& rel) const {
    return fs::last_write_time(fs::path(dir_) / rel);
  }
  void setMtime(const std::string& rel, fs::file_time_type t) const {
    fs::last_write_time(fs::path(dir_) / rel, t);
  }
  const fs::path& base() const { return base_; }

 private:
  support::TempDir tmp_{"qm-router"};
  fs::path base_;
  std::string dir_;
};

// Builds a router on d; fails the test when no router comes back.
inline std::unique_ptr<router::LuaRouter> build(const RouteDir& d, Error* errOut = nullptr) {
  auto [r, err] = router::NewLuaRouter(d.dir());
  EXPECT_NE(r, nullptr) << err.text();
  if (errOut) *errOut = err;
  return std::move(r);
}

// Loads and runs bytecode in a fresh state; the first result as text, or "error: ..." text.
inline std::string run(const std::string& bytecode) {
  luajit::ScopedState s;
  if (Error e = s->LoadBytecode(bytecode, "route")) return "error: " + e.text();
  if (Error e = s->RunBytecodeWithResults(1)) return "error: " + e.text();
  if (s->IsNil(-1)) return "nil";
  return s->ToString(-1);
}

// Runs the route a router hands out for method and path.
inline std::string runRoute(router::LuaRouter& r, std::string_view method, std::string_view path) {
  router::RouteInfo info = r.GetRouteInfo(method, path);
  if (!info.found) return "<not found>";
  if (info.err) return "<error> " + info.err.text();
  if (info.bytecode.empty()) return "<no bytecode>";
  return run(info.bytecode);
}

inline std::vector<std::pair<std::string, std::string>> pairs(const router::Params& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < p.Count; ++i) out.emplace_back(p.Keys[i], p.Values[i]);
  return out;
}

inline void dropBytecode(router::LuaRouter& r, const std::string& scriptPath) {
  r.bytecodeCache().Del(router::HashKey(router::hashString(scriptPath)).view());
}

}  // namespace routertest
