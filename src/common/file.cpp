/*
 * Reads whole files or exact byte ranges through POSIX calls, carrying on after short reads and
 * interrupting signals. readFile reports a failure as an Error with a payload, readRange only as
 * false.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.h"

namespace files {

namespace {

// op must outlive the error, as a string literal does: the payload keeps the pointer.
Error pathError(const char* op, const std::string& path, int code) {
  return Error::withPayload(fmt::format("{} {}: {}", op, path, std::strerror(code)), PathError{op, code});
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return pathError("read", path, EISDIR);
    }
    // Only a hint: the loop below reads until read returns 0, whatever size was reported.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return pathError("read", path, code);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool readRange(int fd, uint64_t offset, uint64_t size, std::string& out) {
  out.resize(size);
  uint64_t done = 0;
  while (done < size) {
    // pread leaves the descriptor's own offset alone, so calls sharing one fd do not disturb each
    // other. A return of 0 means the file ended early; out then keeps its full size with only the
    // first done bytes read.
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace files
