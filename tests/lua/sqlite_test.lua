-- The script databases as handlers use them: the host functions and the connection objects.
-- The runner of these cases has one Lua state, so every database has a single connection: a
-- call that failed to give its connection back makes the next call on that database time out.

local function line_here() return debug.getinfo(2, "l").currentline end

local function fresh(name)
  local db = sqlite(name)
  db:exec("DROP TABLE IF EXISTS t")
  return db
end

cases("database names reduced to their last element", {
  {"plain", "shop"}, {"with a directory", "a/shop"}, {"climbing out", "x/../shop"},
  {"trailing slash", "shop/"}, {"parent first", "../shop"},
}, function(c)
  __sqlite_exec("shop", "CREATE TABLE IF NOT EXISTS names (v)")
  __sqlite_exec("shop", "DELETE FROM names")
  __sqlite_exec(c[2], "INSERT INTO names VALUES (?)", c[1])
  eq(__sqlite_query("shop", "SELECT v FROM names"), { { v = c[1] } })
end)

cases("unusable database names", {
  {"hidden file", ".env"}, {"empty", ""}, {"parent", ".."}, {"ends in parent", "x/.."},
  {"only slashes", "///"}, {"dot file below a directory", "a/.shop"},
}, function(c)
  raises(function() __sqlite_query(c[2], "SELECT 1") end, "sqlite.query: invalid database name")
  raises(function() __sqlite_exec(c[2], "SELECT 1") end, "sqlite.exec: invalid database name")
  raises(function() __sqlite_get_one(c[2], "SELECT 1") end, "sqlite.get_one: invalid database name")
end)

cases("parameter forms", {
  {"extra argument", function() return __sqlite_query("p", "SELECT ? AS a", 5) end, 5},
  {"list", function() return __sqlite_query("p", "SELECT ? AS a", { 5 }) end, 5},
  {"named", function() return __sqlite_query("p", "SELECT :v AS a", { v = "x" }) end, "x"},
  {"named with its colon", function() return __sqlite_query("p", "SELECT :v AS a", { [":v"] = "x" }) end, "x"},
  {"number as a name", function() return __sqlite_query("p", "SELECT :7 AS a", { [7] = "seven" }) end, "seven"},
  {"several extra arguments", function() return __sqlite_query("p", "SELECT ? || ? AS a", "a", "b") end, "ab"},
  {"connection, separate values", function() return sqlite("p"):query("SELECT ? + ? AS a", 2, 3) end, 5},
  {"connection, nil first", function() return sqlite("p"):query("SELECT coalesce(?, ?) AS a", nil, 9) end, 9},
}, function(c)
  eq(c[2](), { { a = c[3] } })
end)

cases("values bound by their Lua type", {
  {"small whole number", 5, "integer"},
  {"whole number beyond 32 bits", 3000000000, "real"},
  {"fraction", 2.5, "real"},
  {"string", "s", "text"},
  {"true", true, "integer"},
  {"false", false, "integer"},
}, function(c)
  eq(__sqlite_get_one("v", "SELECT typeof(?) AS t", c[2]).t, c[3])
end)

cases("column values by storage class", {
  {"integer", "SELECT 7 AS v", 7},
  {"large integer", "SELECT 9007199254740993 AS v", 9007199254740992},
  {"real", "SELECT 0.5 AS v", 0.5},
  {"text", "SELECT 'héllo' AS v", "héllo"},
  {"blob", "SELECT x'6869' AS v", "hi"},
  {"empty blob", "SELECT x'' AS v", ""},
  {"text with a zero byte", "SELECT CAST(x'610062' AS TEXT) AS v", "a\0b"},
}, function(c)
  eq(__sqlite_get_one("v", c[2]).v, c[3])
end)

test("NULL columns are absent from the row", function()
  eq(__sqlite_query("v", "SELECT NULL AS a"), { {} })
  eq(__sqlite_get_one("v", "SELECT 1 AS a, NULL AS b"), { a = 1 })
end)

test("a repeated column name keeps the last column's value", function()
  eq(__sqlite_get_one("v", "SELECT 1 AS a, 2 AS a"), { a = 2 })
  eq(__sqlite_get_one("v", "SELECT 1 AS a, NULL AS a"), {})
end)

test("get_one gives the first row or nil", function()
  eq(__sqlite_get_one("v", "SELECT 1 WHERE 0"), nil)
  eq(__sqlite_get_one("v", "SELECT 1 AS n UNION ALL SELECT 2 ORDER BY n"), { n = 1 })
  eq(__sqlite_query("v", "SELECT 1 WHERE 0"), {})
end)

test("scripts run every statement, inside one savepoint", function()
  local db = sqlite("scripts")
  db:exec("DROP TABLE IF EXISTS t; DROP TABLE IF EXISTS u")
  db:exec("CREATE TABLE t(a); CREATE TABLE u(b)")
  eq(#db:query("SELECT name FROM sqlite_master WHERE name IN ('t', 'u')"), 2)

  db:exec("DROP TABLE t; DROP TABLE u")
  raises(function() db:exec("CREATE TABLE t(a); CREATE TABLE u(b)", {}) end,
    "sqlite.exec: the SQL text holds more than one statement")
  eq(db:query("SELECT name FROM sqlite_master"), {})

  db:exec("CREATE TABLE t(a UNIQUE)")
  raises(function() db:exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2); INSERT INTO t VALUES (1)") end,
    "sqlite.exec: UNIQUE constraint failed: t.a")
  eq(db:query("SELECT a FROM t"), {}, "no trace of the statements before the failing one")
  -- A script after the failure still runs: the savepoint was released.
  eq(db:exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)"), 1)
  eq(db:get_one("SELECT count(*) AS n FROM t").n, 2)
  -- A script that commits or rolls back by itself succeeds with what it did.
  db:exec("INSERT INTO t VALUES (3); COMMIT")
  db:exec("INSERT INTO t VALUES (4); ROLLBACK")
  eq(db:query("SELECT a FROM t ORDER BY a"), { { a = 1 }, { a = 2 }, { a = 3 } })
end)

test("change counts belong to the statement that ran", function()
  local db = fresh("changes")
  db:exec("CREATE TABLE t(a)")
  eq(db:exec("INSERT INTO t VALUES (1), (2), (3)"), 3)
  eq(db:exec("UPDATE t SET a = a + 1 WHERE a > 1"), 2)
  eq(db:exec("UPDATE t SET a = 0 WHERE a > 100"), 0)
  -- Not the count left over from the insert before it on this connection.
  eq(db:exec("CREATE TABLE IF NOT EXISTS u(b)"), 0)
  eq(db:exec("DELETE FROM t"), 3)
end)

cases("bad input: the message, and the connection back in its pool", {
  {"unsupported value type", function() __sqlite_query("bad", "SELECT ?", print) end,
    "sqlite.query: invalid parameter 1: unsupported type: function"},
  {"table inside a list", function() __sqlite_query("bad", "SELECT ?, ?", { 1, {} }) end,
    "sqlite.query: invalid parameter 2: unsupported type: table"},
  {"table as a named value", function() __sqlite_exec("bad", "SELECT :a", { a = {} }) end,
    "sqlite.exec: invalid parameter :a: unsupported type: table"},
  {"third extra argument", function() __sqlite_get_one("bad", "SELECT ?, ?, ?", 1, 2, coroutine.create(print)) end,
    "sqlite.get_one: invalid parameter 3: unsupported type: thread"},
  {"missing named parameter", function() __sqlite_query("bad", "SELECT :a, :b", { a = 1 }) end,
    "sqlite.query: missing value for parameter :b"},
  {"missing positional parameter", function() __sqlite_query("bad", "SELECT ?, ?", 1) end,
    "sqlite.query: missing value for parameter 2"},
  {"named value without a parameter", function() __sqlite_query("bad", "SELECT :a", { a = 1, z = 2 }) end,
    "sqlite.query: no parameter named :z in the statement"},
  {"too many values", function() __sqlite_query("bad", "SELECT ?", 1, 2) end,
    "sqlite.query: the statement takes 1 parameters, got 2"},
  {"syntax error", function() __sqlite_query("bad", "SELEC 1") end, 'sqlite.query: near "SELEC": syntax error'},
  {"unknown table", function() __sqlite_exec("bad", "INSERT INTO nowhere VALUES (1)") end,
    "sqlite.exec: no such table: nowhere"},
  {"double quotes are identifiers", function() __sqlite_query("bad", 'SELECT "nope"') end,
    "sqlite.query: no such column: nope"},
  {"two statements in a query", function() __sqlite_query("bad", "SELECT 1; SELECT 2") end,
    "sqlite.query: the SQL text holds more than one statement"},
  {"database name not a string", function() __sqlite_query(true, "SELECT 1") end,
    "sqlite.query: database name must be string"},
  {"query not a string", function() __sqlite_exec("bad", {}) end, "sqlite.exec: query must be string"},
  {"one argument", function() __sqlite_get_one("bad") end, "sqlite.get_one: expected at least 2 arguments, got 1"},
}, function(c)
  local msg = raises(c[2], c[3])
  eq(msg, c[3], "the whole message")
  eq(__sqlite_get_one("bad", "SELECT 1 AS one"), { one = 1 })
end)

test("a number is taken as the database name's text", function()
  __sqlite_exec(42, "CREATE TABLE IF NOT EXISTS n (v)")
  eq(#__sqlite_query("42", "SELECT name FROM sqlite_master WHERE name = 'n'"), 1)
end)

-- ---- connection objects ------------------------------------------------------------------------

test("sqlite() wants a name and points at its caller", function()
  local line = line_here() + 1
  local msg = raises(function() sqlite(5) end, "sqlite: database name must be a string")
  ok(msg:find("sqlite_test.lua:" .. line .. ":", 1, true), msg)
  local conn = sqlite("objects")
  eq(conn.db_name, "objects")
  eq(rawget(conn, "query"), nil, "methods come from the metatable")
end)

cases("methods check their query", {
  {"query", "connection:query: query must be a string"},
  {"exec", "connection:exec: query must be a string"},
  {"get_one", "connection:get_one: query must be a string"},
}, function(c)
  local db = sqlite("objects")
  local line = line_here() + 1
  local msg = raises(function() db[c[1]](db, 42) end, c[2])
  ok(msg:find("sqlite_test.lua:" .. line .. ":", 1, true), msg)
end)

test("insert of a single record", function()
  local db = fresh("ins")
  db:exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER)")
  eq(db:insert("t", { name = "pen", qty = 3 }), 1)
  eq(db:query("SELECT name, qty FROM t"), { { name = "pen", qty = 3 } })
end)

test("insert of rows with a column list", function()
  local db = fresh("ins")
  db:exec("CREATE TABLE t(a, b)")
  eq(db:insert("t", { { 1, "x" }, { 2, "y" }, { 3, "z" } }, { "a", "b" }), 3)
  eq(db:insert("t", { 4, "w" }, { "a", "b" }), 1)
  eq(db:query("SELECT a, b FROM t ORDER BY a"), {
    { a = 1, b = "x" }, { a = 2, b = "y" }, { a = 3, b = "z" }, { a = 4, b = "w" },
  })
  raises(function() db:insert("t", { { 5, "v" }, { 6 } }, { "a", "b" }) end, "sqlite.exec: missing value for parameter :p4")
  eq(db:get_one("SELECT count(*) AS n FROM t").n, 4, "nothing of the failed insert")
end)

test("insert of a list of records", function()
  local db = fresh("ins")
  db:exec("CREATE TABLE t(a, b)")
  eq(db:insert("t", { { a = 1, b = "x" }, { a = 2, b = "y" } }), 2)
  eq(db:query("SELECT a, b FROM t ORDER BY a"), { { a = 1, b = "x" }, { a = 2, b = "y" } })
  raises(function() db:insert("t", { { a = 1, b = 2 }, { a = 3 } }) end, "sqlite.exec: missing value for parameter")
end)

cases("insert refuses what it cannot write", {
  {"empty table", {}, "connection:insert: invalid data format"},
  {"not a table", "a = 1", "connection:insert: data must be a table"},
  {"list without columns", { 1, 2 }, "connection:insert: invalid data format"},
}, function(c)
  local db = sqlite("ins")
  local line = line_here() + 1
  local msg = raises(function() db:insert("t", c[2]) end, c[3])
  ok(msg:find("sqlite_test.lua:" .. line .. ":", 1, true), msg)
end)

-- Keys of data become column names in the statement text: a key from a form must not carry SQL.
cases("column names must be plain identifiers", {
  {"statement break", "a) VALUES (1); DROP TABLE t; --"},
  {"blank", "a b"},
  {"leading digit", "1a"},
  {"quote", 'a"'},
  {"empty", ""},
  {"comment", "a--"},
}, function(c)
  local db = fresh("cols")
  db:exec("CREATE TABLE t(a)")
  local line = line_here() + 1
  local msg = raises(function() db:insert("t", { [c[2]] = 1 }) end, "connection:insert: invalid column name")
  ok(msg:find("sqlite_test.lua:" .. line .. ":", 1, true), msg)
  raises(function() db:insert("t", { { [c[2]] = 1 } }) end, "connection:insert: invalid column name")
  raises(function() db:update("t", { [c[2]] = 1 }) end, "connection:update: invalid column name")
  eq(#db:query("SELECT name FROM sqlite_master WHERE name = 't'"), 1, "the table is still there")
end)

test("column names with underscores and digits pass", function()
  local db = fresh("cols")
  db:exec("CREATE TABLE t(_a1, B_2)")
  eq(db:insert("t", { _a1 = 1, B_2 = 2 }), 1)
  eq(db:update("t", { B_2 = 3 }), 1)
  eq(db:get_one("SELECT _a1, B_2 FROM t"), { _a1 = 1, B_2 = 3 })
end)

test("update", function()
  local db = fresh("upd")
  db:exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a, b)")
  db:insert("t", { { 1, "x", 0 }, { 2, "y", 0 } }, { "id", "a", "b" })
  eq(db:update("t", {}), 0)
  eq(db:update("t", "a = 1"), 0)
  eq(db:update("t", { a = "z" }, "id = :w2", { 1 }), 1, "positional where values continue the count")
  eq(db:update("t", { a = "q", b = 5 }, "id = :w3", 2), 1)
  eq(db:update("t", { b = 7 }, "id = :id", { id = 1 }), 1)
  eq(db:query("SELECT id, a, b FROM t ORDER BY id"), { { id = 1, a = "z", b = 7 }, { id = 2, a = "q", b = 5 } })
  raises(function() db:update("t", { a = 1 }, "id = ?", { 1 }) end, "sqlite.exec: ")
  eq(db:update("t", { b = 1 }), 2, "no where: every row")
end)

test("delete and exists", function()
  local db = fresh("del")
  db:exec("CREATE TABLE t(a)")
  eq(db:exists("t"), false)
  db:insert("t", { { 1 }, { 2 }, { 3 } }, { "a" })
  eq(db:exists("t"), true)
  eq(db:exists("t", "a = ?", 2), true)
  eq(db:exists("t", "a = :a", { a = 9 }), false)
  eq(db:delete("t", "a = ?", 1), 1)
  eq(db:delete("t", "a > :m", { m = 1 }), 2)
  db:insert("t", { a = 4 })
  eq(db:delete("t"), 1)
  raises(function() db:exists(5) end, "connection:exists: table_name must be a string")
end)

test("create_table with indexes", function()
  local db = fresh("ddl")
  db:exec("DROP INDEX IF EXISTS idx_a; DROP INDEX IF EXISTS u_b")
  db:create_table("t", "id INTEGER PRIMARY KEY", "a", "b", 'INDEX: idx_a(a, b)', "UNIQUE INDEX:u_b( b ) ",
    "INDEX: broken", "INDEX: empty()", 42)
  eq(db:query("SELECT type, name, sql FROM sqlite_master WHERE tbl_name = 't' AND sql IS NOT NULL ORDER BY name"), {
    { type = "index", name = "idx_a", sql = "CREATE INDEX idx_a ON t (a, b)" },
    { type = "table", name = "t", sql = "CREATE TABLE t (id INTEGER PRIMARY KEY, a, b)" },
    { type = "index", name = "u_b", sql = "CREATE UNIQUE INDEX u_b ON t (b)" },
  })
  eq(db:create_table("t", "id INTEGER PRIMARY KEY"), 0, "IF NOT EXISTS")
  raises(function() db:create_table("nothing", "INDEX: i(a)") end,
    "connection:create_table: no column definitions specified for table nothing")
end)

test("transaction commits and returns the callback's first result", function()
  local db = fresh("tx")
  db:exec("CREATE TABLE t(a)")
  local r = db:transaction(function(conn)
    conn:insert("t", { a = 1 })
    conn:insert("t", { a = 2 })
    return "done", "ignored"
  end)
  eq(r, "done")
  eq(db:get_one("SELECT count(*) AS n FROM t").n, 2)
end)

test("transaction rolls back and raises the callback's error again", function()
  local db = fresh("tx")
  db:exec("CREATE TABLE t(a)")
  local msg = raises(function()
    db:transaction(function(conn)
      conn:insert("t", { a = 1 })
      error("boom", 0)
    end)
  end, "boom")
  eq(db:get_one("SELECT count(*) AS n FROM t").n, 0)
  -- The failed statement inside ended the transaction itself; rollback must not hide the error.
  db:exec("CREATE UNIQUE INDEX IF NOT EXISTS ua ON t(a)")
  raises(function()
    db:transaction(function(conn)
      conn:insert("t", { a = 1 })
      conn:insert("t", { a = 1 })
    end)
  end, "UNIQUE constraint failed")
  eq(db:get_one("SELECT count(*) AS n FROM t").n, 0)
  eq(db:transaction(function(conn) return conn:insert("t", { a = 3 }) end), 1, "a new transaction begins")
end)

test("begin, statements and commit on one connection", function()
  local db = fresh("tx")
  db:exec("CREATE TABLE t(a)")
  db:begin()
  db:insert("t", { a = 1 })
  eq(db:get_one("SELECT count(*) AS n FROM t").n, 1)
  db:rollback()
  eq(db:get_one("SELECT count(*) AS n FROM t").n, 0)
  db:begin()
  db:insert("t", { a = 2 })
  db:commit()
  eq(db:query("SELECT a FROM t"), { { a = 2 } })
  raises(function() db:commit() end, "sqlite.exec: cannot commit - no transaction is active")
end)
