-- POST /files: store an uploaded file in the file area.
csrf_validate()
local uploads = require "uploads"

-- A field with several files gives a list; this form sends one.
local file = ctx.form._files and ctx.form._files.file
if type(file) == "table" and file[1] then file = file[1] end

local name, err = uploads.store(file)
if not name then
  redirect_with_error("/files", err, 303)
end
redirect_with_success("/files", "Stored " .. name .. ".", 303)
