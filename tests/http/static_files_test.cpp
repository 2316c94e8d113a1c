// The static file server behind a real listener, on a small site in a temporary directory.
#include "http/static_files.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "http/listener.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs requests over a loopback connection against a fresh directory tree for each test, with the
// server's accept loop on its own thread. The fixture builds the tree, starts the listener and
// joins the thread again; tests then compare status, headers and decoded bodies. Some tests call
// the file server directly instead, to skip the listener's path handling or to look at the
// Response before it is sent. The decoders return a marker text on bad input, so a broken body
// shows up as an ordinary mismatch in the caller's comparison.
void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Decodes in a single inflate call, so the output must be large enough from the start: 300
// compressed bytes get 300 * 50 + 1024 = 16024 bytes of room. Data that is cut short, damaged or
// too large for that ends in the marker.
std::string gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window and adding 16 makes zlib accept only a gzip header and trailer, so a
  // zlib-wrapped or raw deflate body is rejected.
  inflateInit2(&zs, 15 + 16);
  std::string out(in.size() * 50 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

std::string unbrotli(const std::string& in) {
  std::string out(in.size() * 50 + 1024, '\0');
  // Goes in as the room available and comes back as the number of bytes decoded, which the resize
  // below relies on.
  size_t n = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
    return "<bad br>";
  }
  out.resize(n);
  return out;
}

std::string unzstd(const std::string& in) {
  std::string out(in.size() * 50 + 1024, '\0');
  size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  // The result carries either a size or an error code in the same size_t. It has to be tested
  // before it is used as a length, or an error would ask for a huge string.
  if (ZSTD_isError(n)) return "<bad zstd>";
  out.resize(n);
  return out;
}

// The served root is the "public" directory inside the temporary one, which leaves space beside it
// for files that must stay out of reach.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base_ / "public";
    css_.clear();
    // Repetitive text, 8090 bytes in all, so that a compressed variant is clearly smaller. The
    // running number keeps the rules distinct.
    for (int i = 0; i < 200; ++i) css_ += ".rule" + std::to_string(i) + " { color: red; margin: 0 auto; }\n";
    writeFile(root_ / "index.html", "<h1>home</h1>");
    writeFile(root_ / "sub" / "index.html", "<h1>sub</h1>");
    fs::create_directories(root_ / "empty");
    writeFile(root_ / "style.css", css_);
    writeFile(root_ / "digits.txt", "0123456789");
    std::string bin(2u << 20, '\0');
    // The low byte of the product shifted by 3 changes quickly (0x00, 0xDD, 0xBB for the first
    // three) and repeats after 2048 bytes, so a range cut at a slightly wrong offset does not
    // compare equal.
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>((i * 7919) >> 3);
    bin_ = bin;
    writeFile(root_ / "blob.bin", bin_);
    writeFile(base_ / "secret.txt", "TOP SECRET");
    writeFile(base_ / "outside" / "page.html", "OUTSIDE");
    // Two links lead out of the root, one to a file and one to a directory, and must answer 404.
    // The third stays inside and must be served like its target.
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
    fs::create_symlink(base_ / "outside", root_ / "outdir");
    fs::create_symlink(root_ / "style.css", root_ / "alias.css");

    http::StaticOptions o;
    o.root = root_.string();
    // The prefix is cut by length before the lookup: "/public/digits.txt" becomes "/digits.txt"
    // under the root. It has to change together with the prefix used in the requests.
    o.stripBytes = 7;  // "/public"
    files_ = std::make_unique<http::StaticFileServer>(o);
    server_ = std::make_unique<http::Listener>(http::ListenerOptions{}, [this](const http::Request& r, http::Response& w) {
      files_->serve(r, w);
    });
    // Port 0 lets the system pick a free one, read back through port(). Listening before the
    // thread starts means a test can connect even if Serve has not begun to accept yet. A true
    // Error is a failure.
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    (void)server_->Shutdown(2s);
    // Waits for Serve to return after the shutdown, so the thread no longer uses the listener or
    // the file server when the members are destroyed.
    serve_.get();
  }

  // Empty when no response could be had, so callers check it before use. Extra header lines must
  // bring their own CRLF.
  std::optional<testhttp::RawResponse> get(const std::string& target, const std::string& headers = "") {
    return testhttp::fetch(server_->port(), testhttp::get(target, headers));
  }

  // Declaration order matters: the root path is taken from tmp_, which must exist first and is
  // destroyed last. server_ follows files_ because its handler calls into it, so the listener goes
  // away before the file server does.
  support::TempDir tmp_{"qm-static"};
  fs::path base_ = tmp_.path(), root_;
  std::string css_, bin_;
  std::unique_ptr<http::StaticFileServer> files_;
  std::unique_ptr<http::Listener> server_;
  std::future<Error> serve_;
};

// A directory with an index page serves it, one without answers 403, and a missing path answers
// 404 with or without a trailing slash.
TEST_F(StaticTest, PathsMapToFilesIndexesAndErrors) {
  struct Case {
    const char* target;
    int status;
    std::string body;
    const char* type;
  } cases[] = {
      {"/public/", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/public/index.html", 200, "<h1>home</h1>", "text/html; charset=utf-8"},
      {"/public/sub/", 200, "<h1>sub</h1>", "text/html; charset=utf-8"},
      {"/public/digits.txt", 200, "0123456789", "text/plain; charset=utf-8"},
      {"/public/alias.css", 200, css_, "text/css; charset=utf-8"},
      {"/public/empty/", 403, "Directory index is forbidden", "text/plain; charset=utf-8"},
      {"/public/missing.txt", 404, "Cannot open requested path", "text/plain; charset=utf-8"},
      {"/public/sub/missing/", 404, "Cannot open requested path", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    EXPECT_EQ(r->body, c.body) << c.target;
    EXPECT_EQ(r->header("Content-Type"), c.type) << c.target;
  }
  // Without its trailing slash a directory is redirected, and the query string must be carried
  // over behind the added slash.
  auto r = get("/public/sub?x=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Location"), "/public/sub/?x=1");
}

TEST_F(StaticTest, DirectoryRedirectsLeadBackToTheSameDirectory) {
  // Location has to be escaped again from the decoded name. "q%3Fx" names the directory "q?x";
  // sent back as a plain "?", the "x/" would turn into a query and lead elsewhere. Raw UTF-8 bytes
  // in the query come back escaped too, while the punctuation in the last row is legal in a path
  // and stays as it is.
  struct Case {
    const char* dir;
    const char* target;
    const char* location;
  } cases[] = {
      {"q?x", "/public/q%3Fx", "/public/q%3Fx/"},
      {"a b", "/public/a%20b?k=v", "/public/a%20b/?k=v"},
      {"100%#1", "/public/100%25%231", "/public/100%25%231/"},
      {"caf\xC3\xA9", "/public/caf%C3%A9?\xC3\xA9", "/public/caf%C3%A9/?%C3%A9"},
      {"keep-._~!$&'()*+,;=:@", "/public/keep-._~!$&'()*+,;=:@", "/public/keep-._~!$&'()*+,;=:@/"},
  };
  for (const auto& c : cases) {
    writeFile(root_ / c.dir / "index.html", std::string("in ") + c.dir);
    auto r = get(c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 301) << c.target;
    ASSERT_EQ(r->header("Location"), c.location) << c.target;
    // Following the redirect reaches the index page.
    auto page = get(c.location);
    ASSERT_TRUE(page) << c.location;
    EXPECT_EQ(page->status, 200) << c.location;
    EXPECT_EQ(page->body, std::string("in ") + c.dir) << c.location;
  }
}

// Covers plain and percent-encoded dot segments, an encoded slash, doubled slashes and the two
// links out of the root. The answer is the same 404 as for a missing file, so it does not reveal
// that the target exists.
TEST_F(StaticTest, NothingOutsideTheRootIsReachable) {
  const char* attempts[] = {
      "/public/../secret.txt",         "/public/%2e%2e/secret.txt",   "/public/sub/%2E%2E/%2e%2e/secret.txt",
      "/public/..%2fsecret.txt",       "/public/leak.txt",            "/public/outdir/page.html",
      "/public/sub/../../secret.txt",  "/public//..//secret.txt",
  };
  for (const char* t : attempts) {
    auto r = get(t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->status, 404) << t;
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << t;
    EXPECT_EQ(r->body.find("OUTSIDE"), std::string::npos) << t;
  }
  // Paths that never went through the listener's normalisation are checked as well.
  for (const char* p : {"/public/../secret.txt", "/public/sub/../../secret.txt", "/public/.."}) {
    http::Request req;
    req.method = "GET";
    req.path = p;
    http::Response res;
    files_->serve(req, res);
    EXPECT_EQ(res.status, 404) << p;
    // The status alone is not enough: a file attached to the response would still be an opened
    // file from outside the root.
    EXPECT_FALSE(res.file) << p;
  }
}

// The file has 10 bytes, so the last offset is 9. "bytes=-2" starts at 10 - 2 = 8, "5-100" is cut
// to end at 9, and "-50" covers the whole file yet stays a 206. A start at 10 or beyond is a 416
// that reports the size. Several ranges, a reversed one or another unit are ignored and give the
// full 200.
TEST_F(StaticTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* contentRange;  // null: no header
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-50", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=20-30", 416, nullptr, "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", nullptr},
      {"bytes=5-2", 200, "0123456789", nullptr},
      {"lines=1-2", 200, "0123456789", nullptr},
  };
  for (const auto& c : cases) {
    auto r = get("/public/digits.txt", std::string("Range: ") + c.range + "\r\n");
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    // The 416 rows have no expected body, so their text is left open.
    if (c.body) {
      EXPECT_EQ(r->body, c.body) << c.range;
    }
    EXPECT_EQ(r->header("Content-Range"), c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt)
        << c.range;
  }
  // A range of a large file arrives byte for byte.
  auto r = get("/public/blob.bin", "Range: bytes=1000000-1099999\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  // Both ends of a range are inclusive: 1099999 - 1000000 + 1 = 100000 bytes.
  EXPECT_EQ(r->body, bin_.substr(1000000, 100000));
  // If-Range with an older date: the whole file instead.
  r = get("/public/digits.txt", "Range: bytes=0-1\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n");
  ASSERT_TRUE(r);
  // The file was written by SetUp and so is newer than the date, which makes the client's partial
  // copy outdated.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "0123456789");
}

TEST_F(StaticTest, ConditionalRequestsAndCaching) {
  auto first = get("/public/digits.txt");
  ASSERT_TRUE(first);
  auto lm = first->header("Last-Modified");
  ASSERT_TRUE(lm);
  // SetUp sets no duration, so this is the default from StaticOptions.
  EXPECT_EQ(first->header("Cache-Control"), "max-age=3600");
  EXPECT_EQ(first->header("Accept-Ranges"), "bytes");

  auto again = get("/public/digits.txt", "If-Modified-Since: " + *lm + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->body, "");
  auto older = get("/public/digits.txt", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->status, 200);
  // A date that cannot be parsed makes the condition void rather than failing the request.
  auto junk = get("/public/digits.txt", "If-Modified-Since: yesterday\r\n");
  ASSERT_TRUE(junk);
  EXPECT_EQ(junk->status, 200);

  // Changed while the server is running. Zero must still produce a header, with max-age=0, instead
  // of leaving it out.
  files_->setCacheDuration(0s);
  auto debug = get("/public/digits.txt");
  ASSERT_TRUE(debug);
  EXPECT_EQ(debug->header("Cache-Control"), "max-age=0");
}

TEST_F(StaticTest, EntityTagsDecidePreconditions) {
  auto first = get("/public/digits.txt");
  ASSERT_TRUE(first);
  const std::string tag = first->header("ETag").value_or("");
  // More than two characters means there is something between the quotes.
  ASSERT_GT(tag.size(), 2u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_NE(get("/public/style.css")->header("ETag"), tag);
  const std::string lm = first->header("Last-Modified").value_or("");
  const std::string old = "Sat, 01 Jan 2000 00:00:00 GMT";
  // If-None-Match compares weakly, so W/ plus the tag still matches, whereas If-Match and If-Range
  // need a strong match and reject it. When a tag header and its date counterpart are both sent,
  // the tag wins. If-Match is tested before If-None-Match: with the same tag in both, the first
  // passes and the second gives 304. A failed If-Range drops the range and sends the whole file.
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"If-None-Match: " + tag, 304},
      {"If-None-Match: W/" + tag, 304},  // weak comparison
      {"If-None-Match: \"other\", " + tag, 304},
      {"If-None-Match: *", 304},
      {"If-None-Match: \"other\"", 200},
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + lm, 200},  // the tag decides, not the date
      {"If-Match: " + tag, 200},
      {"If-Match: \"other\", " + tag, 200},
      {"If-Match: *", 200},
      {"If-Match: W/" + tag, 412},  // strong comparison
      {"If-Match: \"other\"", 412},
      {"If-Unmodified-Since: " + old, 412},
      {"If-Unmodified-Since: " + lm, 200},
      {"If-Unmodified-Since: yesterday", 200},
      {"If-Match: " + tag + "\r\nIf-Unmodified-Since: " + old, 200},  // If-Match decides alone
      {"If-Match: " + tag + "\r\nIf-None-Match: " + tag, 304},
      {"Range: bytes=0-1\r\nIf-Range: " + tag, 206},
      {"Range: bytes=0-1\r\nIf-Range: W/" + tag, 200},
      {"Range: bytes=0-1\r\nIf-Range: \"other\"", 200},
  };
  for (const auto& c : cases) {
    // Rows with two headers hold the CRLF between them; the one after the last is added here.
    auto r = get("/public/digits.txt", c.headers + "\r\n");
    ASSERT_TRUE(r) << c.headers;
    EXPECT_EQ(r->status, c.status) << c.headers;
    if (c.status == 304) {
      EXPECT_EQ(r->body, "") << c.headers;
      // A 304 has to repeat the tag so the client can tell which stored copy is still valid.
      EXPECT_EQ(r->header("ETag"), tag) << c.headers;
    }
    if (c.status == 412) {
      EXPECT_EQ(r->body, "Precondition Failed") << c.headers;
    }
    if (c.status == 200) {
      EXPECT_EQ(r->body, "0123456789") << c.headers;
    }
  }

  // A compressed variant is another body with a tag of its own, which revalidates it.
  auto br = get("/public/style.css", "Accept-Encoding: br\r\n");
  ASSERT_TRUE(br);
  ASSERT_EQ(br->header("Content-Encoding"), "br");
  const std::string brTag = br->header("ETag").value_or("");
  // With a shared tag, a client holding the br bytes could have them confirmed for a request that
  // wants the plain file.
  EXPECT_NE(brTag, get("/public/style.css")->header("ETag").value_or(""));
  auto again = get("/public/style.css", "Accept-Encoding: br\r\nIf-None-Match: " + brTag + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_EQ(again->header("ETag"), brTag);

  // A changed file has a new tag; the old one no longer matches.
  writeFile(root_ / "digits.txt", "9876543210");
  // The new text also has 10 bytes, so the size does not give the change away. Moving the time by
  // 5 s keeps the test independent of the file system's timestamp resolution.
  fs::last_write_time(root_ / "digits.txt", fs::last_write_time(root_ / "digits.txt") + 5s);
  auto changed = get("/public/digits.txt", "If-None-Match: " + tag + "\r\n");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "9876543210");
  EXPECT_NE(changed->header("ETag"), tag);
}

// The highest q value wins, and br is preferred when they are equal, as in "gzip, deflate, br,
// zstd". "*" stands for the encodings not named, so with br and zstd at q=0 it leaves gzip.
// deflate is not offered, and asking only for it gets the plain file.
TEST_F(StaticTest, CompressedVariantsFollowAcceptEncoding) {
  struct Case {
    const char* accept;
    const char* encoding;  // null: sent as is
  } cases[] = {
      {"gzip", "gzip"},
      {"br", "br"},
      {"zstd", "zstd"},
      {"gzip, deflate, br, zstd", "br"},
      {"gzip;q=1.0, br;q=0.5", "gzip"},
      {"br;q=0, gzip", "gzip"},
      {"*", "br"},
      {"*, br;q=0, zstd;q=0", "gzip"},
      {"identity", nullptr},
      {"deflate", nullptr},
  };
  for (const auto& c : cases) {
    auto r = get("/public/style.css", std::string("Accept-Encoding: ") + c.accept + "\r\n");
    ASSERT_TRUE(r) << c.accept;
    EXPECT_EQ(r->status, 200) << c.accept;
    // Expected even on the uncompressed answers, since a shared cache must know that the body
    // depends on this request header.
    EXPECT_EQ(r->header("Vary"), "Accept-Encoding") << c.accept;
    auto enc = r->header("Content-Encoding");
    EXPECT_EQ(enc, c.encoding ? std::optional<std::string>(c.encoding) : std::nullopt) << c.accept;
    // A coding other than gzip or br is decoded as zstd, so an unexpected one ends as the marker
    // text and fails the comparison.
    std::string plain = !enc ? r->body : *enc == "gzip" ? gunzip(r->body) : *enc == "br" ? unbrotli(r->body) : unzstd(r->body);
    EXPECT_EQ(plain, css_) << c.accept;
    if (enc) {
      EXPECT_LT(r->body.size(), css_.size()) << c.accept;
    }
  }
  // Cached beside the file, under the original name plus the encoding's suffix.
  EXPECT_TRUE(fs::exists(root_ / "style.css.gz"));
  EXPECT_TRUE(fs::exists(root_ / "style.css.br"));
  EXPECT_TRUE(fs::exists(root_ / "style.css.zst"));
  // Decodes the file on disk rather than the response, which shows that the stored variant is
  // complete.
  EXPECT_EQ(gunzip([&] {
              std::ifstream in(root_ / "style.css.gz", std::ios::binary);
              return std::string(std::istreambuf_iterator<char>(in), {});
            }()),
            css_);
  // Binary types are never compressed, and ranges are served from the original bytes.
  auto bin = get("/public/blob.bin", "Accept-Encoding: gzip, br\r\n");
  ASSERT_TRUE(bin);
  EXPECT_FALSE(bin->header("Content-Encoding"));
  EXPECT_EQ(bin->body, bin_);
  // Offsets refer to the plain file here, so a request with both headers gets a 206 without a
  // Content-Encoding.
  auto part = get("/public/style.css", "Accept-Encoding: gzip\r\nRange: bytes=0-9\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_FALSE(part->header("Content-Encoding"));
  EXPECT_EQ(part->body, css_.substr(0, 10));
}

// The first request leaves a .gz of the old text on disk. After the change, that variant still
// exists and must be replaced or passed over, not sent.
TEST_F(StaticTest, AChangedFileIsNeverServedFromAStaleVariant) {
  ASSERT_TRUE(get("/public/style.css", "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(fs::exists(root_ / "style.css.gz"));
  std::string changed = css_ + ".added { color: blue; }\n";
  writeFile(root_ / "style.css", changed);
  // A modification time clearly different from the cached variant's.
  auto t = fs::last_write_time(root_ / "style.css");
  fs::last_write_time(root_ / "style.css", t + 5s);
  auto r = get("/public/style.css", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(gunzip(r->body), changed);
}

TEST_F(StaticTest, VariantsThatCannotBeWrittenAreKeptInMemory) {
  // A directory in the way of the variant's file name makes writing it fail.
  fs::create_directories(root_ / "style.css.br");
  // The second round finds no variant on disk either, so it has to succeed just as the first did.
  for (int i = 0; i < 2; ++i) {
    auto r = get("/public/style.css", "Accept-Encoding: br\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Content-Encoding"), "br");
    EXPECT_EQ(unbrotli(r->body), css_);
  }
  EXPECT_TRUE(fs::is_directory(root_ / "style.css.br"));
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();  // nothing left behind
  }
}

// A false result means nothing was done, so the same Response can be handed to serve() afterwards.
// The checks after the first call pin that: default status, no headers, no file and no variant
// written. True means the answer is complete, which includes errors such as the 404 at the end.
TEST_F(StaticTest, TryServeDeclinesOnlyWhenItWouldHaveToCompress) {
  http::Request req;
  req.method = "GET";
  req.path = "/public/style.css";
  req.headers = {{"Accept-Encoding", "gzip"}};
  http::Response res;
  EXPECT_FALSE(files_->tryServe(req, res));  // no variant yet: that is a worker's job
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.headers.empty());
  EXPECT_FALSE(res.file);
  EXPECT_FALSE(fs::exists(root_ / "style.css.gz"));

  files_->serve(req, res);
  EXPECT_EQ(res.header("Content-Encoding"), "gzip");
  http::Response again;
  EXPECT_TRUE(files_->tryServe(req, again));  // now it is only a file to send
  EXPECT_EQ(again.header("Content-Encoding"), "gzip");
  // The variant is attached as a file to send, which is why no compression is needed this time.
  ASSERT_TRUE(again.file);

  http::Response plain;
  // Without Accept-Encoding the plain file is enough, so tryServe can answer even when no variant
  // exists.
  req.headers.clear();
  EXPECT_TRUE(files_->tryServe(req, plain));
  EXPECT_FALSE(plain.header("Content-Encoding"));
  req.path = "/public/missing";
  http::Response missing;
  EXPECT_TRUE(files_->tryServe(req, missing));
  EXPECT_EQ(missing.status, 404);
}

TEST_F(StaticTest, HeadAndOtherMethods) {
  auto h = testhttp::fetch(server_->port(), "HEAD /public/blob.bin HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  // HEAD must announce the size GET would send, here 2 MiB = 2097152, while the body stays empty.
  EXPECT_EQ(h->header("Content-Length"), std::to_string(bin_.size()));
  EXPECT_EQ(h->body, "");
  auto p = testhttp::fetch(server_->port(), "POST /public/digits.txt HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 405);
  // A 405 has to name the methods that do work, even though the file itself exists.
  EXPECT_EQ(p->header("Allow"), "GET, HEAD");
}

// Only the last extension of the last path component counts: "archive.tar.gz" is gzip, and the dot
// in "dir.d/noext" belongs to the directory. Unknown names fall back to application/octet-stream.
TEST(StaticContentType, ByExtensionIgnoringCase) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"A.HTML", "text/html; charset=utf-8"},
      {"x.css", "text/css; charset=utf-8"},   {"app.js", "text/javascript; charset=utf-8"},
      {"d.json", "application/json"},         {"i.svg", "image/svg+xml"},
      {"p.PNG", "image/png"},                 {"f.woff2", "font/woff2"},
      {"noext", "application/octet-stream"},  {"dir.d/noext", "application/octet-stream"},
      {"archive.tar.gz", "application/gzip"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::StaticFileServer::contentType(c.name), c.type) << c.name;
  // Takes the full header value, so the charset parameter must not get in the way. SVG is text
  // despite its image/ type, while PNG and WOFF2 are compressed already and would gain next to
  // nothing.
  EXPECT_TRUE(http::StaticFileServer::compressible("text/css; charset=utf-8"));
  EXPECT_TRUE(http::StaticFileServer::compressible("image/svg+xml"));
  EXPECT_FALSE(http::StaticFileServer::compressible("image/png"));
  EXPECT_FALSE(http::StaticFileServer::compressible("font/woff2"));
}

}  // namespace
