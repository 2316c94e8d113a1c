-- Script-facing encoding and text utilities: HTML escaping, URL encoding, validation,
-- sanitising, a basic cross-site-scripting filter and base64. None of them raises an error of
-- its own: input of the wrong type is passed back or mapped to a neutral value. The host
-- functions they call (__html_special_chars, __base64_encode, ...) are looked up when called:
-- they are registered after this file has run.

local type, tostring, tonumber = type, tostring, tonumber
local gsub, find, match, lower, sub, format, byte, char =
  string.gsub, string.find, string.match, string.lower, string.sub, string.format, string.byte, string.char

function html_special_chars(s)
  if type(s) ~= "string" then
    return s
  end
  -- The host gives a text with nothing to escape back as it is. (A pattern search here first
  -- cost more than the call: character classes are matched by the interpreter, char by char.)
  return __html_special_chars(s)
end

function html_entities(s)
  if type(s) ~= "string" then
    return s
  end
  return __html_entities(s)
end

function html_entity_decode(s)
  if type(s) ~= "string" then
    return s
  end
  -- The ampersand last, so that "&amp;lt;" becomes "&lt;" and not "<".
  s = gsub(s, "&lt;", "<")
  s = gsub(s, "&gt;", ">")
  s = gsub(s, "&quot;", '"')
  s = gsub(s, "&#39;", "'")
  s = gsub(s, "&amp;", "&")
  return s
end

function nl2br(s)
  if type(s) ~= "string" then
    return s
  end
  s = gsub(s, "\r\n", "<br>")
  s = gsub(s, "\n", "<br>")
  s = gsub(s, "\r", "<br>")
  return s
end

local function percent_byte(c)
  return format("%%%02X", byte(c))
end

function url_encode(s)
  if type(s) ~= "string" then
    return s
  end
  s = gsub(s, "\n", "\r\n")
  s = gsub(s, "[^%w %-_%.~]", percent_byte)
  s = gsub(s, " ", "+")
  return s
end

local function hex_byte(h)
  return char(tonumber(h, 16))
end

function url_decode(s)
  if type(s) ~= "string" then
    return s
  end
  s = gsub(s, "+", " ")
  s = gsub(s, "%%(%x%x)", hex_byte)
  return s
end

function is_email(s)
  if type(s) ~= "string" then
    return false
  end
  return find(s, "^[%w%.%%%+%-]+@[%w%.%%%+%-]+%.%w%w%w?%w?$") ~= nil
end

function is_url(s)
  if type(s) ~= "string" then
    return false
  end
  return find(s, "^https?://[%w-_%.%?%.:/%+=&%%]+$") ~= nil
end

function is_ipv4(s)
  if type(s) ~= "string" then
    return false
  end
  local a, b, c, d = match(s, "^(%d%d?%d?)%.(%d%d?%d?)%.(%d%d?%d?)%.(%d%d?%d?)$")
  if not a then
    return false
  end
  return tonumber(a) <= 255 and tonumber(b) <= 255 and tonumber(c) <= 255 and tonumber(d) <= 255
end

function is_int(v)
  local t = type(v)
  if t == "number" then
    -- NaN and the infinities give NaN here.
    return v % 1 == 0
  end
  if t == "string" then
    return find(v, "^-?%d+$") ~= nil
  end
  return false
end

function is_float(v)
  local t = type(v)
  if t == "number" then
    return true
  end
  if t == "string" then
    return find(v, "^-?%d+%.?%d*$") ~= nil
  end
  return false
end

local truthy = { ["1"] = true, ["true"] = true, ["on"] = true, ["yes"] = true }
local falsy = { ["0"] = true, ["false"] = true, ["off"] = true, ["no"] = true }

function is_bool(v)
  local t = type(v)
  if t == "boolean" then
    return true
  end
  if t == "number" then
    return v == 1 or v == 0
  end
  if t == "string" then
    local l = lower(v)
    return truthy[l] == true or falsy[l] == true
  end
  return false
end

function to_bool(v)
  local t = type(v)
  if t == "boolean" then
    return v
  end
  if t == "number" then
    return v == 1
  end
  if t == "string" then
    return truthy[lower(v)] == true
  end
  return false
end

function sanitize_string(s)
  if type(s) ~= "string" then
    return ""
  end
  return html_special_chars(s)
end

local function leading_number(v, pattern)
  local t = type(v)
  if t ~= "string" and t ~= "number" then
    return 0
  end
  local m = match(tostring(v), pattern)
  return m and tonumber(m) or 0
end

function sanitize_int(v)
  return leading_number(v, "^-?%d+")
end

function sanitize_float(v)
  return leading_number(v, "^-?%d+%.?%d*")
end

function sanitize_url(s)
  if type(s) ~= "string" then
    return ""
  end
  s = gsub(s, "[%z\1-\31]", "")
  if is_url(s) then
    return s
  end
  -- A text with a scheme of its own (ftp://x) is not given another one.
  if not find(s, "^%a[%w%+%.%-]*://") and is_url("http://" .. s) then
    return "http://" .. s
  end
  return ""
end

function sanitize_email(s)
  if type(s) ~= "string" then
    return ""
  end
  s = gsub(s, "[^%w!#%$%%&'%*%+%-/=%?%^_{}~@%.%[%]`|]", "")
  if is_email(s) then
    return s
  end
  return ""
end

-- Removed until none is left: taking one out may join its neighbours into another
-- ("javajavascript:script:"). Letters match in either case, as browsers read them.
local xss_patterns = {
  "[oO][nN]%w+%s*=",
  "[jJ][aA][vV][aA][sS][cC][rR][iI][pP][tT]:",
  "[eE][xX][pP][rR][eE][sS][sS][iI][oO][nN]%s*%(",
}

function xss_clean(s)
  if type(s) ~= "string" then
    return s
  end
  s = html_special_chars(s)
  repeat
    local removed = 0
    for i = 1, #xss_patterns do
      local n
      s, n = gsub(s, xss_patterns[i], "")
      removed = removed + n
    end
  until removed == 0
  return s
end

function base64_encode(s)
  if type(s) ~= "string" then
    return s
  end
  return __base64_encode(s)
end

function base64_decode(s)
  if type(s) ~= "string" then
    return s
  end
  return __base64_decode(s)
end
