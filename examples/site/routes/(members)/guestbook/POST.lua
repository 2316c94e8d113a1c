-- POST /guestbook: store the entry, flash a notice, redirect (post/redirect/get).
csrf_validate()
local entries = require "entries"
local forms = require "forms"

local entry, err = entries.create(member.id, forms.text(ctx.form.message))
if not entry then
  redirect_with_error("/guestbook", err, 303)
end
redirect_with_success("/guestbook", "Thanks, " .. member.name .. "! Your entry was saved.", 303)
