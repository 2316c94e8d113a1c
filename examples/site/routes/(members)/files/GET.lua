-- GET /files: the upload form and the files stored so far.
local layout = require "layout"
local uploads = require "uploads"

return layout.page("Files", render([[
<form method="post" action="/files" enctype="multipart/form-data" class="card" id="upload-form">
  {{{ csrf_field() }}}
  <label>A file (up to 1 MiB) <input type="file" name="file" required></label>
  <button type="submit">Upload</button>
</form>
{{ if #files == 0 then }}
<p class="muted">No files yet.</p>
{{ else }}
<table class="files" id="files">
<tr><th>Name</th><th>Size</th><th>Stored</th></tr>
{{ for _, f in ipairs(files) do }}
<tr><td><a href="/files/{{ url_encode(f.name) }}">{{ f.name }}</a></td><td>{{ f.size }} bytes</td><td>{{ f.time }}</td></tr>
{{ end }}
</table>
{{ end }}
]], { files = uploads.list() }))
