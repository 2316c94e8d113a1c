// The file area: path confinement, the file operations behind the __fs_* globals, and the
// compressed cache of file contents.
#include "runner/lualibs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "common/path.h"
#include "lru/lru_cache.h"
#include "luajit/state.h"
#include "utils/color/color.h"
#include "utils/logger/logger.h"

namespace lualibs {

namespace {

using Compressed = std::shared_ptr<const std::string>;
using FileCache = lru::LRUCache<std::string, Compressed>;

// One initialisation of the file area. Tests build several runners in one process, so InitFS
// may run more than once; every record stays alive until exit, which lets a host function use
// the current one without a reference count or a lock.
struct FSRoot {
  // Absolute and cleaned by InitFS before the record is published; the prefix test in ResolvePath
  // relies on both.
  std::string base;
  FileCache cache{kFileCacheEntries};
};

// Null means no file area. The release store in InitFS pairs with the acquire loads, so whoever
// sees the pointer also sees the filled-in base.
std::atomic<FSRoot*> gRoot{nullptr};
// The counters belong to the process, not to one FSRoot: a new InitFS does not set them back.
// Relaxed updates do, since no other data depends on them.
std::atomic<uint64_t> gHits{0};
std::atomic<uint64_t> gMisses{0};

void keep(std::unique_ptr<FSRoot> root) {
  static std::mutex mu;
  // Allocated and never deleted, so static destruction at exit does not free records that another
  // thread may still be using.
  static auto* kept = new std::vector<std::unique_ptr<FSRoot>>();
  std::lock_guard lock(mu);
  kept->push_back(std::move(root));
}

// Longest script path looked at at all, and longest resolved path handed to the system.
constexpr size_t kMaxScriptPath = 4096;
// PATH_MAX counts the terminating NUL, hence one less.
constexpr size_t kMaxResolvedPath = PATH_MAX - 1;

std::string sysReason(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// mkdir -p: every missing directory on the way is created with mode (less the umask).
Error makeDirs(const std::string& dir, mode_t mode) {
  // An existing directory is accepted at once and keeps its mode; anything else under that name is
  // reported as ENOTDIR.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errors::New(sysReason("mkdir", dir, ENOTDIR));
  }
  // Starting at 1 skips the leading slash, which would give an empty first part. For "/a/b" the
  // loop makes "/a", then "/a/b".
  size_t pos = 1;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    const std::string part = dir.substr(0, slash);
    pos = slash + 1;
    // EEXIST is no failure: the directory was there or another thread has just made it. A plain
    // file in the way also passes here, and is caught by the next mkdir or by the check after the
    // loop.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errors::New(sysReason("mkdir", part, errno));
  }
  if (::stat(dir.c_str(), &st) != 0) return errors::New(sysReason("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return errors::New(sysReason("mkdir", dir, ENOTDIR));
  return {};
}

// Needs a path that holds a slash, as resolved paths do. "/a/b" gives "/a", and "/a" gives "/"
// instead of an empty string.
std::string parentOf(const std::string& abs) {
  size_t slash = abs.rfind('/');
  return slash == 0 ? std::string("/") : abs.substr(0, slash);
}

void slashes(std::string& s) { std::replace(s.begin(), s.end(), '\\', '/'); }

// The mode number scripts see: permission bits plus the type and special flags at fixed bits.
double modeNumber(mode_t m) {
  // Starts from the nine permission bits alone; the flags are added one by one. A directory with
  // 0755 gives 2147483648 + 493 = 2147484141, which a double holds exactly, like every 32-bit
  // value.
  uint32_t v = m & 0777;
  if (S_ISDIR(m)) v |= 1u << 31;
  if (S_ISLNK(m)) v |= 1u << 27;
  if (S_ISBLK(m)) v |= 1u << 26;
  // A character device sets the bit it shares with block devices and one of its own.
  if (S_ISCHR(m)) v |= (1u << 26) | (1u << 21);
  if (S_ISFIFO(m)) v |= 1u << 25;
  if (S_ISSOCK(m)) v |= 1u << 24;
  if (m & S_ISUID) v |= 1u << 23;
  if (m & S_ISGID) v |= 1u << 22;
  if (m & S_ISVTX) v |= 1u << 20;
  return static_cast<double>(v);
}

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// [4-byte little-endian original size][LZ4 block]
Compressed compress(std::string_view data) {
  auto out = std::make_shared<std::string>();
  // The casts to int need a size within int's range; fsReadFile keeps to that by passing at most
  // kMaxCachedFileBytes.
  const int bound = LZ4_compressBound(static_cast<int>(data.size()));
  out->resize(4 + static_cast<size_t>(bound));
  const uint32_t n = static_cast<uint32_t>(data.size());
  // Lowest byte first, whatever the machine's byte order: a size of 300 is stored as 44, 1, 0, 0.
  for (int i = 0; i < 4; i++) (*out)[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  const int c = LZ4_compress_default(data.data(), out->data() + 4, static_cast<int>(data.size()), bound);
  if (c <= 0 && !data.empty()) return nullptr;
  out->resize(4 + static_cast<size_t>(c));
  // The buffer was sized for the worst case, and the entry may stay cached for long, so the spare
  // memory is given back.
  out->shrink_to_fit();
  return out;
}

bool decompress(const std::string& in, std::string& out) {
  if (in.size() < 4) return false;
  uint32_t n = 0;
  for (int i = 0; i < 4; i++) n |= static_cast<uint32_t>(static_cast<unsigned char>(in[static_cast<size_t>(i)])) << (8 * i);
  out.resize(n);
  if (n == 0) return in.size() == 4;
  // The output is limited to the n bytes allocated, and malformed input gives a negative result.
  // Only a block that yields exactly the recorded size counts as success.
  const int got = LZ4_decompress_safe(in.data() + 4, out.data(), static_cast<int>(in.size() - 4), static_cast<int>(n));
  return got == static_cast<int>(n);
}

// The hint is only the expected size: reading goes on until read() returns 0, so a file that grew
// or shrank meanwhile is taken as found. What the string held before is dropped.
Error readAll(int fd, std::string& out, size_t hint) {
  out.clear();
  out.reserve(hint + 1);
  char buf[65536];
  for (;;) {
    if (out.capacity() - out.size() >= sizeof buf) {
      // Straight into the string once it has room.
      size_t old = out.size();
      // The string is stretched over its whole capacity so that read() can write into it, then cut
      // back to the bytes received, also when the read fails.
      out.resize(out.capacity());
      ssize_t n = ::read(fd, out.data() + old, out.size() - old);
      if (n < 0 && errno == EINTR) {
        out.resize(old);
        continue;
      }
      out.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) return errors::New(std::strerror(errno));
      if (n == 0) return {};
      continue;
    }
    // With less than 64 KiB of room left, data goes through buf, and append enlarges the string
    // only when there is something to add.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::New(std::strerror(errno));
    if (n == 0) return {};
    out.append(buf, static_cast<size_t>(n));
  }
}

// A write may take fewer bytes than it was given, so the loop drops what was written and goes on
// with the rest; an interrupted call is repeated.
Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::New(std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- host functions ------------------------------------------------------------------------

// One call of a host function: its message prefix and its arguments. Every failure goes
// through fail(), so each message begins with the prefix.
struct Call {
  luajit::State& L;
  const char* prefix;

  int fail(std::string_view reason) { return L.PushError("{}: {}", prefix, reason); }
  int fail(const Error& err) { return fail(std::string_view(err.text())); }

  // Path and content arguments take strings and numbers (as their text).
  bool isText(int i) const {
    luajit::LuaType t = L.GetType(i);
    return t == luajit::LuaType::String || t == luajit::LuaType::Number;
  }
};

// Checks the count and the path argument and resolves it; on failure the error is pushed and
// the returned count (-1) is what the host function returns.
int resolveArg(Call& c, int exact, int atLeast, std::string& abs, std::string_view& scriptPath) {
  // A positive exact asks for just that many arguments; 0 switches to the minimum in atLeast.
  // fs.make_dir passes 0 and 1 and looks for its optional second argument itself.
  if (exact > 0) {
    if (Error err = c.L.CheckExactArgs(exact)) return c.fail(err);
  } else if (Error err = c.L.CheckMinArgs(atLeast)) {
    return c.fail(err);
  }
  if (!c.isText(1)) return c.fail("path must be string");
  // Handed back beside abs so that messages can name the path as the script wrote it. It is a view
  // of the argument's text, so the argument has to stay on the stack while it is used.
  scriptPath = c.L.ToStringView(1);
  Result<std::string> r = ResolvePath(scriptPath);
  if (!r.ok()) return c.fail(r.error());
  abs = std::move(*r);
  return 0;
}

int fsReadFile(luajit::State& L) {
  Call c{L, "fs.read_file"};
  std::string abs;
  std::string_view sp;
  if (resolveArg(c, 1, 0, abs, sp) < 0) return -1;
  // Loaded separately from the load in ResolvePath, so it can be null when ResetFS ran in between;
  // the file is then read without the cache.
  FSRoot* root = gRoot.load(std::memory_order_acquire);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return c.fail(sysReason("stat", sp, errno));

  // One buffer per thread, reused so that repeated reads need not allocate. Both decompress and
  // readAll replace its contents.
  thread_local std::string contents;
  if (root && S_ISREG(st.st_mode)) {
    // A hit costs a stat and a decompression but no open. A rewritten file has another key, so its
    // old entry is not found.
    auto [hit, found] = root->cache.Get(getCacheKey(abs, mtimeNs(st), st.st_size, st.st_ino));
    if (found && *hit && decompress(**hit, contents)) {
      gHits.fetch_add(1, std::memory_order_relaxed);
      L.PushString(contents);
      return 1;
    }
  }
  // Every read that gets past the cache counts as a miss, including files too large to keep and
  // reads that fail below.
  gMisses.fetch_add(1, std::memory_order_relaxed);

  // O_NONBLOCK: a named pipe in the area must not hang the request; regular files ignore it.
  int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return c.fail(sysReason("open", sp, errno));
  // The path may have been replaced since the stat above, so type and size are taken from the file
  // actually opened.
  struct stat fst {};
  // Failures are collected here instead of returned at once, so the descriptor is closed on every
  // path.
  Error err;
  if (::fstat(fd, &fst) != 0) {
    err = errors::New(sysReason("stat", sp, errno));
  } else if (S_ISDIR(fst.st_mode)) {
    err = errors::New(sysReason("read", sp, EISDIR));
  } else if (!S_ISREG(fst.st_mode)) {
    err = errors::format("read {}: not a regular file", sp);
  } else if (Error e = readAll(fd, contents, static_cast<size_t>(fst.st_size))) {
    err = errors::format("read {}: {}", sp, e.text());
  }
  ::close(fd);
  if (err) return c.fail(err);
  // Keyed by what the open file itself says, so the key always matches the contents read.
  if (root && contents.size() <= kMaxCachedFileBytes) {
    // A failed compression only means that the contents are not cached; the script still gets
    // them.
    if (Compressed z = compress(contents)) root->cache.Put(getCacheKey(abs, mtimeNs(fst), fst.st_size, fst.st_ino), z);
  }
  L.PushString(contents);
  // Swapping with an empty string frees the memory, which clear() would keep for the life of the
  // thread.
  if (contents.capacity() > kMaxCachedFileBytes) std::string().swap(contents);
  return 1;
}

// The new contents go to a temporary file beside the target, which is then renamed over it:
// a reader sees the old file or the new one, never a cut one, also after a crash or a full disk.
Error replaceFile(const std::string& abs, std::string_view content) {
  static std::atomic<uint64_t> seq{0};
  const std::string dir = parentOf(abs);
  // For "/srv/a.txt" the directory is "/srv" (4 bytes), so the name starts at 5. The directory "/"
  // already ends in the slash, so there the name starts at 1.
  const std::string base = abs.substr(dir.size() == 1 ? 1 : dir.size() + 1);
  struct stat old {};
  const bool existed = ::stat(abs.c_str(), &old) == 0;
  // Checked first, because otherwise the rename would fail only after all the content had been
  // written.
  if (existed && S_ISDIR(old.st_mode)) return errors::New(std::strerror(EISDIR));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    // Gives for example "/srv/.a.txt.4321-0.tmp". The same directory means the same file system,
    // which rename needs. Cutting the name to 200 bytes leaves room for the additions within the
    // usual 255-byte limit.
    tmp = fmt::format("{}/.{}.{}-{}.tmp", dir == "/" ? "" : dir, base.substr(0, 200), ::getpid(),
                      seq.fetch_add(1, std::memory_order_relaxed));
    // O_EXCL refuses a name already in use, such as a leftover of an earlier process with the same
    // pid; the next attempt takes the next number.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return errors::New(std::strerror(errno));
  }
  if (fd < 0) return errors::New(std::strerror(EEXIST));
  Error err = writeAll(fd, content);
  // A rewrite keeps the permissions the file had, as writing into it would.
  if (!err && existed && S_ISREG(old.st_mode) && ::fchmod(fd, old.st_mode & 07777) != 0) {
    err = errors::New(std::strerror(errno));
  }
  // The data must reach the disk before the rename. Otherwise a crash could leave the new name on
  // a file whose contents were never written.
  if (!err && ::fdatasync(fd) != 0) err = errors::New(std::strerror(errno));
  // A close can report a late write error, so it counts too, but it never hides an earlier one.
  if (::close(fd) != 0 && !err) err = errors::New(std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), abs.c_str()) != 0) err = errors::New(std::strerror(errno));
  // After any failure the temporary file is removed and the target is left as it was.
  if (err) ::unlink(tmp.c_str());
  return err;
}

int writeOrAppend(luajit::State& L, const char* prefix, bool append) {
  Call c{L, prefix};
  std::string abs;
  std::string_view sp;
  if (resolveArg(c, 2, 0, abs, sp) < 0) return -1;
  if (!c.isText(2)) return c.fail("content must be string");
  std::string_view content = L.ToStringView(2);
  // Missing parents are created first, so a script can write "a/b/c.txt" without making the
  // directories itself.
  if (Error err = makeDirs(parentOf(abs), 0755)) return c.fail(errors::wrap("failed to create directory", err));
  if (append) {
    // Appending works on the file itself, and O_APPEND puts each write at the current end. Unlike
    // a replacement, a failed append can leave part of the content behind.
    int fd = ::open(abs.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return c.fail(sysReason("open", sp, errno));
    Error err = writeAll(fd, content);
    ::close(fd);
    if (err) return c.fail(fmt::format("write {}: {}", sp, err.text()));
  } else if (Error err = replaceFile(abs, content)) {
    return c.fail(fmt::format("write {}: {}", sp, err.text()));
  }
  L.PushBoolean(true);
  return 1;
}

int fsWriteFile(luajit::State& L) { return writeOrAppend(L, "fs.write_file", false); }
int fsAppendFile(luajit::State& L) { return writeOrAppend(L, "fs.append_file", true); }

int fsExists(luajit::State& L) {
  Call c{L, "fs.exists"};
  std::string abs;
  std::string_view sp;
  if (resolveArg(c, 1, 0, abs, sp) < 0) return -1;
  struct stat st {};
  // Any failure of stat gives false, not an error. As stat follows links, a link whose target is
  // gone counts as missing.
  L.PushBoolean(::stat(abs.c_str(), &st) == 0);
  return 1;
}

int fsRemoveFile(luajit::State& L) {
  Call c{L, "fs.remove_file"};
  std::string abs;
  std::string_view sp;
  if (resolveArg(c, 1, 0, abs, sp) < 0) return -1;
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return c.fail(sysReason("stat", sp, errno));
  if (S_ISDIR(st.st_mode)) return c.fail("cannot remove directory, use remove_dir instead");
  // Removes the name itself: for a link to a file, the link goes and the file stays.
  if (::unlink(abs.c_str()) != 0) return c.fail(sysReason("remove", sp, errno));
  L.PushBoolean(true);
  return 1;
}

int fsGetInfo(luajit::State& L) {
  Call c{L, "fs.get_info"};
  std::string abs;
  std::string_view sp;
  if (resolveArg(c, 1, 0, abs, sp) < 0) return -1;
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return c.fail(sysReason("stat", sp, errno));
  const std::string name = fsBase(abs);
  L.NewTableBuilder()  // [.. info]
      .SetString("name", name)
      .SetNumber("size", static_cast<double>(st.st_size))
      .SetNumber("mode", modeNumber(st.st_mode))
      .SetNumber("mod_time", static_cast<double>(st.st_mtim.tv_sec))
      .SetBool("is_dir", S_ISDIR(st.st_mode));
  return 1;
}

int fsMakeDir(luajit::State& L) {
  Call c{L, "fs.make_dir"};
  std::string abs;
  std::string_view sp;
  if (resolveArg(c, 0, 1, abs, sp) < 0) return -1;
  mode_t mode = 0755;
  if (L.GetTop() >= 2 && L.GetType(2) == luajit::LuaType::Number) {
    const double d = std::trunc(L.ToNumber(2));
    // fmod brings the number into a range where the cast is defined, and the mask keeps the
    // permission and special bits. Lua has no octal literals, so 0755 arrives as 493; 493.7 gives
    // the same. Infinity and NaN give 0.
    mode = std::isfinite(d) ? static_cast<mode_t>(static_cast<int64_t>(std::fmod(d, 4294967296.0)) & 07777) : 0;
  }
  if (Error err = makeDirs(abs, mode)) return c.fail(err);
  L.PushBoolean(true);
  return 1;
}

int fsListDir(luajit::State& L) {
  Call c{L, "fs.list_dir"};
  std::string abs;
  std::string_view sp;
  if (resolveArg(c, 1, 0, abs, sp) < 0) return -1;
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return c.fail(sysReason("stat", sp, errno));
  if (!S_ISDIR(st.st_mode)) return c.fail("not a directory");
  DIR* d = ::opendir(abs.c_str());
  if (!d) return c.fail(sysReason("open", sp, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be zero beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  // Saved before closedir, which may change errno.
  const int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return c.fail(sysReason("readdir", sp, readErr));
  // The system returns names in no fixed order. Sorting by bytes makes the result repeatable, with
  // "B" before "a".
  std::sort(names.begin(), names.end());
  L.CreateTable(static_cast<int>(names.size()), 0);
  for (size_t i = 0; i < names.size(); i++) {
    L.PushString(names[i]);
    // Lua lists start at 1. The table lies just below the pushed name, hence -2.
    L.RawSetI(-2, static_cast<int>(i + 1));
  }
  return 1;
}

int fsRemoveDir(luajit::State& L) {
  Call c{L, "fs.remove_dir"};
  std::string abs;
  std::string_view sp;
  if (resolveArg(c, 0, 1, abs, sp) < 0) return -1;
  // Follows Lua's idea of truth: any second argument but nil and false asks for the recursive
  // removal, even 0.
  const bool recursive = L.GetTop() >= 2 && L.ToBoolean(2);
  struct stat st {};
  if (::stat(abs.c_str(), &st) != 0) return c.fail(sysReason("stat", sp, errno));
  if (!S_ISDIR(st.st_mode)) return c.fail("not a directory");
  if (recursive) {
    // remove_all removes links, never what they point at.
    std::error_code ec;
    // With ec, failures are reported there instead of thrown. Entries removed before a failure
    // stay removed.
    std::filesystem::remove_all(abs, ec);
    if (ec) return c.fail(fmt::format("remove {}: {}", sp, ec.message()));
  } else if (::rmdir(abs.c_str()) != 0) {
    // rmdir takes only an empty directory, so one with entries ends here.
    return c.fail(sysReason("remove", sp, errno));
  }
  L.PushBoolean(true);
  return 1;
}

int fsJoinPaths(luajit::State& L) {
  Call c{L, "fs.join_paths"};
  if (Error err = L.CheckMinArgs(1)) return c.fail(err);
  const int n = L.GetTop();
  std::vector<std::string_view> parts;
  parts.reserve(static_cast<size_t>(n));
  for (int i = 1; i <= n; i++) {
    if (!c.isText(i)) return c.fail("all arguments must be strings");
    parts.push_back(L.ToStringView(i));
  }
  // The parts are views of the arguments, which are still on the stack here. Joining is text work
  // only: neither the file area nor the disk is consulted.
  L.PushString(fsJoin(parts));
  return 1;
}

// The three single-path text functions.
template <std::string (*Fn)(std::string_view)>
int pathText(luajit::State& L, const char* prefix) {
  Call c{L, prefix};
  if (Error err = L.CheckExactArgs(1)) return c.fail(err);
  if (!c.isText(1)) return c.fail("path must be string");
  L.PushString(Fn(L.ToStringView(1)));
  return 1;
}

int fsDirName(luajit::State& L) { return pathText<fsDir>(L, "fs.dir_name"); }
int fsBaseName(luajit::State& L) { return pathText<fsBase>(L, "fs.base_name"); }
int fsExtension(luajit::State& L) { return pathText<fsExt>(L, "fs.extension"); }

}  // namespace

Error InitFS(const std::string& dir) {
  // A failed initialisation leaves the library uninitialised, also after an earlier success.
  gRoot.store(nullptr, std::memory_order_release);
  if (dir.empty()) return errors::New("filesystem base path cannot be empty");
  if (Error err = makeDirs(dir, 0755)) return errors::wrap("failed to create filesystem directory", err);
  std::error_code ec;
  // Fixed against the working directory of this moment, so a later change of directory does not
  // move the file area.
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return errors::wrap("failed to get absolute path", errors::New(ec.message()));
  // Each initialisation starts with an empty cache; entries of an earlier area stay in its own
  // record.
  auto root = std::make_unique<FSRoot>();
  root->base = paths::cleanPath(abs.string());
  // Published only once base is complete. Moving the unique_ptr into keep() afterwards does not
  // move the record, so the pointer stays valid.
  gRoot.store(root.get(), std::memory_order_release);
  logger::info("Filesystem is g2g! {}", color::Yellow(root->base));
  keep(std::move(root));
  return {};
}

// Only the cached contents go: the file area stays in use, later reads fill the cache again, and
// the counters run on.
void CleanupFS() {
  FSRoot* root = gRoot.load(std::memory_order_acquire);
  if (!root) return;
  root->cache.Clear();
  logger::info("File cache cleared - {} hits, {} misses", color::Yellow(std::to_string(gHits.load())),
               color::Red(std::to_string(gMisses.load())));
}

// The record itself stays alive in keep(), so a host function already working with it can finish.
void ResetFS() { gRoot.store(nullptr, std::memory_order_release); }

std::string FSBaseDir() {
  FSRoot* root = gRoot.load(std::memory_order_acquire);
  return root ? root->base : std::string();
}

FSCacheCounts FSCacheStats() {
  FSRoot* root = gRoot.load(std::memory_order_acquire);
  // The numbers are read one after another, so under load they need not belong to the same moment.
  return {gHits.load(), gMisses.load(), root ? root->cache.Len() : 0};
}

Result<std::string> ResolvePath(std::string_view path) {
  FSRoot* root = gRoot.load(std::memory_order_acquire);
  if (!root) return errors::New("filesystem not initialized");
  // The system would read a NUL as the end of the name: refused, not silently shortened.
  if (path.find('\0') != std::string_view::npos) return errors::New("path cannot contain NUL bytes");
  if (path.size() > kMaxScriptPath) return errors::New("path is too long");
  std::string p = paths::cleanPath(path);
  // After cleaning, so that ".." separated by backslashes is still seen below.
  slashes(p);
  // A leading slash means the top of the file area, not of the system: "/etc/hosts" becomes
  // "etc/hosts" below base.
  if (!p.empty() && p[0] == '/') p.erase(0, 1);
  // Drops a drive prefix: "C:\x" is "C:/x" by now and becomes "/x". Any colon in second place
  // counts, so "a:b" becomes "b".
  if (p.size() > 1 && p[1] == ':') p.erase(0, 2);
  // Looks for two dots anywhere, so a name such as "a..b" is refused as well.
  if (p.find("..") != std::string::npos) return errors::New("path cannot contain .. components");
  std::string joined = paths::cleanPath(root->base + "/" + p);
  const std::string& base = root->base;
  // A matching prefix is not enough: with base "/srv/data" the path "/srv/data2/x" shares all 9
  // bytes, but a "2" follows where a slash must stand. Base "/" ends in the slash itself and needs
  // no such check.
  const bool inside = joined == base || (joined.size() > base.size() && joined.compare(0, base.size(), base) == 0 &&
                                         (base == "/" || joined[base.size()] == '/'));
  if (!inside) return errors::New("path escapes the filesystem sandbox");
  // Tested again after joining, because base adds its own length.
  if (joined.size() > kMaxResolvedPath) return errors::New("path is too long");
  return joined;
}

std::string getCacheKey(std::string_view resolved, int64_t mtimeNs, int64_t size, uint64_t inode) {
  // For example "/srv/a.txt:1500000000000000000:12:77". Nothing deletes the entry of an older
  // state; it stays until the LRU pushes it out or CleanupFS clears the cache.
  return fmt::format("{}:{}:{}:{}", resolved, mtimeNs, size, inode);
}

std::string fsJoin(std::span<const std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    // Empty parts add no slash: "a", "" and "b" join to "a/b", and a leading empty part does not
    // make the result absolute.
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) return "";
  std::string out = paths::cleanPath(joined);
  slashes(out);
  return out;
}

std::string fsDir(std::string_view path) {
  size_t slash = path.rfind('/');
  // The cut keeps the last slash, so "/a" leaves "/" and not an empty text. Backslashes do not
  // count as separators here; they are only converted in the result.
  std::string out = paths::cleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
  slashes(out);
  return out;
}

// Trailing slashes are ignored: "a/b/" gives "b". A path of slashes alone gives "/", an empty one
// ".".
std::string fsBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string fsExt(std::string_view path) {
  // i stands one past the character looked at, so the unsigned index never drops below zero.
  // "a.tar.gz" gives ".gz", "d.x/file" gives "" because the slash comes first, and ".profile" is
  // returned whole.
  for (size_t i = path.size(); i > 0; i--) {
    if (path[i - 1] == '/') break;
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

Error RegisterFSFunctions(luajit::State& L) {
  static const std::pair<const char*, int (*)(luajit::State&)> kFunctions[] = {
      {"__fs_read_file", fsReadFile},     {"__fs_write_file", fsWriteFile}, {"__fs_append_file", fsAppendFile},
      {"__fs_exists", fsExists},          {"__fs_remove_file", fsRemoveFile}, {"__fs_get_info", fsGetInfo},
      {"__fs_make_dir", fsMakeDir},       {"__fs_list_dir", fsListDir},     {"__fs_remove_dir", fsRemoveDir},
      {"__fs_join_paths", fsJoinPaths},   {"__fs_dir_name", fsDirName},     {"__fs_base_name", fsBaseName},
      {"__fs_extension", fsExtension},
  };
  for (const auto& [name, fn] : kFunctions) {
    // Functions registered before a failure stay registered in the state.
    if (Error err = L.RegisterHostFunction(name, fn)) return err;
  }
  return {};
}

}  // namespace lualibs
