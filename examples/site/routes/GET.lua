-- GET /: the home page.
local layout = require "layout"

local visits = (ctx.session.data.visits or 0) + 1
__response.session.visits = visits

return send_html(layout.page("Welcome", table.concat({
  "<p>This site is a directory. Every page you see is a Lua file under <code>routes/</code>.</p>",
  "<ul>",
  "<li><code>routes/GET.lua</code> answers <code>GET /</code> (this page).</li>",
  "<li><code>routes/users/[id]/GET.lua</code> binds the path parameter <code>id</code>.</li>",
  "<li><code>routes/(admin)/dashboard/GET.lua</code> sits in a group with its own middleware.</li>",
  "<li><code>routes/guestbook/POST.lua</code> takes a form, flashes a message and redirects.</li>",
  "<li><code>routes/api/status/GET.lua</code> returns JSON.</li>",
  "<li><code>routes/docs/index.lua</code> answers every method at <code>/docs</code> and below.</li>",
  "</ul>",
  "<p>You have seen this page <strong>", layout.escape(visits), "</strong> time",
  visits == 1 and "" or "s", " in this session.</p>",
})))
