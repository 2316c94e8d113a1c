-- A 2 KB page rendered from a template with a 20-item loop around escaped values.
local page = [[<!doctype html><html><head><title>{{ title }}</title><link rel="stylesheet" href="/public/bench.css"></head><body>
<header><nav><a href="/">Home</a> <a href="/about">About</a> <a href="/contact">Contact</a></nav></header>
<main><h1>{{ title }}</h1><p>Welcome back, {{ user }}. You have {{ #items }} items.</p>
<table><thead><tr><th>#</th><th>Name</th><th>Price</th><th>Stock</th></tr></thead><tbody>
{{ for i, item in ipairs(items) do }}<tr class="{{ i % 2 == 0 and 'even' or 'odd' }}"><td>{{ i }}</td><td><a href="/items/{{ item.id }}">{{ item.name }}</a></td><td>{{ string.format('%.2f', item.price) }}</td><td>{{ if item.stock > 0 then }}{{ item.stock }}{{ else }}sold out{{ end }}</td></tr>
{{ end }}</tbody></table></main>
<footer><p>Quillmire benchmark page: a plain footer with static text, repeated to bring the page to its size.</p><p>Quillmire benchmark page: a plain footer with static text, repeated to bring the page to its size.</p><p>Quillmire benchmark page: a plain footer with static text, repeated to bring the page to its size.</p><p>Quillmire benchmark page: a plain footer with static text, repeated to bring the page to its size.</p><p>Quillmire benchmark page: a plain footer with static text, repeated to bring the page to its size.</p><p>Quillmire benchmark page: a plain footer with static text, repeated to bring the page to its size.</p></footer>
</body></html>]]

local items = {}
for i = 1, 20 do
  items[i] = { id = i, name = "Item \"" .. i .. "\" & co", price = i * 3.5, stock = (i * 7) % 5 }
end

return send_html(render(page, { title = "Inventory & <stock>", user = "Ada <admin>", items = items }))
