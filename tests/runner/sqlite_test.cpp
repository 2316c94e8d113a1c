// Script databases under load and at their edges: pools, deadlines, transactions kept on one
// connection, many states writing at once, and what an execution leaves open.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/text.h"
#include "helpers.h"
#include "http/facade.h"
#include "runner/lualibs/sqlite.h"
#include "runner/runner.h"
#include "runner/sandbox.h"

using testutil::LogCapture;
using testutil::TempDir;

namespace {

using namespace std::chrono_literals;

// Fresh SQLite settings per test, restored afterwards; states made here are closed at the end.
class SQLite : public ::testing::Test {
 protected:
  // The settings are global to the process and not part of a state, so they are set before a test
  // makes any state.
  void SetUp() override {
    lualibs::InitSQLite(dir.path());
    lualibs::SetSQLitePoolSize(8);  // runners made by earlier tests set their own
  }
  // The states are closed first, because an open transaction in one of them still holds a
  // connection. Only then are the pools closed. The deadline is put back since some tests shorten
  // it to fractions of a second.
  void TearDown() override {
    for (luajit::State& L : states) L.Close();
    luajit::State::Cleanup();
    lualibs::CleanupSQLite();
    lualibs::SetSQLiteCallDeadline(5000ms);
  }

  // A state prepared as the runner prepares its own.
  luajit::State& newState() {
    // State is a handle: the copy put in the list refers to the same Lua state, so the setup done
    // through L also holds for the stored element, and TearDown closes it there. The sandbox
    // object is needed only during the setup.
    luajit::State L = luajit::State::New(true);
    runner::Sandbox sandbox;
    if (Error err = sandbox.Setup(L, false)) ADD_FAILURE() << err.text();
    states.push_back(L);
    return states.back();
  }

  // Returns null when the runner can't be made. The tests therefore assert the pointer before they
  // use it.
  std::unique_ptr<runner::Runner> newRunner(int states) {
    auto r = runner::NewRunner({runner::WithPoolSize(states), runner::WithDataDir(dir.path())});
    if (!r.ok()) {
      ADD_FAILURE() << r.error().text();
      return nullptr;
    }
    return std::move(*r);
  }

  TempDir dir;
  std::deque<luajit::State> states;  // references to its elements stay valid
};

// The first result of code as text ("error: ..." when it raised).
std::string eval(luajit::State& L, const std::string& code) {
  Result<HostValue> v = L.ExecuteWithResult(code);
  if (!v.ok()) return "error: " + v.error().text();
  return text::toText(*v);
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Puts the three outcomes into one string: the error text, an empty string for a nil body, or the
// body as text. Tests can then compare a whole execution in one line.
std::string body(const Result<runner::ResponsePtr>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  if ((*r)->Body.isNil()) return "";
  return text::toText((*r)->Body);
}

TEST_F(SQLite, NamesShareOneFileAndPoolsComeBackAfterCleanup) {
  LogCapture log;
  luajit::State& L = newState();
  // The part before the last slash of a name is dropped, so 'x/../shop', 'a/shop' and 'shop' are
  // all shop.db in the data directory. The count of 1 from the third name shows the row written
  // through the second.
  EXPECT_EQ(eval(L, "return __sqlite_exec('x/../shop', 'CREATE TABLE t(a)')"), "0");
  EXPECT_EQ(eval(L, "return __sqlite_exec('a/shop', 'INSERT INTO t VALUES (1)')"), "1");
  EXPECT_EQ(eval(L, "return __sqlite_get_one('shop', 'SELECT count(*) AS n FROM t').n"), "1");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  // The two extra files belong to write-ahead logging and exist while connections are open. A name
  // that had created a file or directory of its own would show up in this list.
  EXPECT_EQ(files, (std::vector<std::string>{"shop.db", "shop.db-shm", "shop.db-wal"}));
  EXPECT_EQ(log.count("Created SQLite pool for shop (size: 8)"), 1);

  // Closes the pools but not the state. The next call from the same state has to make a new pool,
  // hence the second log entry, and finds the row on disk.
  lualibs::CleanupSQLite();
  EXPECT_TRUE(log.has("SQLite connections closed"));
  EXPECT_EQ(eval(L, "return __sqlite_get_one('shop', 'SELECT count(*) AS n FROM t').n"), "1");
  EXPECT_EQ(log.count("Created SQLite pool for shop (size: 8)"), 2);
}

TEST_F(SQLite, AFileThatWillNotOpenFailsEachCallUntilItDoes) {
  luajit::State& L = newState();
  // A directory where the database file should be makes opening fail. Once it is removed the same
  // state succeeds, so the failure must not have been remembered.
  std::filesystem::create_directory(dir / "blocked.db");
  for (const char* fn : {"__sqlite_query", "__sqlite_exec"}) {
    const std::string r = eval(L, std::string("return ") + fn + "('blocked', 'SELECT 1')");
    const std::string prefix = std::string(fn) == "__sqlite_query" ? "sqlite.query" : "sqlite.exec";
    EXPECT_TRUE(contains(r, prefix + ": failed to open database: ")) << r;
  }
  std::filesystem::remove(dir / "blocked.db");
  EXPECT_EQ(eval(L, "return __sqlite_get_one('blocked', 'SELECT 1 AS x').x"), "1");
}

TEST_F(SQLite, ConnectionsRunTheirSetUp) {
  luajit::State& L = newState();
  const std::pair<const char*, const char*> pragmas[] = {
      {"journal_mode", "wal"}, {"synchronous", "1"}, {"cache_size", "1000"}, {"foreign_keys", "1"}, {"temp_store", "2"},
  };
  for (const auto& [name, want] : pragmas) {
    EXPECT_EQ(eval(L, std::string("local r = __sqlite_query('setup', 'PRAGMA ") + name +
                          "'); for _, v in pairs(r[1]) do return tostring(v) end"),
              want)
        << name;
  }
}

TEST_F(SQLite, DeadlineInterruptsAStatementAndTheConnectionStaysUsable) {
  // With a single connection, the call after the interrupt has to use the one that was
  // interrupted. Had it not been given back, that call would time out instead of returning 42.
  lualibs::SetSQLitePoolSize(1);
  lualibs::SetSQLiteCallDeadline(200ms);
  luajit::State& L = newState();
  // The recursion has no end condition, so only the deadline can stop the statement.
  const std::string endless =
      "return __sqlite_get_one('slow', 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT count(*) AS n FROM c')";
  const auto start = std::chrono::steady_clock::now();
  const std::string r = eval(L, endless);
  EXPECT_TRUE(contains(r, "sqlite.get_one: interrupted")) << r;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(eval(L, "return __sqlite_get_one('slow', 'SELECT 41 + 1 AS n').n"), "42");
  // Interrupted inside a transaction: the connection is given back once the transaction ended.
  EXPECT_EQ(eval(L, "local db = sqlite('slow'); db:exec('CREATE TABLE IF NOT EXISTS t(a)'); db:begin(); "
                    "db:exec('INSERT INTO t VALUES (1)'); return pcall(db.query, db, 'WITH RECURSIVE c(x) AS "
                    "(SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c')"),
            "false");
  // The interrupt may already have ended the transaction, in which case the rollback raises; pcall
  // lets the script go on either way. The count of 0 shows that the insert was undone, and getting
  // an answer at all shows that the single connection is usable.
  EXPECT_EQ(eval(L, "local db = sqlite('slow'); pcall(db.rollback, db); return db:get_one('SELECT count(*) AS n FROM t').n"),
            "0");
}

TEST_F(SQLite, BusyConnectionsAndLocksAreWaitedForUntilTheDeadline) {
  lualibs::SetSQLitePoolSize(2);
  lualibs::SetSQLiteCallDeadline(300ms);
  luajit::State& a = newState();
  luajit::State& b = newState();
  luajit::State& c = newState();
  // a now holds one of the two connections and, through its insert, the write lock, until it
  // commits further down.
  ASSERT_EQ(eval(a, "local db = sqlite('busy'); db:exec('CREATE TABLE t(a)'); db:begin(); "
                    "return db:exec('INSERT INTO t VALUES (1)')"),
            "1");
  // The write lock is a's: b waits for it until its deadline.
  auto start = std::chrono::steady_clock::now();
  std::string r = eval(b, "return __sqlite_exec('busy', 'INSERT INTO t VALUES (2)')");
  EXPECT_TRUE(contains(r, "sqlite.exec: database is locked")) << r;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // Both connections are taken (a's transaction, b's open read): c waits for one, in vain.
  ASSERT_EQ(eval(b, "local db = sqlite('busy'); db:exec('BEGIN'); return db:get_one('SELECT count(*) AS n FROM t').n"),
            "0");
  start = std::chrono::steady_clock::now();
  // The wait is for a connection this time and not for a lock, so the message differs, but the
  // same deadline applies.
  r = eval(c, "return __sqlite_query('busy', 'SELECT 1')");
  EXPECT_TRUE(contains(r, "sqlite.query: connection timeout: ")) << r;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  EXPECT_EQ(eval(b, "return sqlite('busy'):exec('COMMIT')"), "0");
  EXPECT_EQ(eval(a, "return sqlite('busy'):commit()"), "0");
  // The count is 1: a's row was committed, while b's insert had failed at the lock. c is served
  // again now that the connections are free.
  EXPECT_EQ(eval(c, "return __sqlite_get_one('busy', 'SELECT count(*) AS n FROM t').n"), "1");
}

// Other states must neither see nor be able to end a transaction they did not begin, and its
// own statements must all run inside it.
TEST_F(SQLite, ATransactionStaysOnTheConnectionItBeganOn) {
  lualibs::SetSQLitePoolSize(4);
  luajit::State& a = newState();
  luajit::State& b = newState();
  // Leaves the transaction open after eval returns. a's later calls are separate chunks and still
  // have to reach the same connection.
  ASSERT_EQ(eval(a, "local db = sqlite('tx'); db:exec('CREATE TABLE t(a)'); db:begin(); "
                    "return db:insert('t', { a = 1 })"),
            "1");
  EXPECT_EQ(eval(b, "return __sqlite_get_one('tx', 'SELECT count(*) AS n FROM t').n"), "0");
  // b gets another connection, where no transaction was begun, so its commit fails and leaves a's
  // untouched.
  EXPECT_TRUE(contains(eval(b, "return sqlite('tx'):commit()"), "cannot commit - no transaction is active"));
  EXPECT_EQ(eval(a, "return sqlite('tx'):get_one('SELECT count(*) AS n FROM t').n"), "1");
  EXPECT_EQ(eval(a, "local db = sqlite('tx'); db:insert('t', { a = 2 }); return db:commit()"), "0");
  EXPECT_EQ(eval(b, "return __sqlite_get_one('tx', 'SELECT count(*) AS n FROM t').n"), "2");
  // Every connection is back: four states may each hold one at once.
  for (int i = 0; i < 4; i++) {
    // Each state leaves its transaction open and so keeps its connection. All four of the pool are
    // needed at once, and one that a or b had not returned would make the last state time out.
    luajit::State& s = newState();
    EXPECT_EQ(eval(s, "local db = sqlite('tx'); db:exec('BEGIN'); return db:get_one('SELECT 1 AS x').x"), "1") << i;
  }
}

TEST_F(SQLite, AnExecutionThatLeavesATransactionOpenIsRolledBackWithAWarning) {
  LogCapture log;
  // One state, so each execution follows the previous one on the same state and would run into a
  // transaction that had been left open.
  auto r = newRunner(1);
  ASSERT_TRUE(r);
  const std::string setup = testutil::compile("sqlite('orders'):exec('CREATE TABLE IF NOT EXISTS t(a)')");
  const std::string leave = testutil::compile("local db = sqlite('orders'); db:begin(); db:insert('t', { a = 1 }); return 'left'");
  const std::string fail = testutil::compile("local db = sqlite('orders'); db:begin(); db:insert('t', { a = 2 }); error('boom')");
  const std::string count = testutil::compile(
      "local db = sqlite('orders'); db:begin(); local n = db:get_one('SELECT count(*) AS n FROM t').n; db:commit(); return n");

  runner::ContextPtr ctx = runner::AcquireContext();
  ASSERT_EQ(body(r->Execute(setup, *ctx)), "");
  http::Request req;
  req.method = "POST";
  req.path = "/orders";
  // The warning takes the method and path of the request from here, and the script file from the
  // last argument of Execute.
  ctx->RequestCtx = &req;
  EXPECT_EQ(body(r->Execute(leave, *ctx, "/site/routes/orders/POST.lua")), "left");
  EXPECT_TRUE(log.has("Transaction on SQLite database orders was still open when POST /orders "
                      "(/site/routes/orders/POST.lua) ended: rolled back"))
      << log.all();
  // The handler that fails is cleaned up like the one that returns: its error is still reported,
  // and a second warning is logged.
  EXPECT_TRUE(contains(body(r->Execute(fail, *ctx, "/site/routes/orders/POST.lua")), "boom"));
  EXPECT_EQ(log.count("was still open when POST /orders"), 2);
  // The count is 0, so both inserts were rolled back. The script also begins a transaction of its
  // own, which would fail inside one that was still open.
  EXPECT_EQ(body(r->Execute(count, *ctx, "/site/routes/orders/GET.lua")), "0");
  EXPECT_EQ(log.count("was still open"), 2) << "a committed transaction is no warning";
  // Releases the context while the request it points to still exists. At the end of the test, req
  // would be destroyed before ctx.
  ctx.reset();
  r->Close();
}

// Writers on many states at once, readers beside them: every call gets through before its
// deadline and every row is there at the end. QUILLMIRE_SQLITE_SOAK_SECONDS sets the length
// (3 s by default; the load figures quoted for this use 10).
TEST_F(SQLite, ManyWritersAndReadersLoseNothing) {
  const char* env = std::getenv("QUILLMIRE_SQLITE_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(env ? std::atoi(env) : 3);
  constexpr int kWriters = 16, kReaders = 4, kBatch = 10;
  // One state for each thread, so no thread waits for a state and the load falls on the database.
  auto r = newRunner(kWriters + kReaders);
  ASSERT_TRUE(r);
  {
    runner::ContextPtr ctx = runner::AcquireContext();
    ASSERT_EQ(body(r->Execute(testutil::compile("sqlite('soak'):exec('CREATE TABLE rows(writer INTEGER, seq INTEGER, "
                                                "PRIMARY KEY (writer, seq))')"),
                              *ctx)),
              "");
  }
  // A batch is ten separate inserts without a transaction around them. The numbers follow on from
  // the last batch: with from = 20 the rows get 21 to 30.
  const std::string write = testutil::compile(
      "local db = sqlite('soak')\n"
      "for i = 1, " + std::to_string(kBatch) + " do db:insert('rows', { writer = ctx.writer, seq = ctx.from + i }) end\n"
      "return 'ok'");
  const std::string read = testutil::compile("return sqlite('soak'):get_one('SELECT count(*) AS n FROM rows').n");

  std::atomic<bool> stop{false};
  // Each writer changes only its own element, so no lock is needed. The main thread reads the
  // vectors after joining the threads.
  std::vector<int> written(kWriters, 0);
  std::vector<std::string> failures(kWriters + kReaders);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      runner::ContextPtr ctx = runner::AcquireContext();
      while (!stop.load() && failures[w].empty()) {
        ctx->Set("writer", HostValue(int64_t{w}));
        ctx->Set("from", HostValue(int64_t{written[w]}));
        std::string b = body(r->Execute(write, *ctx));
        // The count moves on only after the whole batch succeeded. After a failure the writer
        // stops, since the same numbers would collide with the rows already written.
        if (b != "ok") failures[w] = b;
        else written[w] += kBatch;
      }
    });
  }
  for (int i = 0; i < kReaders; i++) {
    threads.emplace_back([&, i] {
      runner::ContextPtr ctx = runner::AcquireContext();
      int64_t last = 0;
      while (!stop.load() && failures[kWriters + i].empty()) {
        Result<runner::ResponsePtr> res = r->Execute(read, *ctx);
        if (!res.ok()) {
          failures[kWriters + i] = res.error().text();
          break;
        }
        const auto n = static_cast<int64_t>((*res)->Body.get<int64_t>());
        // Rows are only added, so a later read must not see fewer than an earlier one. A smaller
        // number would mean that committed rows had vanished from view.
        if (n < last) failures[kWriters + i] = "the row count went back from " + std::to_string(last);
        last = n;
      }
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  // All threads have to end before the failures are read and before the runner they use is closed.
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < failures.size(); i++) EXPECT_EQ(failures[i], "") << "thread " << i;

  r->Close();
  sqlite3* db = nullptr;
  // Opens the file with SQLite directly, so the final count does not depend on the code under
  // test.
  ASSERT_EQ(sqlite3_open((dir / "soak.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT writer, count(*), max(seq) FROM rows GROUP BY writer ORDER BY writer", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  int total = 0;
  std::vector<int> counts(kWriters, 0);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const int w = sqlite3_column_int(stmt, 0);
    counts[static_cast<size_t>(w)] = sqlite3_column_int(stmt, 1);
    // The numbers start at 1 and are unique per writer through the primary key, so a highest
    // number equal to the count means that none is missing: 30 rows with a maximum of 30 can only
    // be 1 to 30.
    EXPECT_EQ(sqlite3_column_int(stmt, 2), sqlite3_column_int(stmt, 1)) << "writer " << w << ": no gap";
    total += sqlite3_column_int(stmt, 1);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // The rows on disk must match what each writer was told had succeeded. A writer without rows has
  // no group in the result and keeps its 0.
  EXPECT_EQ(counts, written);
  int expected = 0;
  for (int n : written) expected += n;
  EXPECT_EQ(total, expected);
  // Guards against a run that passes because hardly anything happened: more than 160 rows means
  // over one batch per writer on average.
  EXPECT_GT(expected, kWriters * kBatch);
}

// Read-modify-write transactions from many states: serialised, so no update is lost, and none
// waits for another forever.
TEST_F(SQLite, TransactionsFromManyStatesNeitherInterleaveNorDeadlock) {
  constexpr int kThreads = 8, kEach = 30;
  auto r = newRunner(kThreads);
  ASSERT_TRUE(r);
  {
    runner::ContextPtr ctx = runner::AcquireContext();
    // The unique column in log catches lost updates: two transactions that read the same counter
    // value would both insert the same v, and the second would fail.
    ASSERT_EQ(body(r->Execute(testutil::compile("sqlite('bank'):exec('CREATE TABLE counter(id INTEGER PRIMARY KEY, v); "
                                                "CREATE TABLE log(v UNIQUE); INSERT INTO counter VALUES (1, 0)')"),
                              *ctx)),
              "");
  }
  // Reads, adds one and writes back within one transaction. What the inner function returns
  // becomes the handler's result, so 'ok' comes back only if the transaction went through.
  const std::string bump = testutil::compile(
      "local db = sqlite('bank')\n"
      "return db:transaction(function(c)\n"
      "  local v = c:get_one('SELECT v FROM counter WHERE id = 1').v + 1\n"
      "  c:exec('UPDATE counter SET v = ? WHERE id = 1', v)\n"
      "  c:insert('log', { v = v })\n"
      "  return 'ok'\n"
      "end)");
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      runner::ContextPtr ctx = runner::AcquireContext();
      for (int i = 0; i < kEach && failures[t].empty(); i++) {
        std::string b = body(r->Execute(bump, *ctx));
        if (b != "ok") failures[t] = b;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(failures[t], "") << "thread " << t;
  runner::ContextPtr ctx = runner::AcquireContext();
  // Eight threads with 30 rounds each give 240. The counter and the number of log rows must both
  // reach it, so the expected text is '240 240'.
  EXPECT_EQ(body(r->Execute(testutil::compile("local db = sqlite('bank'); return db:get_one('SELECT v FROM counter').v .. "
                                              "' ' .. db:get_one('SELECT count(*) AS n FROM log').n"),
                            *ctx)),
            std::to_string(kThreads * kEach) + " " + std::to_string(kThreads * kEach));
  // Gives the context back before the runner is closed.
  ctx.reset();
  r->Close();
}

}  // namespace
