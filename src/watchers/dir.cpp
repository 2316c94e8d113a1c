#include "watchers/dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "utils/logger/logger.h"

namespace watchers {
namespace {

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The prefix that children are joined to: the directory in clean form ("./lib/" -> "lib"), so
// that the paths handed to callbacks look the same however the directory was spelled.
std::string joinBase(const std::string& dir) {
  std::string base = std::filesystem::path(dir).lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == ".") base.clear();
  return base;
}

std::string joinPath(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base.back() == '/') return base + name;  // the root directory
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base).push_back('/');
  out.append(name);
  return out;
}

// Names of a directory in byte order; false when it can't be read.
bool readNames(const std::string& path, std::vector<std::string>& names) {
  DIR* d = ::opendir(path.empty() ? "." : path.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return true;
}

void walkChildren(const std::string& path, bool recursive, std::vector<ListedEntry>& out) {
  std::vector<std::string> names;
  if (!readNames(path, names)) return;  // unreadable: its entries are simply absent
  for (const auto& name : names) {
    std::string child = joinPath(path, name);
    struct stat st;
    // Entries are not followed: a symlink loop can't trap the walk.
    if (::lstat(child.c_str(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (isDir && !recursive) continue;
    out.emplace_back(child, FileInfo{modTime(st)});
    if (isDir) walkChildren(child, recursive, out);
  }
}

}  // namespace

std::vector<ListedEntry> listDirectory(const std::string& dir, bool recursive) {
  std::vector<ListedEntry> out;
  struct stat st;
  // The watched directory itself may be a symlink (a deployed release directory, say).
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) return out;
  out.emplace_back(dir, FileInfo{modTime(st)});
  if (S_ISDIR(st.st_mode)) {
    walkChildren(joinBase(dir), recursive, out);  // "." gives plain names
  }
  return out;
}

std::shared_ptr<DirectoryWatcher> DirectoryWatcher::create(std::string dir, Callback callback,
                                                           std::chrono::nanoseconds debounceTime, bool recursive,
                                                           EnhancedCallback enhancedCallback) {
  return std::make_shared<DirectoryWatcher>(Key{}, std::move(dir), std::move(callback), debounceTime, recursive,
                                            std::move(enhancedCallback));
}

DirectoryWatcher::DirectoryWatcher(Key, std::string dir, Callback callback, std::chrono::nanoseconds debounceTime,
                                   bool recursive, EnhancedCallback enhancedCallback)
    : dir_(std::move(dir)),
      callback_(std::move(callback)),
      enhancedCallback_(std::move(enhancedCallback)),
      debounceTime_(debounceTime > std::chrono::nanoseconds::zero() ? debounceTime
                                                                    : std::chrono::nanoseconds(kDefaultDebounce)),
      recursive_(recursive) {}

DirectoryWatcher::~DirectoryWatcher() {
  // The timer thread owns a reference while it works, so it is either finished here or it is the
  // thread dropping the last reference on its way out.
  if (timer_.joinable()) {
    if (timer_.get_id() == std::this_thread::get_id()) {
      timer_.detach();
    } else {
      timer_.join();
    }
  }
}

void DirectoryWatcher::scan() {
  auto listed = listDirectory(dir_, recursive_);
  std::unordered_map<std::string, FileInfo> fresh;
  fresh.reserve(listed.size());
  for (auto& [path, info] : listed) fresh.emplace(std::move(path), info);
  std::unique_lock lock(filesMu_);
  files_ = std::move(fresh);
}

bool DirectoryWatcher::checkForChanges() {
  auto listed = listDirectory(dir_, recursive_);
  std::vector<FileChange> changes;
  std::unordered_map<std::string, FileInfo> fresh;
  fresh.reserve(listed.size());
  {
    std::shared_lock lock(filesMu_);
    const size_t oldCount = files_.size();
    for (auto& [path, info] : listed) {
      auto it = files_.find(path);
      if (it == files_.end()) {
        logger::debug("[Watcher] [{}] File added: {}", dir_, path);
        changes.push_back(FileChange{path, true, false});
      } else if (it->second.ModTime != info.ModTime) {
        logger::debug("[Watcher] [{}] File changed: {}", dir_, path);
        changes.push_back(FileChange{path, false, false});
      }
      fresh.emplace(std::move(path), info);
    }
    // A deletion is only looked for when nothing else changed, and one is enough to report the
    // check as changed.
    if (changes.empty() && oldCount != fresh.size()) {
      for (const auto& [path, info] : files_) {
        if (!fresh.contains(path)) {
          logger::debug("[Watcher] [{}] File deleted: {}", dir_, path);
          changes.push_back(FileChange{path, false, true});
          break;
        }
      }
    }
  }
  std::unique_lock lock(filesMu_);
  if (changes.empty()) {
    changedFiles_.clear();
    return false;
  }
  files_ = std::move(fresh);
  changedFiles_ = std::move(changes);
  return true;
}

std::vector<FileChange> DirectoryWatcher::changedFiles() const {
  std::shared_lock lock(filesMu_);
  return changedFiles_;
}

size_t DirectoryWatcher::fileCount() const {
  std::shared_lock lock(filesMu_);
  return files_.size();
}

namespace {

// Folds the changes of a later check into those still waiting for the callback, so that a
// restarted quiet period loses nothing: one entry per path, in first-seen order.
void mergeChanges(std::vector<FileChange>& pending, const std::vector<FileChange>& later) {
  pending.reserve(pending.size() + later.size());  // no reallocation below: the views stay valid
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(pending.size());
  for (size_t i = 0; i < pending.size(); ++i) index.emplace(pending[i].Path, i);
  for (const auto& c : later) {
    auto it = index.find(c.Path);
    if (it == index.end()) {
      pending.push_back(c);
      index.emplace(pending.back().Path, pending.size() - 1);
      continue;
    }
    FileChange& p = pending[it->second];
    if (c.IsDeleted || c.IsNew) {
      p.IsNew = c.IsNew;
      p.IsDeleted = c.IsDeleted;
    } else if (p.IsDeleted) {
      p.IsDeleted = false;  // deleted, then seen again: it exists now
    }
    // new, then modified: still new
  }
}

}  // namespace

void DirectoryWatcher::notifyChange() {
  std::vector<FileChange> changes = changedFiles();
  std::unique_lock lock(debounceMu_);
  if (stopped_) return;
  if (pending_) {
    mergeChanges(pendingChanges_, changes);
  } else {
    pendingChanges_ = std::move(changes);
  }
  pending_ = true;
  deadline_ = std::chrono::steady_clock::now() + debounceTime_;
  if (debouncing_) {
    // The timer thread is waiting (it picks up the later deadline) or running the callback (it
    // goes round once more when that returns).
    debounceCv_.notify_all();
    return;
  }
  debouncing_ = true;
  // The previous timer thread has cleared debouncing_ and needs the lock no more.
  if (timer_.joinable()) timer_.join();
  try {
    timer_ = std::thread(&DirectoryWatcher::timerLoop, this, shared_from_this());
  } catch (const std::system_error& e) {
    debouncing_ = false;
    pending_ = false;
    pendingChanges_.clear();
    logger::error("[Watcher] [{}] Callback error: {}", dir_, e.what());
  }
}

void DirectoryWatcher::timerLoop(std::shared_ptr<DirectoryWatcher> self) {
  {
    std::unique_lock lock(debounceMu_);
    while (pending_) {
      if (std::chrono::steady_clock::now() < deadline_) {
        debounceCv_.wait_until(lock, deadline_);
        continue;
      }
      std::vector<FileChange> changes = std::move(pendingChanges_);
      pendingChanges_.clear();
      pending_ = false;
      lock.unlock();
      runCallback(changes);
      lock.lock();
    }
    debouncing_ = false;
    debounceCv_.notify_all();
  }
  self.reset();  // may destroy this watcher; nothing touches it afterwards
}

void DirectoryWatcher::runCallback(const std::vector<FileChange>& changes) {
  Error err;
  try {
    if (enhancedCallback_) {
      err = enhancedCallback_(changes);
    } else if (callback_) {
      err = callback_();
    }
  } catch (const std::exception& e) {
    err = errors::New(e.what());
  } catch (...) {
    err = errors::New("unknown exception");
  }
  if (err) logger::error("[Watcher] [{}] Callback error: {}", dir_, err);
}

bool DirectoryWatcher::debouncing() const {
  std::lock_guard lock(debounceMu_);
  return debouncing_;
}

void DirectoryWatcher::stop() {
  std::unique_lock lock(debounceMu_);
  stopped_ = true;
  if (timer_.joinable() && timer_.get_id() == std::this_thread::get_id()) return;  // from our own callback
  debounceCv_.wait(lock, [&] { return !debouncing_; });
  if (timer_.joinable()) timer_.join();
}

}  // namespace watchers
