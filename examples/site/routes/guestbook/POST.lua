-- POST /guestbook: store the entry in the session, flash a notice, redirect (post/redirect/get).
local name = ctx.form.name or ""
local message = ctx.form.message or ""
name = name:gsub("^%s+", ""):gsub("%s+$", "")
message = message:gsub("^%s+", ""):gsub("%s+$", "")

if name == "" or message == "" then
  __response.flash.notice = "Please give both a name and a message."
  http_redirect("/guestbook", 303)
end

-- Sessions are small (4 KiB encoded): keep the last five entries.
local entries = ctx.session.data.entries or {}
entries[#entries + 1] = { name = name:sub(1, 40), message = message:sub(1, 200) }
while #entries > 5 do table.remove(entries, 1) end

__response.session.entries = entries
__response.flash.notice = "Thanks, " .. name .. "! Your message was saved."
http_redirect("/guestbook", 303)
