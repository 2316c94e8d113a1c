-- GET /files/:name: download a stored file. It is sent as an attachment of no particular
-- type, so an uploaded HTML page or script never runs as part of this site.
local layout = require "layout"
local uploads = require "uploads"

local name = uploads.clean_name(ctx.params.name)
if not name or name ~= ctx.params.name or not fs_exists(uploads.path(name)) then
  return layout.status(404, "No such file", "No file of that name is stored.")
end
http_set_header("Content-Disposition", 'attachment; filename="' .. name .. '"')
http_set_header("X-Content-Type-Options", "nosniff")
return send_binary(fs_read(uploads.path(name)))
