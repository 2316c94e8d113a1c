// The file area's host side: path confinement, initialisation, the cache and its counts, and
// whole-file replacement seen from a concurrent reader.
#include "runner/lualibs/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "helpers.h"
#include "utils/color/color.h"

namespace {

using testutil::TempDir;

// A Lua state with the file functions, on a fresh file area.
class FSTest : public ::testing::Test {
 protected:
  // Both calls report failure through a returned Error, so ASSERT_FALSE means "no error". base_ is
  // taken from the library, not from dir_, so expected paths are built on the same spelling of the
  // directory that ResolvePath uses.
  void SetUp() override {
    ASSERT_FALSE(lualibs::InitFS(dir_ / "area"));
    base_ = lualibs::FSBaseDir();
    L_ = luajit::State::New();
    ASSERT_FALSE(lualibs::RegisterFSFunctions(L_));
  }
  // The file area belongs to the process, not to this fixture, so it is reset here or the next
  // test would start with this one still in force.
  void TearDown() override {
    L_.Close();
    lualibs::ResetFS();
  }
  // The first result of code, or the error text.
  std::string run(const std::string& code) {
    // Only strings and booleans are converted; a number or nil gives "?". That is why the Lua
    // snippets wrap lengths and write results in tostring().
    Result<HostValue> r = L_.ExecuteWithResult(code);
    if (!r.ok()) {
      const luajit::LuaError* le = errors::as<luajit::LuaError>(r.error());
      return "error: " + (le ? le->Message : r.error().text());
    }
    if (const std::string* s = r->getIf<std::string>()) return *s;
    if (const bool* b = r->getIf<bool>()) return *b ? "true" : "false";
    return "?";
  }

  TempDir dir_;
  std::string base_;
  luajit::State L_;
};

TEST_F(FSTest, ResolvePathStaysInsideTheArea) {
  struct Case {
    // A std::string rather than a C string, because one row holds a NUL byte: its explicit length
    // of 10 keeps the part after the NUL, which a plain literal would lose.
    std::string in;
    std::string want;  // relative to the base, or the error text
    bool ok;
  } cases[] = {
      {"/etc/passwd", "/etc/passwd", true},
      {"a/../b", "/b", true},
      {"", "", true},
      {".", "", true},
      {"/", "", true},
      {"///", "", true},
      {"C:\\x\\y.txt", "/x/y.txt", true},
      {"c:/x", "/x", true},
      {"a\\b", "/a/b", true},
      {"/../../etc", "/etc", true},  // ".." right after the root goes away when cleaned
      {"../x", "path cannot contain .. components", false},
      {"x..y", "path cannot contain .. components", false},
      {"a\\..\\..\\etc", "path cannot contain .. components", false},
      {"C:..\\..", "path cannot contain .. components", false},
      {"...", "path cannot contain .. components", false},
      {std::string("a\0/../../x", 10), "path cannot contain NUL bytes", false},
      {std::string(5000, 'a'), "path is too long", false},
  };
  // The rows pin an order: the path is cleaned first, then searched for "..". So "a/../b" becomes
  // "/b" and passes, while "a\..\..\etc" cleans to "../etc" and is refused. The search is for the
  // two characters anywhere, hence "x..y" and "..." fail too.
  for (const auto& c : cases) {
    Result<std::string> r = lualibs::ResolvePath(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, base_ + c.want) << c.in;
    } else {
      // The streamed *r is evaluated only when the assertion fails, which is just when r does hold
      // a value.
      ASSERT_FALSE(r.ok()) << c.in << " resolved to " << *r;
      EXPECT_EQ(r.error().text(), c.want) << c.in;
    }
  }
}

TEST_F(FSTest, EveryPathOutsideTheAreaIsRefusedOrMappedIn) {
  // Every spelling built from these pieces either fails or lands inside the base directory.
  const char* pieces[] = {"..", ".", "/", "\\", "a", "C:", ":", "...", "%2e%2e", "~"};
  std::vector<std::string> paths{""};
  // Grows the list one level at a time: from..to is the previous level, and each of its paths gets
  // every piece appended. Four levels give 1 + 10 + 100 + 1000 + 10000 = 11111 paths.
  for (size_t from = 0, depth = 0; depth < 4; depth++) {
    // Fixed before the inner loop, which appends to the same vector; testing against paths.size()
    // there would never end.
    const size_t to = paths.size();
    for (size_t i = from; i < to; i++) {
      for (const char* piece : pieces) paths.push_back(paths[i] + piece);
    }
    from = to;
  }
  for (const std::string& p : paths) {
    Result<std::string> r = lualibs::ResolvePath(p);
    if (!r.ok()) continue;
    // The slash after base_ matters: a bare prefix test would also accept a sibling directory
    // whose name merely begins with the area's.
    EXPECT_TRUE(*r == base_ || r->rfind(base_ + "/", 0) == 0) << p << " -> " << *r;
    EXPECT_EQ(r->find("/.."), std::string::npos) << p << " -> " << *r;
  }
}

TEST_F(FSTest, NothingWorksBeforeInit) {
  // The functions were registered while an area was in force, so the errors below show that they
  // look it up on each call. TearDown resets a second time, so ResetFS has to tolerate being
  // repeated.
  lualibs::ResetFS();
  EXPECT_EQ(lualibs::ResolvePath("x").error().text(), "filesystem not initialized");
  EXPECT_EQ(run("return __fs_read_file('x')"), "error: fs.read_file: filesystem not initialized");
  EXPECT_EQ(run("return __fs_exists('x')"), "error: fs.exists: filesystem not initialized");
  // The text functions need no file area.
  EXPECT_EQ(run("return __fs_join_paths('a', 'b')"), "a/b");
}

TEST(InitFS, CreatesTheDirectoryAndLogsIt) {
  TempDir dir;
  testutil::LogCapture log;
  // Colour codes inside the log line would break the plain text match further down.
  color::colorsEnabled = false;
  EXPECT_EQ(lualibs::InitFS("").text(), "filesystem base path cannot be empty");
  dir.write("file", "x");
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the test runs with.
  Error err = lualibs::InitFS(dir / "file/sub");
  // Only the prefix is compared, since the rest of the message depends on the system.
  EXPECT_EQ(err.text().rfind("failed to create filesystem directory: ", 0), 0u) << err.text();
  // Puts an area in force first, so that the failing call after it can be seen to clear it.
  ASSERT_FALSE(lualibs::InitFS(dir / "first"));
  EXPECT_TRUE(lualibs::InitFS(dir / "file/again"));
  EXPECT_EQ(lualibs::FSBaseDir(), "") << "a failed initialisation leaves none in force";
  ASSERT_FALSE(lualibs::InitFS(dir / "deep/er/area"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "deep/er/area"));
  EXPECT_EQ(lualibs::FSBaseDir(), dir / "deep/er/area");
  EXPECT_TRUE(log.has("Filesystem is g2g! " + (dir / "deep/er/area"))) << log.all();
  lualibs::ResetFS();
}

TEST_F(FSTest, CacheCountsAndSeesEveryRewrite) {
  testutil::LogCapture log;
  color::colorsEnabled = false;
  // Hits and misses are compared as differences from here, so counts left by earlier tests in the
  // process do not matter.
  const lualibs::FSCacheCounts before = lualibs::FSCacheStats();
  ASSERT_EQ(run("return tostring(__fs_write_file('c.txt', 'one'))"), "true");
  EXPECT_EQ(run("return __fs_read_file('c.txt')"), "one");
  EXPECT_EQ(run("return __fs_read_file('c.txt')"), "one");
  lualibs::FSCacheCounts after = lualibs::FSCacheStats();
  // The first read misses and the second hits; the write counts as neither.
  EXPECT_EQ(after.misses - before.misses, 1u);
  EXPECT_EQ(after.hits - before.hits, 1u);
  EXPECT_EQ(after.entries, 1u);

  // Same size, same second, written behind the library's back with the old modification time.
  struct stat st {};
  ASSERT_EQ(::stat((base_ + "/c.txt").c_str(), &st), 0);
  std::ofstream(base_ + "/c.txt", std::ios::binary | std::ios::trunc) << "two";
  timespec times[2] = {st.st_atim, st.st_mtim};
  // Moves the time by one nanosecond within the same second, wrapping 999999999 to 0 so the field
  // stays in range. A cache that compared only size and whole seconds would still answer "one".
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, (base_ + "/c.txt").c_str(), times, 0), 0);
  EXPECT_EQ(run("return __fs_read_file('c.txt')"), "two");

  // Larger files are read every time rather than kept.
  std::ofstream(base_ + "/big.bin", std::ios::binary) << std::string(lualibs::kMaxCachedFileBytes + 1, 'z');
  const auto big = lualibs::FSCacheStats();
  EXPECT_EQ(run("return tostring(#__fs_read_file('big.bin'))"), std::to_string(lualibs::kMaxCachedFileBytes + 1));
  EXPECT_EQ(run("return tostring(#__fs_read_file('big.bin'))"), std::to_string(lualibs::kMaxCachedFileBytes + 1));
  EXPECT_EQ(lualibs::FSCacheStats().misses - big.misses, 2u);

  // Read before the clear, because the log line checked below must show the totals up to that
  // moment.
  after = lualibs::FSCacheStats();
  lualibs::CleanupFS();
  EXPECT_EQ(lualibs::FSCacheStats().entries, 0u);
  EXPECT_TRUE(log.has("File cache cleared - " + std::to_string(after.hits) + " hits, " +
                      std::to_string(after.misses) + " misses"))
      << log.all();
  // The cache stays in use after a clear.
  EXPECT_EQ(run("return __fs_read_file('c.txt')"), "two");
  EXPECT_EQ(lualibs::FSCacheStats().entries, 1u);
}

TEST_F(FSTest, ModesOfNewFilesAndDirectoriesAndRewrites) {
  // Fixes the umask so the expected modes do not depend on the caller's: 0777 less 022 gives the
  // 0755 of the directories.
  const mode_t old = ::umask(022);
  EXPECT_EQ(run("return tostring(__fs_write_file('m/f.txt', 'x'))"), "true");
  EXPECT_EQ(run("return tostring(__fs_make_dir('m/d/e'))"), "true");
  // 448 is 0700 in octal; the fraction is dropped.
  EXPECT_EQ(run("return tostring(__fs_make_dir('m/p', 448.9))"), "true");
  EXPECT_EQ(run("return tostring(__fs_append_file('m/a.txt', 'x'))"), "true");
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    // EXPECT, not ASSERT, because ASSERT returns without a value and this lambda has to return
    // one.
    EXPECT_EQ(::stat((base_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode("m/f.txt"), 0644u);
  EXPECT_EQ(mode("m/a.txt"), 0644u);
  EXPECT_EQ(mode("m"), 0755u);
  EXPECT_EQ(mode("m/d"), 0755u);
  EXPECT_EQ(mode("m/d/e"), 0755u);
  EXPECT_EQ(mode("m/p"), 0700u);
  // A rewrite keeps the permissions the file had.
  ASSERT_EQ(::chmod((base_ + "/m/f.txt").c_str(), 0600), 0);
  // 0600 differs from the 0644 a new file gets, so a rewrite that replaced the file without
  // copying its mode would show.
  EXPECT_EQ(run("return tostring(__fs_write_file('m/f.txt', 'y'))"), "true");
  EXPECT_EQ(mode("m/f.txt"), 0600u);
  ::umask(old);
}

TEST_F(FSTest, AConcurrentReaderSeesOnlyWholeVersions) {
  const size_t size = 256 * 1024;
  // Written before the thread starts, so the reader finds a complete file from its first pass.
  ASSERT_EQ(run("return tostring(__fs_write_file('v.txt', string.rep('a', " + std::to_string(size) + ")))"), "true");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer has a state of its own, since one Lua state must not be used by two threads at
    // once; the file area is shared.
    luajit::State W = luajit::State::New();
    ASSERT_FALSE(lualibs::RegisterFSFunctions(W));
    for (int i = 0; i < 40; i++) {
      // Begins with 'b' over the initial 'a' and then alternates, so neighbouring versions always
      // differ and a mixture of two is visible.
      const char c = i % 2 ? 'a' : 'b';
      ASSERT_FALSE(W.DoString("__fs_write_file('v.txt', string.rep('" + std::string(1, c) + "', " +
                              std::to_string(size) + "))"));
    }
    stop = true;
    W.Close();
  });
  int reads = 0;
  while (!stop) {
    // Read past the library (and its cache) as another program would.
    std::string got = testutil::readFile(base_ + "/v.txt");
    reads++;
    // The size catches a truncated file; the next check catches one holding bytes of two versions.
    ASSERT_EQ(got.size(), size) << "read " << reads;
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "read " << reads;
  }
  // Joined before the directory is listed, so a write still under way cannot appear there.
  writer.join();
  EXPECT_GT(reads, 0);
  // No temporary file is left behind.
  EXPECT_EQ(run("return table.concat(__fs_list_dir(''), ',')"), "v.txt");
}

TEST_F(FSTest, LinksInsideTheAreaAreFollowedAndPipesDoNotHang) {
  dir_.write("area/real.txt", "real");
  std::filesystem::create_symlink(base_ + "/real.txt", base_ + "/link.txt");
  EXPECT_EQ(run("return __fs_read_file('link.txt')"), "real");
  // Opening a pipe for reading normally blocks until a writer comes, and none ever does here, so
  // an ordinary open would hang the test.
  ASSERT_EQ(::mkfifo((base_ + "/pipe").c_str(), 0644), 0);
  EXPECT_EQ(run("return __fs_read_file('pipe')"), "error: fs.read_file: read pipe: not a regular file");
}

}  // namespace
