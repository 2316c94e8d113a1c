-- GET /users/:id: a path parameter from the [id] directory.
local layout = require "layout"

local id = ctx.params.id
if not id:match("^%d+$") then
  http_set_status(404)
  return send_html(layout.page("No such user", "<p>User ids are numbers.</p>"))
end

return send_html(layout.page("User " .. id, table.concat({
  "<p>This page was found through the parameter directory <code>[id]</code>; ",
  "the handler read <code>ctx.params.id = ", layout.escape(id), "</code>.</p>",
  '<p><a href="/users/', tonumber(id) + 1, '">Next user</a></p>',
})))
