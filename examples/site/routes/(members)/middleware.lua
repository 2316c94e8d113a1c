-- Runs before every handler in the (members) group (the group adds no path segment). A
-- top-level local declared here is visible to the handler after it: `member` is the user.
local member = (require "users").current()
if not member then
  redirect_with_error("/login", "Please log in to see that page.")
end
-- Member pages are nobody else's: no shared cache may keep them.
http_set_header("Cache-Control", "no-store")
