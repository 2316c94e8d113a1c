-- The README's examples. A block headed by a file of the example site ("-- examples/site/...")
-- must be a piece of that file, line for line; every other Lua block runs as written, as a
-- handler, and its `expression --> value` lines are checked.

local root = QUILLMIRE_SOURCE_DIR

local function read(path)
  local f = assert(io.open(path, "rb"))
  local text = f:read("*a")
  f:close()
  return text
end

local function lines(text)
  local out = {}
  for l in (text .. "\n"):gmatch("(.-)\r?\n") do out[#out + 1] = l end
  return out
end

-- The fenced blocks: language, line number of the first line, lines.
local blocks = {}
do
  local current
  for n, l in ipairs(lines(read(root .. "/README.md"))) do
    if current then
      if l:match("^```%s*$") then
        blocks[#blocks + 1] = current
        current = nil
      else
        current.lines[#current.lines + 1] = l
      end
    else
      local lang = l:match("^```(%w+)")
      if lang then current = { lang = lang, line = n + 1, lines = {}, name = "README.md:" .. (n + 1) } end
    end
  end
  assert(current == nil, "README.md: a code block is not closed")
end

local excerpts, runnable = {}, {}
for _, b in ipairs(blocks) do
  local file = (b.lines[1] or ""):match("^%-%- (examples/site/%S+)$") or (b.lines[1] or ""):match("^// (examples/site/%S+)$")
  if file then
    b.file = file
    excerpts[#excerpts + 1] = b
  elseif b.lang == "lua" then
    runnable[#runnable + 1] = b
  end
end

cases("README blocks are there", { { "excerpts and runnable blocks" } }, function()
  ok(#excerpts >= 10, "excerpts of the example site: " .. #excerpts)
  ok(#runnable >= 10, "runnable blocks: " .. #runnable)
end)

-- The excerpt's lines (after the heading) appear one after another somewhere in the file.
cases("README excerpts are the example site's code", excerpts, function(b)
  local ok_read, text = pcall(read, root .. "/" .. b.file)
  ok(ok_read, b.name .. ": no file " .. b.file)
  local file, want = lines(text), { unpack(b.lines, 2) }
  ok(#want > 0, b.name .. ": an empty excerpt")
  local found = false
  for start = 1, #file - #want + 1 do
    local i = 1
    while i <= #want and file[start + i - 1] == want[i] do i = i + 1 end
    if i > #want then found = true break end
  end
  ok(found, b.name .. ": not a piece of " .. b.file)
end)

local TOKEN = "guide-token"

-- A request as a handler on the example site sees it, with a session that holds a CSRF token
-- the form also carries.
local function request()
  return {
    params = { name = "Ada" },
    form = { _csrf_token = TOKEN, text = "Buy milk" },
    session = { id = "guide", data = { _csrf_token = TOKEN }, flash = {} },
  }
end

-- `expression --> value` becomes a check; every line keeps its README line number.
local function chunk(b)
  -- Handlers see the request as the global ctx (the runner sets it; the harness sets __ctx).
  local out = { "local ctx = __ctx" }
  for i = 2, b.line - 1 do out[i] = "" end
  for _, l in ipairs(b.lines) do
    local expr, value = l:match("^(.-)%s+%-%->%s+(.+)$")
    if expr then
      out[#out + 1] = string.format("eq(%s, %s, %q)", expr, value, l)
    else
      out[#out + 1] = l
    end
  end
  return table.concat(out, "\n")
end

cases("README examples run", runnable, function(b)
  local fn, err = loadstring(chunk(b), "@README.md")
  ok(fn, err)
  handle(fn, request())
end)
