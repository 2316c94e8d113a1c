#pragma once
// Script databases: SQLite files in the data directory, one connection pool per database,
// reached from Lua through __sqlite_query, __sqlite_exec and __sqlite_get_one (and sqlite.lua).
// A call holds a connection only while it runs, except that a state which leaves a transaction
// open keeps that connection until the transaction ends, and the end of each execution rolls
// back what it left open.
#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace luajit {
class State;
}

namespace lualibs {

// Sets the directory of the database files; opens nothing.
void InitSQLite(const std::string& dataDir);
// Connections per database for pools opened from now on.
void SetSQLitePoolSize(int n);
// Closes every pool; databases used afterwards get new ones.
void CleanupSQLite();
// Registers __sqlite_query, __sqlite_exec and __sqlite_get_one in the state, in that order.
Error RegisterSQLiteFunctions(luajit::State& L);

// True when any state keeps a connection in an open transaction; a cheap test for the
// end-of-execution check below.
bool SQLiteTransactionsOpen() noexcept;
// Called when an execution on the state ends: rolls back every transaction it left open,
// gives those connections back and logs a warning naming the route.
void EndSQLiteExecution(luajit::State& L, std::string_view route);

// The time one call may take, waits included (5 seconds; tests shorten it).
std::chrono::milliseconds SQLiteCallDeadline() noexcept;
void SetSQLiteCallDeadline(std::chrono::milliseconds d) noexcept;

}  // namespace lualibs
