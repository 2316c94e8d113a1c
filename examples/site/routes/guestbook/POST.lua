-- POST /guestbook: store the entry in the session, flash a notice, redirect (post/redirect/get).

-- A form field as trimmed text: a repeated field arrives as a list (the first one counts), and
-- anything that is not text counts as empty.
local function field(value)
  if type(value) == "table" then value = value[1] end
  if type(value) ~= "string" then return "" end
  return (value:gsub("^%s+", ""):gsub("%s+$", ""))
end

-- At most `limit` characters, cut on a UTF-8 character boundary (the form's maxlength counts
-- characters, and a byte cut could leave half a character behind).
local function clip(text, limit)
  local count, cut = 0, 0
  for start, char in text:gmatch("()([%z\1-\127\194-\244][\128-\191]*)") do
    count = count + 1
    if count > limit then break end
    cut = start + #char - 1
  end
  return text:sub(1, cut)
end

local form = ctx.form or {}
local name = clip(field(form.name), 40)
local message = clip(field(form.message), 200)

if name == "" or message == "" then
  __response.flash.notice = "Please give both a name and a message."
  http_redirect("/guestbook", 303)
end

-- A session holds 4 KiB encoded and a larger change is dropped whole (the entry and the flash
-- with it), so keep the last five entries and, for long texts, fewer.
local entries = ctx.session.data.entries or {}
entries[#entries + 1] = { name = name, message = message }
local function size()
  local total = 0
  for _, e in ipairs(entries) do total = total + #e.name + #e.message end
  return total
end
while #entries > 5 or size() > 2500 do table.remove(entries, 1) end

__response.session.entries = entries
__response.flash.notice = "Thanks, " .. name .. "! Your message was saved."
http_redirect("/guestbook", 303)
