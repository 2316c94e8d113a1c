#include "http/static_cache.h"

#include "common/file.h"
#include "http/request_parser.h"
#include "http/response_head.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <algorithm>
#include <functional>

namespace http {

namespace {

// A file changed this recently may change again within the file system's time granularity,
// leaving its time stamp and size as they were: its bytes are not kept, only its descriptor.
constexpr time_t kSettledSeconds = 2;

}  // namespace

struct StaticCache::Entry {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  struct timespec ctime {};  // also moves when a copy sets the old modification time again
  off_t size = 0;

  bool sameFile(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size && files::sameTime(st.st_mtim, mtime) &&
           files::sameTime(st.st_ctim, ctime);
  }
  int64_t maxAge = 0;
  std::shared_ptr<const HeadLines> lines;
  FileSlice body;
  size_t cost = 0;  // bytes held in memory
  // Kept by descriptor only because the file had just changed: once it has settled, the next
  // request makes the entry again, in memory.
  bool unsettled = false;

  bool hasSettled() const { return ::time(nullptr) - std::max(mtime.tv_sec, ctime.tv_sec) >= kSettledSeconds; }

  // When the latest stat that found the file unchanged began (steadyNanos). A request whose
  // bytes were all read before then was sent after any change it could expect to see, which
  // that stat would have seen: a round of requests for one file costs one stat.
  mutable std::atomic<int64_t> verifiedAt{0};  // only ever raised
};

StaticCache::StaticCache(size_t byteBudget, size_t maxEntries)
    : byteBudget_(byteBudget / kShards), maxEntries_(std::max<size_t>(1, maxEntries / kShards)) {}

StaticCache::~StaticCache() = default;

bool StaticCache::fresh(const Entry& e, int64_t receivedAt) {
  int64_t seen = e.verifiedAt.load(std::memory_order_acquire);
  if (receivedAt != 0 && receivedAt < seen) return true;
  const int64_t at = steadyNanos();  // before the stat, so that the stat saw everything until then
  struct stat st;
  if (::stat(e.path.c_str(), &st) != 0 || !e.sameFile(st)) return false;
  while (seen < at && !e.verifiedAt.compare_exchange_weak(seen, at, std::memory_order_release)) {
  }
  return true;
}

StaticCache::Shard& StaticCache::shardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

bool StaticCache::serve(const std::string& key, int64_t maxAge, Response& res, int64_t receivedAt) const {
  std::shared_ptr<const Entry> e;
  {
    Shard& s = shardOf(key);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(key);
    if (it != s.map.end()) e = it->second;
  }
  if (!e || e->maxAge != maxAge || (e->unsettled && e->hasSettled()) || !fresh(*e, receivedAt)) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  hits_.fetch_add(1, std::memory_order_relaxed);
  res.status = 200;
  res.headLines = e->lines;
  res.file = e->body;
  return true;
}

void StaticCache::dropLocked(Shard& s, std::unordered_map<std::string, std::shared_ptr<const Entry>>::iterator it) {
  s.bytes -= it->second->cost;
  if (it->second->body.file) --s.descriptors;
  s.map.erase(it);
}

void StaticCache::keep(const std::string& key, const std::string& path, const struct stat& st, int64_t maxAge,
                       const Response& res) {
  if (res.status != 200) return;
  auto e = std::make_shared<Entry>();
  e->path = path;
  e->dev = st.st_dev;
  e->ino = st.st_ino;
  e->mtime = st.st_mtim;
  e->ctime = st.st_ctim;
  e->size = st.st_size;
  e->maxAge = maxAge;
  // The headers as they go out, checked already as they were set; the framing ones are the
  // listener's, as with any response.
  auto lines = std::make_shared<HeadLines>();
  for (const auto& [name, value] : res.headers) {
    if (isFramingHeader(name)) continue;
    lines->text.append(name).append(": ").append(value).append("\r\n");
    lines->hasType |= headerNameIs<"content-type">(name);
    lines->hasServer |= headerNameIs<"server">(name);
  }
  e->cost = key.size() + path.size() + sizeof(Entry) + sizeof(HeadLines) + lines->text.size();
  e->lines = std::move(lines);
  const bool settled = e->hasSettled();
  Shard& s = shardOf(key);
  if (res.file) {
    const FileSlice& f = *res.file;
    // Past the descriptors a shard may keep, a file that fits in memory is kept there instead
    // of pushing other entries out.
    auto descriptorsFull = [&] {
      std::lock_guard lock(s.mu);
      return s.descriptorsFull();
    };
    if (f.bytes) {
      e->body = f;
      e->cost += f.bytes->size();
    } else if (settled && f.length <= kMaxInMemory && (f.length <= kMaxFileInMemory || descriptorsFull())) {
      auto bytes = std::make_shared<std::string>();
      if (!f.file || !files::readRange(f.file->fd(), f.offset, f.length, *bytes)) return;
      e->body = FileSlice{nullptr, 0, f.length, std::move(bytes)};
      e->cost += f.length;
    } else {
      e->body = f;  // read through the descriptor, which sees changes made in place
      e->unsettled = !settled && f.length <= kMaxFileInMemory;
    }
  } else {
    if (!settled || res.body.size() > kMaxInMemory) return;  // made from the file's bytes of a moment
    e->body = FileSlice{nullptr, 0, res.body.size(), std::make_shared<const std::string>(res.body)};
    e->cost += res.body.size();
  }
  if (e->cost > byteBudget_) return;
  std::lock_guard lock(s.mu);
  if (auto it = s.map.find(key); it != s.map.end()) dropLocked(s, it);
  // Bounded and simple: entries leave in the map's order until the new one fits.
  while (!s.map.empty() && (s.bytes + e->cost > byteBudget_ || s.map.size() >= maxEntries_ ||
                            (e->body.file && s.descriptorsFull()))) {
    dropLocked(s, s.map.begin());
  }
  if (e->body.file && s.descriptorsFull()) return;
  s.bytes += e->cost;
  if (e->body.file) ++s.descriptors;
  s.map.emplace(key, std::move(e));
}

size_t StaticCache::bytes() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.bytes;
  }
  return n;
}

size_t StaticCache::entries() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.map.size();
  }
  return n;
}

}  // namespace http
