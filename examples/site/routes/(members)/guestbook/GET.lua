-- GET /guestbook: the entries, the form for a new one, and the same through the JSON API.
local layout = require "layout"
local entries = require "entries"

return layout.page("Guestbook", render([[
<form method="post" action="/guestbook" class="card" id="entry-form">
  {{{ csrf_field() }}}
  <label>Your message <textarea name="message" required maxlength="500"></textarea></label>
  <button type="submit">Sign the guestbook</button>
</form>

{{ if #list == 0 then }}
<p class="muted" id="no-entries">No entries yet. Be the first.</p>
{{ end }}
<ul class="entries" id="entries">
{{ for _, e in ipairs(list) do }}
  <li id="entry-{{ e.id }}">
    <p class="message">{{ e.message }}</p>
    <p class="meta">by <a href="/users/{{ e.user_id }}">{{ e.author }}</a> ·
      {{ os.date("!%Y-%m-%d %H:%M", e.created_at) }} UTC{{ if e.updated_at then }} · edited{{ end }}</p>
    {{ if e.user_id == member.id then }}
    <div class="actions">
      <a href="/guestbook/{{ e.id }}/edit">Edit</a>
      <form method="post" action="/guestbook/{{ e.id }}/delete" class="inline">
        {{{ csrf_field() }}}<button type="submit" class="link danger">Delete</button>
      </form>
    </div>
    {{ end }}
  </li>
{{ end }}
</ul>

<h2>Through the JSON API</h2>
<p>This form is sent by <code>public/app.js</code> with <code>fetch</code> as JSON to
<code>POST /api/entries</code>, with the page's CSRF token in the <code>X-CSRF-Token</code> header.</p>
<form class="card" id="api-form">
  <label>Message <input name="message" maxlength="500"></label>
  <button type="submit">Send as JSON</button>
  <output id="api-result" aria-live="polite"></output>
</form>
]], { list = entries.list(), member = member }))
