-- Session and flash functions. They read the request's view of the session in __ctx.session and
-- queue their changes in __response.session and __response.flash; the host applies the queue
-- to the stored session once the handler has finished without an error, so a failing handler
-- changes nothing.

local type, pairs, setmetatable = type, pairs, setmetatable

local DELETE = "__DELETE__"

local function view()
  return __ctx.session
end

local function view_data()
  local s = __ctx.session
  return s and s.data
end

local function queue(field)
  local q = __response[field]
  if q == nil then
    q = {}
    __response[field] = q
  end
  return q
end

-- Setting nil removes the key, in this request's view and in the stored session alike.
function session_set(key, value)
  if value == nil then
    value = DELETE
  end
  queue("session")[key] = value
  local d = view_data()
  if d then
    if value == DELETE then
      d[key] = nil
    else
      d[key] = value
    end
  end
end

function session_get(key)
  local d = view_data()
  if d == nil then
    return nil
  end
  return d[key]
end

function session_id()
  local s = view()
  return s and s.id
end

function session_get_all()
  local copy = {}
  local d = view_data()
  if d then
    for k, v in pairs(d) do
      copy[k] = v
    end
  end
  return copy
end

function session_delete(key)
  queue("session")[key] = DELETE
  local d = view_data()
  if d then
    d[key] = nil
  end
end

-- Discards the changes queued so far (a pending session_regenerate stays asked for).
function session_clear()
  local q = __response.session
  __response.session = { __clear_all = true, __regenerate = q and q.__regenerate }
  local d = view_data()
  if d then
    for k in pairs(d) do
      d[k] = nil
    end
  end
end

-- Gives the session a new ID when the request ends: data and flash messages move to the new
-- ID, the old one is deleted from the store and the response carries the new cookie. Call it
-- whenever the session's privileges change (log-in, log-out), so that an ID someone planted
-- in the browser beforehand is worthless afterwards. session_id() keeps returning the old ID
-- until the request ends.
function session_regenerate()
  queue("session").__regenerate = true
end

function session_flash(key, value)
  queue("flash")[key] = value
end

local function carried_flash()
  local s = __ctx.session
  return s and s.flash
end

function session_get_flash(key)
  local q = __response.flash
  if q then
    local v = q[key]
    if v ~= nil then
      return v
    end
  end
  local f = carried_flash()
  if f then
    return f[key]
  end
  return nil
end

function session_has_flash(key)
  return session_get_flash(key) ~= nil
end

function session_get_all_flash()
  local all = {}
  local f = carried_flash()
  if f then
    for k, v in pairs(f) do
      all[k] = v
    end
  end
  local q = __response.flash
  if q then
    for k, v in pairs(q) do
      all[k] = v
    end
  end
  return all
end

-- The request-local flash table, _current_flash, belongs to the request that made it: the
-- weak slot remembers that request's context, and a table made for another one is ignored.
local flash_owner = setmetatable({}, { __mode = "v" })

local function flash_now_table(create)
  local ctx = __ctx
  local t = _current_flash
  if t ~= nil and flash_owner[1] == ctx then
    return t
  end
  if not create then
    return nil
  end
  t = {}
  _current_flash = t
  flash_owner[1] = ctx
  return t
end

function session_flash_now(key, value)
  flash_now_table(true)[key] = value
end

function session_get_flash_now(key)
  local t = flash_now_table(false)
  return t and t[key]
end

function flash_message(kind, message) session_flash(kind, message) end

function flash_success(message) session_flash("success", message) end
function flash_error(message) session_flash("error", message) end
function flash_warning(message) session_flash("warning", message) end
function flash_info(message) session_flash("info", message) end

function get_flash_success() return session_get_flash("success") end
function get_flash_error() return session_get_flash("error") end
function get_flash_warning() return session_get_flash("warning") end
function get_flash_info() return session_get_flash("info") end

function has_flash_success() return session_has_flash("success") end
function has_flash_error() return session_has_flash("error") end
function has_flash_warning() return session_has_flash("warning") end
function has_flash_info() return session_has_flash("info") end

function redirect_with_flash(url, kind, message, status)
  session_flash(kind or "info", message)
  http_redirect(url, status)
end

function redirect_with_success(url, message, status) redirect_with_flash(url, "success", message, status) end
function redirect_with_error(url, message, status) redirect_with_flash(url, "error", message, status) end
