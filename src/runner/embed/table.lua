-- The table library with everyday extensions. The extensions are built first and the standard
-- functions copied in afterwards, so a standard function keeps its name (table.sort is the
-- standard in-place sort). "Lists" are walked with ipairs, "tables" with pairs.

local type, pairs, ipairs, next, select, tostring, tonumber = type, pairs, ipairs, next, select, tostring, tonumber
local std = table
local sort, insert, remove = std.sort, std.insert, std.remove
local lower, gmatch = string.lower, string.gmatch
local floor, max, min = math.floor, math.max, math.min

local T = {}

local function is_table(t)
  return type(t) == "table"
end

local function is_function(f)
  return type(f) == "function"
end

local function is_index(k)
  return type(k) == "number" and k >= 1 and k % 1 == 0
end

local function list_contains(t, value)
  for _, v in ipairs(t) do
    if v == value then
      return true
    end
  end
  return false
end

-- Copies keep the shape of what they copy: a table reached twice, or inside itself, is
-- copied once.
local function copy(obj, copies)
  if type(obj) ~= "table" then
    return obj
  end
  local done = copies[obj]
  if done then
    return done
  end
  local out = {}
  copies[obj] = out
  for k, v in pairs(obj) do
    out[k] = copy(v, copies)
  end
  return out
end

function T.deep_copy(obj)
  return copy(obj, {})
end
local deep_copy = T.deep_copy

function T.unique(t)
  local out, seen, n = {}, {}, 0
  if not is_table(t) then
    return out
  end
  for _, v in ipairs(t) do
    if not seen[v] then
      seen[v] = true
      n = n + 1
      out[n] = v
    end
  end
  return out
end

function T.intersect(t1, ...)
  local out = {}
  if not is_table(t1) then
    return out
  end
  local others = { ... }
  local count = select("#", ...)
  for i = 1, count do
    if not is_table(others[i]) then
      return {}
    end
  end
  for _, v in ipairs(t1) do
    local everywhere = true
    for i = 1, count do
      if not list_contains(others[i], v) then
        everywhere = false
        break
      end
    end
    if everywhere then
      out[#out + 1] = v
    end
  end
  return out
end

function T.diff(t1, ...)
  local out = {}
  if not is_table(t1) then
    return out
  end
  local others = { ... }
  local count = select("#", ...)
  for _, v in ipairs(t1) do
    local found = false
    for i = 1, count do
      if is_table(others[i]) and list_contains(others[i], v) then
        found = true
        break
      end
    end
    if not found then
      out[#out + 1] = v
    end
  end
  return out
end

function T.contains(t, value)
  if not is_table(t) then
    return false
  end
  return list_contains(t, value)
end

function T.find(t, value)
  if not is_table(t) then
    return nil
  end
  for k, v in pairs(t) do
    if v == value then
      return k
    end
  end
  return nil
end

-- Entries under list positions are appended (renumbered); others keep their keys.
local function store(out, k, v)
  if v == nil then
    return
  end
  if is_index(k) then
    out[#out + 1] = v
  else
    out[k] = v
  end
end

function T.filter(t, func)
  local out = {}
  if not is_table(t) or not is_function(func) then
    return out
  end
  for k, v in pairs(t) do
    if func(v, k) then
      store(out, k, v)
    end
  end
  return out
end

function T.map(t, func)
  local out = {}
  if not is_table(t) or not is_function(func) then
    return out
  end
  for k, v in pairs(t) do
    store(out, k, func(v, k))
  end
  return out
end

function T.reduce(t, func, initial)
  if not is_table(t) or not is_function(func) then
    return initial
  end
  local acc = initial
  for k, v in pairs(t) do
    if acc == nil then
      acc = v
    else
      acc = func(acc, v, k)
    end
  end
  return acc
end

function T.chunk(t, size)
  local out = {}
  if not is_table(t) or type(size) ~= "number" or size <= 0 then
    return out
  end
  local current = {}
  for _, v in ipairs(t) do
    current[#current + 1] = v
    if #current == size then
      out[#out + 1] = current
      current = {}
    end
  end
  if #current > 0 then
    out[#out + 1] = current
  end
  return out
end

function T.column(t, column_key, index_key)
  local out = {}
  if not is_table(t) or column_key == nil then
    return out
  end
  for _, row in ipairs(t) do
    if is_table(row) and row[column_key] ~= nil then
      if index_key ~= nil and row[index_key] ~= nil then
        out[row[index_key]] = row[column_key]
      else
        out[#out + 1] = row[column_key]
      end
    end
  end
  return out
end

function T.merge(...)
  local out = {}
  for i = 1, select("#", ...) do
    local t = select(i, ...)
    if is_table(t) then
      for k, v in pairs(t) do
        if is_index(k) then
          out[#out + 1] = v
        else
          out[k] = v
        end
      end
    end
  end
  return out
end

function T.flip(t)
  local out = {}
  if not is_table(t) then
    return out
  end
  for k, v in pairs(t) do
    local tv = type(v)
    if tv == "string" or tv == "number" then
      out[v] = k
    end
  end
  return out
end

function T.keys(t)
  local out, n = {}, 0
  if not is_table(t) then
    return out
  end
  for k in pairs(t) do
    n = n + 1
    out[n] = k
  end
  return out
end

function T.values(t)
  local out, n = {}, 0
  if not is_table(t) then
    return out
  end
  for _, v in pairs(t) do
    n = n + 1
    out[n] = v
  end
  return out
end

function T.sum(t)
  local total = 0
  if not is_table(t) then
    return 0
  end
  for _, v in pairs(t) do
    if type(v) == "number" then
      total = total + v
    end
  end
  return total
end

function T.product(t)
  if not is_table(t) then
    return 0
  end
  local total, any = 1, false
  for _, v in pairs(t) do
    if type(v) == "number" then
      total = total * v
      any = true
    end
  end
  return any and total or 0
end

function T.count_values(t)
  local out = {}
  if not is_table(t) then
    return out
  end
  for _, v in pairs(t) do
    local tv = type(v)
    if tv == "string" or tv == "number" then
      out[v] = (out[v] or 0) + 1
    end
  end
  return out
end

function T.range(start, stop, step)
  local out = {}
  if type(start) ~= "number" then
    return out
  end
  if stop == nil then
    start, stop = 1, start
  end
  step = step or 1
  if step == 0 or (step > 0 and start > stop) or (step < 0 and start < stop) then
    return out
  end
  -- Each element computed from the start, so that fractional steps do not drift.
  local i = 0
  while true do
    local v = start + i * step
    if (step > 0 and v > stop) or (step < 0 and v < stop) then
      break
    end
    i = i + 1
    out[i] = v
  end
  return out
end

function T.fill(start_index, count, value)
  local out = {}
  if type(start_index) ~= "number" or type(count) ~= "number" or count < 0 then
    return out
  end
  for i = 0, count - 1 do
    out[start_index + i] = value
  end
  return out
end

function T.reverse(t)
  local out = {}
  if not is_table(t) then
    return out
  end
  local n = #t
  for i = n, 1, -1 do
    out[n - i + 1] = t[i]
  end
  return out
end

function T.max(t)
  if not is_table(t) or #t == 0 then
    return nil
  end
  local best = t[1]
  for i = 2, #t do
    if best < t[i] then
      best = t[i]
    end
  end
  return best
end

function T.min(t)
  if not is_table(t) or #t == 0 then
    return nil
  end
  local best = t[1]
  for i = 2, #t do
    if t[i] < best then
      best = t[i]
    end
  end
  return best
end

function T.all(t, func)
  if not is_table(t) or not is_function(func) then
    return false
  end
  for k, v in pairs(t) do
    if not func(v, k) then
      return false
    end
  end
  return true
end

function T.any(t, func)
  if not is_table(t) or not is_function(func) then
    return false
  end
  for k, v in pairs(t) do
    if func(v, k) then
      return true
    end
  end
  return false
end

function T.is_empty(t)
  if not is_table(t) then
    return true
  end
  return next(t) == nil
end

function T.size(t)
  if not is_table(t) then
    return 0
  end
  local n = 0
  for _ in pairs(t) do
    n = n + 1
  end
  return n
end

function T.slice(t, start, stop)
  local out = {}
  if not is_table(t) then
    return out
  end
  local n = #t
  start = start or 1
  stop = stop or n
  if start < 0 then
    start = n + start + 1
  end
  if stop < 0 then
    stop = n + stop + 1
  end
  start = max(1, min(start, n + 1))
  stop = max(0, min(stop, n))
  for i = start, stop do
    out[#out + 1] = t[i]
  end
  return out
end

for name, fn in pairs(std) do
  T[name] = fn
end

return T
