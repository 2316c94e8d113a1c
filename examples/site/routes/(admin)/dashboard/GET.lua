-- GET /dashboard: inside the (admin) group, so its middleware ran first.
local layout = require "layout"

local rows = {}
for _, key in ipairs({ "method", "path", "host" }) do
  rows[#rows + 1] = "<tr><th>" .. key .. "</th><td>" .. layout.escape(ctx[key]) .. "</td></tr>"
end

-- Header names arrive as the client sent them; sort them without regard to case. The cookie
-- header carries the HttpOnly session id, which a page must not hand to scripts.
local names = {}
for name in pairs(ctx.headers) do names[#names + 1] = name end
table.sort(names, function(a, b) return a:lower() < b:lower() end)
local headers = {}
for _, name in ipairs(names) do
  local value = name:lower() == "cookie" and "<em>(not shown)</em>" or layout.escape(ctx.headers[name])
  headers[#headers + 1] = "<tr><th>" .. layout.escape(name) .. "</th><td>" .. value .. "</td></tr>"
end

return send_html(layout.page("Dashboard", table.concat({
  "<p>Section: <strong>", layout.escape(section), "</strong> (set by the group's middleware).</p>",
  "<h2>Request</h2><table>", table.concat(rows), "</table>",
  "<h2>Headers</h2><table>", table.concat(headers), "</table>",
})))
