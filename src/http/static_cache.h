#pragma once
// Files the static server answered whole, kept with the headers it sent, so that the next
// request for one costs a stat instead of resolving, opening and reading it again. Small files
// are kept in memory under a byte budget; larger ones by their open descriptor, read afresh each
// time, and so are small files changed a moment ago (whose next change could keep the same time
// stamp) until they have settled.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/facade.h"

namespace http {

class StaticCache {
 public:
  static constexpr size_t kDefaultBytes = 64u << 20;
  static constexpr size_t kDefaultEntries = 4096;
  static constexpr size_t kMaxInMemory = 1u << 20;  // a larger body made in memory is not kept
  // A file larger than this is kept by its descriptor and sent with sendfile, which spares the
  // copy from our memory into the socket that sending kept bytes costs (while the shard has
  // descriptors left; in memory otherwise).
  static constexpr size_t kMaxFileInMemory = 32u << 10;
  static constexpr size_t kMaxDescriptors = 256;

  explicit StaticCache(size_t byteBudget = kDefaultBytes, size_t maxEntries = kDefaultEntries);
  ~StaticCache();

  // Fills res (status, headers, body) from the entry for key, when the file at the entry's
  // path is still the one it was made from and the headers were made with this max-age.
  // receivedAt (a request's, 0 when unknown): a check of the file begun after it answers
  // for the request as well as a check of its own, which it is spared.
  bool serve(const std::string& key, int64_t maxAge, Response& res, int64_t receivedAt = 0) const;
  // Keeps res, a 200 with the whole of the file at path (st its state when it was opened),
  // under key. Answers it cannot keep are left out.
  void keep(const std::string& key, const std::string& path, const struct stat& st, int64_t maxAge,
            const Response& res);

  size_t bytes() const;    // in memory, bodies and headers
  size_t entries() const;  // for tests
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t misses() const { return misses_.load(std::memory_order_relaxed); }  // of plain requests

 private:
  struct Entry;
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> map;
    size_t bytes = 0;
    size_t descriptors = 0;
    bool descriptorsFull() const { return descriptors >= kMaxDescriptors / kShards; }  // mu held
  };
  static constexpr size_t kShards = 16;
  Shard& shardOf(const std::string& key) const;
  static bool fresh(const Entry& e, int64_t receivedAt);
  void dropLocked(Shard& s, std::unordered_map<std::string, std::shared_ptr<const Entry>>::iterator it);

  size_t byteBudget_;  // per shard
  size_t maxEntries_;  // per shard
  mutable std::array<Shard, kShards> shards_;
  mutable std::atomic<uint64_t> hits_{0}, misses_{0};
};

}  // namespace http
