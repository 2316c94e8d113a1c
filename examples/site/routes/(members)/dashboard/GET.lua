-- GET /dashboard: what the server saw of this request. `member` comes from the group's
-- middleware, which ran first.
local layout = require "layout"

local request = {}
for _, key in ipairs({ "method", "path", "host", "remote_addr" }) do
  request[#request + 1] = { name = key, value = ctx[key] }
end

-- Header names arrive as the client sent them; sort them without regard to case. The cookie
-- header carries the HttpOnly session ID, which a page must not hand to scripts.
local headers = {}
for name, value in pairs(ctx.headers) do
  headers[#headers + 1] = { name = name, value = name:lower() == "cookie" and "(not shown)" or value }
end
table.sort(headers, function(a, b) return a.name:lower() < b.name:lower() end)

return layout.page("Dashboard", render([[
<p>Signed in as <strong>{{ member.name }}</strong> (set by the group's middleware).</p>
<h2>Request</h2>
<table>{{ for _, r in ipairs(request) do }}<tr><th>{{ r.name }}</th><td>{{ r.value }}</td></tr>{{ end }}</table>
<h2>Headers</h2>
<table>{{ for _, h in ipairs(headers) do }}<tr><th>{{ h.name }}</th><td>{{ h.value }}</td></tr>{{ end }}</table>
]], { member = member, request = request, headers = headers }))
