#pragma once
// DirectoryWatcher: the remembered listing of one directory tree, the check that compares it with
// a fresh listing, and the debounced callback that a change schedules. The manager's poll task
// drives the checks; callbacks run on the watcher's own timer thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "watchers/file_change.h"

namespace watchers {

using Callback = std::function<Error()>;
using EnhancedCallback = std::function<Error(const std::vector<FileChange>&)>;

// The quiet period used when a watcher is given none.
inline constexpr std::chrono::milliseconds kDefaultDebounce{300};

// One listed entry, in walk order.
using ListedEntry = std::pair<std::string, FileInfo>;

// Walks dir depth-first, names in byte order, and returns every entry with its modification
// time: the directory itself first. Unreadable entries are skipped; a missing directory lists as
// empty. Without recursive, subdirectories are neither listed nor entered.
std::vector<ListedEntry> listDirectory(const std::string& dir, bool recursive);

class DirectoryWatcher : public std::enable_shared_from_this<DirectoryWatcher> {
  struct Key {};  // only create() constructs: the timer thread needs shared_from_this

 public:
  // debounceTime of zero or less means kDefaultDebounce. The listing starts empty; scan() fills it.
  static std::shared_ptr<DirectoryWatcher> create(std::string dir, Callback callback,
                                                  std::chrono::nanoseconds debounceTime, bool recursive,
                                                  EnhancedCallback enhancedCallback);
  DirectoryWatcher(Key, std::string dir, Callback callback, std::chrono::nanoseconds debounceTime,
                   bool recursive, EnhancedCallback enhancedCallback);
  ~DirectoryWatcher();
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  const std::string& Dir() const noexcept { return dir_; }
  std::chrono::nanoseconds DebounceTime() const noexcept { return debounceTime_; }
  bool Recursive() const noexcept { return recursive_; }

  // Replaces the remembered listing by a fresh one.
  void scan();
  // Compares a fresh listing with the remembered one; true when something changed, and then the
  // fresh listing is remembered and changedFiles() holds what was found.
  bool checkForChanges();
  // The changes found by the last check.
  std::vector<FileChange> changedFiles() const;
  // Number of remembered entries.
  size_t fileCount() const;

  // Schedules the callback after the quiet period, restarting a pending one; the pending
  // callback then gets the changes of every check since it was first scheduled. Does nothing
  // once stopped.
  void notifyChange();
  // True while a callback is pending or running.
  bool debouncing() const;
  // After stop() no callback is scheduled any more; it waits for a pending or running callback
  // to finish (except when called from that callback itself), so whatever the callbacks refer
  // to can be destroyed afterwards.
  void stop();

 private:
  void timerLoop(std::shared_ptr<DirectoryWatcher> self);
  void runCallback(const std::vector<FileChange>& changes);

  const std::string dir_;
  const Callback callback_;
  const EnhancedCallback enhancedCallback_;
  const std::chrono::nanoseconds debounceTime_;
  const bool recursive_;

  mutable std::shared_mutex filesMu_;  // guards files_ and changedFiles_
  std::unordered_map<std::string, FileInfo> files_;
  std::vector<FileChange> changedFiles_;

  mutable std::mutex debounceMu_;  // guards everything below
  std::condition_variable debounceCv_;
  bool debouncing_ = false;  // a callback is pending or running
  bool pending_ = false;     // a callback waits for its deadline
  bool stopped_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<FileChange> pendingChanges_;
  std::thread timer_;
};

}  // namespace watchers
