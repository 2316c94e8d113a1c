#pragma once
// Config: the typed settings of the server, built once at start from the configuration
// document. Every setting has a default; the assembly may adjust Server.Debug and Dirs.Override,
// everyone else only reads it.
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "notation/data.h"

namespace config {

struct ServerConfig {
  int64_t Port = 3117;
  bool Debug = false;
  bool HTTPLogging = true;
  std::string StaticPrefix = "public";
  bool Metrics = false;  // /metrics for a Prometheus scraper
};

struct RunnerConfig {
  int64_t PoolSize = 1;       // New sets the processor count
  int64_t MemoryLimit = 512;  // MiB the engine may hold per Lua state; 0: no limit
  double RequestTimeout = 0;  // seconds a handler may run; 0: no limit
};

struct DirsConfig {
  std::string Routes = "routes";
  std::string Static = "public";
  std::string FS = "fs";
  std::string Data = "data";
  std::string Override = "override";
  std::vector<std::string> Libs{"libs"};
};

// Where sessions live: "memory" (this process) or "redis" (shared by several instances).
struct SessionsConfig {
  std::string Store = "memory";
  std::string RedisURL = "redis://127.0.0.1:6379/0";
  int64_t RedisTimeoutMs = 1000;  // the longest any wait on Redis may take
  std::string RedisCAFile;        // rediss://: the CAs to trust (PEM); empty: the system's
};

struct Config {
  ServerConfig Server;
  SessionsConfig Sessions;
  RunnerConfig Runner;
  DirsConfig Dirs;
  notation::Data data;  // the document the record was built from; not read again
};

// Builds the record from a document. Absent keys, and keys under a path that cannot be followed,
// take their defaults. A key present with a value of another type is an error naming the key,
// the expected type and what was found: the server does not start on a setting it cannot use.
Result<Config> New(notation::Data document);

// The keys of the document that no setting reads, as dotted paths in byte order ("prot",
// "server.prot"): a typo would otherwise be silently ignored.
std::vector<std::string> UnknownKeys(const notation::Data& document);

}  // namespace config
