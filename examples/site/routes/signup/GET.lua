-- GET /signup: the sign-up form.
local layout = require "layout"

return layout.page("Sign up", render([[
<form method="post" action="/signup" class="card">
  {{{ csrf_field() }}}
  <label>Name <input name="name" autocomplete="username" required minlength="3" maxlength="32"
    pattern="[A-Za-z0-9_\-]+" title="letters, digits, - and _"></label>
  <label>Password <input type="password" name="password" autocomplete="new-password" required minlength="8"></label>
  <button type="submit">Create account</button>
</form>
<p>Already a member? <a href="/login">Log in</a>.</p>
]]))
