-- Case tables for the script libraries. A case file calls
--   cases("json_encode", { {"empty", {}, "[]"}, {name = "nested", ...}, ... }, function(c) ... end)
-- or test("one thing", function() ... end); the check function receives each case table in turn.
-- Every case starts with a fresh request: __ctx and __response as a handler would see them
-- (new_request(overrides) makes another one inside a case). A failure is reported with the
-- case file's line, the group and the case; the driver reads the report that run() returns.

local H = {}
local groups = {}
local case_file

local function is_array(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  for i = 1, n do
    if t[i] == nil then return false end
  end
  return true
end

-- A readable, deterministic text of a value: keys sorted, strings quoted.
local function dump(v, seen)
  local tv = type(v)
  if tv == "string" then return string.format("%q", v) end
  if tv ~= "table" then return tostring(v) end
  seen = seen or {}
  if seen[v] then return "<cycle>" end
  seen[v] = true
  local parts = {}
  if is_array(v) then
    for i = 1, #v do parts[#parts + 1] = dump(v[i], seen) end
  else
    local keys = {}
    for k in pairs(v) do keys[#keys + 1] = k end
    table.sort(keys, function(a, b)
      if type(a) == type(b) and (type(a) == "number" or type(a) == "string") then return a < b end
      return type(a) < type(b)
    end)
    for _, k in ipairs(keys) do
      local key = type(k) == "string" and k:match("^[%a_][%w_]*$") and k or "[" .. dump(k, seen) .. "]"
      parts[#parts + 1] = key .. " = " .. dump(v[k], seen)
    end
  end
  seen[v] = nil
  return "{" .. table.concat(parts, ", ") .. "}"
end
H.dump = dump

local function deep_equal(a, b, seen)
  if a == b then return true end
  if type(a) ~= "table" or type(b) ~= "table" then
    -- NaN equals NaN here: a case that expects NaN says so.
    return type(a) == "number" and type(b) == "number" and a ~= a and b ~= b
  end
  seen = seen or {}
  if seen[a] == b then return true end
  seen[a] = b
  for k, v in pairs(a) do
    if not deep_equal(v, b[k], seen) then return false end
  end
  for k in pairs(b) do
    if a[k] == nil then return false end
  end
  return true
end
H.deep_equal = deep_equal

local function fail(msg, level)
  error(msg, (level or 1) + 2)
end

-- Assertions. Each raises at its caller's line.
function eq(got, want, what)
  if not deep_equal(got, want) then
    fail((what and what .. ": " or "") .. "expected " .. dump(want) .. ", got " .. dump(got))
  end
end

function ne(got, unwanted, what)
  if deep_equal(got, unwanted) then
    fail((what and what .. ": " or "") .. "expected anything but " .. dump(unwanted))
  end
end

function ok(v, what)
  if not v then fail(what or ("expected a true value, got " .. dump(v))) end
  return v
end

function near(got, want, eps, what)
  eps = eps or 1e-9
  if type(got) ~= "number" or math.abs(got - want) > eps then
    fail((what and what .. ": " or "") .. "expected " .. tostring(want) .. " within " .. tostring(eps) .. ", got " .. dump(got))
  end
end

-- Runs fn, which must raise; when pattern is given the message must contain it (plain text).
-- Returns the message.
function raises(fn, pattern, ...)
  local okay, err = pcall(fn, ...)
  if okay then fail("expected an error" .. (pattern and (" containing " .. dump(pattern)) or "")) end
  local msg = tostring(err)
  if type(err) == "table" then msg = dump(err) end
  if pattern and not msg:find(pattern, 1, true) then
    fail("expected an error containing " .. dump(pattern) .. ", got " .. dump(msg))
  end
  return msg
end

-- A fresh request: the context a handler sees (overrides replace top-level keys) and an empty
-- response table.
function new_request(overrides)
  local ctx = {
    method = "GET", path = "/", host = "localhost",
    headers = {}, params = {}, form = {}, query = {}, cookies = {}, session = {}, env = {},
  }
  for k, v in pairs(overrides or {}) do ctx[k] = v end
  __ctx = ctx
  ctx_ = ctx
  __response = { status = 200, headers = {}, cookies = {}, metadata = {}, session = {}, flash = {} }
  return __ctx, __response
end

-- Runs fn as a handler runs: in a coroutine on a fresh request (see new_request), so that exit()
-- ends fn only. Returns what the handler returned, the response table, and whether it exited.
function handle(fn, overrides)
  new_request(overrides)
  local response = __response
  local co = coroutine.create(fn)
  local okay, result = coroutine.resume(co)
  if not okay then error(result, 0) end
  local exited = coroutine.status(co) == "suspended" and result == "__EXIT__"
  if exited then result = nil end
  return result, response, exited
end

function cases(name, list, check)
  assert(type(name) == "string", "cases: a group name is required")
  assert(type(list) == "table", "cases: a list of cases is required")
  assert(type(check) == "function", "cases: a check function is required")
  groups[#groups + 1] = { name = name, list = list, check = check }
end

function test(name, fn)
  cases(name, { { name } }, function() fn() end)
end

-- The innermost frame in the case file: where a failure belongs.
local function position_in_case_file()
  for level = 3, 60 do
    local info = debug.getinfo(level, "Sl")
    if not info then break end
    if info.source == "@" .. case_file and info.currentline and info.currentline > 0 then
      return info.currentline
    end
  end
end

local function label(c, i)
  local n = c.name or c[1]
  if type(n) == "string" then return "case " .. i .. " " .. string.format("%q", n) end
  return "case " .. i
end

-- Runs every registered case; returns the number of cases run and the failure texts.
function H.run(file)
  case_file = file
  local count, failures = 0, {}
  for _, g in ipairs(groups) do
    for i, c in ipairs(g.list) do
      count = count + 1
      new_request()
      local line
      local okay, err = xpcall(function() g.check(c) end, function(e)
        line = position_in_case_file()
        if type(e) == "table" then return dump(e) end
        return tostring(e)
      end)
      if not okay then
        -- A message raised in the case file loses its position: the report leads with it.
        local msg = err
        local prefix = file .. ":"
        if msg:sub(1, #prefix) == prefix then msg = msg:gsub("^[^:]*:%d+: ", "", 1) end
        failures[#failures + 1] = string.format("%s:%s: %s [%s]: %s", file, line or "?", g.name, label(c, i), msg)
      end
    end
  end
  return count, failures
end

return H
