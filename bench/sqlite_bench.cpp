// One row by primary key from a 10,000-row table: the prepared statement through the C API
// alone, against the same lookup from Lua through __sqlite_get_one and through a connection
// object. Each iteration is 1000 lookups of varying keys; compare the per-item times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "luajit/state.h"
#include "runner/lualibs/sqlite.h"
#include "runner/sandbox.h"
#include "utils/logger/logger.h"

namespace {

constexpr int kRows = 10000;
constexpr int kLookups = 1000;
constexpr const char* kSelect = "SELECT id, name, email, score FROM users WHERE id = ?";

// The data directory with bench.db, filled once.
const std::string& dataDir() {
  static const std::string dir = [] {
    logger::instance().enabled = false;
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-sqlite-bench-XXXXXX").string();
    std::string d = ::mkdtemp(tmpl.data());
    sqlite3* db = nullptr;
    sqlite3_open((d + "/bench.db").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; CREATE TABLE users(id INTEGER PRIMARY KEY, name TEXT, email TEXT, score REAL);"
                 "BEGIN; WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10000) "
                 "INSERT INTO users SELECT i, 'user ' || i, 'user' || i || '@example.com', i * 0.5 FROM c; COMMIT;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    std::atexit([] { std::filesystem::remove_all(dataDir()); });
    return d;
  }();
  return dir;
}

void BM_CApiPreparedByKey(benchmark::State& bs) {
  sqlite3* db = nullptr;
  sqlite3_open_v2((dataDir() + "/bench.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v3(db, kSelect, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  int key = 0;
  for (auto _ : bs) {
    for (int i = 0; i < kLookups; i++) {
      key = key % kRows + 1;
      sqlite3_bind_int(stmt, 1, key);
      if (sqlite3_step(stmt) != SQLITE_ROW) bs.SkipWithError("no row");
      // What a caller needs of the row: every column read once.
      benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(stmt, 2));
      benchmark::DoNotOptimize(sqlite3_column_double(stmt, 3));
      while (sqlite3_step(stmt) == SQLITE_ROW) {
      }
      sqlite3_reset(stmt);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  bs.SetItemsProcessed(bs.iterations() * kLookups);
}

// Runs the Lua loop `body` (with f, sql and n in scope) once per iteration.
void luaLookups(benchmark::State& bs, const char* setup) {
  lualibs::InitSQLite(dataDir());
  luajit::State L = luajit::State::New(true);
  runner::Sandbox sandbox;
  if (Error err = sandbox.Setup(L, false)) {
    bs.SkipWithError(err.text().c_str());
    return;
  }
  const std::string chunk = std::string("local sql = '") + kSelect + "'\n" + setup;
  if (Error err = L.DoString(chunk)) {
    bs.SkipWithError(err.text().c_str());
    return;
  }
  for (auto _ : bs) {
    L.GetGlobal("lookups");
    L.PushNumber(kLookups);
    if (Error err = L.Call(1, 0)) bs.SkipWithError(err.text().c_str());
  }
  bs.SetItemsProcessed(bs.iterations() * kLookups);
  L.Close();
  luajit::State::Cleanup();
  lualibs::CleanupSQLite();
}

void BM_HostGetOneByKey(benchmark::State& bs) {
  luaLookups(bs,
             "local key = 0\n"
             "function lookups(n)\n"
             "  local f = __sqlite_get_one\n"
             "  for i = 1, n do key = key % 10000 + 1; local row = f('bench', sql, key); if not row then error('no row') end end\n"
             "end");
}

void BM_ConnectionGetOneByKey(benchmark::State& bs) {
  luaLookups(bs,
             "local key, db = 0, sqlite('bench')\n"
             "function lookups(n)\n"
             "  for i = 1, n do key = key % 10000 + 1; local row = db:get_one(sql, key); if not row then error('no row') end end\n"
             "end");
}

BENCHMARK(BM_CApiPreparedByKey);
BENCHMARK(BM_HostGetOneByKey);
BENCHMARK(BM_ConnectionGetOneByKey);

}  // namespace
