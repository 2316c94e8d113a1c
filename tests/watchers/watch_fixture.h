#pragma once
// Helpers for the watcher tests: a temporary directory tree whose entries can be aged, a log
// capture, and a recorder that callbacks report into and tests wait on.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/color/color.h"
#include "utils/logger/logger.h"
#include "watchers/file_change.h"
#include "support/temp_dir.h"

namespace watchtest {

namespace fs = std::filesystem;

using support::TempDir;

inline void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline timespec mtimeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mtim;
}

inline void setMtime(const std::string& path, timespec ts) {
  timespec times[2] = {ts, ts};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Moves the modification time of path and everything below it `seconds` into the past, so that
// any later write is seen as a change even on file systems with coarse timestamps.
inline void age(const std::string& path, int seconds = 10) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec -= seconds;
  if (fs::is_directory(path)) {
    for (const auto& e : fs::recursive_directory_iterator(path)) setMtime(e.path().string(), ts);
  }
  setMtime(path, ts);
}

// Captures logger lines (no timestamp, no colour, debug on) and restores the logger afterwards.
class LogCapture {
 public:
  LogCapture() {
    auto& l = logger::instance();
    oldDebug_ = l.debug.load();
    oldTimestamp_ = l.timestamp.load();
    oldColors_ = l.colors.load();
    oldEnabled_ = l.enabled.load();
    l.debug = true;
    l.timestamp = false;
    l.colors = false;
    l.enabled = true;
    l.setSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(std::move(s));
    });
  }
  ~LogCapture() {
    auto& l = logger::instance();
    l.setSink(nullptr);
    l.debug = oldDebug_;
    l.timestamp = oldTimestamp_;
    l.colors = oldColors_;
    l.enabled = oldEnabled_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain needle, in order.
  std::vector<std::string> matching(const std::string& needle) const {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool oldDebug_, oldTimestamp_, oldColors_, oldEnabled_;
};

// Polls pred every 2 ms until it holds or the deadline passes.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Collects callback invocations; tests wait for a number of them.
class Recorder {
 public:
  void add(std::vector<watchers::FileChange> changes) {
    // Notified under the lock: a waiter that wakes may destroy the recorder at once.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(changes));
    cv_.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::vector<std::vector<watchers::FileChange>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<watchers::FileChange>> calls_;
};

}  // namespace watchtest

namespace watchers {
inline void PrintTo(const FileChange& c, std::ostream* os) {
  *os << "{" << c.Path << (c.IsNew ? " new" : "") << (c.IsDeleted ? " deleted" : "") << "}";
}
}  // namespace watchers
