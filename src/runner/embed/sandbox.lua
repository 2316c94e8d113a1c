-- The executor: runs one handler inside a coroutine with the request context and a fresh
-- response table, so that exit() (a yield) can end the handler from any depth.

-- Kept locally: handlers share the globals and may replace these.
local co_create, co_resume, co_yield = coroutine.create, coroutine.resume, coroutine.yield
local error, G = error, _G
local type, tostring, pairs, sort, concat = type, tostring, pairs, table.sort, table.concat
local format, gsub, getmetatable = string.format, string.gsub, getmetatable
local traceback, getinfo = debug.traceback, debug.getinfo
-- The executor's own globals are written raw: a handler may have given _G a metatable that
-- refuses new globals (a "strict" module), and that must not break the next request.
local rawset, setfenv = rawset, setfenv

-- Creating a coroutine for every request is a good part of the cost of a small one, so a
-- coroutine whose handler returned runs the next handler too. One that yielded (exit(), or a
-- yield of the handler's own) stays suspended inside that handler and is dropped, like one
-- that failed.
-- The trace of the last failed handler, taken inside its coroutine where the frames still are
-- (after the resume returns, the host's own stack shows nothing of the handler).
local last_trace

-- A readable text for an error value that is not a string: error({code = 7}) would otherwise
-- reach the log as an empty message.
local function value_text(v, depth)
  local t = type(v)
  if t == "string" then return format("%q", v) end
  if t ~= "table" then return tostring(v) end
  local mt = getmetatable(v)
  if type(mt) == "table" and mt.__tostring then return tostring(v) end
  if depth > 1 then return "{...}" end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for i = 1, #keys do
    if i > 8 then parts[#parts + 1] = "..." break end
    local k = keys[i]
    local name = type(k) == "string" and k:match("^[%a_][%w_]*$") and k or "[" .. value_text(k, depth + 1) .. "]"
    parts[#parts + 1] = name .. " = " .. value_text(v[k], depth + 1)
  end
  return "{" .. concat(parts, ", ") .. "}"
end

-- The error value as text, with the position of the raising Lua code in front when the
-- value is not a string (a string carries the position error() gave it).
local function error_text(co, v)
  if type(v) == "string" then return v end
  local text = "error value " .. value_text(v, 0)
  for level = 0, 20 do
    local info = getinfo(co, level, "Sl")
    if not info then break end
    if info.what ~= "C" and (info.currentline or 0) > 0 then
      return info.short_src .. ":" .. info.currentline .. ": " .. text
    end
  end
  return text
end

-- Called by the host after a failed execution: the trace of that failure, once.
function __execute_trace()
  local t = last_trace
  last_trace = nil
  return t
end

local RETURNED = {}
local idle, idle_count = {}, 0

local function worker(script_func)
  while true do
    -- A handler's setfenv(0, t) changed this thread's environment, which functions loaded
    -- later (loadstring, modules) would inherit; every handler starts from the globals.
    setfenv(0, G)
    script_func = co_yield(RETURNED, script_func())
  end
end

function __execute(script_func, ctx, response)
  rawset(G, "__ctx", ctx)
  rawset(G, "__response", response)
  rawset(G, "ctx", ctx)

  local co
  if idle_count > 0 then
    co = idle[idle_count]
    idle[idle_count] = nil
    idle_count = idle_count - 1
  else
    co = co_create(worker)
  end
  local ok, tag, result = co_resume(co, script_func)

  rawset(G, "__ctx", nil)
  rawset(G, "__response", nil)

  if not ok then
    -- The executor's frames are of no interest to whoever reads the trace; the handler is
    -- called by the executor's worker under a name of its own, but it is the route's chunk.
    local trace = gsub(traceback(co, "", 0), "\n[^\n]*sandbox%.lua:[^\n]*", "")
    last_trace = gsub(gsub(trace, "^\n", ""), "in function 'script_func'", "in main chunk")
    -- Level 0: the message already carries whatever position the raising code gave it.
    error(error_text(co, tag), 0)
  end
  if tag == RETURNED then
    if idle_count < 4 then
      idle_count = idle_count + 1
      idle[idle_count] = co
    end
    tag = result
  end
  -- A handler returning the marker ends like one calling exit().
  if tag == "__EXIT__" then
    return nil, response
  end
  return tag, response
end

function exit()
  co_yield("__EXIT__")
end

-- os.exit in a handler would end the whole server, with every other request in flight. Script
-- mode puts the real one back (the host keeps it).
os.exit = function()
  error("os.exit is not available in request handlers (exit() ends the handler)", 2)
end
