-- GET /: the home page, with the latest guestbook entries.
local layout = require "layout"
local users = require "users"
local entries = require "entries"

return layout.page("Welcome", render([[
<p class="lead">A small guestbook run by Lua handlers. Every page here is a Lua file under
<code>routes/</code>; copy this directory to start a site of your own.</p>
{{ if not user then }}
<p><a class="button" href="/signup">Sign up</a> or <a href="/login">log in</a> to write in the
guestbook and share files.</p>
{{ end }}
<h2>Latest entries</h2>
{{ if #latest == 0 then }}
<p class="muted">No entries yet.</p>
{{ else }}
<ul class="entries">
{{ for _, e in ipairs(latest) do }}
  <li><p class="message">{{ e.message }}</p>
  <p class="meta">by <a href="/users/{{ e.user_id }}">{{ e.author }}</a> · {{ os.date("!%Y-%m-%d %H:%M", e.created_at) }} UTC</p></li>
{{ end }}
</ul>
{{ end }}
<h2>How it is made</h2>
<table class="routes">
<tr><th><code>routes/GET.lua</code></th><td>this page</td></tr>
<tr><th><code>routes/signup/</code>, <code>login/</code>, <code>logout/</code></th><td>accounts: Argon2id password hashes in SQLite, a new session ID at log-in</td></tr>
<tr><th><code>routes/(members)/middleware.lua</code></th><td>sends visitors who are not logged in to the log-in page</td></tr>
<tr><th><code>routes/(members)/guestbook/</code></th><td>entries with create, edit and delete, every form with a CSRF token</td></tr>
<tr><th><code>routes/(members)/files/</code></th><td>uploads kept in the file area</td></tr>
<tr><th><code>routes/api/entries/</code></th><td>the JSON API</td></tr>
<tr><th><code>routes/users/[id]/GET.lua</code></th><td>a member's page, from the path parameter <code>id</code></td></tr>
<tr><th><code>routes/docs/index.lua</code></th><td>every method at <code>/docs</code> and below</td></tr>
<tr><th><code>libs/layout.lua</code></th><td>the layout every page shares</td></tr>
</table>
]], { user = users.current(), latest = entries.list(5) }))
