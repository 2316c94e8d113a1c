-- GET /users/:id: a member's page; the id comes from the [id] directory.
local layout = require "layout"
local forms = require "forms"
local users = require "users"
local entries = require "entries"

local id = forms.id(ctx.params.id)
local user = id and users.find(id)
if not user then
  return layout.status(404, "No such user", "There is no member with this number.")
end

return layout.page(user.name, render([[
<p>Member since {{ os.date("!%Y-%m-%d", user.created_at) }}, {{ count }} guestbook
{{ count == 1 and "entry" or "entries" }}.</p>
<p class="muted">This page was found through the parameter directory <code>[id]</code>:
<code>ctx.params.id = {{ id }}</code>.</p>
]], { user = user, count = entries.count_by(user.id), id = ctx.params.id }))
