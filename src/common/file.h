#pragma once
// The one whole-file reader. Its errors read like the system calls that failed:
// "open <path>: No such file or directory", "read <path>: Is a directory"; the payload
// (errors::as<files::PathError>) tells callers which step failed and why.
#include <string>

#include "common/result.h"

namespace files {

struct PathError {
  const char* op;  // "open" or "read"
  int code;        // the errno value
};

Result<std::string> readFile(const std::string& path);

}  // namespace files
