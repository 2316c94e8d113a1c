#pragma once
// The debug-mode status page: a snapshot of the process (runtime, threads, memory), of the
// components (routes, bytecode, session cache) and of the settings, rendered as one HTML page.
// The caller passes the component figures in, so this file depends on no other subsystem.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/host_value.h"

namespace utils {

struct MemoryStats {
  uint64_t Alloc = 0;       // heap bytes in use now
  uint64_t TotalAlloc = 0;  // peak resident bytes of the process
  uint64_t Sys = 0;         // resident bytes obtained from the operating system now
  uint32_t NumGC = 0;       // the host has no garbage collector: always 0
};

struct ComponentStats {
  int RouteCount = 0;
  int64_t BytecodeBytes = 0;
  int ModuleCount = 0;
  // Keys: entries, bytes, max_bytes, gets, sets, misses (absent keys print as 0).
  std::unordered_map<std::string, uint64_t> SessionStats;
};

// The settings shown on the page, copied from the configuration record.
struct StatsConfig {
  int64_t Port = 0;
  int64_t PoolSize = 0;
  bool Debug = false;
  bool HTTPLogging = false;
  std::string RoutesDir;
  std::string StaticDir;
  std::string OverrideDir;
  std::vector<std::string> LibDirs;
};

// Copies the page's settings from a configuration record laid out as Server/Runner/Dirs groups.
template <class Cfg>
StatsConfig statsConfigFrom(const Cfg& c) {
  StatsConfig s;
  s.Port = c.Server.Port;
  s.PoolSize = c.Runner.PoolSize;
  s.Debug = c.Server.Debug;
  s.HTTPLogging = c.Server.HTTPLogging;
  s.RoutesDir = c.Dirs.Routes;
  s.StaticDir = c.Dirs.Static;
  s.OverrideDir = c.Dirs.Override;
  s.LibDirs.assign(c.Dirs.Libs.begin(), c.Dirs.Libs.end());
  return s;
}

struct SystemStats {
  std::chrono::system_clock::time_point Timestamp;
  std::string RuntimeVersion;
  int ActiveTasks = 1;
  MemoryStats Memory;
  ComponentStats Components;
  std::string Version;
  StatsConfig Config;
};

// A fresh snapshot with empty Components; the caller fills them.
SystemStats CollectSystemStats(const StatsConfig& config);

// The status page. A template failure yields "Error parsing template: ..." or
// "Error executing template: ..." instead of the page.
std::string DebugStatsPage(const SystemStats& stats);

// 512 B, 1.5 KB, 1.0 MB ... up to EB. Signed values are read as unsigned.
std::string ByteCount(uint64_t v);
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, uint64_t>)
std::string ByteCount(I v) {
  return ByteCount(static_cast<uint64_t>(v));
}
// Integers as above; any other value as "<type name>: <value>".
std::string ByteCount(const HostValue& v);
inline std::string ByteCount(bool b) { return ByteCount(HostValue(b)); }

namespace detail {
// Renders the status page from another template text: the page's own template goes through
// this too, so its parse and execution failures are the ones tested.
std::string renderStatsTemplate(std::string_view templateText, const SystemStats& stats);
}  // namespace detail

}  // namespace utils
