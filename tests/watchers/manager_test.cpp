// The watcher manager: registration, the poll task, unwatching and teardown.
#include <gtest/gtest.h>

#include <atomic>

#include "watch_fixture.h"
#include "watchers/manager.h"

namespace {

using namespace std::chrono_literals;
using watchers::FileChange;
using watchers::NewWatcherManager;
using watchers::WatcherManager;
using namespace watchtest;

// A manager whose poll task never fires during a test: checks are run by hand.
std::unique_ptr<WatcherManager> manualManager() { return NewWatcherManager(1h); }

// The returned callback holds rec by reference, so the Recorder has to outlive the manager that
// calls it. The tests get this by declaring the Recorder first: locals are destroyed in reverse
// order, so the manager goes before it. The empty Error it returns means success.
watchers::EnhancedCallback recordInto(Recorder& rec) {
  return [&rec](const std::vector<FileChange>& c) -> Error {
    rec.add(c);
    return {};
  };
}

TEST(WatcherManager, IntervalDefaultsToOneSecond) {
  // Zero and negative intervals both fall back to 1s, while a positive one such as 50ms is kept as
  // given.
  EXPECT_EQ(NewWatcherManager(0s)->Interval(), 1s);
  EXPECT_EQ(NewWatcherManager(-3ms)->Interval(), 1s);
  EXPECT_EQ(NewWatcherManager(50ms)->Interval(), 50ms);
  EXPECT_EQ(watchers::GetWatcherManager().Interval(), 1s);
  // Both calls must give the same address: there is one shared manager, not a new one per call.
  EXPECT_EQ(&watchers::GetWatcherManager(), &watchers::GetWatcherManager());
}

TEST(WatcherManager, DirectoryStringsAreKeysComparedByteForByte) {
  TempDir t;
  auto m = manualManager();
  auto first = m->WatchDirectory(t.path(), nullptr, 0s, true);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->Dir(), t.path());
  // A debounce of 0s was passed in, so 300ms is the default that replaces it.
  EXPECT_EQ((*first)->DebounceTime(), 300ms);

  auto again = m->WatchDirectory(t.path(), nullptr, 0s, true);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "already watching directory");
  EXPECT_TRUE(errors::is(again.error(), watchers::kAlreadyWatching));

  // The same directory spelled another way is another watcher.
  EXPECT_TRUE(m->WatchDirectory(t.path() + "/", nullptr, 0s, true).ok());
  // The trailing slash alone makes a second key: paths are not normalised before the lookup, so
  // two watchers now cover one directory.
  EXPECT_EQ(m->watcherCount(), 2u);

  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the removal
  // worked.
  EXPECT_FALSE(m->UnwatchDirectory(t.path()));
  Error gone = m->UnwatchDirectory(t.path());
  EXPECT_EQ(gone.text(), "directory not found");
  EXPECT_TRUE(errors::is(gone, watchers::kDirectoryNotFound));
  EXPECT_EQ(m->watcherCount(), 1u);
  // Once removed it can be watched again.
  EXPECT_TRUE(m->WatchDirectory(t.path(), nullptr, 0s, true).ok());
}

TEST(WatcherManager, LogsAddAndRemoveAtDebugLevel) {
  TempDir t;
  LogCapture log;
  auto m = manualManager();
  ASSERT_TRUE(m->WatchDirectory(t.path(), nullptr, 0s, false).ok());
  ASSERT_FALSE(m->UnwatchDirectory(t.path()));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[D] WatcherManager added watcher for " + t.path(),
                                                   "[D] WatcherManager removed watcher for " + t.path()}));
  log.clear();
  // LogCapture switched debug on in its constructor, so it has to be turned off after that. Its
  // destructor puts back the value from before the test.
  logger::instance().debug = false;
  ASSERT_TRUE(m->WatchDirectory(t.path(), nullptr, 0s, false).ok());
  EXPECT_TRUE(log.lines().empty());
}

TEST(WatcherManager, WatchScansAtOnceSoOnlyLaterChangesCount) {
  TempDir t;
  writeFile(t / "a.lua", "a");
  age(t.path());
  Recorder rec;
  auto m = manualManager();
  auto w = m->WatchDirectory(t.path(), nullptr, 5ms, true, recordInto(rec));
  ASSERT_TRUE(w.ok());
  // The two entries are the directory itself and a.lua. Directories are tracked like files, which
  // is why a change of their own time can also be reported.
  EXPECT_EQ((*w)->fileCount(), 2u);
  m->checkAllDirectories();
  // This can be checked without waiting: a check that finds a change starts the debounce before it
  // returns, so false here means that nothing was found.
  EXPECT_FALSE((*w)->debouncing());
  EXPECT_EQ(rec.count(), 0u);
}

TEST(WatcherManager, OneCheckCoalescesChangesOfSeveralFilesIntoOneCallback) {
  TempDir t;
  writeFile(t / "lib/a.lua", "a");
  writeFile(t / "lib/b.lua", "b");
  writeFile(t / "other/x.lua", "x");
  age(t.path());
  Recorder lib, other;
  auto m = manualManager();
  auto wl = m->WatchDirectory(t / "lib", nullptr, 5ms, true, recordInto(lib));
  auto wo = m->WatchDirectory(t / "other", nullptr, 5ms, true, recordInto(other));
  ASSERT_TRUE(wl.ok() && wo.ok());
  // b is written before a, yet the expected list has a first: changes are passed on in walk order,
  // not in the order of the writes. Rewriting an existing file leaves the time of its directory
  // alone, so lib itself is not in the list.
  writeFile(t / "lib/b.lua", "b2");
  writeFile(t / "lib/a.lua", "a2");
  m->checkAllDirectories();
  ASSERT_TRUE(waitUntil([&] { return !(*wl)->debouncing(); }));
  ASSERT_EQ(lib.count(), 1u);
  EXPECT_EQ(lib.calls()[0], (std::vector<FileChange>{{t / "lib/a.lua", false, false}, {t / "lib/b.lua", false, false}}));
  EXPECT_EQ(other.count(), 0u);  // an untouched directory is not called
}

TEST(WatcherManager, PollTaskNoticesChangesAndNewDirectories) {
  TempDir t;
  writeFile(t / "routes/index.lua", "return 'hi'");
  age(t.path());
  Recorder rec;
  auto m = NewWatcherManager(20ms);
  ASSERT_TRUE(m->WatchDirectory(t / "routes", nullptr, 20ms, true, recordInto(rec)).ok());

  writeFile(t / "routes/index.lua", "return 'hello'");
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.calls()[0], (std::vector<FileChange>{{t / "routes/index.lua", false, false}}));

  // Creating a subdirectory also moves the modification time of its parent. One mkdir therefore
  // gives two entries: routes as changed and routes/api as new.
  fs::create_directory(t / "routes/api");
  ASSERT_TRUE(rec.waitFor(2));
  EXPECT_EQ(rec.calls()[1], (std::vector<FileChange>{{t / "routes", false, false}, {t / "routes/api", true, false}}));
}

TEST(WatcherManager, UnwatchedDirectoryGetsNoMoreCallbacks) {
  TempDir t;
  writeFile(t / "gone/a.lua", "a");
  writeFile(t / "kept/a.lua", "a");
  age(t.path());
  Recorder gone, kept;
  auto m = NewWatcherManager(10ms);
  // The kept watcher waits longer, so by the time it has been called the removed one would have
  // been called too.
  ASSERT_TRUE(m->WatchDirectory(t / "gone", nullptr, 5ms, true, recordInto(gone)).ok());
  ASSERT_TRUE(m->WatchDirectory(t / "kept", nullptr, 60ms, true, recordInto(kept)).ok());

  writeFile(t / "gone/a.lua", "a1");
  ASSERT_TRUE(gone.waitFor(1));
  ASSERT_FALSE(m->UnwatchDirectory(t / "gone"));
  // The count is taken as a baseline instead of assuming 1, because a poll may fall between the
  // truncation and the write of a1 and so lead to a second callback.
  const size_t before = gone.count();

  writeFile(t / "gone/a.lua", "a2");
  writeFile(t / "kept/a.lua", "k2");
  ASSERT_TRUE(kept.waitFor(1));
  EXPECT_EQ(gone.count(), before);
}

TEST(WatcherManager, CallbacksMayUseTheManager) {
  TempDir t;
  writeFile(t / "a/x.lua", "x");
  age(t.path());
  // The callback sets done last, after both errors are stored. Once the test has read true from
  // this atomic, it can read the two plain Error variables without a lock.
  std::atomic<bool> done{false};
  Error watchErr, unwatchErr;
  auto m = manualManager();
  ASSERT_TRUE(m->WatchDirectory(t / "a", [&]() -> Error {
                 // Directory b does not exist, and watching it still succeeds. If the manager held
                 // its lock while running callbacks, this call and the next could block for good.
                 watchErr = m->WatchDirectory(t / "b", nullptr, 0s, true).error();
                 unwatchErr = m->UnwatchDirectory(t / "a");  // its own watcher
                 done = true;
                 return {};
               }, 5ms, true).ok());
  writeFile(t / "a/x.lua", "x2");
  m->checkAllDirectories();
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  EXPECT_FALSE(watchErr);
  EXPECT_FALSE(unwatchErr);
  // One watcher at the start, plus b, minus a, leaves 1.
  EXPECT_EQ(m->watcherCount(), 1u);
}

TEST(WatcherManager, DestructionWaitsForPendingCallbacks) {
  TempDir t;
  writeFile(t / "a.lua", "a");
  age(t.path());
  std::atomic<int> calls{0};
  {
    auto m = manualManager();
    // The callback is due 30ms after the check and then sleeps 20ms before it counts. The manager
    // is destroyed right after the check, so the count can be 1 below only if the destructor waits
    // for the pending callback to start and to finish. Dropping it would leave 0.
    ASSERT_TRUE(m->WatchDirectory(t.path(), [&]() -> Error {
                   std::this_thread::sleep_for(20ms);
                   ++calls;
                   return {};
                 }, 30ms, true).ok());
    writeFile(t / "a.lua", "a2");
    m->checkAllDirectories();
  }
  EXPECT_EQ(calls.load(), 1);
}

TEST(WatcherManager, NoCallbackOutlivesItsManager) {
  // Short-lived managers with busy watchers: each callback checks that its manager still exists.
  TempDir t;
  writeFile(t / "a.lua", "a");
  constexpr int kRounds = 20;
  std::atomic<bool> alive[kRounds];
  std::atomic<int> calls{0}, late{0};
  for (int i = 0; i < kRounds; ++i) {
    alive[i] = true;
    {
      auto m = NewWatcherManager(1ms);
      // i is captured by value because the callback must look up the flag of its own round, even
      // if it were to run after the loop has moved on.
      ASSERT_TRUE(m->WatchDirectory(t.path(), [&, i]() -> Error {
                     ++calls;
                     if (!alive[i]) ++late;
                     return {};
                   }, 1ms, true).ok());
      // Rounds write one to four files in turn (i = 0 writes one, i = 3 four, i = 4 one again).
      // With a poll and a debounce of 1ms and pauses of 2ms, the managers are destroyed at varying
      // points of the watcher's work.
      for (int k = 0; k <= i % 4; ++k) {
        writeFile(t / ("f" + std::to_string(k) + ".lua"), std::to_string(i));
        std::this_thread::sleep_for(2ms);
      }
    }
    // The flag is cleared only after the manager's destructor has returned, so a callback that
    // reads false has outlived its manager and is counted in late.
    alive[i] = false;
  }
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
