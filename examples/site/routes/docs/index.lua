-- /docs and every path below it that matches nothing more specific, for every method.
local layout = require "layout"

return send_html(layout.page("Docs", table.concat({
  "<p><code>routes/docs/index.lua</code> answered <code>", layout.escape(ctx.method), " ",
  layout.escape(ctx.path), "</code>.</p>",
  "<p>An <code>index.lua</code> handles every method at its directory and every deeper path ",
  "that no other route claims.</p>",
})))
