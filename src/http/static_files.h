#pragma once
// The static file server: serves files under one root directory with index files, byte ranges,
// conditional requests, content types by extension and precompressed (gzip, Brotli, Zstandard)
// variants, and never lets a request path reach outside the root.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/facade.h"

namespace http {

class StaticCache;

struct StaticOptions {
  std::string root;
  std::vector<std::string> indexNames{"index.html"};
  bool compress = true;
  // Path rewrite: this many leading bytes of the request path are dropped (the URL prefix
  // without its trailing slash); a shorter path is used unchanged.
  size_t stripBytes = 0;
  std::chrono::seconds cacheDuration{3600};  // sent as Cache-Control max-age
};

class StaticFileServer {
 public:
  explicit StaticFileServer(StaticOptions options);
  ~StaticFileServer();

  // Answers one request. Thread-safe; used by every I/O thread at once.
  void serve(const Request& req, Response& res) const { (void)serveImpl(req, res, true); }
  // The same, unless answering means compressing a file first: then false, with res untouched.
  // For callers that must not wait (the I/O threads).
  bool tryServe(const Request& req, Response& res) const { return serveImpl(req, res, false); }

  void setCacheDuration(std::chrono::seconds d) { cacheSeconds_.store(d.count()); }
  std::chrono::seconds cacheDuration() const { return std::chrono::seconds(cacheSeconds_.load()); }
  const StaticOptions& options() const { return opts_; }
  // Files answered from memory or an open descriptor without resolving their path again.
  size_t cachedFiles() const;
  size_t cachedBytes() const;  // held in memory
  // Plain requests answered from the cache, and those that were not.
  uint64_t cacheHits() const;
  uint64_t cacheMisses() const;

  // Content type for a file name by its extension (compared without case).
  static std::string_view contentType(std::string_view fileName);
  // True for types worth compressing (text, JSON, JavaScript, XML, SVG, WebAssembly ...).
  static bool compressible(std::string_view contentType);

  struct Variants;  // compressed variants kept in memory when the directory is read-only

 private:
  bool serveImpl(const Request& req, Response& res, bool mayCompress) const;
  std::string realRoot() const;

  StaticOptions opts_;
  std::atomic<int64_t> cacheSeconds_;
  mutable std::mutex rootMu_;
  mutable std::string realRoot_;
  std::unique_ptr<Variants> variants_;
  std::unique_ptr<StaticCache> cache_;
};

}  // namespace http
