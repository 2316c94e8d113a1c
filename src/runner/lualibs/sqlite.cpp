// Host functions of the script databases and the process-wide registry of their pools.
//
// A call reads its arguments straight off the Lua stack: parameters are bound from the Lua
// values themselves (text without a copy) and rows are built directly as Lua tables, so that
// a lookup by key costs little more than the statement itself.
//
// Each state has a session (captured by its three closures) that remembers the pool it used
// last and the connections it keeps while a transaction is open on them: a transaction begun
// by one call must see the calls after it, so those run on the same connection until the
// transaction ends.
#include "runner/lualibs/sqlite.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "common/string_hash.h"
#include "common/text.h"
#include "luajit/state.h"
#include "runner/lualibs/sqlite_pool.h"
#include "utils/color/color.h"
#include "utils/logger/logger.h"

namespace lualibs {

namespace {

using sqlitepool::Clock;
using sqlitepool::Connection;
using sqlitepool::Lease;
using sqlitepool::Pool;

constexpr int kDefaultPoolSize = 8;
std::atomic<int64_t> callDeadlineMs{5000};

// ---- the pool registry -------------------------------------------------------------------------

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Pool>, StringHash, std::equal_to<>> pools;
  std::string dataDir = "data";
  int poolSize = kDefaultPoolSize;
  // Moves at every cleanup, so that sessions drop the pools they remember.
  std::atomic<uint64_t> generation{1};
};

Registry& registry() {
  static Registry* r = new Registry();  // states may outlive static destruction
  return *r;
}

// The database's name as its file knows it: the last path element. Empty when not usable.
std::string_view reduceName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
    name.remove_prefix(slash + 1);
  }
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return {};
  }
  return name;
}

Result<std::shared_ptr<Pool>> getPool(std::string_view name) {
  Registry& r = registry();
  {
    std::shared_lock lock(r.mu);
    if (auto it = r.pools.find(name); it != r.pools.end()) return it->second;
  }
  std::unique_lock lock(r.mu);
  if (auto it = r.pools.find(name); it != r.pools.end()) return it->second;
  std::string path = r.dataDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name).append(".db");
  Result<std::shared_ptr<Pool>> pool = Pool::Open(path, r.poolSize);
  if (!pool.ok()) return errors::wrap("failed to open database", pool.error());
  r.pools.emplace(std::string(name), *pool);
  logger::debug("Created SQLite pool for {} (size: {})", name, r.poolSize);
  return pool;
}

// ---- sessions: one per Lua state --------------------------------------------------------------

std::atomic<int> heldTotal{0};

struct Session;
std::mutex sessionsMu;
std::unordered_map<lua_State*, Session*>& sessions() {
  static auto* m = new std::unordered_map<lua_State*, Session*>();
  return *m;
}

struct Held {
  std::string name;
  Lease lease;
};

void rollBack(Connection& c) {
  c.SetDeadline(Clock::now() + SQLiteCallDeadline());
  sqlite3_exec(c.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  c.CallEnded();
}

struct Session {
  explicit Session(lua_State* L) : home(L) {
    std::lock_guard lock(sessionsMu);
    sessions()[home] = this;
  }
  ~Session() {
    {
      std::lock_guard lock(sessionsMu);
      auto it = sessions().find(home);
      if (it != sessions().end() && it->second == this) sessions().erase(it);
    }
    for (Held& h : held) {
      rollBack(*h.lease);
      heldTotal.fetch_sub(1);
    }
  }

  Held* find(std::string_view name) {
    for (Held& h : held) {
      if (h.name == name) return &h;
    }
    return nullptr;
  }
  void keep(std::string_view name, Lease lease) {
    held.push_back(Held{std::string(name), std::move(lease)});
    heldTotal.fetch_add(1);
  }
  void drop(Held* h) {
    h->lease.reset();
    held.erase(held.begin() + (h - held.data()));
    heldTotal.fetch_sub(1);
  }
  Result<std::shared_ptr<Pool>> pool(std::string_view name) {
    const uint64_t gen = registry().generation.load(std::memory_order_acquire);
    if (lastPool && lastGeneration == gen && lastName == name) return lastPool;
    Result<std::shared_ptr<Pool>> p = getPool(name);
    if (p.ok()) {
      lastPool = *p;
      lastName.assign(name);
      lastGeneration = gen;
    }
    return p;
  }

  lua_State* home;
  std::vector<Held> held;
  std::string lastName;
  std::shared_ptr<Pool> lastPool;
  uint64_t lastGeneration = 0;
};

// ---- binding ------------------------------------------------------------------------------------

bool isText(luajit::State& L, int i) {
  const luajit::LuaType t = L.GetType(i);
  return t == luajit::LuaType::String || t == luajit::LuaType::Number;
}

bool whole32(double x) {
  return x >= -2147483648.0 && x <= 2147483647.0 && x == static_cast<double>(static_cast<int64_t>(x));
}

// Binds the Lua value at index to parameter i; an empty text on success, else the reason.
std::string bindValue(luajit::State& L, int index, sqlite3_stmt* stmt, int i) {
  int rc = SQLITE_OK;
  switch (L.GetType(index)) {
    case luajit::LuaType::Nil: rc = sqlite3_bind_null(stmt, i); break;
    case luajit::LuaType::Boolean: rc = sqlite3_bind_int(stmt, i, L.ToBoolean(index) ? 1 : 0); break;
    case luajit::LuaType::Number: {
      const double x = L.ToNumber(index);
      rc = whole32(x) ? sqlite3_bind_int64(stmt, i, static_cast<int64_t>(x)) : sqlite3_bind_double(stmt, i, x);
      break;
    }
    case luajit::LuaType::String: {
      // The string stays referenced (an argument, or an element of an argument table) until
      // the call ends, and Done clears the binding before that.
      std::string_view s = L.ToStringView(index);
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
      break;
    }
    default: return fmt::format("unsupported type: {}", L.GetType(index));
  }
  if (rc != SQLITE_OK) return sqlite3_errstr(rc);
  return {};
}

// Reads the call's parameters (arguments 3 and up) into the statement and checks that every
// parameter of the statement got a value.
Error bindParams(luajit::State& L, sqlite3_stmt* stmt, int top) {
  const int count = sqlite3_bind_parameter_count(stmt);
  thread_local std::vector<char> bound;
  bound.assign(static_cast<size_t>(count) + 1, 0);
  // fromTable: the values are the elements of argument 3, else arguments 3 and up.
  auto positional = [&](int n, bool fromTable) -> Error {
    if (n > count) return errors::format("the statement takes {} parameters, got {}", count, n);
    for (int i = 1; i <= n; i++) {
      if (fromTable) L.RawGetI(3, i);  // [.. value]
      std::string why = bindValue(L, fromTable ? -1 : i + 2, stmt, i);
      if (fromTable) L.Pop(1);
      if (!why.empty()) return errors::format("invalid parameter {}: {}", i, why);
      bound[static_cast<size_t>(i)] = 1;
    }
    return {};
  };

  if (top > 2 && !L.IsNil(3)) {
    if (!L.IsTable(3)) {
      if (Error err = positional(top - 2, false)) return err;
    } else if (const int n = L.GetTableLength(3); n > 0) {
      if (Error err = positional(n, true)) return err;
    } else {
      std::string name;
      L.PushNil();
      while (L.Next(3)) {  // [.. key value]
        const luajit::LuaType kt = L.GetType(-2);
        if (kt == luajit::LuaType::String) {
          name.assign(L.ToStringView(-2));
        } else if (kt == luajit::LuaType::Number) {
          name = text::formatFloat(L.ToNumber(-2));  // never converted in place: Next needs the key
        } else {
          L.Pop(1);
          continue;
        }
        if (name.empty() || name.front() != ':') name.insert(0, 1, ':');
        const int i = sqlite3_bind_parameter_index(stmt, name.c_str());
        if (i == 0) {
          L.Pop(2);
          return errors::format("no parameter named {} in the statement", name);
        }
        std::string why = bindValue(L, -1, stmt, i);
        L.Pop(1);
        if (!why.empty()) {
          L.Pop(1);
          return errors::format("invalid parameter {}: {}", name, why);
        }
        bound[static_cast<size_t>(i)] = 1;
      }
    }
  }
  for (int i = 1; i <= count; i++) {
    if (bound[static_cast<size_t>(i)]) continue;
    const char* pname = sqlite3_bind_parameter_name(stmt, i);
    if (pname) return errors::format("missing value for parameter {}", pname);
    return errors::format("missing value for parameter {}", i);
  }
  return {};
}

// ---- results -------------------------------------------------------------------------------------

// Pushes the current row as a table keyed by column name; NULL leaves the key out. [.. row]
void pushRow(luajit::State& L, sqlite3_stmt* stmt) {
  const int n = sqlite3_column_count(stmt);
  L.CreateTable(0, n);
  const int row = L.GetTop();
  for (int c = 0; c < n; c++) {
    const char* name = sqlite3_column_name(stmt, c);
    L.PushString(name ? std::string_view(name) : std::string_view());
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: L.PushNumber(static_cast<double>(sqlite3_column_int64(stmt, c))); break;
      case SQLITE_FLOAT: L.PushNumber(sqlite3_column_double(stmt, c)); break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        L.PushString(std::string_view(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c))));
        break;
      }
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt, c);
        const int len = sqlite3_column_bytes(stmt, c);
        L.PushString(p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(len)) : std::string_view());
        break;
      }
      default: L.PushNil(); break;  // a later NULL column of the same name still wins
    }
    L.RawSet(row);
  }
}

enum class Kind { Query, Exec, GetOne };

constexpr std::string_view prefixOf(Kind k) {
  switch (k) {
    case Kind::Query: return "sqlite.query";
    case Kind::Exec: return "sqlite.exec";
    case Kind::GetOne: return "sqlite.get_one";
  }
  return "sqlite";
}

// Runs the statement and pushes the call's result; on failure the stack is as it was.
Error run(Kind kind, luajit::State& L, Connection& conn, std::string_view sql, int top) {
  const bool hasParams = top > 2 && !L.IsNil(3);
  if (kind == Kind::Exec && !hasParams && sql.find(';') != std::string_view::npos) {
    const int64_t before = sqlite3_total_changes64(conn.handle());
    if (Error err = conn.RunScript(sql)) return err;
    const bool changed = sqlite3_total_changes64(conn.handle()) != before;
    L.PushNumber(changed ? static_cast<double>(sqlite3_changes64(conn.handle())) : 0.0);
    return {};
  }

  Result<sqlite3_stmt*> prepared = conn.Prepare(sql);
  if (!prepared.ok()) return prepared.error();
  sqlite3_stmt* stmt = *prepared;
  struct Reset {
    sqlite3_stmt* s;
    ~Reset() { Connection::Done(s); }
  } reset{stmt};

  const int base = L.GetTop();
  if (!stmt) {  // a text without a statement: no rows, nothing changed
    if (kind == Kind::Query) L.CreateTable(0, 0);
    else if (kind == Kind::Exec) L.PushNumber(0);
    else L.PushNil();
    return {};
  }
  if (Error err = bindParams(L, stmt, top)) return err;

  const int64_t before = kind == Kind::Exec ? sqlite3_total_changes64(conn.handle()) : 0;
  if (kind == Kind::Query) L.CreateTable(0, 0);
  int rows = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (kind == Kind::Exec) continue;
    if (kind == Kind::GetOne) {
      if (rows++ == 0) pushRow(L, stmt);
      continue;
    }
    pushRow(L, stmt);
    L.RawSetI(base + 1, ++rows);
  }
  if (rc != SQLITE_DONE) {
    Error err = conn.LastError(rc);
    L.SetTop(base);
    return err;
  }
  if (kind == Kind::Exec) {
    const bool changed = sqlite3_total_changes64(conn.handle()) != before;
    L.PushNumber(changed ? static_cast<double>(sqlite3_changes64(conn.handle())) : 0.0);
  } else if (kind == Kind::GetOne && rows == 0) {
    L.PushNil();
  }
  return {};
}

int call(Session& s, Kind kind, luajit::State& L) {
  const std::string_view prefix = prefixOf(kind);
  const int top = L.GetTop();
  if (Error err = L.CheckMinArgs(2)) return L.PushError("{}: {}", prefix, err);
  if (!isText(L, 1)) return L.PushError("{}: database name must be string", prefix);
  if (!isText(L, 2)) return L.PushError("{}: query must be string", prefix);
  const std::string_view name = reduceName(L.ToStringView(1));
  const std::string_view sql = L.ToStringView(2);
  if (name.empty()) return L.PushError("{}: invalid database name", prefix);

  const Clock::time_point deadline = Clock::now() + SQLiteCallDeadline();
  Held* held = s.find(name);
  Lease lease;
  Connection* conn = nullptr;
  if (held) {
    conn = &*held->lease;
    conn->SetDeadline(deadline);
  } else {
    Result<std::shared_ptr<Pool>> pool = s.pool(name);
    if (!pool.ok()) return L.PushError("{}: {}", prefix, pool.error());
    Result<Lease> taken = (*pool)->Acquire(deadline);
    if (!taken.ok()) return L.PushError("{}: connection timeout: {}", prefix, taken.error());
    lease = std::move(*taken);
    conn = &*lease;
  }

  Error err = run(kind, L, *conn, sql, top);
  conn->CallEnded();
  // A transaction left open keeps its connection for this state's next calls; one that ended
  // (committed, rolled back, or undone by an error) gives it back.
  const bool open = conn->InTransaction();
  if (held && !open) s.drop(held);
  if (!held && open) s.keep(name, std::move(lease));
  if (err) return L.PushError("{}: {}", prefix, err);
  return 1;
}

}  // namespace

void InitSQLite(const std::string& dataDir) {
  Registry& r = registry();
  {
    std::unique_lock lock(r.mu);
    r.dataDir = dataDir;
  }
  logger::info("SQLite is g2g! {}", color::Yellow(dataDir));
}

void SetSQLitePoolSize(int n) {
  if (n <= 0) return;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.poolSize = n;
}

void CleanupSQLite() {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (auto& [name, pool] : r.pools) {
    if (Error err = pool->Close()) logger::error("Failed to close database {}: {}", name, err);
  }
  r.pools = {};
  r.generation.fetch_add(1, std::memory_order_acq_rel);
  logger::debug("SQLite connections closed");
}

Error RegisterSQLiteFunctions(luajit::State& L) {
  auto session = std::make_shared<Session>(L.L);
  if (Error err = L.RegisterHostFunction("__sqlite_query", [session](luajit::State& s) {
        return call(*session, Kind::Query, s);
      })) {
    return err;
  }
  if (Error err = L.RegisterHostFunction("__sqlite_exec", [session](luajit::State& s) {
        return call(*session, Kind::Exec, s);
      })) {
    return err;
  }
  return L.RegisterHostFunction("__sqlite_get_one",
                                [session](luajit::State& s) { return call(*session, Kind::GetOne, s); });
}

bool SQLiteTransactionsOpen() noexcept { return heldTotal.load(std::memory_order_relaxed) > 0; }

void EndSQLiteExecution(luajit::State& L, std::string_view route) {
  Session* s = nullptr;
  {
    std::lock_guard lock(sessionsMu);
    auto it = sessions().find(L.L);
    if (it != sessions().end()) s = it->second;
  }
  if (!s) return;
  while (!s->held.empty()) {
    Held& h = s->held.back();
    rollBack(*h.lease);
    logger::warning("Transaction on SQLite database {} was still open when {} ended: rolled back", h.name, route);
    s->drop(&h);
  }
}

std::chrono::milliseconds SQLiteCallDeadline() noexcept {
  return std::chrono::milliseconds(callDeadlineMs.load(std::memory_order_relaxed));
}

void SetSQLiteCallDeadline(std::chrono::milliseconds d) noexcept { callDeadlineMs.store(d.count()); }

}  // namespace lualibs
