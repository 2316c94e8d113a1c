-- POST /api/entries: a new entry from a JSON body {"message": "..."}. Pages call it with the
-- CSRF token in the X-CSRF-Token header (see public/app.js).
local api = require "api"
local users = require "users"
local entries = require "entries"

local member = users.current()
if not member then
  return api.error(401, "log in first")
end
csrf_validate()

local ok, input = pcall(json_native_decode, ctx.body)
if not ok or type(input) ~= "table" then
  return api.error(400, "the body must be a JSON object")
end
local entry, err = entries.create(member.id, input.message)
if not entry then
  return api.error(400, err)
end
http_set_header("Location", "/api/entries/" .. entry.id)
return api.json(201, entries.public(entry))
