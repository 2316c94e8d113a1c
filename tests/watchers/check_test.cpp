// Listing and change detection of one watcher, driven by hand (no poll task, no timers).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "watch_fixture.h"
#include "watchers/dir.h"
#include "support/cases.h"

namespace {

using watchers::DirectoryWatcher;
using watchers::FileChange;
using watchers::listDirectory;
using namespace watchtest;

// Keeps the order of the listing, so callers check order as well as content.
std::vector<std::string> listedPaths(const std::string& dir, bool recursive) {
  std::vector<std::string> out;
  for (auto& [p, info] : listDirectory(dir, recursive)) out.push_back(p);
  return out;
}

// In byte order capitals come first, so C precedes a. A directory's contents follow it directly:
// sorting whole paths would put a.lua before a/B.lua, since '.' is lower than '/', but here
// a/B.lua comes first.
TEST(ListDirectory, DepthFirstInByteOrderWithTheRootFirst) {
  TempDir t;
  writeFile(t / "b.lua", "b");
  writeFile(t / "a/z.lua", "z");
  writeFile(t / "a/B.lua", "B");
  writeFile(t / "a.lua", "a");
  fs::create_directory(t / "C");
  const std::string r = t.path();
  EXPECT_EQ(listedPaths(r, true), (std::vector<std::string>{r, r + "/C", r + "/a", r + "/a/B.lua", r + "/a/z.lua",
                                                            r + "/a.lua", r + "/b.lua"}));
  // Not recursive: subdirectories are neither listed nor entered.
  EXPECT_EQ(listedPaths(r, false), (std::vector<std::string>{r, r + "/a.lua", r + "/b.lua"}));
}

// The first entry repeats the argument exactly as given, while the child is normalised: a root
// spelled with //lib// still yields lib/m.lua with single slashes.
TEST(ListDirectory, ChildPathsAreJoinedInCleanFormAndTheRootKeepsItsSpelling) {
  TempDir t;
  writeFile(t / "lib/m.lua", "m");
  struct Case {
    std::string dir;
    std::string child;
  };
  const Case cases[] = {
      {t / "lib", t / "lib/m.lua"},
      {t / "lib/", t / "lib/m.lua"},
      {t.path() + "/./lib", t / "lib/m.lua"},
      {t.path() + "//lib//", t / "lib/m.lua"},
      {t.path() + "/lib/../lib", t / "lib/m.lua"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listedPaths(c.dir, true), (std::vector<std::string>{c.dir, c.child})) << c.dir;
  }
}

TEST(ListDirectory, MissingDirectoryListsEmptyAndUnreadableEntriesAreSkipped) {
  TempDir t;
  EXPECT_TRUE(listDirectory(t / "nope", true).empty());
  EXPECT_TRUE(listDirectory("", true).empty());

  // A symlink loop inside the tree is listed as an entry but not followed.
  writeFile(t / "d/x.lua", "x");
  // The link points back at its own parent, so following it would descend without end.
  fs::create_directory_symlink(t / "d", t / "d/loop");
  EXPECT_EQ(listedPaths(t / "d", true), (std::vector<std::string>{t / "d", t / "d/loop", t / "d/x.lua"}));

  if (::geteuid() != 0) {  // root reads everything
    writeFile(t / "d/locked/secret.lua", "s");
    fs::permissions(t / "d/locked", fs::perms::none);
    // Listed while the directory is locked, but compared only after its permissions are back, so a
    // failed expectation can't leave a directory that is hard to remove.
    auto paths = listedPaths(t / "d", true);
    fs::permissions(t / "d/locked", fs::perms::owner_all);
    // The locked directory itself is still listed; what it holds is left out, and its siblings are
    // unaffected.
    EXPECT_EQ(paths, (std::vector<std::string>{t / "d", t / "d/locked", t / "d/loop", t / "d/x.lua"}));
  }
}

// Expected change, relative to the watched directory ("" is the directory itself).
struct Want {
  std::string rel;
  enum Kind { Modified, New, Deleted } kind;
};

struct CheckCase {
  const char* name;
  bool recursive;
  std::function<void(const TempDir&)> change;
  // In the order the watcher must report them, as whole vectors are compared. Empty means that the
  // check must return false.
  std::vector<Want> want;
  // GoogleTest finds this by argument lookup and prints the name of a failing case instead of its
  // raw bytes.
  friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

// Keeps the watched directory's own modification time across a change, as a file system that
// doesn't update it would.
void keepingRootTime(const TempDir& t, const std::function<void()>& fn) {
  // Read before fn runs, because adding, removing or renaming an entry moves the directory's own
  // time.
  timespec ts = mtimeOf(t.path());
  fn();
  setMtime(t.path(), ts);
}

class CheckForChanges : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckForChanges, ReportsWhatTheListingShows) {
  const CheckCase& c = GetParam();
  TempDir t;
  writeFile(t / "a.lua", "return 1");
  writeFile(t / "sub/s.lua", "return 2");
  writeFile(t / "notes.txt", "n");
  // Moves the files' times into the past, so that a rewrite straight after the scan gets a
  // different time. It must come after the last write of the setup.
  age(t.path());

  // No callbacks are given: the test calls the check itself and reads the result from
  // changedFiles.
  auto w = DirectoryWatcher::create(t.path(), nullptr, std::chrono::nanoseconds::zero(), c.recursive, nullptr);
  // Records the listing that the next check is compared with, so it has to run before the change.
  w->scan();
  c.change(t);

  std::vector<FileChange> want;
  for (const auto& x : c.want) {
    // The two flags are new and deleted, and both false means modified. An empty rel stands for
    // the watched directory itself.
    want.push_back(FileChange{t / x.rel, x.kind == Want::New, x.kind == Want::Deleted});
  }
  EXPECT_EQ(w->checkForChanges(), !want.empty());
  EXPECT_EQ(w->changedFiles(), want);
  // The fresh listing is remembered: checking again finds nothing.
  EXPECT_FALSE(w->checkForChanges());
  EXPECT_TRUE(w->changedFiles().empty());
}

// Adding b.lua also moves the time of the directory holding it, so the root is reported as
// modified ahead of the new file. Deletions are looked for only when the check found nothing
// modified or added, which is why the rows expecting one keep the root's time. Without recursion
// sub isn't in the listing, so not even its changed time shows.
const CheckCase kCheckCases[] = {
    {"NothingChanged", true, [](const TempDir&) {}, {}},
    {"RewrittenInPlace", true, [](const TempDir& t) { writeFile(t / "a.lua", "return 10"); },
     {{"a.lua", Want::Modified}}},
    {"RewrittenInSubdirectory", true, [](const TempDir& t) { writeFile(t / "sub/s.lua", "return 20"); },
     {{"sub/s.lua", Want::Modified}}},
    {"NewFile", true, [](const TempDir& t) { writeFile(t / "b.lua", "b"); }, {{"", Want::Modified}, {"b.lua", Want::New}}},
    {"NewEmptyDirectory", true, [](const TempDir& t) { fs::create_directory(t / "fresh"); },
     {{"", Want::Modified}, {"fresh", Want::New}}},
    {"NewFileInSubdirectory", true, [](const TempDir& t) { writeFile(t / "sub/t.lua", "t"); },
     {{"sub", Want::Modified}, {"sub/t.lua", Want::New}}},
    // The directory's own time moved, so that is the change, and no deletion is looked for.
    {"DeletedFileWithDirectoryTimeUpdated", true, [](const TempDir& t) { fs::remove(t / "a.lua"); },
     {{"", Want::Modified}}},
    {"DeletedFileOnly", true, [](const TempDir& t) { keepingRootTime(t, [&] { fs::remove(t / "a.lua"); }); },
     {{"a.lua", Want::Deleted}}},
    // The new name is an addition; the old name's disappearance is not reported beside it.
    {"Renamed", true, [](const TempDir& t) { fs::rename(t / "a.lua", t / "c.lua"); },
     {{"", Want::Modified}, {"c.lua", Want::New}}},
    {"RenamedKeepingDirectoryTime", true,
     [](const TempDir& t) { keepingRootTime(t, [&] { fs::rename(t / "a.lua", t / "c.lua"); }); },
     {{"c.lua", Want::New}}},
    // Only modification times are compared: same-time edits go unseen.
    {"EditWithUnchangedTime", true,
     [](const TempDir& t) {
       timespec ts = mtimeOf(t / "a.lua");
       writeFile(t / "a.lua", "return 99");
       // Done last, since the write itself has just moved the time.
       setMtime(t / "a.lua", ts);
     },
     {}},
    {"NotRecursiveIgnoresSubdirectoryFiles", false, [](const TempDir& t) { writeFile(t / "sub/t.lua", "t"); }, {}},
    {"NotRecursiveSeesRootFiles", false, [](const TempDir& t) { writeFile(t / "notes.txt", "changed"); },
     {{"notes.txt", Want::Modified}}},
    {"NotRecursiveNewDirectoryIsOnlyTheRootChange", false, [](const TempDir& t) { fs::create_directory(t / "x"); },
     {{"", Want::Modified}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CheckForChanges, ::testing::ValuesIn(kCheckCases),
                         support::CaseName());

TEST(CheckForChangesDeletion, ReportsAtMostOneDeletionPerCheck) {
  TempDir t;
  writeFile(t / "a.lua", "a");
  writeFile(t / "b.lua", "b");
  writeFile(t / "c.lua", "c");
  age(t.path());
  auto w = DirectoryWatcher::create(t.path(), nullptr, std::chrono::nanoseconds::zero(), true, nullptr);
  w->scan();
  // The directory itself counts too: one root and three files.
  ASSERT_EQ(w->fileCount(), 4u);
  // If the root's time moved, the root would be the change found and no deletion would be
  // reported.
  keepingRootTime(t, [&] {
    fs::remove(t / "a.lua");
    fs::remove(t / "b.lua");
  });
  ASSERT_TRUE(w->checkForChanges());
  auto changes = w->changedFiles();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].IsDeleted);
  // Either file is accepted, so the test doesn't depend on which one is found missing first.
  EXPECT_TRUE(changes[0].Path == t / "a.lua" || changes[0].Path == t / "b.lua") << changes[0].Path;
  // Both are gone from the remembered listing, so the other one is never reported.
  EXPECT_EQ(w->fileCount(), 2u);
  EXPECT_FALSE(w->checkForChanges());
}

TEST(CheckForChangesDeletion, RemovedWatchedDirectoryIsOneDeletionAndRecreationIsAdditions) {
  TempDir t;
  writeFile(t / "site/a.lua", "a");
  writeFile(t / "site/b/c.lua", "c");
  const std::string dir = t / "site";
  auto w = DirectoryWatcher::create(dir, nullptr, std::chrono::nanoseconds::zero(), true, nullptr);
  w->scan();
  // site, a.lua, b and b/c.lua.
  ASSERT_EQ(w->fileCount(), 4u);

  fs::remove_all(dir);
  ASSERT_TRUE(w->checkForChanges());
  auto changes = w->changedFiles();
  // Four entries vanished at once, yet one change stands for them all.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].IsDeleted);
  // The empty listing becomes the new baseline, so the next check compares nothing with nothing
  // and returns false.
  EXPECT_EQ(w->fileCount(), 0u);
  EXPECT_FALSE(w->checkForChanges());

  writeFile(t / "site/a.lua", "again");
  ASSERT_TRUE(w->checkForChanges());
  // Against an empty baseline the directory itself is an addition as well, and comes before its
  // file.
  EXPECT_EQ(w->changedFiles(), (std::vector<FileChange>{{dir, true, false}, {dir + "/a.lua", true, false}}));
}

TEST(CheckForChanges, MissingDirectoryIsNotAnErrorAndItsCreationIsSeen) {
  TempDir t;
  const std::string dir = t / "later";
  auto w = DirectoryWatcher::create(dir, nullptr, std::chrono::nanoseconds::zero(), true, nullptr);
  w->scan();
  EXPECT_EQ(w->fileCount(), 0u);
  // Missing at the scan and missing now: two empty listings are no change.
  EXPECT_FALSE(w->checkForChanges());
  writeFile(dir + "/x.lua", "x");
  ASSERT_TRUE(w->checkForChanges());
  EXPECT_EQ(w->changedFiles(), (std::vector<FileChange>{{dir, true, false}, {dir + "/x.lua", true, false}}));
}

TEST(CheckForChanges, LogsEachChangeWithTheWatchedDirectory) {
  TempDir t;
  writeFile(t / "a.lua", "a");
  writeFile(t / "old.lua", "o");
  age(t.path());
  const std::string dir = t.path();
  auto w = DirectoryWatcher::create(dir, nullptr, std::chrono::nanoseconds::zero(), true, nullptr);
  w->scan();

  // Started after the scan, so the lines compared below come from the checks alone.
  LogCapture log;
  writeFile(t / "a.lua", "changed");
  // Keeping the root's time avoids a third line saying that the directory itself changed.
  keepingRootTime(t, [&] { writeFile(t / "b.lua", "new"); });
  ASSERT_TRUE(w->checkForChanges());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[D] [Watcher] [" + dir + "] File changed: " + dir + "/a.lua",
                             "[D] [Watcher] [" + dir + "] File added: " + dir + "/b.lua",
                         }));

  log.clear();
  // The root's time is kept here for another reason: the deletion would otherwise not be looked
  // for.
  keepingRootTime(t, [&] { fs::remove(t / "old.lua"); });
  ASSERT_TRUE(w->checkForChanges());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"[D] [Watcher] [" + dir + "] File deleted: " + dir + "/old.lua"}));
}

}  // namespace
