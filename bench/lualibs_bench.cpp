// The file library's cached read against a plain io.open read, and __http_request against
// curl's easy interface used directly, both on one keep-alive loopback connection.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/support/http_test_server.h"
#include "common/text.h"
#include "luajit/state.h"
#include "runner/lualibs/fs.h"
#include "runner/lualibs/http.h"
#include "utils/logger/logger.h"

namespace {

constexpr int kInner = 1000;  // Lua calls per benchmark iteration

// Prepares one file and two Lua loops that read it. The order matters: fs_loop names the file
// relative to the directory given to InitFS, while io_loop opens the same file through the
// absolute path in ABS.
struct FSFixture {
  FSFixture() {
    logger::instance().enabled = false;
    // The process id keeps benchmark processes running side by side out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("qm-bench-fs-" + std::to_string(::getpid()));
    (void)lualibs::InitFS(dir.string());
    // The stream is a temporary, so the 10 KiB are flushed and the file closed at the end of this
    // statement, before any loop reads it.
    std::ofstream(dir / "page.html", std::ios::binary) << std::string(10 * 1024, 'p');
    L = luajit::State::New();
    (void)lualibs::RegisterFSFunctions(L);
    (void)L.DoString("ABS = " + text::quote((dir / "page.html").string()));
    (void)L.DoString("function fs_loop() local n = 0 for i = 1, " + std::to_string(kInner) +
                     " do n = n + #__fs_read_file('page.html') end return n end");
    (void)L.DoString("function io_loop() local n = 0 for i = 1, " + std::to_string(kInner) +
                     " do local f = io.open(ABS, 'rb') n = n + #f:read('*a') f:close() end return n end");
  }
  std::filesystem::path dir;
  luajit::State L;
};

FSFixture& fsFixture() {
  static FSFixture f;
  return f;
}

// Each iteration compiles and runs a short chunk, a cost spread over the kInner reads inside it.
// The assert turns a loop that read nothing into an error; a full run adds up 1000 * 10240 =
// 10240000 bytes.
void runLoop(benchmark::State& bs, luajit::State& L, const char* fn) {
  for (auto _ : bs) {
    if (Error err = L.DoString(std::string("assert(") + fn + "() > 0)")) {
      bs.SkipWithError(err.text().c_str());
      return;
    }
  }
  bs.SetItemsProcessed(bs.iterations() * kInner);
}

void BM_FsReadCached10K(benchmark::State& bs) { runLoop(bs, fsFixture().L, "fs_loop"); }
void BM_IoOpenRead10K(benchmark::State& bs) { runLoop(bs, fsFixture().L, "io_loop"); }
BENCHMARK(BM_FsReadCached10K);
BENCHMARK(BM_IoOpenRead10K);

// The server is started on first use and never deleted, so it stays up for both HTTP benchmarks
// until the process ends.
testhttpd::Server& upstream() {
  static testhttpd::Server* s = [] {
    auto* server = new testhttpd::Server([](const testhttpd::Request&) {
      testhttpd::Reply r;
      r.headers = {{"Content-Type", "text/plain"}};
      r.body = "hello from upstream";
      return r;
    });
    server->record(false);
    return server;
  }();
  return *s;
}

// One state makes all the requests, 100 per iteration, and the item count is scaled to match, so
// the rate is per request.
void BM_HttpRequestOneState(benchmark::State& bs) {
  luajit::State L = luajit::State::New();
  (void)lualibs::RegisterHTTPFunctions(L);
  (void)L.DoString("URL = '" + upstream().url("/bench") + "'");
  (void)L.DoString("function http_loop() local n = 0 for i = 1, 100 do"
                   " n = n + #__http_request('GET', URL).body end return n end");
  for (auto _ : bs) {
    if (Error err = L.DoString("assert(http_loop() > 0)")) {
      bs.SkipWithError(err.text().c_str());
      break;
    }
  }
  bs.SetItemsProcessed(bs.iterations() * 100);
  L.Close();
}
// Much of a request is spent waiting for the server's answer, which the thread's CPU time would
// leave out.
BENCHMARK(BM_HttpRequestOneState)->UseRealTime();

// Libcurl may deliver a body in several pieces, hence the append. Returning anything but the full
// size * n makes it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_CurlEasyDirect(benchmark::State& bs) {
  // A single handle serves all the requests, which is what lets curl reuse its connection.
  CURL* h = curl_easy_init();
  std::string body;
  const std::string url = upstream().url("/bench");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : bs) {
    for (int i = 0; i < 100; i++) {
      // The callback only appends, so without this the bodies of earlier requests would pile up.
      body.clear();
      if (curl_easy_perform(h) != CURLE_OK) {
        bs.SkipWithError("perform failed");
        break;
      }
    }
    benchmark::DoNotOptimize(body.size());
  }
  bs.SetItemsProcessed(bs.iterations() * 100);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_CurlEasyDirect)->UseRealTime();

}  // namespace
