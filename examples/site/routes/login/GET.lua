-- GET /login: the log-in form.
local layout = require "layout"

return layout.page("Log in", render([[
<form method="post" action="/login" class="card">
  {{{ csrf_field() }}}
  <label>Name <input name="name" autocomplete="username" required></label>
  <label>Password <input type="password" name="password" autocomplete="current-password" required></label>
  <button type="submit">Log in</button>
</form>
<p>New here? <a href="/signup">Sign up</a>.</p>
]]))
