-- GET /guestbook: the form, the flash message of the last post, and this session's entries.
local layout = require "layout"

local parts = {}
local notice = ctx.session.flash.notice
if notice then
  parts[#parts + 1] = '<p class="flash">' .. layout.escape(notice) .. "</p>"
end

parts[#parts + 1] = [[
<form method="post" action="/guestbook">
  <label>Name <input name="name" required maxlength="40"></label>
  <label>Message <textarea name="message" required maxlength="200"></textarea></label>
  <button type="submit">Sign the guestbook</button>
</form>]]

local entries = ctx.session.data.entries or {}
if #entries == 0 then
  parts[#parts + 1] = "<p>No entries yet in this session.</p>"
else
  parts[#parts + 1] = "<ul class=\"entries\">"
  for i = #entries, 1, -1 do
    local e = entries[i]
    parts[#parts + 1] = "<li><strong>" .. layout.escape(e.name) .. "</strong>: " .. layout.escape(e.message) .. "</li>"
  end
  parts[#parts + 1] = "</ul>"
end

return send_html(layout.page("Guestbook", table.concat(parts)))
