-- JSON for scripts, two ways: json_native_encode / json_native_decode go through the host
-- (sorted members, full escaping, strict parsing); json_encode / json_decode are written in
-- Lua, with json_is_valid and json_pretty_print on top of them.

local type, pairs, tostring, tonumber, error, pcall, select =
  type, pairs, tostring, tonumber, error, pcall, select
local byte, char, sub, find, format, gsub = string.byte, string.char, string.sub, string.find, string.format, string.gsub
local concat, rep = table.concat, string.rep
local floor = math.floor
local huge = math.huge

-- Containers nest at most this deep, as in the host's JSON functions.
local MAX_DEPTH = 100

function json_native_encode(value)
  return __json_marshal(value)
end

function json_native_decode(text)
  if type(text) ~= "string" then
    error("json_decode: expected string, got " .. type(text), 2)
  end
  return __json_unmarshal(text)
end

-- ---- encoding --------------------------------------------------------------------------------

local escapes = { ['"'] = '\\"', ["\\"] = "\\\\", ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t" }
for c = 0, 31 do
  local ch = char(c)
  if not escapes[ch] then
    escapes[ch] = format("\\u%04x", c)
  end
end

local REPLACEMENT = "\239\191\189" -- U+FFFD

-- The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD, so that the
-- output is always a valid JSON text.
local function valid_utf8(s)
  local pos, n, out, last = 1, #s, nil, 1
  while true do
    local i = find(s, "[\128-\255]", pos)
    if not i then
      break
    end
    local c = byte(s, i)
    local len, lo, hi = 0, 0x80, 0xBF
    if c >= 0xC2 and c <= 0xDF then
      len = 2
    elseif c >= 0xE0 and c <= 0xEF then
      len = 3
      if c == 0xE0 then lo = 0xA0 elseif c == 0xED then hi = 0x9F end
    elseif c >= 0xF0 and c <= 0xF4 then
      len = 4
      if c == 0xF0 then lo = 0x90 elseif c == 0xF4 then hi = 0x8F end
    end
    local good = len > 0 and i + len - 1 <= n
    if good then
      local c2 = byte(s, i + 1)
      good = c2 >= lo and c2 <= hi
      for k = i + 2, i + len - 1 do
        local ck = byte(s, k)
        if ck < 0x80 or ck > 0xBF then
          good = false
        end
      end
    end
    if good then
      pos = i + len
    else
      out = out or {}
      out[#out + 1] = sub(s, last, i - 1)
      out[#out + 1] = REPLACEMENT
      last = i + 1
      pos = i + 1
    end
  end
  if not out then
    return s
  end
  out[#out + 1] = sub(s, last)
  return concat(out)
end

local function encode_string(s)
  if find(s, "[%z\1-\31\"\\\128-\255]") then
    if find(s, "[\128-\255]") then
      s = valid_utf8(s)
    end
    s = gsub(s, "[%z\1-\31\"\\]", escapes)
  end
  return '"' .. s .. '"'
end

-- The shortest text that reads back to the same number; whole numbers within the 64-bit
-- integers without an exponent (2^53 stays 9007199254740992), larger ones with one, as parsers
-- refuse integer literals beyond 64 bits. JSON has no NaN or infinities: they become null.
local function encode_number(x)
  if x ~= x or x == huge or x == -huge then
    return "null"
  end
  if x % 1 == 0 then
    -- tostring writes whole numbers below 1e14 digit for digit.
    if x > -1e14 and x < 1e14 then
      return tostring(x)
    end
    if x >= -9223372036854775808 and x < 18446744073709551616 then
      return format("%.0f", x)
    end
  end
  -- tostring gives 14 significant digits, enough for most numbers; more only where needed.
  local s = tostring(x)
  if tonumber(s) ~= x then
    s = format("%.15g", x)
    if tonumber(s) ~= x then
      s = format("%.16g", x)
      if tonumber(s) ~= x then
        s = format("%.17g", x)
      end
    end
  end
  return s
end

local function is_array(t)
  local count = 0
  for k in pairs(t) do
    count = count + 1
    if k ~= count then
      return false
    end
  end
  return true
end

-- The whole text is gathered in one list, joined once at the end.
local encode_into

local function encode_table(t, stack, buf, n)
  if stack[t] then
    error("json_encode: cannot encode a table that contains itself", 0)
  end
  stack[t] = true
  if is_array(t) then
    n = n + 1
    buf[n] = "["
    for i = 1, #t do
      if i > 1 then
        n = n + 1
        buf[n] = ","
      end
      n = encode_into(t[i], stack, buf, n)
    end
    n = n + 1
    buf[n] = "]"
  else
    n = n + 1
    buf[n] = "{"
    local first = true
    for k, v in pairs(t) do
      local tv = type(v)
      if type(k) == "string" and tv ~= "function" and tv ~= "userdata" then
        n = n + 1
        buf[n] = first and encode_string(k) .. ":" or "," .. encode_string(k) .. ":"
        first = false
        n = encode_into(v, stack, buf, n)
      end
    end
    n = n + 1
    buf[n] = "}"
  end
  stack[t] = nil
  return n
end

encode_into = function(v, stack, buf, n)
  local tv = type(v)
  n = n + 1
  if tv == "string" then
    buf[n] = encode_string(v)
  elseif tv == "number" then
    buf[n] = encode_number(v)
  elseif tv == "boolean" then
    buf[n] = v and "true" or "false"
  elseif tv == "table" then
    return encode_table(v, stack, buf, n - 1)
  else
    buf[n] = "null"
  end
  return n
end

local function encode_all(value)
  local buf = {}
  encode_into(value, {}, buf, 0)
  return concat(buf)
end

function json_encode(value)
  local okay, result = pcall(encode_all, value)
  if not okay then
    error(result, 2)
  end
  return result
end

-- ---- decoding --------------------------------------------------------------------------------

local decode_value

local function skip(s, pos)
  local _, e = find(s, "^[ \t\r\n]*", pos)
  return e + 1
end

local simple_escapes = {
  [34] = '"', [92] = "\\", [47] = "/", [98] = "\b", [102] = "\f", [110] = "\n", [114] = "\r", [116] = "\t",
}

local function utf8_char(cp)
  if cp < 0x80 then
    return char(cp)
  elseif cp < 0x800 then
    return char(0xC0 + floor(cp / 0x40), 0x80 + cp % 0x40)
  elseif cp < 0x10000 then
    return char(0xE0 + floor(cp / 0x1000), 0x80 + floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
  end
  return char(0xF0 + floor(cp / 0x40000), 0x80 + floor(cp / 0x1000) % 0x40, 0x80 + floor(cp / 0x40) % 0x40,
    0x80 + cp % 0x40)
end

-- A \uXXXX escape at pos (the backslash); a high surrogate followed by an escaped low one is
-- joined into one character, a surrogate without its partner becomes U+FFFD.
local function unicode_escape(s, pos)
  local hex = sub(s, pos + 2, pos + 5)
  if not find(hex, "^%x%x%x%x$") then
    error("Invalid unicode escape")
  end
  local cp = tonumber(hex, 16)
  local next_pos = pos + 6
  if cp >= 0xD800 and cp <= 0xDBFF then
    local low = sub(s, next_pos, next_pos + 5)
    if find(low, "^\\u[dD][c-fC-F]%x%x$") then
      cp = 0x10000 + (cp - 0xD800) * 0x400 + (tonumber(sub(low, 3), 16) - 0xDC00)
      next_pos = next_pos + 6
    else
      cp = 0xFFFD
    end
  elseif cp >= 0xDC00 and cp <= 0xDFFF then
    cp = 0xFFFD
  end
  return utf8_char(cp), next_pos
end

local function decode_string(s, pos)
  -- pos is just after the opening quote
  local parts, n = nil, 0
  local start = pos
  while true do
    local i = find(s, '["\\]', pos)
    if not i then
      error("Unterminated string")
    end
    if byte(s, i) == 34 then
      if not parts then
        return sub(s, start, i - 1), i + 1
      end
      n = n + 1
      parts[n] = sub(s, pos, i - 1)
      return concat(parts), i + 1
    end
    parts = parts or {}
    n = n + 1
    parts[n] = sub(s, pos, i - 1)
    local c = byte(s, i + 1)
    if c == nil then
      error("Unterminated string escape")
    end
    if c == 117 then -- u
      n = n + 1
      parts[n], pos = unicode_escape(s, i)
    else
      n = n + 1
      parts[n] = simple_escapes[c] or char(c)
      pos = i + 2
    end
  end
end

local function decode_number(s, pos)
  local _, e = find(s, "^-?%d+", pos)
  if not e then
    error("Malformed number")
  end
  local i = e + 1
  if byte(s, i) == 46 then
    _, e = find(s, "^%d+", i + 1)
    if not e then
      error("Malformed number")
    end
    i = e + 1
  end
  local c = byte(s, i)
  if c == 101 or c == 69 then
    _, e = find(s, "^[-+]?%d+", i + 1)
    if not e then
      error("Malformed number")
    end
    i = e + 1
  end
  return tonumber(sub(s, pos, i - 1)), i
end

local function decode_object(s, pos, depth)
  local t = {}
  pos = skip(s, pos + 1)
  if byte(s, pos) == 125 then
    return t, pos + 1
  end
  while true do
    pos = skip(s, pos)
    local c = byte(s, pos)
    if c == nil then
      error("Unterminated object")
    end
    if c ~= 34 then
      error("Expected string key")
    end
    local key
    key, pos = decode_string(s, pos + 1)
    pos = skip(s, pos)
    c = byte(s, pos)
    if c == nil then
      error("Unterminated object")
    end
    if c ~= 58 then
      error("Expected colon")
    end
    t[key], pos = decode_value(s, pos + 1, depth)
    pos = skip(s, pos)
    c = byte(s, pos)
    if c == 125 then
      return t, pos + 1
    elseif c == nil then
      error("Unterminated object")
    elseif c ~= 44 then
      error("Expected comma or closing brace")
    end
    pos = pos + 1
  end
end

local function decode_array(s, pos, depth)
  local t = {}
  pos = skip(s, pos + 1)
  if byte(s, pos) == 93 then
    return t, pos + 1
  end
  local n = 0
  while true do
    n = n + 1
    t[n], pos = decode_value(s, pos, depth)
    pos = skip(s, pos)
    local c = byte(s, pos)
    if c == 93 then
      return t, pos + 1
    elseif c == nil then
      error("Unterminated array")
    elseif c ~= 44 then
      error("Expected comma or closing bracket")
    end
    pos = pos + 1
  end
end

decode_value = function(s, pos, depth)
  pos = skip(s, pos)
  local c = byte(s, pos)
  if c == nil then
    error("Unexpected end of input")
  elseif c == 34 then
    return decode_string(s, pos + 1)
  elseif c == 123 or c == 91 then
    if depth >= MAX_DEPTH then
      error("Nesting deeper than " .. MAX_DEPTH .. " levels")
    end
    if c == 123 then
      return decode_object(s, pos, depth + 1)
    end
    return decode_array(s, pos, depth + 1)
  elseif c == 110 then
    if sub(s, pos, pos + 3) == "null" then
      return nil, pos + 4
    end
  elseif c == 116 then
    if sub(s, pos, pos + 3) == "true" then
      return true, pos + 4
    end
  elseif c == 102 then
    if sub(s, pos, pos + 4) == "false" then
      return false, pos + 5
    end
  elseif c == 45 or (c >= 48 and c <= 57) then
    return decode_number(s, pos)
  end
  error("Unexpected character: " .. char(c))
end

function json_decode(text)
  local value, pos = decode_value(text, 1, 0)
  pos = skip(text, pos)
  if pos <= #text then
    error("Unexpected trailing characters")
  end
  return value
end

function json_is_valid(text)
  if type(text) ~= "string" then
    return false
  end
  return (pcall(json_decode, text))
end

-- ---- pretty printing -------------------------------------------------------------------------

local function pretty(v, level, seen)
  local tv = type(v)
  if tv == "string" then
    return encode_string(v)
  elseif tv == "number" then
    return encode_number(v)
  elseif tv ~= "table" then
    return tostring(v)
  end
  if seen[v] then
    return "{...}"
  end
  seen[v] = true
  local spaces = rep("  ", level)
  local lines = {}
  if is_array(v) then
    for i = 1, #v do
      lines[i] = spaces .. "  " .. pretty(v[i], level + 1, seen)
    end
    return "[\n" .. concat(lines, ",\n") .. "\n" .. spaces .. "]"
  end
  local n = 0
  for k, val in pairs(v) do
    n = n + 1
    lines[n] = spaces .. "  " .. encode_string(tostring(k)) .. ": " .. pretty(val, level + 1, seen)
  end
  return "{\n" .. concat(lines, ",\n") .. "\n" .. spaces .. "}"
end

function json_pretty_print(value)
  if type(value) == "string" then
    value = json_decode(value)
  end
  return pretty(value, 0, {})
end
