-- Cookie functions. cookie_set queues a cookie table in __response.cookies, sent as one
-- Set-Cookie header each once the handler has finished without an error; cookie_get reads the
-- request's cookies.

local type, tostring = type, tostring

local NO_OPTIONS = {}

-- Options: path (default "/"), domain, secure and http_only (both on unless false), expires
-- (seconds to live; a negative number deletes the cookie, nothing or 0 makes a cookie that
-- lasts as long as the browser session).
function cookie_set(name, value, options)
  local o = type(options) == "table" and options or NO_OPTIONS
  if value == nil then
    value = ""
  elseif type(value) == "number" then
    value = tostring(value)
  end
  local c = {
    name = name,
    value = value,
    path = o.path or "/",
    domain = o.domain,
    secure = o.secure ~= false,
    http_only = o.http_only ~= false,
  }
  local expires = o.expires
  if type(expires) == "number" then
    if expires > 0 then
      c.max_age = expires
    elseif expires < 0 then
      -- The host sends Max-Age=0 with an Expires date in the past.
      c.max_age = -1
    end
  end
  local list = __response.cookies
  if list == nil then
    list = {}
    __response.cookies = list
  end
  list[#list + 1] = c
end

function cookie_get(name)
  local c = __ctx._request_cookies
  return c and c[name]
end

-- Path and domain must be those the cookie was set with, or the browser keeps it.
function cookie_delete(name, path, domain)
  cookie_set(name, "", { expires = -1, path = path or "/", domain = domain })
end
