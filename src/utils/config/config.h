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
};

struct RunnerConfig {
  int64_t PoolSize = 1;  // New sets the processor count
};

struct DirsConfig {
  std::string Routes = "routes";
  std::string Static = "public";
  std::string FS = "fs";
  std::string Data = "data";
  std::string Override = "override";
  std::vector<std::string> Libs{"libs"};
};

struct Config {
  ServerConfig Server;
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

// The number of processors this process may run on (at least 1).
int64_t processorCount();

}  // namespace config
