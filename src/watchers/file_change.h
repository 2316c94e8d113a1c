#pragma once
// The records a directory check produces: the remembered state of one listed entry, and one
// change found by comparing a fresh listing with the previous one.
#include <chrono>
#include <string>

namespace watchers {

// The remembered modification time of one entry (file or directory).
struct FileInfo {
  std::chrono::system_clock::time_point ModTime;

  bool operator==(const FileInfo&) const = default;
};

// Path is the watched directory joined with the entry's relative path. A modified entry has both
// flags false.
struct FileChange {
  std::string Path;
  bool IsNew = false;
  bool IsDeleted = false;

  bool operator==(const FileChange&) const = default;
};

}  // namespace watchers
