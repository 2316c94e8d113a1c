-- The /page route of bench/site for nginx+lua: the same 2 KB page with its 20-item loop, built
-- as an nginx+lua handler would without a template engine, the values escaped the same way.
local concat, format, gsub, tostring = table.concat, string.format, string.gsub, tostring
local entities = { ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;", ['"'] = "&#34;", ["'"] = "&#39;" }
local function esc(v)
  return (gsub(tostring(v), "[&<>\"']", entities))
end

local footer = {}
for i = 1, 6 do
  footer[i] = "<p>Quillmire benchmark page: a plain footer with static text, repeated to bring the page to its size.</p>"
end
footer = "<footer>" .. concat(footer) .. "</footer>\n</body></html>"

local items = {}
for i = 1, 20 do
  items[i] = { id = i, name = "Item \"" .. i .. "\" & co", price = i * 3.5, stock = (i * 7) % 5 }
end

local title, user = "Inventory & <stock>", "Ada <admin>"
local b, n = {}, 0
local function put(s)
  n = n + 1
  b[n] = s
end
put('<!doctype html><html><head><title>')
put(esc(title))
put('</title><link rel="stylesheet" href="/public/bench.css"></head><body>\n<header><nav><a href="/">Home</a> <a href="/about">About</a> <a href="/contact">Contact</a></nav></header>\n<main><h1>')
put(esc(title))
put('</h1><p>Welcome back, ')
put(esc(user))
put('. You have ')
put(esc(#items))
put(' items.</p>\n<table><thead><tr><th>#</th><th>Name</th><th>Price</th><th>Stock</th></tr></thead><tbody>\n')
for i, item in ipairs(items) do
  put('<tr class="')
  put(esc(i % 2 == 0 and 'even' or 'odd'))
  put('"><td>')
  put(esc(i))
  put('</td><td><a href="/items/')
  put(esc(item.id))
  put('">')
  put(esc(item.name))
  put('</a></td><td>')
  put(esc(format('%.2f', item.price)))
  put('</td><td>')
  if item.stock > 0 then put(esc(item.stock)) else put('sold out') end
  put('</td></tr>\n')
end
put('</tbody></table></main>\n')
put(footer)
ngx.header["Content-Type"] = "text/html; charset=utf-8"
ngx.print(concat(b, "", 1, n))
