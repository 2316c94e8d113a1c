-- The page layout every HTML route shares: navigation, the account links, this request's flash
-- messages and the page itself. require "layout".
local users = require "users"

local layout = {}

local NAV = {
  { href = "/", label = "Home" },
  { href = "/guestbook", label = "Guestbook" },
  { href = "/files", label = "Files" },
  { href = "/dashboard", label = "Dashboard" },
  { href = "/docs", label = "Docs" },
}

-- Flash kinds in the order they are shown.
local KINDS = { "success", "info", "warning", "error" }

-- {{ }} escapes what it prints; only `body`, HTML the route built with render, uses {{{ }}}.
local PAGE = [[
<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="csrf-token" content="{{ token }}">
<title>{{ title }} · Quillmire</title>
<link rel="stylesheet" href="/public/style.css">
<link rel="icon" href="/public/logo.svg">
<script src="/public/app.js" defer></script>
</head>
<body>
<header class="top">
  <a class="brand" href="/"><img src="/public/logo.svg" alt="" width="32" height="32"><span>Quillmire</span></a>
  <nav aria-label="Main">
  {{ for _, item in ipairs(nav) do }}
    <a href="{{ item.href }}"{{ if item.current then }} aria-current="page"{{ end }}>{{ item.label }}</a>
  {{ end }}
  </nav>
  <div class="account">
  {{ if user then }}
    <a class="who" href="/users/{{ user.id }}">{{ user.name }}</a>
    <form method="post" action="/logout" class="inline">{{{ csrf }}}<button type="submit" class="link" id="logout">Log out</button></form>
  {{ else }}
    <a href="/login">Log in</a>
    <a class="button" href="/signup">Sign up</a>
  {{ end }}
  </div>
</header>
<main>
{{ for _, f in ipairs(flashes) do }}
  <p class="flash flash-{{ f.kind }}" role="status">{{ f.text }}</p>
{{ end }}
<h1>{{ title }}</h1>
{{{ body }}}
</main>
<footer>Served by Quillmire · Lua handlers on LuaJIT</footer>
</body>
</html>
]]

-- The nav entry a path belongs to: "/" only for the home page itself, the others for their
-- first segment, so /guestbook/3/edit still lights up "Guestbook".
local function isCurrent(href, path)
  if href == "/" then return path == "/" end
  return path == href or path:sub(1, #href + 1) == href .. "/"
end

-- The whole HTML page around `body` (HTML made by the route, its user input escaped).
function layout.page(title, body)
  local nav = {}
  for i, item in ipairs(NAV) do
    nav[i] = { href = item.href, label = item.label, current = isCurrent(item.href, ctx.path) }
  end
  local flashes = {}
  for _, kind in ipairs(KINDS) do
    local text = session_get_flash(kind)
    if text then flashes[#flashes + 1] = { kind = kind, text = text } end
  end
  -- Inline scripts and styles are not allowed: an injected tag would do nothing.
  http_set_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'")
  http_set_header("X-Content-Type-Options", "nosniff")
  local csrf = csrf_field()
  return send_html(render(PAGE, {
    title = title, body = body, nav = nav, flashes = flashes, user = users.current(),
    csrf = csrf, token = session_get("_csrf_token"),
  }))
end

-- A page with a status other than 200 (404, 403) and a short explanation.
function layout.status(code, title, text)
  http_set_status(code)
  return layout.page(title, render("<p>{{ text }}</p><p><a href=\"/\">Back to the home page</a></p>", { text = text }))
end

return layout
