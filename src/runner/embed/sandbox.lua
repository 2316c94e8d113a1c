-- The executor: runs one handler inside a coroutine with the request context and a fresh
-- response table, so that exit() (a yield) can end the handler from any depth.

function __execute(script_func, ctx, response)
  __ctx = ctx
  __response = response
  _G.ctx = ctx

  local co = coroutine.create(function()
    return script_func()
  end)
  local ok, result = coroutine.resume(co)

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
  coroutine.yield("__EXIT__")
end
