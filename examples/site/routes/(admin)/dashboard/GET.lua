-- GET /dashboard: inside the (admin) group, so its middleware ran first.
local layout = require "layout"

local rows = {}
for _, key in ipairs({ "method", "path", "host" }) do
  rows[#rows + 1] = "<tr><th>" .. key .. "</th><td>" .. layout.escape(ctx[key]) .. "</td></tr>"
end
local headers = {}
for name, value in pairs(ctx.headers) do
  headers[#headers + 1] = "<tr><th>" .. layout.escape(name) .. "</th><td>" .. layout.escape(value) .. "</td></tr>"
end
table.sort(headers)

return send_html(layout.page("Dashboard", table.concat({
  "<p>Section: <strong>", layout.escape(section), "</strong> (set by the group's middleware).</p>",
  "<h2>Request</h2><table>", table.concat(rows), "</table>",
  "<h2>Headers</h2><table>", table.concat(headers), "</table>",
})))
