-- POST /login: check the password, then give the session a new ID.
csrf_validate()
local users = require "users"
local forms = require "forms"

local user = users.authenticate(forms.text(ctx.form.name), forms.raw(ctx.form.password))
if not user then
  redirect_with_error("/login", "Unknown name or wrong password.", 303)
end
session_set("user_id", user.id)
session_regenerate()
redirect_with_success("/guestbook", "Welcome back, " .. user.name .. "!", 303)
