-- The executor: runs one handler inside a coroutine with the request context and a fresh
-- response table, so that exit() (a yield) can end the handler from any depth.

-- Kept locally: handlers share the globals and may replace these.
local co_create, co_resume, co_yield = coroutine.create, coroutine.resume, coroutine.yield
local error, G = error, _G

-- Creating a coroutine for every request is a good part of the cost of a small one, so a
-- coroutine whose handler returned runs the next handler too. One that yielded (exit(), or a
-- yield of the handler's own) stays suspended inside that handler and is dropped, like one
-- that failed.
local RETURNED = {}
local idle, idle_count = {}, 0

local function worker(script_func)
  while true do
    script_func = co_yield(RETURNED, script_func())
  end
end

function __execute(script_func, ctx, response)
  __ctx = ctx
  __response = response
  G.ctx = ctx

  local co
  if idle_count > 0 then
    co = idle[idle_count]
    idle[idle_count] = nil
    idle_count = idle_count - 1
  else
    co = co_create(worker)
  end
  local ok, tag, result = co_resume(co, script_func)

  __ctx = nil
  __response = nil

  if not ok then
    -- Level 0: the message already carries whatever position the raising code gave it.
    error(tag, 0)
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
    return { nil, response }
  end
  return { tag, response }
end

function exit()
  co_yield("__EXIT__")
end

-- os.exit in a handler would end the whole server, with every other request in flight. Script
-- mode puts the real one back (the host keeps it).
os.exit = function()
  error("os.exit is not available in request handlers (exit() ends the handler)", 2)
end
