// The debounced callback of one watcher: quiet period, restarts, errors and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "watch_fixture.h"
#include "watchers/dir.h"

namespace {

using namespace std::chrono_literals;
using watchers::DirectoryWatcher;
using watchers::FileChange;
using namespace watchtest;

// A watched tree with two module files, aged so that any rewrite is a change.
struct Tree {
  TempDir t;
  Tree() {
    writeFile(t / "a.lua", "a");
    writeFile(t / "b.lua", "b");
    // Comes last, because writing the files would set fresh times again.
    age(t.path());
  }
  // Rewrites the file and runs the check that the poll task would run.
  void touchAndCheck(DirectoryWatcher& w, const std::string& rel) {
    writeFile(t / rel, "changed " + rel);
    // A failed ASSERT leaves only this helper, and the calling test carries on. Notifying is left
    // to the caller, who thereby decides when the quiet period starts.
    ASSERT_TRUE(w.checkForChanges());
  }
};

// The callback holds rec by reference, so rec must outlive any callback still pending, not just
// the returned pointer. The first scan is already done, so callers can change files straight away.
std::shared_ptr<DirectoryWatcher> recordingWatcher(const std::string& dir, Recorder& rec,
                                                   std::chrono::nanoseconds debounce) {
  auto w = DirectoryWatcher::create(
      dir, nullptr, debounce, true, [&rec](const std::vector<FileChange>& c) -> Error {
        rec.add(c);
        return {};
      });
  w->scan();
  return w;
}

TEST(Debounce, ZeroOrNegativeQuietPeriodMeansTheDefault) {
  // Zero and -5 ns both fall back to 300 ms, while a positive 7 ms is kept as it is.
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)}) {
    EXPECT_EQ(DirectoryWatcher::create("x", nullptr, d, true, nullptr)->DebounceTime(), 300ms);
  }
  EXPECT_EQ(DirectoryWatcher::create("x", nullptr, 7ms, true, nullptr)->DebounceTime(), 7ms);
}

// Which callback runs: the enhanced one with the changes when present, else the plain one.
TEST(Debounce, EnhancedCallbackWinsOverThePlainOne) {
  struct Case {
    bool plain, enhanced;
    int wantPlain, wantEnhanced;
  };
  // With both callbacks set only the enhanced one runs. With neither, the quiet period still
  // starts and ends, just without a call.
  const Case cases[] = {{true, false, 1, 0}, {false, true, 0, 1}, {true, true, 0, 1}, {false, false, 0, 0}};
  for (const auto& c : cases) {
    Tree tree;
    std::atomic<int> plainCalls{0}, enhancedCalls{0};
    std::vector<FileChange> got;
    watchers::Callback plain;
    watchers::EnhancedCallback enhanced;
    // A callback that isn't assigned stays an empty std::function, which is how the watcher is
    // told there is none.
    if (c.plain) plain = [&]() -> Error { ++plainCalls; return {}; };
    if (c.enhanced) enhanced = [&](const std::vector<FileChange>& ch) -> Error {
      got = ch;
      ++enhancedCalls;
      return {};
    };
    auto w = DirectoryWatcher::create(tree.t.path(), plain, 5ms, true, enhanced);
    w->scan();
    tree.touchAndCheck(*w, "a.lua");
    w->notifyChange();
    EXPECT_TRUE(w->debouncing());
    // got is a plain vector written on another thread, so it is read only once debouncing has
    // ended and the callback is over.
    ASSERT_TRUE(waitUntil([&] { return !w->debouncing(); }));
    EXPECT_EQ(plainCalls.load(), c.wantPlain);
    EXPECT_EQ(enhancedCalls.load(), c.wantEnhanced);
    if (c.wantEnhanced) {
      EXPECT_EQ(got, (std::vector<FileChange>{{tree.t / "a.lua", false, false}}));
    }
  }
}

TEST(Debounce, ChangesDuringTheQuietPeriodGiveOneCallbackWithAllOfThem) {
  Tree tree;
  Recorder rec;
  // Long enough for the three rewrites below to fall into one quiet period.
  auto w = recordingWatcher(tree.t.path(), rec, 150ms);
  tree.touchAndCheck(*w, "a.lua");
  w->notifyChange();
  tree.touchAndCheck(*w, "b.lua");
  w->notifyChange();  // restarts the quiet period
  tree.touchAndCheck(*w, "a.lua");
  w->notifyChange();  // a.lua again: still one entry
  ASSERT_TRUE(waitUntil([&] { return !w->debouncing(); }));
  ASSERT_EQ(rec.count(), 1u);
  // The second change to a.lua merges into its first entry and doesn't move it behind b.lua.
  EXPECT_EQ(rec.calls()[0],
            (std::vector<FileChange>{{tree.t / "a.lua", false, false}, {tree.t / "b.lua", false, false}}));
}

// Several checks before the callback: one entry per path, showing the path's latest state.
TEST(Debounce, MergedChangesKeepOneEntryPerPathInItsLatestState) {
  struct Case {
    const char* name;
    // Each step is followed by its own check and notification, all within one quiet period.
    std::vector<std::function<void(const TempDir&)>> steps;
    std::vector<std::pair<std::string, int>> want;  // rel path, 0 modified / 1 new / 2 deleted
  };
  // Deletions are reported only when nothing else changed, so a step that removes a file has to
  // hide the root's new time.
  auto keepRoot = [](const TempDir& t, std::function<void()> fn) {
    timespec ts = mtimeOf(t.path());
    fn();
    setMtime(t.path(), ts);
  };
  // In the first case step one gives the root as modified and c.lua as new; step two finds c.lua
  // modified, but the merged entry stays new, as the callback hasn't heard of the file yet. Its
  // time is set to one second after the epoch, which shows that a different time counts as a
  // change even when it is older. In the other cases the later state wins: deleted replaces
  // modified, and new replaces deleted.
  const Case cases[] = {
      {"NewThenModifiedStaysNew",
       {[](const TempDir& t) { writeFile(t / "c.lua", "c"); },
        [](const TempDir& t) { writeFile(t / "c.lua", "c2"); setMtime(t / "c.lua", {1, 0}); }},
       {{"", 0}, {"c.lua", 1}}},
      {"ModifiedThenDeleted",
       {[](const TempDir& t) { writeFile(t / "a.lua", "a2"); },
        [&](const TempDir& t) { keepRoot(t, [&] { fs::remove(t / "a.lua"); }); }},
       {{"a.lua", 2}}},
      {"DeletedThenCreatedAgain",
       {[&](const TempDir& t) { keepRoot(t, [&] { fs::remove(t / "a.lua"); }); },
        [&](const TempDir& t) { keepRoot(t, [&] { writeFile(t / "a.lua", "back"); }); }},
       {{"a.lua", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    Recorder rec;
    auto w = recordingWatcher(tree.t.path(), rec, 100ms);
    for (const auto& step : c.steps) {
      step(tree.t);
      ASSERT_TRUE(w->checkForChanges());
      w->notifyChange();
    }
    ASSERT_TRUE(waitUntil([&] { return !w->debouncing(); }));
    ASSERT_EQ(rec.count(), 1u);
    std::vector<FileChange> want;
    // Kind 1 sets the new flag and 2 the deleted flag; 0 leaves both false, meaning modified.
    for (const auto& [rel, kind] : c.want) want.push_back(FileChange{tree.t / rel, kind == 1, kind == 2});
    EXPECT_EQ(rec.calls()[0], want);
  }
}

TEST(Debounce, ChangeWhileTheCallbackRunsIsDeliveredAfterIt) {
  Tree tree;
  std::mutex gate;
  // Taken before the watcher exists, so the first callback is sure to block.
  std::unique_lock hold(gate);
  Recorder rec;
  auto w = DirectoryWatcher::create(tree.t.path(), nullptr, 5ms, true, [&](const std::vector<FileChange>& c) -> Error {
    // Recorded before blocking, so that waitFor(1) below can return while the callback is still
    // running.
    rec.add(c);
    std::lock_guard wait(gate);  // the first call blocks until the test lets it go
    return {};
  });
  w->scan();
  tree.touchAndCheck(*w, "a.lua");
  w->notifyChange();
  ASSERT_TRUE(rec.waitFor(1));
  // The first callback is held at the gate here, so this change arrives in the middle of it.
  tree.touchAndCheck(*w, "b.lua");
  w->notifyChange();
  hold.unlock();
  ASSERT_TRUE(rec.waitFor(2));
  ASSERT_TRUE(waitUntil([&] { return !w->debouncing(); }));
  auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<FileChange>{{tree.t / "a.lua", false, false}}));
  // Just b.lua: the change already delivered isn't repeated.
  EXPECT_EQ(calls[1], (std::vector<FileChange>{{tree.t / "b.lua", false, false}}));
}

TEST(Debounce, CallbackErrorsAndExceptionsAreLoggedAndTheNextChangeCallsAgain) {
  struct Case {
    const char* name;
    std::function<Error()> cb;
    std::string wantLine;  // after "[E] [Watcher] [<dir>] "
  };
  const Case cases[] = {
      {"error", [] { return errors::New("some routes failed to compile"); }, "Callback error: some routes failed to compile"},
      {"exception", []() -> Error { throw std::runtime_error("boom"); }, "Callback error: boom"},
      {"ok", [] { return Error{}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    LogCapture log;
    std::atomic<int> calls{0};
    // Counted before c.cb runs, so a call that throws is counted too.
    auto w = DirectoryWatcher::create(tree.t.path(), [&] { ++calls; return c.cb(); }, 5ms, true, nullptr);
    w->scan();
    // The second round shows that an error or exception in the first didn't stop the watcher from
    // calling again.
    for (int round = 1; round <= 2; ++round) {
      tree.touchAndCheck(*w, round == 1 ? "a.lua" : "b.lua");
      w->notifyChange();
      ASSERT_TRUE(waitUntil([&] { return !w->debouncing(); }));
      EXPECT_EQ(calls.load(), round);
    }
    // Picks out the error lines, as the checks log lines of their own for changed files.
    auto errorsLogged = log.matching("[E]");
    if (c.wantLine.empty()) {
      EXPECT_TRUE(errorsLogged.empty());
    } else {
      std::string line = "[E] [Watcher] [" + tree.t.path() + "] " + c.wantLine;
      // Once per round, with the same text for a returned error and a thrown exception.
      EXPECT_EQ(errorsLogged, (std::vector<std::string>{line, line}));
    }
  }
}

TEST(DebounceStop, WaitsForThePendingCallbackAndSchedulesNoMore) {
  Tree tree;
  Recorder rec;
  auto w = recordingWatcher(tree.t.path(), rec, 60ms);
  tree.touchAndCheck(*w, "a.lua");
  w->notifyChange();
  // Called inside the 60 ms quiet period, while the callback is still waiting to run.
  w->stop();
  // The scheduled callback still ran, and it had finished when stop returned.
  EXPECT_EQ(rec.count(), 1u);
  EXPECT_FALSE(w->debouncing());

  // Checking still finds changes after stop; it is notifyChange that no longer schedules anything.
  tree.touchAndCheck(*w, "b.lua");
  w->notifyChange();
  EXPECT_FALSE(w->debouncing());
  EXPECT_EQ(rec.count(), 1u);
}

TEST(DebounceStop, FromInsideTheCallbackDoesNotDeadlock) {
  Tree tree;
  // Declared first because the callback stops the watcher through this variable. It is captured by
  // reference, so the watcher doesn't own itself through its own callback.
  std::shared_ptr<DirectoryWatcher> w;
  std::atomic<bool> returned{false};
  w = DirectoryWatcher::create(tree.t.path(), [&]() -> Error {
    w->stop();
    // Reached only if stop returned. Had it waited for the running callback, that is for itself,
    // the wait below would time out.
    returned = true;
    return {};
  }, 5ms, true, nullptr);
  w->scan();
  tree.touchAndCheck(*w, "a.lua");
  w->notifyChange();
  ASSERT_TRUE(waitUntil([&] { return returned.load() && !w->debouncing(); }));
  w->stop();  // a second stop, from outside, returns too
}

TEST(DebounceStop, DroppingTheLastReferenceWhilePendingStillRunsTheCallbackSafely) {
  Tree tree;
  Recorder rec;
  {
    // The only reference the test holds, gone at the closing brace with the callback still
    // pending. rec is declared outside the block because it is written to after that.
    auto w = recordingWatcher(tree.t.path(), rec, 20ms);
    tree.touchAndCheck(*w, "a.lua");
    w->notifyChange();
  }  // the timer thread keeps the watcher alive until it is done
  // No watcher is left to ask whether it is still debouncing, so the recorder is waited on
  // instead.
  ASSERT_TRUE(rec.waitFor(1));
  EXPECT_EQ(rec.calls()[0], (std::vector<FileChange>{{tree.t / "a.lua", false, false}}));
}

}  // namespace
