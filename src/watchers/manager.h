#pragma once
// WatcherManager: the set of watched directories and the one poll task that checks them all
// every interval. GetWatcherManager is the process-wide instance; tests make their own with
// NewWatcherManager and a short interval.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/error.h"
#include "common/result.h"
#include "watchers/dir.h"

namespace watchers {

// Shared error values, recognisable with errors::is.
extern const Error kAlreadyWatching;    // "already watching directory"
extern const Error kDirectoryNotFound;  // "directory not found"

// The poll period used when a manager is given none.
inline constexpr std::chrono::seconds kDefaultInterval{1};

class WatcherManager {
 public:
  // Starts the poll task; an interval of zero or less means kDefaultInterval.
  explicit WatcherManager(std::chrono::nanoseconds interval);
  // Ends the poll task, then stops every remaining watcher (waiting for their callbacks).
  ~WatcherManager();
  WatcherManager(const WatcherManager&) = delete;
  WatcherManager& operator=(const WatcherManager&) = delete;

  // Watches dir (compared byte for byte with the directories already watched). callback or
  // enhancedCallback may be empty; the enhanced one wins when both are given. debounceTime of
  // zero means kDefaultDebounce.
  Result<std::shared_ptr<DirectoryWatcher>> WatchDirectory(const std::string& dir, Callback callback,
                                                           std::chrono::nanoseconds debounceTime,
                                                           bool recursive,
                                                           EnhancedCallback enhancedCallback = {});
  // Removes the watcher of dir. Returns after its pending or running callback has finished.
  Error UnwatchDirectory(const std::string& dir);

  // One pass over every watcher: check, and schedule the callback of those that changed. The
  // poll task runs this every interval.
  void checkAllDirectories();

  std::chrono::nanoseconds Interval() const noexcept { return interval_; }
  size_t watcherCount() const;

 private:
  void pollLoop();

  std::unordered_map<std::string, std::shared_ptr<DirectoryWatcher>> watchers_;
  mutable std::shared_mutex mu_;  // guards watchers_

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  const std::chrono::nanoseconds interval_;
  std::thread poller_;
};

// A manager with its poll task running.
std::unique_ptr<WatcherManager> NewWatcherManager(std::chrono::nanoseconds interval);

// The process-wide manager, created on first use with a one-second interval. It lives until the
// process exits.
WatcherManager& GetWatcherManager();

}  // namespace watchers
