#include "http/static_files.h"

#include "common/file.h"
#include "common/strings.h"
#include "http/http_date.h"
#include "http/static_cache.h"
#include "http/static_encoding.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace http {

namespace {

constexpr std::string_view kNotFound = "Cannot open requested path";
constexpr std::string_view kForbidden = "Directory index is forbidden";
// Smaller files gain nothing from compression; larger ones are sent as they are rather than
// held in memory whole while compressing.
constexpr uint64_t kMinCompress = 256;
constexpr uint64_t kMaxCompress = 16u << 20;
constexpr size_t kMemoryVariantsBudget = 64u << 20;

using strings::iequals;

using strings::trim;

// Headers that make an answer depend on more than the file and the encoding.
bool conditionalOrRange(const Request& req) {
  for (const auto& [name, value] : req.headers) {
    if (name.size() < 5) continue;
    const char c = static_cast<char>(name[0] | 0x20);
    if (c == 'r' ? iequals(name, "Range")
                 : c == 'i' && (iequals(name, "If-Match") || iequals(name, "If-None-Match") ||
                                iequals(name, "If-Modified-Since") || iequals(name, "If-Unmodified-Since") ||
                                iequals(name, "If-Range"))) {
      return true;
    }
  }
  return false;
}

bool plain(Response& res, int status, std::string_view text) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body.assign(text);
  return true;
}



// Writes data beside the original as path+suffix, with the original's modification time, which
// is how a later request recognises it as current. Written under a temporary name and renamed,
// so concurrent writers and readers never see half a file.
bool writeVariantFile(const std::string& path, const struct stat& src, const std::string& data) {
  std::string tmp = path + ".tmpXXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0644);
  struct timespec times[2] = {src.st_atim, src.st_mtim};
  if (ok && ::futimens(fd, times) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

struct Range {
  uint64_t start = 0, length = 0;
};
enum class RangeResult { None, One, Unsatisfiable };

// One "bytes=" range. Several ranges, or a header that is not understood, are ignored and
// the whole file is sent (which the protocol allows).
RangeResult parseRange(std::string_view h, uint64_t size, Range& r) {
  h = trim(h);
  if (h.size() < 6 || strncasecmp(h.data(), "bytes=", 6) != 0) return RangeResult::None;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeResult::None;
  h = trim(h);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  auto num = [](std::string_view s, uint64_t& v) {
    if (s.empty() || s.size() > 19) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  std::string_view a = trim(h.substr(0, dash)), b = trim(h.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {  // suffix range: the last N bytes
    if (!num(b, last)) return RangeResult::None;
    if (last == 0 || size == 0) return RangeResult::Unsatisfiable;
    r.length = std::min(last, size);
    r.start = size - r.length;
    return RangeResult::One;
  }
  if (!num(a, first)) return RangeResult::None;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else {
    if (!num(b, last) || last < first) return RangeResult::None;
    if (last >= size) last = size - 1;
  }
  if (first >= size) return RangeResult::Unsatisfiable;
  r.start = first;
  r.length = last - first + 1;
  return RangeResult::One;
}

// A decoded path made fit for a Location header again: what a path segment may hold stays,
// everything else (blanks, "?", "#", "%", bytes of other encodings) is percent-encoded, so the
// redirect leads back to the same path.
std::string encodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 8);
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The raw query as sent, with bytes of other encodings escaped: the request line allowed them,
// a header value should not carry them.
std::string encodeQuery(std::string_view q) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : q) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x21 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Entity tags of one version of a file: the file as it is, and each compressed variant (a
// different body, so a different tag). The version is the modification time and the size.
struct FileTags {
  std::string identity;  // "\"<mtime>-<size>\""

  explicit FileTags(const struct stat& st)
      : identity(fmt::format("\"{:x}.{:x}-{:x}\"", st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size)) {}

  std::string variant(std::string_view token) const {
    std::string t = identity;
    t.insert(t.size() - 1, "-");
    t.insert(t.size() - 1, token);
    return t;
  }
  // The representation a tag stands for (nothing: none of ours). Tags are compared as written,
  // without a weakness prefix, which the callers deal with.
  bool ours(std::string_view opaque) const {
    if (opaque == identity) return true;
    for (const auto& e : kEncodings) {
      if (opaque == variant(e.token)) return true;
    }
    return false;
  }
};

// Calls fn(weak, opaque) for each entity tag of an If-Match or If-None-Match list until fn
// returns true; true then. "*" is the caller's to test first.
template <class Fn>
bool anyTag(std::string_view list, Fn&& fn) {
  while (!list.empty()) {
    list = trim(list, " \t,");
    if (list.empty()) break;
    bool weak = list.size() >= 2 && list[0] == 'W' && list[1] == '/';
    if (weak) list.remove_prefix(2);
    if (list.empty() || list[0] != '"') return false;  // not a list of tags: matches nothing
    size_t close = list.find('"', 1);
    if (close == std::string_view::npos) return false;
    if (fn(weak, list.substr(0, close + 1))) return true;
    list.remove_prefix(close + 1);
  }
  return false;
}

struct MimeEntry {
  std::string_view ext, type;
};
constexpr MimeEntry kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".bmp", "image/bmp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".br", "application/octet-stream"},
    {".zst", "application/zstd"},
    {".tar", "application/x-tar"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/wav"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
};

}  // namespace

// Compressed variants held in memory for directories we cannot write to, keyed by file path and
// encoding, valid for the exact modification time and size they were made from.
struct StaticFileServer::Variants {
  struct Entry {
    struct timespec mtime;
    off_t size;
    std::shared_ptr<const std::string> data;  // null: compressing did not make it smaller
  };
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  size_t bytes = 0;

  std::optional<Entry> get(const std::string& key, const struct stat& st) {
    std::lock_guard l(mu);
    auto it = entries.find(key);
    if (it == entries.end() || !files::sameTime(it->second.mtime, st.st_mtim) || it->second.size != st.st_size) {
      return std::nullopt;
    }
    return it->second;
  }
  void put(const std::string& key, const struct stat& st, std::shared_ptr<const std::string> data) {
    std::lock_guard l(mu);
    size_t add = data ? data->size() : 0;
    if (add > kMemoryVariantsBudget) return;
    if (bytes + add > kMemoryVariantsBudget) {  // simple and bounded: start over
      entries.clear();
      bytes = 0;
    }
    auto& e = entries[key];
    if (e.data) bytes -= e.data->size();
    e = Entry{st.st_mtim, st.st_size, std::move(data)};
    bytes += add;
  }
};

StaticFileServer::StaticFileServer(StaticOptions options)
    : opts_(std::move(options)),
      cacheSeconds_(opts_.cacheDuration.count()),
      variants_(std::make_unique<Variants>()),
      cache_(std::make_unique<StaticCache>()) {
  while (opts_.root.size() > 1 && opts_.root.back() == '/') opts_.root.pop_back();
  if (opts_.root.empty()) opts_.root = ".";
}

StaticFileServer::~StaticFileServer() = default;

size_t StaticFileServer::cachedFiles() const { return cache_->entries(); }
size_t StaticFileServer::cachedBytes() const { return cache_->bytes(); }
uint64_t StaticFileServer::cacheHits() const { return cache_->hits(); }
uint64_t StaticFileServer::cacheMisses() const { return cache_->misses(); }

std::string StaticFileServer::realRoot() const {
  // Resolved once it exists; the root may appear after start-up (a warning is all it costs).
  {
    std::lock_guard l(rootMu_);
    if (!realRoot_.empty()) return realRoot_;
  }
  char buf[PATH_MAX];
  if (!::realpath(opts_.root.c_str(), buf)) return {};
  std::lock_guard l(rootMu_);
  realRoot_ = buf;
  return realRoot_;
}

std::string_view StaticFileServer::contentType(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& m : kMimeTypes) {
      if (iequals(ext, m.ext)) return m.type;
    }
  }
  return "application/octet-stream";
}

bool StaticFileServer::compressible(std::string_view t) {
  auto has = [&](std::string_view s) { return t.find(s) != std::string_view::npos; };
  return t.substr(0, 5) == "text/" || has("json") || has("javascript") || has("xml") || t == "application/wasm" ||
         t == "font/ttf" || t == "font/otf";
}

bool StaticFileServer::serveImpl(const Request& req, Response& res, bool mayCompress) const {
  if (req.method != "GET" && req.method != "HEAD") {
    res.setHeader("Allow", "GET, HEAD");
    return plain(res, 405, "Method Not Allowed");
  }
  std::string_view rel = req.path;
  if (rel.size() >= opts_.stripBytes) rel.remove_prefix(opts_.stripBytes);
  if (rel.empty()) rel = "/";
  if (rel.front() != '/') return plain(res, 404, kNotFound);
  // The server hands us normalised paths; refuse any ".." segment all the same.
  for (size_t i = 0; i < rel.size();) {
    size_t j = rel.find('/', i + 1);
    std::string_view seg = rel.substr(i + 1, (j == std::string_view::npos ? rel.size() : j) - i - 1);
    if (seg == ".." || seg.find('\0') != std::string_view::npos) return plain(res, 404, kNotFound);
    if (j == std::string_view::npos) break;
    i = j;
  }

  // Plain requests for a file answered whole before are answered from the cache; requests with
  // preconditions or ranges take the full way.
  const int64_t maxAge = cacheSeconds_.load();
  const bool cacheable = !conditionalOrRange(req);
  std::string key;
  if (cacheable) {
    key.assign(rel);
    key.push_back('\0');
    if (opts_.compress && compressible(contentType(rel))) {
      if (auto accept = req.header("Accept-Encoding")) {
        if (const EncodingInfo* enc = chooseEncoding(*accept)) key.append(enc->token);
      }
    }
    if (cache_->serve(key, maxAge, res, req.receivedAt)) return true;
  }
  bool fromIndex = false;
  auto keep = [&](const std::string& file, const struct stat& fileState) {
    if (cacheable && !fromIndex) cache_->keep(key, file, fileState, maxAge, res);
    return true;
  };

  std::string path = opts_.root;
  path.append(rel);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return plain(res, 404, kNotFound);
  if (S_ISDIR(st.st_mode)) {
    if (req.path.empty() || req.path.back() != '/') {
      // Relative links inside an index page need the trailing slash.
      std::string loc = encodePath(req.path) + "/";
      if (!req.query.empty()) loc.append("?").append(encodeQuery(req.query));
      res.status = 301;
      res.setHeader("Location", loc);
      return true;
    }
    bool found = false;
    for (const auto& name : opts_.indexNames) {
      std::string candidate = path + name;
      struct stat ist;
      if (::stat(candidate.c_str(), &ist) == 0 && S_ISREG(ist.st_mode)) {
        path = std::move(candidate);
        st = ist;
        found = true;
        fromIndex = true;  // which index file answers may change without this one changing
        break;
      }
    }
    if (!found) return plain(res, 403, kForbidden);
  }
  if (!S_ISREG(st.st_mode)) return plain(res, 404, kNotFound);

  // Symbolic links may point anywhere: the resolved file must still be under the root.
  char resolved[PATH_MAX];
  std::string resolvedRoot = realRoot();
  if (resolvedRoot.empty()) return plain(res, 404, kNotFound);
  auto insideRoot = [&](const std::string& p, char* out) {
    if (!::realpath(p.c_str(), out)) return false;
    size_t rootLen = resolvedRoot.size();
    return std::strncmp(out, resolvedRoot.c_str(), rootLen) == 0 && (out[rootLen] == '/' || resolvedRoot == "/");
  };
  if (!insideRoot(path, resolved)) return plain(res, 404, kNotFound);

  int fd = ::open(resolved, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return plain(res, errno == EACCES ? 403 : 404, errno == EACCES ? "Forbidden" : kNotFound);
  auto file = std::make_shared<const OpenFile>(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return plain(res, 404, kNotFound);
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::string_view type = contentType(path);
  res.setHeader("Content-Type", type);
  res.setHeader("Last-Modified", formatHTTPDate(st.st_mtim.tv_sec));
  res.setHeader("Accept-Ranges", "bytes");
  res.setHeader("Cache-Control", fmt::format("max-age={}", maxAge));
  const bool canCompress = opts_.compress && compressible(type);
  if (canCompress) res.setHeader("Vary", "Accept-Encoding");
  const FileTags tags(st);
  // The encoding this client would get, for the tag of an answer that carries no body.
  const EncodingInfo* likely = nullptr;
  if (canCompress && size >= kMinCompress && size <= kMaxCompress) {
    if (auto accept = req.header("Accept-Encoding")) likely = chooseEncoding(*accept);
  }
  res.setHeader("ETag", likely ? tags.variant(likely->token) : tags.identity);

  // Preconditions in the order of RFC 9110 13.2.2: If-Match (strong comparison), else
  // If-Unmodified-Since; then If-None-Match (weak comparison), else If-Modified-Since.
  if (auto im = req.header("If-Match")) {
    bool pass = trim(*im) == "*" || anyTag(*im, [&](bool weak, std::string_view t) { return !weak && tags.ours(t); });
    if (!pass) return plain(res, 412, "Precondition Failed");
  } else if (auto ius = req.header("If-Unmodified-Since")) {
    int64_t t;
    if (parseHTTPDate(*ius, t) && st.st_mtim.tv_sec > t) return plain(res, 412, "Precondition Failed");
  }
  if (auto inm = req.header("If-None-Match")) {
    std::string matched;
    bool hit = trim(*inm) == "*" || anyTag(*inm, [&](bool, std::string_view t) {
                 if (!tags.ours(t)) return false;
                 matched.assign(t);
                 return true;
               });
    if (hit) {
      // The tag the client holds names the representation its cache will refresh.
      if (!matched.empty()) res.setHeader("ETag", matched);
      res.status = 304;
      return true;
    }
  } else if (auto ims = req.header("If-Modified-Since")) {
    int64_t t;
    if (parseHTTPDate(*ims, t) && st.st_mtim.tv_sec <= t) {
      res.status = 304;
      return true;
    }
  }

  if (auto range = req.header("Range")) {
    bool useRange = true;
    if (auto ifRange = req.header("If-Range")) {
      // An entity tag must be the file's own, strongly; a date must not be older than the file.
      std::string_view ir = trim(*ifRange);
      int64_t t;
      if (!ir.empty() && (ir[0] == '"' || ir.substr(0, 2) == "W/")) {
        useRange = ir == tags.identity;
      } else {
        useRange = parseHTTPDate(ir, t) && st.st_mtim.tv_sec <= t;
      }
    }
    Range r;
    switch (useRange ? parseRange(*range, size, r) : RangeResult::None) {
      case RangeResult::Unsatisfiable:
        res.status = 416;
        res.setHeader("Content-Range", fmt::format("bytes */{}", size));
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
        res.body = "Requested Range Not Satisfiable";
        return true;
      case RangeResult::One:
        res.status = 206;
        res.setHeader("ETag", tags.identity);
        res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
        res.file = FileSlice{file, r.start, r.length, nullptr};
        return true;
      case RangeResult::None:
        break;
    }
  }

  if (canCompress && size >= kMinCompress && size <= kMaxCompress) {
    if (auto accept = req.header("Accept-Encoding")) {
      if (const EncodingInfo* enc = chooseEncoding(*accept)) {
        std::string variantPath = path + std::string(enc->suffix);
        // A current variant file beside the original (made by us, or shipped with the site).
        struct stat vst;
        char resolvedVariant[PATH_MAX];
        if (::stat(variantPath.c_str(), &vst) == 0 && S_ISREG(vst.st_mode) && files::sameTime(vst.st_mtim, st.st_mtim) &&
            insideRoot(variantPath, resolvedVariant)) {
          int vfd = ::open(resolvedVariant, O_RDONLY | O_CLOEXEC);
          if (vfd >= 0) {
            auto vfile = std::make_shared<const OpenFile>(vfd);
            if (::fstat(vfd, &vst) == 0) {
              res.setHeader("Content-Encoding", enc->token);
              res.setHeader("ETag", tags.variant(enc->token));
              res.file = FileSlice{vfile, 0, static_cast<uint64_t>(vst.st_size), nullptr};
              return keep(path, st);
            }
          }
        }
        std::shared_ptr<const std::string> data;
        bool known = false;
        if (auto cached = variants_->get(variantPath, st)) {
          data = cached->data;
          known = true;
        }
        if (!known && !mayCompress) {
          res.reset();
          return false;
        }
        if (!known) {
          std::string original, packed;
          if (files::readRange(fd, 0, size, original) && compressBytes(enc->enc, original, packed) && packed.size() < size) {
            if (!writeVariantFile(variantPath, st, packed)) {
              data = std::make_shared<const std::string>(std::move(packed));
              variants_->put(variantPath, st, data);
            } else {
              data = std::make_shared<const std::string>(std::move(packed));
            }
          } else {
            variants_->put(variantPath, st, nullptr);  // not worth it: remember, send as is
          }
        }
        if (data) {
          res.setHeader("Content-Encoding", enc->token);
          res.setHeader("ETag", tags.variant(enc->token));
          res.body.assign(*data);
          return keep(path, st);
        }
      }
    }
  }
  res.setHeader("ETag", tags.identity);
  res.file = FileSlice{file, 0, size, nullptr};
  return keep(path, st);
}

}  // namespace http
