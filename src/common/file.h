#pragma once
// The one whole-file reader. Its errors read like the system calls that failed:
// "open <path>: No such file or directory", "read <path>: Is a directory"; the payload
// (errors::as<files::PathError>) tells callers which step failed and why.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "common/result.h"

namespace files {

struct PathError {
  const char* op;  // "open" or "read"
  int code;        // the errno value
};

Result<std::string> readFile(const std::string& path);

// size bytes of the open file from offset into out (resized to fit); false when the file
// ends before or a read fails.
bool readRange(int fd, uint64_t offset, uint64_t size, std::string& out);

// Two file time stamps to the nanosecond.
inline bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace files
