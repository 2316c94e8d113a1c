-- Script-facing environment store functions. Reads go to the request's copy of the store
-- (__ctx.env, filled when the request starts); writes go to both that copy and the store.

local type, pairs, error = type, pairs, error

local function ctx_env(create)
  if __ctx == nil then
    return nil
  end
  local e = __ctx.env
  if e == nil and create then
    e = {}
    __ctx.env = e
  end
  return e
end

function env_get(key, default)
  if type(key) ~= "string" then
    error("env_get: key must be a string", 1)
  end
  local e = ctx_env(false)
  if e ~= nil then
    local v = e[key]
    if v ~= nil then
      return v
    end
  end
  return default
end

function env_set(key, value)
  if type(key) ~= "string" then
    error("env_set: key must be a string", 1)
  end
  local e = ctx_env(true)
  if e ~= nil then
    e[key] = value
  end
  return __env_set(key, value)
end

function env_get_all()
  local e = ctx_env(false)
  if e ~= nil then
    local copy = {}
    for k, v in pairs(e) do
      copy[k] = v
    end
    return copy
  end
  return __env_get_all()
end

function env_exists(key)
  if type(key) ~= "string" then
    error("env_exists: key must be a string", 1)
  end
  local e = ctx_env(false)
  if e == nil then
    return false
  end
  return e[key] ~= nil
end

function env_set_many(vars)
  if type(vars) ~= "table" then
    error("env_set_many: vars must be a table", 1)
  end
  local e = ctx_env(true)
  local all_ok = true
  for k, v in pairs(vars) do
    if type(k) ~= "string" then
      error("env_set_many: all keys must be strings", 1)
    end
    if e ~= nil then
      e[k] = v
    end
    if not __env_set(k, v) then
      all_ok = false
    end
  end
  return all_ok
end
