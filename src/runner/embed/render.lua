-- Templates: render (tags holding Lua code, translated into a chunk and run), parse (named
-- placeholders) and iparse (positional placeholders). The last two run no code.
--
-- A template's translation depends on its text alone, so the compiled chunk is kept per state
-- under that text and only its environment is made anew for each call: what a template sees
-- is the same as when it is compiled every time.

local tostring, error, print, loadstring, setfenv, setmetatable, pcall, require, type =
  tostring, error, print, loadstring, setfenv, setmetatable, pcall, require, type
local find, sub, match, format = string.find, string.sub, string.match, string.format
local concat = table.concat
local G = _G

-- The output pieces go into a table made at the size the template's last rendering reached:
-- growing it piece by piece rehashed it about log2(pieces) times per call.
local new_table = (function()
  local ok, tnew = pcall(require, "table.new")
  if ok and type(tnew) == "function" then
    return tnew
  end
  return function()
    return {}
  end
end)()
local piece_counts = setmetatable({}, { __mode = "k" })

local MAX_CACHED = 256
local MAX_CACHED_BYTES = 1024 * 1024
local cache, cached_count, cached_bytes = {}, 0, 0

local control_patterns = {
  "^if%s", "^elseif%s", "^for%s", "^while%s", "^repeat%s*$", "^until%s", "^do%s*$", "^local%s",
  "^function%s", ".*=%s*function%s*%(", ".*then%s*$", ".*do%s*$",
}

local function is_control(code)
  if code == "else" or code == "end" then
    return true
  end
  for i = 1, #control_patterns do
    if find(code, control_patterns[i]) then
      return true
    end
  end
  return false
end

local function trim(s)
  return match(s, "^%s*(.-)%s*$")
end

-- The chunk text of a template (see the tag rules above render).
local function translate(template)
  local lines = { "local _tostring, _escape, _b, _b_i = ..." }
  local n = 1
  local pos, len = 1, #template
  while pos <= len do
    local raw_at = find(template, "{{{", pos, true)
    local esc_at = find(template, "{{", pos, true)
    local at, open, close
    if raw_at and (not esc_at or raw_at <= esc_at) then
      at, open, close = raw_at, 3, "}}}"
    elseif esc_at then
      at, open, close = esc_at, 2, "}}"
    else
      n = n + 1
      lines[n] = "_b_i = _b_i + 1\n_b[_b_i] = " .. format("%q", sub(template, pos))
      break
    end
    if at > pos then
      n = n + 1
      lines[n] = "_b_i = _b_i + 1\n_b[_b_i] = " .. format("%q", sub(template, pos, at - 1))
    end
    pos = at + open
    local close_at = find(template, close, pos, true)
    if not close_at then
      error("Failed to find closing tag at position " .. pos)
    end
    local code = trim(sub(template, pos, close_at - 1))
    n = n + 1
    if is_control(code) then
      lines[n] = "--[[" .. pos .. "]] " .. code
    elseif open == 2 then
      lines[n] = "_b_i = _b_i + 1\n--[[" .. pos .. "]] _b[_b_i] = _escape(_tostring(" .. code .. "))"
    else
      lines[n] = "_b_i = _b_i + 1\n--[[" .. pos .. "]] _b[_b_i] = _tostring(" .. code .. ")"
    end
    pos = close_at + #close
  end
  n = n + 1
  lines[n] = "return _b"
  return concat(lines, "\n")
end

-- The kept chunk makes the template's function: each call renders with a closure of its own,
-- so a template that renders itself (a tree, say) does not swap the environment of the call
-- still running it.
local function compile(template)
  local fn = cache[template]
  if fn then
    return fn
  end
  local code = "return function(...) " .. translate(template) .. "\nend"
  local err
  fn, err = loadstring(code, code)
  if not fn then
    print("Generated code that failed to compile:")
    print(code)
    error(err, 0)
  end
  if cached_count >= MAX_CACHED or cached_bytes + #template > MAX_CACHED_BYTES then
    cache, cached_count, cached_bytes = {}, 0, 0
  end
  if #template <= MAX_CACHED_BYTES then
    cache[template] = fn
    cached_count = cached_count + 1
    cached_bytes = cached_bytes + #template
  end
  return fn
end

-- Names are looked up in env first, then in the globals (also when env holds false).
-- Assignments land in the environment table itself.
local function environment(env)
  return setmetatable({}, {
    __index = function(_, name)
      local v = env[name]
      if v == nil or v == false then
        return G[name]
      end
      return v
    end,
  })
end

function render(template_str, env)
  local make = compile(template_str)
  local fn = make()
  setfenv(fn, environment(env or {}))
  local pieces = fn(G.tostring, G.html_special_chars, new_table(piece_counts[make] or 0, 0), 0)
  piece_counts[make] = #pieces
  return concat(pieces)
end

-- tostring(value or ""), escaped for the double-brace form.
local function placeholder_value(v, escape)
  local s = tostring(v or "")
  if escape then
    return html_special_chars(s)
  end
  return s
end

function parse(template_str, env)
  env = env or {}
  local out, n = {}, 0
  local pos, len = 1, #template_str
  while pos <= len do
    local rs, re, rname = find(template_str, "{{{%s*([%w_]+)%s*}}}", pos)
    local es, ee, ename = find(template_str, "{{%s*([%w_]+)%s*}}", pos)
    local s, e, name, escape
    if rs and (not es or rs <= es) then
      s, e, name, escape = rs, re, rname, false
    elseif es then
      s, e, name, escape = es, ee, ename, true
    else
      n = n + 1
      out[n] = sub(template_str, pos)
      break
    end
    n = n + 1
    out[n] = sub(template_str, pos, s - 1)
    n = n + 1
    out[n] = placeholder_value(env[name], escape)
    pos = e + 1
  end
  return concat(out)
end

function iparse(template_str, values)
  values = values or {}
  local out, n, k = {}, 0, 0
  local pos, len = 1, #template_str
  while pos <= len do
    local rs = find(template_str, "{{{}}}", pos, true)
    local es = find(template_str, "{{}}", pos, true)
    local s, e, escape
    if rs and (not es or rs <= es) then
      s, e, escape = rs, rs + 5, false
    elseif es then
      s, e, escape = es, es + 3, true
    else
      n = n + 1
      out[n] = sub(template_str, pos)
      break
    end
    k = k + 1
    n = n + 1
    out[n] = sub(template_str, pos, s - 1)
    n = n + 1
    out[n] = placeholder_value(values[k], escape)
    pos = e + 1
  end
  return concat(out)
end
