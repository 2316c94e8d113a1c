-- GET /guestbook/:id/edit: the form for changing one of your own entries.
local layout = require "layout"
local entries = require "entries"
local forms = require "forms"

local entry = entries.owned(forms.id(ctx.params.id), member)
if not entry then
  return layout.status(404, "No such entry", "You have no guestbook entry with this number.")
end

return layout.page("Edit your entry", render([[
<form method="post" action="/guestbook/{{ e.id }}" class="card" id="edit-form">
  {{{ csrf_field() }}}
  <label>Your message <textarea name="message" required maxlength="500">{{ e.message }}</textarea></label>
  <button type="submit">Save</button>
</form>
<p><a href="/guestbook">Back to the guestbook</a></p>
]], { e = entry }))
