#pragma once
// The file area: one directory tree that scripts may read and write through the __fs_* host
// functions (and fs.lua), every script path mapped into it and refused when it would leave it.
// Contents read through it are kept LZ4-compressed in a process-wide LRU cache.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/result.h"

namespace luajit {
class State;
}

namespace lualibs {

// Entries of the file cache, and the largest file whose contents it keeps (larger ones are
// read every time, so a few big files cannot fill the memory).
inline constexpr size_t kFileCacheEntries = 2000;
inline constexpr size_t kMaxCachedFileBytes = 1 << 20;

// Creates dir with its parents (0755), makes it the file area and creates the cache. Until it
// succeeds every file-area operation fails with "filesystem not initialized".
Error InitFS(const std::string& dir);
// Clears the cache and logs the hit and miss counts.
void CleanupFS();
// Forgets the file area, as before InitFS (tests).
void ResetFS();
// The file area's absolute path, or "" before InitFS.
std::string FSBaseDir();

// The absolute path inside the file area that a script path names.
Result<std::string> ResolvePath(std::string_view path);
// The cache key of a file's contents: it changes with every rewrite (nanosecond modification
// time, size and inode), not only once a second.
std::string getCacheKey(std::string_view resolved, int64_t mtimeNs, int64_t size, uint64_t inode);

struct FSCacheCounts {
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;
};
FSCacheCounts FSCacheStats();

// The pure path functions behind __fs_join_paths, __fs_dir_name, __fs_base_name, __fs_extension.
std::string fsJoin(std::span<const std::string_view> parts);
std::string fsDir(std::string_view path);
std::string fsBase(std::string_view path);
std::string fsExt(std::string_view path);

// Registers the thirteen __fs_* globals, stopping at the first error.
Error RegisterFSFunctions(luajit::State& L);

}  // namespace lualibs
