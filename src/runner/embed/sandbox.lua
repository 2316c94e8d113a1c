-- The executor: runs one handler inside a coroutine with the request context and a fresh
-- response table, so that exit() (a yield) can end the handler from any depth.

-- Kept locally: handlers share the globals and may replace these.
local co_create, co_resume, co_yield = coroutine.create, coroutine.resume, coroutine.yield
local error, G = error, _G

function __execute(script_func, ctx, response)
  __ctx = ctx
  __response = response
  G.ctx = ctx

  local co = co_create(function()
    return script_func()
  end)
  local ok, result = co_resume(co)

  __ctx = nil
  __response = nil

  if not ok then
    -- Level 0: the message already carries whatever position the raising code gave it.
    error(result, 0)
  end
  if result == "__EXIT__" then
    return { nil, response }
  end
  return { result, response }
end

function exit()
  co_yield("__EXIT__")
end
