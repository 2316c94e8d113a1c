-- GET /api/entries/:id: one entry, or 404 with an error object.
local api = require "api"
local entries = require "entries"
local forms = require "forms"

local id = forms.id(ctx.params.id)
local entry = id and entries.find(id)
if not entry then
  return api.error(404, "no entry " .. ctx.params.id)
end
return api.json(200, entries.public(entry))
