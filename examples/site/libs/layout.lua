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

-- The nav entry a path belongs to: "/" only for the home page itself, the others for their
-- first segment, so /users/43 and /docs/a/b still light up "A user" and "Docs".
local function isCurrent(href, path)
  if href == "/" then return path == "/" end
  local section = href:match("^/[^/]+")
  return path == section or path:sub(1, #section + 1) == section .. "/"
end

-- Wraps a page body (already escaped HTML) in the site's layout. The current request's path,
-- read from __ctx, marks the nav entry of the page being shown.
function layout.page(title, body)
  local path = type(__ctx) == "table" and __ctx.path or ""
  local links = {}
  for _, item in ipairs(nav) do
    local current = isCurrent(item[1], path) and ' aria-current="page"' or ""
    links[#links + 1] = string.format('<a href="%s"%s>%s</a>', item[1], current, item[2])
  end
  return table.concat({
    "<!doctype html>",
    '<html lang="en"><head><meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    "<title>", layout.escape(title), " · Quillmire</title>",
    '<link rel="stylesheet" href="/public/style.css">',
    '<link rel="icon" href="/public/logo.svg">',
    "</head><body>",
    '<header><a class="brand" href="/"><img src="/public/logo.svg" alt="" width="32" height="32">',
    "<span>Quillmire</span></a>",
    "<nav>", table.concat(links, " "), "</nav></header>",
    "<main><h1>", layout.escape(title), "</h1>", body, "</main>",
    "<footer>Served by Quillmire · Lua handlers on LuaJIT</footer>",
    "</body></html>",
  })
end

return layout
