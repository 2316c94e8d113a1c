/*
 * Maps each directory string to its watcher and checks them all from one thread on a steady
 * schedule. A pass copies the watchers under a shared lock, then checks them with mu_ released.
 * mu_ guards the map and doneMu_ the stop flag, and neither is held while a watcher is being
 * stopped.
 */
#include "watchers/manager.h"

#include <vector>

#include "utils/logger/logger.h"

namespace watchers {

const Error kAlreadyWatching = errors::New("already watching directory");
const Error kDirectoryNotFound = errors::New("directory not found");

WatcherManager::WatcherManager(std::chrono::nanoseconds interval)
    : interval_(interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::nanoseconds(kDefaultInterval)) {
  // Started in the body, once the other members are built, because pollLoop uses interval_,
  // doneMu_ and done_ at once.
  poller_ = std::thread(&WatcherManager::pollLoop, this);
}

WatcherManager::~WatcherManager() {
  {
    // Setting the flag under doneMu_ keeps the notification from falling between the poll thread's
    // test of done_ and its sleep, which could delay the join by a whole interval.
    std::lock_guard lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
  if (poller_.joinable()) poller_.join();
  // A callback we wait for may add a watcher meanwhile; stop those too.
  for (;;) {
    std::unordered_map<std::string, std::shared_ptr<DirectoryWatcher>> left;
    {
      std::unique_lock lock(mu_);
      left.swap(watchers_);
    }
    if (left.empty()) break;
    for (auto& [dir, w] : left) w->stop();
  }
}

void WatcherManager::pollLoop() {
  std::unique_lock lock(doneMu_);
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!doneCv_.wait_until(lock, next, [&] { return done_; })) {
    // Released during the pass so that the destructor can set done_ without waiting for it; the
    // join still does.
    lock.unlock();
    checkAllDirectories();
    lock.lock();
    // Like a ticker: a slow pass drops the ticks it missed instead of firing them in a burst.
    next += interval_;
    // With a 1 s interval and a tick at 1.0, a pass ending at 1.3 keeps the next tick at 2.0,
    // while one ending at 3.5 moves it to 4.5.
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + interval_;
  }
}

Result<std::shared_ptr<DirectoryWatcher>> WatcherManager::WatchDirectory(const std::string& dir, Callback callback,
                                                                         std::chrono::nanoseconds debounceTime,
                                                                         bool recursive,
                                                                         EnhancedCallback enhancedCallback) {
  // Held from the lookup to the insertion, so two calls for the same directory cannot both find it
  // free.
  std::unique_lock lock(mu_);
  if (watchers_.contains(dir)) return kAlreadyWatching;
  auto w = DirectoryWatcher::create(dir, std::move(callback), debounceTime, recursive, std::move(enhancedCallback));
  w->scan();
  watchers_.emplace(dir, w);
  logger::debug("WatcherManager added watcher for {}", dir);
  return w;
}

Error WatcherManager::UnwatchDirectory(const std::string& dir) {
  std::shared_ptr<DirectoryWatcher> w;
  {
    std::unique_lock lock(mu_);
    auto it = watchers_.find(dir);
    if (it == watchers_.end()) return kDirectoryNotFound;
    w = std::move(it->second);
    watchers_.erase(it);
    logger::debug("WatcherManager removed watcher for {}", dir);
  }
  // Outside the manager lock: a callback we wait for may itself use the manager.
  w->stop();
  return {};
}

void WatcherManager::checkAllDirectories() {
  // Shared ownership keeps a watcher alive to the end of the pass even if UnwatchDirectory removes
  // it meanwhile.
  std::vector<std::shared_ptr<DirectoryWatcher>> list;
  {
    std::shared_lock lock(mu_);
    list.reserve(watchers_.size());
    for (const auto& [dir, w] : watchers_) list.push_back(w);
  }
  for (const auto& w : list) {
    if (w->checkForChanges()) w->notifyChange();
  }
}

size_t WatcherManager::watcherCount() const {
  std::shared_lock lock(mu_);
  return watchers_.size();
}

std::unique_ptr<WatcherManager> NewWatcherManager(std::chrono::nanoseconds interval) {
  return std::make_unique<WatcherManager>(interval);
}

WatcherManager& GetWatcherManager() {
  // Never destroyed: its poll task runs until the process exits.
  static WatcherManager* manager = new WatcherManager(kDefaultInterval);
  return *manager;
}

}  // namespace watchers
