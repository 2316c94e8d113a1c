-- Runs before every handler in the (admin) group; the group adds no path segment.
-- A top-level local declared here is visible to the handler after it.
local section = "Administration"
http_set_header("X-Section", section)
http_set_header("Cache-Control", "no-store")
