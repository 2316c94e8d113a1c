// A script killed with SIGKILL in the middle of its writes leaves a database that opens, is
// intact, and holds every transaction it reported committed, and none in part.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "support/child_process.h"

using cli_test::Child;
using cli_test::TempDir;

namespace {

// Batches of 50 rows, each in one transaction, then a line naming the rows committed so far.
constexpr const char* kWriter = R"lua(
local db = sqlite("crash")
db:exec("CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, pad TEXT)")
local n = 0
while true do
  db:transaction(function(c)
    for i = 1, 50 do
      n = n + 1
      c:exec("INSERT INTO t(id, pad) VALUES (?, ?)", n, string.rep("x", 300))
    end
  end)
  io.stdout:write("committed ", n, "\n")
  io.stdout:flush()
end
)lua";

// The number in the last complete "committed N" line.
long lastCommitted(const std::string& out) {
  const size_t end = out.rfind('\n');
  if (end == std::string::npos) return 0;
  const size_t at = out.rfind("committed ", end);
  if (at == std::string::npos) return 0;
  return std::stol(out.substr(at + 10, end - at - 10));
}

std::string one(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
  std::string v = "<no row>";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(stmt, 0);
    v = t ? reinterpret_cast<const char*>(t) : "NULL";
  }
  sqlite3_finalize(stmt);
  return v;
}

TEST(SQLiteCrash, KilledMidWriteKeepsEveryCommittedRow) {
  TempDir dir;
  dir.write("writer.lua", kWriter);
  dir.write("config", "server { port 0 }\n");
  long reported = 0;
  {
    Child c({"-script", "writer.lua"}, dir.path());
    ASSERT_TRUE(c.waitFor([&] { return lastCommitted(c.out) >= 20000; })) << c.out << c.err;
    c.signal(SIGKILL);
    EXPECT_EQ(c.wait(), 128 + SIGKILL);
    reported = lastCommitted(c.out);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir.path() + "/data/crash.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(one(db, "PRAGMA integrity_check"), "ok");
  const long rows = std::stol(one(db, "SELECT count(*) FROM t"));
  EXPECT_GE(rows, reported);
  EXPECT_EQ(rows % 50, 0) << "a batch is all there or not at all";
  EXPECT_EQ(one(db, "SELECT max(id) FROM t"), std::to_string(rows)) << "no gap";
  sqlite3_close(db);
}

}  // namespace
