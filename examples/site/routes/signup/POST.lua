-- POST /signup: create the account and log it in.
csrf_validate()
local users = require "users"
local forms = require "forms"

local user, err = users.create(forms.text(ctx.form.name), forms.raw(ctx.form.password))
if not user then
  redirect_with_error("/signup", err, 303)
end
session_set("user_id", user.id)
-- A new ID for the new rights: an ID planted in the browser beforehand is worth nothing now.
session_regenerate()
redirect_with_success("/guestbook", "Welcome, " .. user.name .. "! Your account is ready.", 303)
