-- Connection objects for the script databases. sqlite(name) names a database; its methods run
-- statements through the host functions __sqlite_query, __sqlite_exec and __sqlite_get_one
-- and build the common ones. Values always travel as parameters; table names, where texts and
-- definitions are the script's own SQL text.

-- Kept locally: handlers share the globals and may replace these.
local type, pairs, ipairs, error, pcall, select, next = type, pairs, ipairs, error, pcall, select, next
local tostring, setmetatable = tostring, setmetatable
local format, find, match, sub, gsub, gmatch = string.format, string.find, string.match, string.sub, string.gsub, string.gmatch
local concat = table.concat
local G = _G

local connection_mt = { __index = {} }
local methods = connection_mt.__index

-- A table stays as it is (named or listed values); separate values become a list.
local function normalize_params(params, ...)
  if type(params) == "table" then return params end
  if select("#", ...) > 0 or params ~= nil then return { params, ... } end
  return nil
end

-- The keys of t in the order pairs yields them.
local function keys(t)
  local out, n = {}, 0
  for k in pairs(t) do
    n = n + 1
    out[n] = k
  end
  return out
end

local function trim(s)
  return (gsub(s, "^%s*(.-)%s*$", "%1"))
end

-- Column names from data keys are written into the statement, and data often comes straight
-- from a form: only plain identifiers pass.
local function check_column(method, name)
  if type(name) ~= "string" or not find(name, "^[%a_][%w_]*$") then
    error(format("connection:%s: invalid column name %q", method, tostring(name)), 3)
  end
end

local function host(name)
  -- Looked up at each call: the host functions are registered after this module loads.
  return G[name]
end

function methods:query(query, params, ...)
  if type(query) ~= "string" then error("connection:query: query must be a string", 2) end
  return host("__sqlite_query")(self.db_name, query, normalize_params(params, ...))
end

function methods:exec(query, params, ...)
  if type(query) ~= "string" then error("connection:exec: query must be a string", 2) end
  return host("__sqlite_exec")(self.db_name, query, normalize_params(params, ...))
end

function methods:get_one(query, params, ...)
  if type(query) ~= "string" then error("connection:get_one: query must be a string", 2) end
  return host("__sqlite_get_one")(self.db_name, query, normalize_params(params, ...))
end

-- Placeholder groups for rows of values: one running counter numbers every parameter.
local function value_groups(rows, ncols, params)
  local groups, i = {}, 0
  for r = 1, #rows do
    local row, marks = rows[r], {}
    for c = 1, ncols do
      i = i + 1
      marks[c] = ":p" .. i
      params["p" .. i] = row[c]
    end
    groups[r] = "(" .. concat(marks, ", ") .. ")"
  end
  return groups
end

local function record_groups(records, columns, params)
  local groups, i = {}, 0
  for r = 1, #records do
    local record, marks = records[r], {}
    for c = 1, #columns do
      i = i + 1
      marks[c] = ":p" .. i
      params["p" .. i] = record[columns[c]]
    end
    groups[r] = "(" .. concat(marks, ", ") .. ")"
  end
  return groups
end

function methods:insert(table_name, data, columns)
  if type(data) ~= "table" then error("connection:insert: data must be a table", 2) end
  local params = {}
  if data[1] == nil and next(data) ~= nil then
    local cols = keys(data)
    local marks = {}
    for i = 1, #cols do
      check_column("insert", cols[i])
      marks[i] = ":p" .. i
      params["p" .. i] = data[cols[i]]
    end
    local sql = format("INSERT INTO %s (%s) VALUES (%s)", table_name, concat(cols, ", "), concat(marks, ", "))
    return self:exec(sql, params)
  end
  if type(columns) == "table" and #columns > 0 then
    if type(data[1]) == "table" then
      local groups = value_groups(data, #columns, params)
      return self:exec(format("INSERT INTO %s (%s) VALUES %s", table_name, concat(columns, ", "), concat(groups, ", ")), params)
    end
    if data[1] ~= nil then
      local groups = value_groups({ data }, #columns, params)
      return self:exec(format("INSERT INTO %s (%s) VALUES %s", table_name, concat(columns, ", "), groups[1]), params)
    end
  elseif type(data[1]) == "table" and data[1][1] == nil then
    local cols = keys(data[1])
    if #cols > 0 then
      for i = 1, #cols do check_column("insert", cols[i]) end
      local groups = record_groups(data, cols, params)
      return self:exec(format("INSERT INTO %s (%s) VALUES %s", table_name, concat(cols, ", "), concat(groups, ", ")), params)
    end
  end
  error("connection:insert: invalid data format", 2)
end

function methods:update(table_name, data, where, where_params, ...)
  if type(data) ~= "table" or next(data) == nil then return 0 end
  local params, sets, i = {}, {}, 0
  for k, v in pairs(data) do
    check_column("update", k)
    i = i + 1
    sets[i] = k .. " = :p" .. i
    params["p" .. i] = v
  end
  local sql = format("UPDATE %s SET %s", table_name, concat(sets, ", "))
  if where ~= nil then
    sql = sql .. " WHERE " .. where
    local wp = normalize_params(where_params, ...)
    if wp ~= nil then
      -- Listed values first, in their order, then the rest of the keys.
      local n = #wp
      for j = 1, n do
        i = i + 1
        params["w" .. i] = wp[j]
      end
      for k, v in pairs(wp) do
        if type(k) == "string" then
          params[k] = v
        elseif not (type(k) == "number" and k >= 1 and k <= n and k % 1 == 0) then
          i = i + 1
          params["w" .. i] = v
        end
      end
    end
  end
  return self:exec(sql, params)
end

function methods:delete(table_name, where, params, ...)
  local sql = "DELETE FROM " .. table_name
  if where ~= nil then sql = sql .. " WHERE " .. where end
  return self:exec(sql, normalize_params(params, ...))
end

function methods:exists(table_name, where, params, ...)
  if type(table_name) ~= "string" then error("connection:exists: table_name must be a string", 2) end
  local sql = "SELECT 1 FROM " .. table_name
  if where ~= nil then sql = sql .. " WHERE " .. where end
  sql = sql .. " LIMIT 1"
  local rows = self:query(sql, normalize_params(params, ...))
  return #rows > 0
end

-- "INDEX: name(a, b)" and "UNIQUE INDEX: name(a, b)": the name and the column list, or nil.
local function parse_index(text)
  local name, cols = match(trim(text), "^([^(]*)%((.*)%)%s*$")
  if not name or trim(cols) == "" then return nil end
  local list = {}
  for part in gmatch(cols .. ",", "([^,]*),") do list[#list + 1] = trim(part) end
  return trim(name), list
end

function methods:create_table(table_name, ...)
  local defs, indexes = {}, {}
  for i = 1, select("#", ...) do
    local d = select(i, ...)
    if type(d) == "string" then
      local unique, rest = "", nil
      if sub(d, 1, 13) == "UNIQUE INDEX:" then
        unique, rest = "UNIQUE ", sub(d, 14)
      elseif sub(d, 1, 6) == "INDEX:" then
        rest = sub(d, 7)
      end
      if rest then
        local name, cols = parse_index(rest)
        if name then indexes[#indexes + 1] = { unique, name, cols } end
      else
        defs[#defs + 1] = d
      end
    end
  end
  if #defs == 0 then
    error("connection:create_table: no column definitions specified for table " .. tostring(table_name), 2)
  end
  local statements = { format("CREATE TABLE IF NOT EXISTS %s (%s)", table_name, concat(defs, ", ")) }
  for _, ix in ipairs(indexes) do
    statements[#statements + 1] =
      format("CREATE %sINDEX IF NOT EXISTS %s ON %s (%s)", ix[1], ix[2], table_name, concat(ix[3], ", "))
  end
  return self:exec(concat(statements, ";\n"))
end

-- IMMEDIATE takes the write lock at once: a transaction that read first and wrote later could
-- otherwise fail at its first write when another connection committed meanwhile, without
-- waiting. Until commit or rollback the state keeps this database's connection.
function methods:begin()
  return self:exec("BEGIN IMMEDIATE TRANSACTION")
end

function methods:commit()
  return self:exec("COMMIT")
end

function methods:rollback()
  return self:exec("ROLLBACK")
end

function methods:transaction(callback)
  self:begin()
  local ok, result = pcall(callback, self)
  if ok then
    local committed, err = pcall(self.commit, self)
    if committed then return result end
    -- A commit that failed (a deferred constraint, say) leaves the transaction open.
    pcall(self.rollback, self)
    error(err, 2)
  end
  -- The error may already have ended the transaction; its own message is what matters.
  pcall(self.rollback, self)
  error(result, 2)
end

return function(db_name)
  if type(db_name) ~= "string" then error("sqlite: database name must be a string", 2) end
  return setmetatable({ db_name = db_name }, connection_mt)
end
