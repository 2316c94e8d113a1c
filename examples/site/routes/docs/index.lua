-- /docs and every path below it that matches nothing more specific, for every method.
local layout = require "layout"

return layout.page("Docs", render([[
<p><code>routes/docs/index.lua</code> answered <code>{{ method }} {{ path }}</code>.</p>
<p>An <code>index.lua</code> handles every method at its directory and every deeper path
that no other route claims. The guide is the project's README.</p>
]], { method = ctx.method, path = ctx.path }))
