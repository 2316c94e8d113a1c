-- GET /users/:id: a path parameter from the [id] directory.
local layout = require "layout"

-- Ids are whole numbers of up to 15 digits, so that id + 1 is still exact in a Lua number.
local id = ctx.params.id
if not id:match("^%d+$") or #id > 15 then
  http_set_status(404)
  return send_html(layout.page("No such user", "<p>User ids are numbers of up to 15 digits.</p>"))
end
local number = tonumber(id)

return send_html(layout.page("User " .. string.format("%d", number), table.concat({
  "<p>This page was found through the parameter directory <code>[id]</code>; ",
  "the handler read <code>ctx.params.id = ", layout.escape(id), "</code>.</p>",
  '<p><a href="/users/', string.format("%d", number + 1), '">Next user</a></p>',
})))
