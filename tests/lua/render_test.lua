-- Templates: render with code tags, parse with named placeholders, iparse with positional ones.

cases("render", {
  {"empty template", "", nil, ""},
  {"plain text", "no tags", nil, "no tags"},
  {"escaped value", "Hello {{ name }}", {name = "<b>"}, "Hello &lt;b&gt;"},
  {"raw value", "Hello {{{ name }}}", {name = "<b>"}, "Hello <b>"},
  {"missing name", "{{ missing }}", {}, "nil"},
  {"expression", "{{ 1 + 2 }}{{ #items }}", {items = {1, 2}}, "32"},
  {"loop", "{{ for i = 1, 3 do }}{{ i }},{{ end }}", {}, "1,2,3,"},
  {"if true", "{{ if x then }}yes{{ else }}no{{ end }}", {x = true}, "yes"},
  {"if false", "{{ if x then }}yes{{ else }}no{{ end }}", {x = false}, "no"},
  {"if absent", "{{ if x then }}yes{{ else }}no{{ end }}", {}, "no"},
  {"elseif", "{{ if n == 1 then }}one{{ elseif n == 2 then }}two{{ end }}", {n = 2}, "two"},
  {"local and while", "{{ local t = {1, 2} }}{{ while #t > 0 do }}{{ table.remove(t) }}{{ end }}", {}, "21"},
  {"repeat", "{{ local t = {1, 2} }}{{ repeat }}{{ table.remove(t) }}{{ until #t == 0 }}", {}, "21"},
  {"do block", "{{ do }}{{ local s = 'in' }}{{ s }}{{ end }}", {}, "in"},
  {"function in a template", "{{ local function twice(s) return s .. s end }}{{ twice('a') }}", {}, "aa"},
  {"multi-line code", "{{\n  1 +\n  1\n}}", {}, "2"},
  {"globals seen", "{{ string.upper('x') }}", {}, "X"},
  {"false falls through to the global", "{{ type }}", {type = false}, tostring(type)},
  {"braces inside text", "a } b { c", {}, "a } b { c"},
  {"triple braces first", "{{{ a }}}{{ a }}", {a = "&"}, "&&amp;"},
  {"quotes and newlines in text", 'say "hi"\n\\n{{ 1 }}', {}, 'say "hi"\n\\n1'},
  {"loop over env list", "{{ for _, v in ipairs(list) do }}<{{ v }}>{{ end }}", {list = {"a", "&"}},
   "<a><&amp;>"},
}, function(c)
  eq(render(c[2], c[3]), c[4])
end)

test("render errors", function()
  local msg = raises(function() render("a {{ b") end, "Failed to find closing tag at position 5")
  ok(msg:find("render.lua:%d+: "), msg)
  raises(function() render("a {{{ b }}") end, "Failed to find closing tag at position 6")
  -- An output tag holding a name ending in "do" is taken for a control tag.
  raises(function() render("{{ pseudo }}") end)
  raises(function() render("{{ x = 1 }}") end)
  raises(function() render("{{ end }}") end)
  raises(function() render("{{ error('boom') }}") end, "boom")
end)

test("render assignments stay inside the call", function()
  local env = { n = 1 }
  eq(render("{{ if true then leaked, n = 5, 2 end }}{{ leaked }}{{ n }}", env), "52")
  eq(rawget(_G, "leaked"), nil, "global")
  eq(env.n, 1, "env")
  eq(env.leaked, nil, "env")
  -- Each call of the same template starts from a fresh environment.
  local tpl = "{{ if true then counter = (counter or 0) + 1 end }}{{ counter }}"
  eq(render(tpl), "1")
  eq(render(tpl), "1")
  eq(render(tpl, { counter = 10 }), "11")
end)

test("a template rendering itself keeps its own values around the inner call", function()
  local tpl = "[{{ name }}{{ for _, c in ipairs(children) do }}{{{ render(T, c) }}}{{ end }}/{{ name }}]"
  local leaf = { name = "leaf", children = {} }
  leaf.T = tpl
  local tree = { name = "root", T = tpl, children = { { name = "child", T = tpl, children = { leaf } } } }
  eq(render(tpl, tree), "[root[child[leaf/leaf]/child]/root]")
end)

test("render of one template with different values", function()
  local tpl = "<li>{{ item }}</li>"
  eq(render(tpl, { item = "a" }), "<li>a</li>")
  eq(render(tpl, { item = "<b>" }), "<li>&lt;b&gt;</li>")
  eq(render(tpl, {}), "<li>nil</li>")
  -- Globals are read when the template runs, not when it was first compiled.
  template_test_global = "first"
  eq(render("{{ template_test_global }}"), "first")
  template_test_global = "second"
  eq(render("{{ template_test_global }}"), "second")
  template_test_global = nil
end)

test("render keeps working past the number of kept templates", function()
  for i = 1, 600 do
    eq(render("{{ n }}#" .. i, { n = i }), i .. "#" .. i)
  end
  eq(render("Hello {{ name }}", { name = "again" }), "Hello again")
end)

test("a failing template fails every time", function()
  raises(function() render("{{ if x then }}") end)
  raises(function() render("{{ if x then }}") end)
end)

cases("parse", {
  {"named", "Hi {{ name }} and {{{ raw }}}", {name = "<x>", raw = "<y>"}, "Hi &lt;x&gt; and <y>"},
  {"dot is no name", "{{ a.b }}", {a = {b = 1}}, "{{ a.b }}"},
  {"nil env", "x{{ a }}y", nil, "xy"},
  {"false value", "[{{ a }}]", {a = false}, "[]"},
  {"number value", "{{n}}", {n = 4.5}, "4.5"},
  {"no code runs", "{{ os }}", {}, ""},
  {"raw wins at the same place", "{{{a}}}", {a = "&"}, "&"},
}, function(c)
  eq(parse(c[2], c[3]), c[4])
end)

cases("iparse", {
  {"positional", "{{}} and {{{}}}", {"<a>", "<b>"}, "&lt;a&gt; and <b>"},
  {"empty list", "{{}} and {{{}}}", {}, " and "},
  {"nil list", "[{{}}]", nil, "[]"},
  {"hole keeps its position", "{{}}-{{}}-{{}}", {"a", nil, "c"}, "a--c"},
  {"no placeholders", "plain", {"x"}, "plain"},
}, function(c)
  eq(iparse(c[2], c[3]), c[4])
end)
