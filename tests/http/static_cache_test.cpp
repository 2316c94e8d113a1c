// The static file server's cache of files it answered whole: what a cached answer carries, and
// that no change to a file hides behind it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/static_files.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

struct timespec modified(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// Gives p its earlier modification time back, as `cp -p` or `touch -d` would.
void setModified(const fs::path& p, const struct timespec& t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Writes data over the start of p without truncating it: the same file, the same size.
void overwriteInPlace(const fs::path& p, const std::string& data) {
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

class StaticCacheTest : public ::testing::Test {
 protected:
  void start() {
    http::StaticOptions o;
    o.root = tmp_.path();
    files_ = std::make_unique<http::StaticFileServer>(o);
    server_ = std::make_unique<http::Listener>(http::ListenerOptions{}, [this](const http::Request& r, http::Response& w) {
      files_->serve(r, w);
    });
    ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
    serve_ = std::async(std::launch::async, [this] { return server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(2s);
    serve_.get();
  }
  std::optional<testhttp::RawResponse> get(const std::string& target, const std::string& headers = "") {
    return testhttp::fetch(server_->port(), testhttp::get(target, headers));
  }
  std::string body(const std::string& target) {
    auto r = get(target);
    if (!r) return "<no answer>";
    return r->status == 200 ? r->body : std::to_string(r->status);
  }

  support::TempDir tmp_{"qm-static-cache"};
  fs::path root_{tmp_.path()};
  std::unique_ptr<http::StaticFileServer> files_;
  std::unique_ptr<http::Listener> server_;
  std::future<Error> serve_;
};

TEST_F(StaticCacheTest, EveryChangeToACachedFileIsSeenOnTheNextRequest) {
  for (const char* name : {"inplace.txt", "renamed.txt", "removed.txt", "grown.txt"}) writeFile(root_ / name, "old!");
  // Files changed within the last seconds are kept by descriptor only; these must settle first
  // to be kept in memory, the case where a change could hide.
  std::this_thread::sleep_for(2100ms);
  writeFile(root_ / "fresh.txt", "old!");
  start();
  for (const char* name : {"inplace.txt", "renamed.txt", "removed.txt", "grown.txt", "fresh.txt"}) {
    ASSERT_EQ(body(std::string("/") + name), "old!") << name;
    ASSERT_EQ(body(std::string("/") + name), "old!") << name;
  }
  ASSERT_EQ(files_->cachedFiles(), 5u);
  EXPECT_EQ(files_->cacheHits(), 5u);
  EXPECT_EQ(files_->cacheMisses(), 5u);

  auto before = modified(root_ / "inplace.txt");
  overwriteInPlace(root_ / "inplace.txt", "new!");
  setModified(root_ / "inplace.txt", before);

  before = modified(root_ / "renamed.txt");
  writeFile(root_ / "renamed.tmp", "new!");
  setModified(root_ / "renamed.tmp", before);
  fs::rename(root_ / "renamed.tmp", root_ / "renamed.txt");

  fs::remove(root_ / "removed.txt");
  std::ofstream(root_ / "grown.txt", std::ios::app) << "more";

  before = modified(root_ / "fresh.txt");
  overwriteInPlace(root_ / "fresh.txt", "new!");
  setModified(root_ / "fresh.txt", before);

  EXPECT_EQ(body("/inplace.txt"), "new!");
  EXPECT_EQ(body("/renamed.txt"), "new!");
  EXPECT_EQ(body("/removed.txt"), "404");
  EXPECT_EQ(body("/grown.txt"), "old!more");
  EXPECT_EQ(body("/fresh.txt"), "new!");
}

TEST_F(StaticCacheTest, AChangeIsSeenByTheNextRequestOnEveryConnectionKeptOpen) {
  // Requests read together share one check of the file; one read after a change gets a check
  // of its own, on a connection kept open as on a new one.
  std::string text = "v";
  writeFile(root_ / "v.txt", text);
  std::this_thread::sleep_for(2100ms);  // settled: kept in memory, where a missed change would hide
  start();
  std::vector<std::unique_ptr<testhttp::RawClient>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<testhttp::RawClient>());
    ASSERT_TRUE(clients.back()->connect(server_->port()));
  }
  for (int round = 0; round < 30; ++round) {
    for (auto& c : clients) ASSERT_TRUE(c->send(testhttp::get("/v.txt") + testhttp::get("/v.txt")));
    for (auto& c : clients) {
      for (int k = 0; k < 2; ++k) {
        auto r = c->read();
        ASSERT_TRUE(r) << round;
        ASSERT_EQ(r->body, text) << "round " << round;
      }
    }
    text.push_back('v');  // a new size, which a check sees whatever the clock's granularity
    writeFile(root_ / "v.txt", text);
  }
}

TEST_F(StaticCacheTest, AFileAskedForJustAfterItChangedMovesIntoMemoryOnceItHasSettled) {
  // A site deployed and asked for at once (a server started right after the copy) must not
  // keep its small files on the slower descriptor path for good.
  const std::string text(2000, 'a');
  writeFile(root_ / "new.txt", text);
  start();
  ASSERT_EQ(body("/new.txt"), text);
  ASSERT_EQ(body("/new.txt"), text);
  const size_t before = files_->cachedBytes();
  EXPECT_LT(before, text.size());
  std::this_thread::sleep_for(2100ms);
  const uint64_t misses = files_->cacheMisses();
  ASSERT_EQ(body("/new.txt"), text);
  EXPECT_EQ(files_->cacheMisses(), misses + 1);
  EXPECT_GE(files_->cachedBytes(), before + text.size());
  ASSERT_EQ(body("/new.txt"), text);
  EXPECT_EQ(files_->cacheMisses(), misses + 1);
  EXPECT_EQ(files_->cachedFiles(), 1u);
}

TEST_F(StaticCacheTest, ACachedAnswerIsTheFirstOneAgainForEachEncodingAndRequestKind) {
  std::string css;
  for (int i = 0; i < 100; ++i) css += ".r" + std::to_string(i) + " { margin: 0 auto; }\n";
  writeFile(root_ / "site.css", css);
  writeFile(root_ / "big.bin", std::string(3u << 20, 'x'));  // over the in-memory size
  start();

  for (const char* target : {"/site.css", "/big.bin"}) {
    auto first = get(target);
    auto second = get(target);
    ASSERT_TRUE(first && second) << target;
    EXPECT_EQ(second->status, 200) << target;
    EXPECT_EQ(second->body, first->body) << target;
    for (const char* h : {"Content-Type", "Content-Length", "ETag", "Last-Modified", "Cache-Control", "Accept-Ranges"}) {
      EXPECT_EQ(second->header(h), first->header(h)) << target << " " << h;
    }
  }
  EXPECT_EQ(get("/big.bin")->body.size(), 3u << 20);

  // Identity and compressed answers are kept apart.
  for (int round = 0; round < 2; ++round) {
    auto gz = get("/site.css", "Accept-Encoding: gzip\r\n");
    ASSERT_TRUE(gz);
    EXPECT_EQ(gz->header("Content-Encoding"), "gzip");
    EXPECT_LT(gz->body.size(), css.size());
    auto plain = get("/site.css");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->header("Content-Encoding"));
    EXPECT_EQ(plain->body, css);
  }

  // A HEAD answer has the headers and no body; ranges and preconditions still apply.
  auto head = testhttp::fetch(server_->port(), "HEAD /site.css HTTP/1.1\r\nHost: test\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(css.size()));
  EXPECT_EQ(head->body, "");
  auto part = get("/site.css", "Range: bytes=0-3\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, css.substr(0, 4));
  auto tag = get("/site.css")->header("ETag").value_or("");
  EXPECT_EQ(get("/site.css", "If-None-Match: " + tag + "\r\n")->status, 304);

  // A new cache duration is in the next answer.
  files_->setCacheDuration(10s);
  EXPECT_EQ(get("/site.css")->header("Cache-Control"), "max-age=10");
}

}  // namespace
