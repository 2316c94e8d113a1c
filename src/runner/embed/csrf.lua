-- Cross-site request forgery protection: a random token kept in the session, written into every
-- form by csrf_field() and required back by csrf_validate() (as the form field _csrf_token, or
-- the header X-CSRF-Token or CSRF-Token) before a request may change anything.

local type, pairs, error = type, pairs, error
local format, lower, byte, gsub = string.format, string.lower, string.byte, string.gsub
local bor, bxor = bit.bor, bit.bxor

local KEY = "_csrf_token"

function csrf_generate()
  local token = generate_token(32)
  if type(token) ~= "string" or token == "" then
    error("csrf_generate: no token could be made", 2)
  end
  session_set(KEY, token)
  return token
end

local ENTITIES = { ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;", ['"'] = "&#34;", ["'"] = "&#39;" }

local function escape(s)
  local f = html_special_chars
  if f then
    return f(s)
  end
  return (gsub(s, "[&<>\"']", ENTITIES))
end

-- A session value that cannot be a token (empty, not text) is replaced: csrf_validate would
-- refuse every form carrying it.
function csrf_field()
  local token = session_get(KEY)
  if type(token) ~= "string" or token == "" then
    token = csrf_generate()
  end
  return format('<input type="hidden" name="_csrf_token" value="%s" />', escape(token))
end

-- Compares every byte of the expected token whatever the presented one holds, so the time taken
-- tells nothing about how much of a guess was right.
local function same(presented, expected)
  local n = #expected
  local diff = #presented == n and 0 or 1
  for i = 1, n do
    diff = bor(diff, bxor(byte(presented, i) or 256, byte(expected, i)))
  end
  return diff == 0
end

-- A request header by name in any case: exactly as given first, then any spelling of it.
local function header(headers, name)
  local v = headers[name]
  if v ~= nil then
    return v
  end
  for k, value in pairs(headers) do
    if type(k) == "string" and #k == #name and lower(k) == name then
      return value
    end
  end
  return nil
end

local function presented_token()
  local ctx = __ctx
  local form = ctx._request_form
  local v = form and form[KEY]
  if v == nil then
    -- A multipart form reaches the script only as the parsed form.
    local parsed = ctx.form
    v = type(parsed) == "table" and parsed[KEY] or nil
  end
  if v == nil then
    local headers = ctx._request_headers or ctx.headers
    if type(headers) == "table" then
      v = header(headers, "x-csrf-token")
      if v == nil then
        v = header(headers, "csrf-token")
      end
    end
  end
  return v
end

-- A refused request changes nothing: whatever the handler queued before the check (session
-- values, flash messages, cookies) is dropped with it.
local function refuse()
  __response.status = 403
  __response.session = {}
  __response.flash = {}
  __response.cookies = {}
  exit()
end

function csrf_validate()
  local s = __ctx.session
  local expected = s and s.data and s.data[KEY]
  if type(expected) ~= "string" or expected == "" then
    return refuse()
  end
  local presented = presented_token()
  if type(presented) ~= "string" or not same(presented, expected) then
    return refuse()
  end
  return true
end
