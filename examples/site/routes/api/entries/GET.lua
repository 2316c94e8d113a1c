-- GET /api/entries: the guestbook as JSON, newest first.
local api = require "api"
local entries = require "entries"

local list = {}
for i, e in ipairs(entries.list()) do list[i] = entries.public(e) end
return api.json(200, { entries = list, count = #list })
