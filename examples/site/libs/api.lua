-- JSON answers for the routes under /api: require "api".
local api = {}

-- json_encode writes an empty list as [] (the host's encoder would write {}), which is what
-- a client reading `entries` expects.
function api.json(status, value)
  http_set_status(status)
  return send_json(json_encode(value))
end

-- An error answer: {"error": "..."} with its status.
function api.error(status, message)
  return api.json(status, { error = message })
end

return api
