-- Page layout shared by the example routes: require "layout".
local layout = {}

local escapes = { ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;", ['"'] = "&quot;", ["'"] = "&#39;" }

-- HTML-escapes any value's text form.
function layout.escape(value)
  return (tostring(value):gsub("[&<>\"']", escapes))
end

local nav = {
  { "/", "Home" },
  { "/users/42", "A user" },
  { "/guestbook", "Guestbook" },
  { "/dashboard", "Dashboard" },
  { "/api/status", "JSON API" },
  { "/docs/anything/below", "Docs" },
}

-- Wraps a page body (already escaped HTML) in the site's layout.
function layout.page(title, body)
  local links = {}
  for _, item in ipairs(nav) do
    links[#links + 1] = string.format('<a href="%s">%s</a>', item[1], item[2])
  end
  return table.concat({
    "<!doctype html>",
    '<html lang="en"><head><meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    "<title>", layout.escape(title), " · Quillmire</title>",
    '<link rel="stylesheet" href="/public/style.css">',
    '<link rel="icon" href="/public/logo.svg">',
    "</head><body>",
    '<header><img src="/public/logo.svg" alt="" width="32" height="32"><span>Quillmire</span>',
    "<nav>", table.concat(links, " "), "</nav></header>",
    "<main><h1>", layout.escape(title), "</h1>", body, "</main>",
    "<footer>Served by Quillmire · Lua handlers on LuaJIT</footer>",
    "</body></html>",
  })
end

return layout
