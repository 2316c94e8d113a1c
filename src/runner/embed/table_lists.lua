-- The list extensions of the table library (loaded right after table.lua, into the same
-- table): stack and queue operations, padding and splicing, random picks, keys, replacing,
-- walking and sorting several lists by the first.

local type, pairs, ipairs, next, select = type, pairs, ipairs, next, select
local T = table
local sort, insert, remove = T.sort, T.insert, T.remove
local floor, max, min = math.floor, math.max, math.min
local deep_copy = T.deep_copy

local function is_table(t)
  return type(t) == "table"
end

local function is_function(f)
  return type(f) == "function"
end

local function is_index(k)
  return type(k) == "number" and k >= 1 and k % 1 == 0
end

function T.push(t, ...)
  if not is_table(t) then
    return 0
  end
  local count = 0
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    if v == nil then
      break
    end
    t[#t + 1] = v
    count = count + 1
  end
  return count
end

function T.pop(t)
  if not is_table(t) or #t == 0 then
    return nil
  end
  return remove(t)
end

function T.shift(t)
  if not is_table(t) or #t == 0 then
    return nil
  end
  return remove(t, 1)
end

function T.unshift(t, ...)
  if not is_table(t) then
    return 0
  end
  local count = select("#", ...)
  for i = count, 1, -1 do
    insert(t, 1, (select(i, ...)))
  end
  return #t
end

-- A positive size pads on the right, a negative one on the left, up to |size| elements; a
-- list already that long is copied unchanged (nothing is cut off).
function T.pad(t, size, value)
  if not is_table(t) then
    return {}
  end
  local out = deep_copy(t)
  local n = #out
  if type(size) ~= "number" then
    return out
  end
  if size > n then
    for i = n + 1, size do
      out[i] = value
    end
  elseif -size > n then
    local extra = -size - n
    for i = n, 1, -1 do
      out[i + extra] = out[i]
    end
    for i = 1, extra do
      out[i] = value
    end
  end
  return out
end

function T.splice(t, offset, length, ...)
  if not is_table(t) then
    return {}, {}
  end
  local out = deep_copy(t)
  local n = #out
  offset = offset or 1
  if offset < 0 then
    offset = n + offset + 1
  end
  offset = max(1, min(offset, n + 1))
  if length == nil then
    length = n - offset + 1
  elseif length < 0 then
    length = max(0, n - offset + length + 1)
  end
  local removed = {}
  for _ = 1, min(length, n - offset + 1) do
    removed[#removed + 1] = remove(out, offset)
  end
  for i = 1, select("#", ...) do
    insert(out, offset + i - 1, (select(i, ...)))
  end
  return removed, out
end

-- The random functions draw from math.random when they are called: the state's generator.
function T.shuffle(t)
  if not is_table(t) then
    return t
  end
  local out = deep_copy(t)
  local random = math.random
  for i = #out, 2, -1 do
    local j = random(i)
    out[i], out[j] = out[j], out[i]
  end
  return out
end

function T.rand(t, num_keys)
  num_keys = num_keys or 1
  if not is_table(t) or #t == 0 or num_keys <= 0 then
    return nil
  end
  local random = math.random
  if num_keys == 1 then
    return random(#t)
  end
  local candidates = {}
  for i = 1, #t do
    candidates[i] = i
  end
  local drawn = {}
  for _ = 1, min(num_keys, #t) do
    drawn[#drawn + 1] = remove(candidates, random(#candidates))
  end
  sort(drawn)
  return drawn
end

function T.key_exists(key, t)
  if not is_table(t) or key == nil then
    return false
  end
  return t[key] ~= nil
end

function T.key_first(t)
  if not is_table(t) then
    return nil
  end
  if #t > 0 then
    return 1
  end
  return (next(t))
end

function T.key_last(t)
  if not is_table(t) then
    return nil
  end
  if #t > 0 then
    return #t
  end
  local last
  for k in pairs(t) do
    last = k
  end
  return last
end

function T.is_list(t)
  if not is_table(t) then
    return false
  end
  local count = 0
  for k in pairs(t) do
    count = count + 1
    if not is_index(k) or k > count then
      return false
    end
  end
  return true
end

function T.combine(keys, values)
  local out = {}
  if not is_table(keys) or not is_table(values) then
    return out
  end
  for i = 1, min(#keys, #values) do
    out[keys[i]] = values[i]
  end
  return out
end

function T.replace(t, ...)
  if not is_table(t) then
    return {}
  end
  local out = deep_copy(t)
  for i = 1, select("#", ...) do
    local r = select(i, ...)
    if is_table(r) then
      for k, v in pairs(r) do
        out[k] = v
      end
    end
  end
  return out
end

local function replace_into(target, r)
  for k, v in pairs(r) do
    if is_table(v) and is_table(target[k]) then
      replace_into(target[k], v)
    else
      target[k] = v
    end
  end
end

function T.replace_recursive(t, ...)
  if not is_table(t) then
    return {}
  end
  local out = deep_copy(t)
  for i = 1, select("#", ...) do
    local r = select(i, ...)
    if is_table(r) then
      replace_into(out, r)
    end
  end
  return out
end

function T.walk(t, callback, user_data)
  if not is_table(t) or not is_function(callback) then
    return t
  end
  for k, v in pairs(t) do
    t[k] = callback(v, k, user_data)
  end
  return t
end

function T.walk_recursive(t, callback, user_data)
  if not is_table(t) or not is_function(callback) then
    return t
  end
  for k, v in pairs(t) do
    if is_table(v) then
      T.walk_recursive(v, callback, user_data)
    else
      t[k] = callback(v, k, user_data)
    end
  end
  return t
end

function T.multisort(...)
  local first = ...
  if select("#", ...) == 0 or not is_table(first) then
    return
  end
  local lists = {}
  for i = 1, select("#", ...) do
    local l = select(i, ...)
    if is_table(l) then
      lists[#lists + 1] = l
    end
  end
  local order = {}
  for i = 1, #first do
    order[i] = i
  end
  sort(order, function(a, b)
    for _, l in ipairs(lists) do
      local x, y = l[a], l[b]
      if x ~= y then
        return x < y
      end
    end
    return a < b
  end)
  for _, l in ipairs(lists) do
    local before = deep_copy(l)
    for j = 1, #first do
      l[j] = before[order[j]]
    end
  end
end
