-- POST /guestbook/:id: save the edited entry.
csrf_validate()
local layout = require "layout"
local entries = require "entries"
local forms = require "forms"

local entry = entries.owned(forms.id(ctx.params.id), member)
if not entry then
  return layout.status(404, "No such entry", "You have no guestbook entry with this number.")
end
local ok, err = entries.update(entry.id, forms.text(ctx.form.message))
if not ok then
  redirect_with_error("/guestbook/" .. entry.id .. "/edit", err, 303)
end
redirect_with_success("/guestbook", "Your entry was updated.", 303)
