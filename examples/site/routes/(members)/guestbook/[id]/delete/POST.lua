-- POST /guestbook/:id/delete: remove one of your own entries.
csrf_validate()
local layout = require "layout"
local entries = require "entries"
local forms = require "forms"

local entry = entries.owned(forms.id(ctx.params.id), member)
if not entry then
  return layout.status(404, "No such entry", "You have no guestbook entry with this number.")
end
entries.delete(entry.id)
redirect_with_success("/guestbook", "Your entry was deleted.", 303)
