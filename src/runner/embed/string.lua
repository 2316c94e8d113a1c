-- The string library with everyday extensions. The extensions are built first and the standard
-- functions copied in afterwards, so a standard function keeps its name. String values keep the
-- standard library as their methods: the extensions are reached through the global string.

local type, tostring, error = type, tostring, error
local std = string
local sub, find, gsub, gmatch, match, rep, upper, lower = std.sub, std.find, std.gsub, std.gmatch, std.match,
  std.rep, std.upper, std.lower
local floor, max, min = math.floor, math.max, math.min
local concat = table.concat

local S = {}

function S.trim(s)
  if type(s) ~= "string" then
    return s
  end
  return (match(s, "^%s*(.-)%s*$"))
end

-- The delimiter is a pattern: magic characters in it act as pattern items.
function S.split(s, delimiter)
  local out = {}
  if type(s) ~= "string" then
    return out
  end
  delimiter = delimiter or ","
  local n = 0
  for piece in gmatch(s .. delimiter, "(.-)" .. delimiter) do
    n = n + 1
    out[n] = piece
  end
  return out
end

function S.starts_with(s, prefix)
  if type(s) ~= "string" or type(prefix) ~= "string" then
    return false
  end
  return sub(s, 1, #prefix) == prefix
end

function S.ends_with(s, suffix)
  if type(s) ~= "string" or type(suffix) ~= "string" then
    return false
  end
  return suffix == "" or sub(s, -#suffix) == suffix
end

function S.pad_left(s, len, char)
  if type(s) ~= "string" or type(len) ~= "number" or #s >= len then
    return s
  end
  return rep(sub(char or " ", 1, 1), len - #s) .. s
end

function S.pad_right(s, len, char)
  if type(s) ~= "string" or type(len) ~= "number" or #s >= len then
    return s
  end
  return s .. rep(sub(char or " ", 1, 1), len - #s)
end

function S.center(s, width, char)
  if type(s) ~= "string" or width <= #s then
    return s
  end
  local c = sub(char or " ", 1, 1)
  local missing = width - #s
  local left = floor(missing / 2)
  return rep(c, left) .. s .. rep(c, missing - left)
end

function S.count(s, substr)
  if type(s) ~= "string" or type(substr) ~= "string" or substr == "" then
    return 0
  end
  local n, pos = 0, 1
  while true do
    local i = find(s, substr, pos, true)
    if not i then
      return n
    end
    n = n + 1
    pos = i + 1
  end
end

function S.capitalize(s)
  if type(s) ~= "string" or s == "" then
    return s
  end
  return upper(sub(s, 1, 1)) .. sub(s, 2)
end

local function title_word(first, rest)
  return upper(first) .. lower(rest)
end

function S.title(s)
  if type(s) ~= "string" then
    return s
  end
  return gsub(s, "(%w)([%w]*)", title_word)
end

function S.insert(s, pos, insert_str)
  if type(s) ~= "string" or type(insert_str) ~= "string" then
    return s
  end
  pos = max(1, min(pos, #s + 1))
  return sub(s, 1, pos - 1) .. insert_str .. sub(s, pos)
end

function S.remove(s, start, length)
  if type(s) ~= "string" or start < 1 or start > #s then
    return s
  end
  return sub(s, 1, start - 1) .. sub(s, start + (length or 1))
end

function S.escape_pattern(s)
  if type(s) ~= "string" then
    return s
  end
  return gsub(s, "[%-%^%$%(%)%%%.%[%]%*%+%?]", "%%%0")
end

-- new is a substitution replacement: "%" in it keeps that meaning.
function S.replace(s, old, new, n)
  if type(s) ~= "string" then
    return s
  end
  if type(old) ~= "string" or old == "" then
    return s, 0
  end
  return gsub(s, (S.escape_pattern(old)), new or "", n or 1)
end

function S.contains(s, substr)
  if type(s) ~= "string" or type(substr) ~= "string" then
    return false
  end
  return find(s, substr, 1, true) ~= nil
end

-- Lines of at most width bytes, each after its prefix, broken after the last white space that
-- fits; a longer word is cut. A line holds at least one character even when the prefix
-- already fills the width, so the walk always advances.
function S.wrap(s, width, indent_first, indent_rest)
  if type(s) ~= "string" or type(width) ~= "number" then
    return s
  end
  indent_first = indent_first or ""
  indent_rest = indent_rest or indent_first
  width = max(1, width)
  local prefix = indent_first
  local lines, n = {}, 0
  local pos, len = 1, #s
  while pos <= len do
    local room = max(1, width - #prefix)
    local stop = min(pos + room - 1, len)
    if stop < len then
      local last_space = match(sub(s, pos, stop), "^.*()%s")
      if last_space then
        stop = pos + last_space - 1
      end
    end
    n = n + 1
    lines[n] = prefix .. sub(s, pos, stop)
    pos = stop + 1
    while sub(s, pos, pos) == " " do
      pos = pos + 1
    end
    prefix = indent_rest
  end
  return concat(lines, "\n")
end

function S.truncate(s, length, ellipsis)
  if type(s) ~= "string" or #s <= length then
    return s
  end
  ellipsis = ellipsis or "..."
  return sub(s, 1, length - #ellipsis) .. ellipsis
end

for name, fn in pairs(std) do
  S[name] = fn
end

return S
