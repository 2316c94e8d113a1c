-- The sorting extensions of the table library (loaded right after table.lua, into the same
-- table): sorts by value, by key and in natural order. Each sorts in place and returns the table.

local type, tostring, tonumber = type, tostring, tonumber
local T = table
local sort = T.sort
local lower, gmatch = string.lower, string.gmatch
local min = math.min

local function is_table(t)
  return type(t) == "table"
end

local function is_function(f)
  return type(f) == "function"
end

function T.rsort(t)
  if not is_table(t) then
    return t
  end
  sort(t, function(a, b)
    return a > b
  end)
  return t
end

function T.usort(t, compare)
  if not is_table(t) or not is_function(compare) then
    return t
  end
  sort(t, compare)
  return t
end

-- A new table with the same keys and values, its keys put in the order less gives them.
local function sorted_copy(t, less)
  local keys = T.keys(t)
  sort(keys, less)
  local out = {}
  for _, k in ipairs(keys) do
    out[k] = t[k]
  end
  return out
end

function T.asort(t)
  if not is_table(t) then
    return t
  end
  return sorted_copy(t, function(a, b)
    return t[a] < t[b]
  end)
end

function T.arsort(t)
  if not is_table(t) then
    return t
  end
  return sorted_copy(t, function(a, b)
    return t[a] > t[b]
  end)
end

function T.ksort(t)
  if not is_table(t) then
    return t
  end
  return sorted_copy(t, function(a, b)
    return a < b
  end)
end

function T.krsort(t)
  if not is_table(t) then
    return t
  end
  return sorted_copy(t, function(a, b)
    return a > b
  end)
end

function T.uasort(t, compare)
  if not is_table(t) or not is_function(compare) then
    return t
  end
  return sorted_copy(t, function(a, b)
    return compare(t[a], t[b])
  end)
end

function T.uksort(t, compare)
  if not is_table(t) or not is_function(compare) then
    return t
  end
  return sorted_copy(t, compare)
end

-- Natural order: a text is cut into chunks, each run of digits (as its number) and the run of
-- other characters after it; texts compare chunk by chunk, numbers before texts where the
-- kinds differ, and with fewer chunks first. Texts equal by those rules (every text without
-- digits, for one) are put in byte order, so that the order is total.
local function chunks_of(text)
  local list, n = {}, 0
  for digits, rest in gmatch(text, "(%d+)([^%d]*)") do
    n = n + 1
    list[n] = tonumber(digits)
    if rest ~= "" then
      n = n + 1
      list[n] = rest
    end
  end
  return list
end

local function natural_sort(t, fold)
  local cache = {}
  local function key(v)
    local text
    if fold and type(v) == "string" then
      text = lower(v)
    else
      text = tostring(v)
    end
    local entry = cache[text]
    if not entry then
      entry = { text = text, chunks = chunks_of(text) }
      cache[text] = entry
    end
    return entry
  end
  sort(t, function(a, b)
    local ka, kb = key(a), key(b)
    local ca, cb = ka.chunks, kb.chunks
    for i = 1, min(#ca, #cb) do
      local x, y = ca[i], cb[i]
      local tx, ty = type(x), type(y)
      if tx ~= ty then
        return tx == "number"
      end
      if x ~= y then
        return x < y
      end
    end
    if #ca ~= #cb then
      return #ca < #cb
    end
    return ka.text < kb.text
  end)
  return t
end

function T.natsort(t)
  if not is_table(t) then
    return t
  end
  return natural_sort(t, false)
end

function T.natcasesort(t)
  if not is_table(t) then
    return t
  end
  return natural_sort(t, true)
end
