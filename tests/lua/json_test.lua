-- The JSON module: the Lua encoder and decoder, the validity test, the pretty printer and the
-- wrappers of the host functions.

cases("json_encode", {
  {"empty table", {}, "[]"},
  {"list", {1, 2, 3}, "[1,2,3]"},
  {"nested", {{}, {true, false}}, "[[],[true,false]]"},
  {"object", {a = "x"}, '{"a":"x"}'},
  {"nil", nil, "null"},
  {"function", print, "null"},
  {"function member dropped", {a = 1, f = print}, '{"a":1}'},
  {"escapes", 'a\n"b"\\', '"a\\n\\"b\\"\\\\"'},
  {"control characters", "\f\0\1\31\t\r", '"\\u000c\\u0000\\u0001\\u001f\\t\\r"'},
  {"non-ASCII kept", "caf\195\169 \226\130\172", '"caf\195\169 \226\130\172"'},
  {"invalid UTF-8 replaced", "a\255b\192\128", '"a\239\191\189b\239\191\189\239\191\189"'},
  {"truncated sequence replaced", "x\226\130", '"x\239\191\189\239\191\189"'},
  {"surrogate bytes replaced", "\237\160\128", '"\239\191\189\239\191\189\239\191\189"'},
  {"0.1", 0.1, "0.1"},
  {"2^53", 2 ^ 53, "9007199254740992"},
  {"2^53 + 2", 2 ^ 53 + 2, "9007199254740994"},
  {"negative whole", -42, "-42"},
  {"1e21", 1e21, "1e+21"},
  {"needs 17 digits", 0.1 + 0.2, "0.30000000000000004"},
  {"small", 1e-7, "1e-07"},
  {"NaN", 0 / 0, "null"},
  {"infinity", math.huge, "null"},
  {"minus infinity in a list", {-math.huge}, "[null]"},
}, function(c)
  eq(json_encode(c[2]), c[3])
end)

test("json_encode numbers read back exactly", function()
  for _, x in ipairs({ 0.1, 1 / 3, 2 ^ 53, 2 ^ 63, -2.5e-300, 123456.789, 1e300, 5e-324 }) do
    eq(tonumber(json_encode(x)), x, tostring(x))
    eq(json_native_decode(json_encode(x)), x, tostring(x))
  end
end)

test("json_encode output is valid for the strict decoder", function()
  local value = { s = "\0\8\127\255 \226\128\168", n = { 0 / 0, 1e-310, -0.0 }, t = { [1] = { x = "\n" } } }
  local back = json_native_decode(json_encode(value))
  eq(back.s, "\0\8\127\239\191\189 \226\128\168")
  eq(back.n[1], nil)
  eq(back.n[2], 1e-310)
end)

test("json_encode refuses a table inside itself", function()
  local t = { 1 }
  t[2] = t
  raises(function() json_encode(t) end, "json_encode: cannot encode a table that contains itself")
  -- A table reached twice without a cycle is written twice.
  local shared = { 1 }
  eq(json_encode({ shared, shared }), "[[1],[1]]")
end)

cases("json_decode", {
  {"list with blanks", "  [1, 2.5e3, -0, \"x\"]  ", {1, 2500, -0, "x"}},
  {"leading zero accepted", "01", 1},
  {"null member absent", '{"a": null, "b": 1}', {b = 1}},
  {"duplicate key, later wins", '{"a": 1, "a": 2}', {a = 2}},
  {"nested", '{"a": {"b": [true, false]}}', {a = {b = {true, false}}}},
  {"empty containers", '[{}, []]', {{}, {}}},
  {"simple escapes", '"\\"\\\\\\/\\b\\f\\n\\r\\t"', '"\\/\b\f\n\r\t'},
  {"other escape gives the character", '"\\q"', "q"},
  {"unicode escape", '"\\u00e9"', "\195\169"},
  {"unicode escape, three bytes", '"\\u20AC"', "\226\130\172"},
  {"surrogate pair joined", '"\\ud83d\\ude00"', "\240\159\152\128"},
  {"lone high surrogate", '"\\ud83dx"', "\239\191\189x"},
  {"lone low surrogate", '"\\ude00"', "\239\191\189"},
  {"escaped NUL", '"a\\u0000b"', "a\0b"},
  {"control characters copied", '"a\tb"', "a\tb"},
  {"exponent forms", "[1E2, 1e+2, 1e-2]", {100, 100, 0.01}},
}, function(c)
  eq(json_decode(c[2]), c[3])
end)

test("json_decode of null at the top and in a list", function()
  eq(json_decode("null"), nil)
  local t = json_decode("[1, null, 3]")
  eq(t[1], 1)
  eq(t[2], nil)
  eq(t[3], 3)
end)

cases("json_decode errors", {
  {"trailing comma in list", "[1,]", "Unexpected character: ]"},
  {"trailing comma in object", '{"a":1,}', "Expected string key"},
  {"two values", "1 2", "Unexpected trailing characters"},
  {"empty", "", "Unexpected end of input"},
  {"blank", "   ", "Unexpected end of input"},
  {"bad word", "nul", "Unexpected character: n"},
  {"bad character", "@", "Unexpected character: @"},
  {"unterminated string", '"abc', "Unterminated string"},
  {"unterminated right after the quote", '"', "Unterminated string"},
  {"unterminated escape", '"abc\\', "Unterminated string escape"},
  {"short unicode escape", '"\\u12"', "Invalid unicode escape"},
  {"minus alone", "-", "Malformed number"},
  {"fraction without digits", "1.", "Malformed number"},
  {"exponent without digits", "1e+", "Malformed number"},
  {"missing colon", '{"a" 1}', "Expected colon"},
  {"key not a string", "{a: 1}", "Expected string key"},
  {"missing comma in object", '{"a": 1 "b": 2}', "Expected comma or closing brace"},
  {"missing comma in list", "[1 2]", "Expected comma or closing bracket"},
  {"unterminated object", '{"a": 1', "Unterminated object"},
  {"unterminated list", "[1, 2", "Unterminated array"},
  {"too deep", string.rep("[", 101) .. string.rep("]", 101), "Nesting deeper than 100 levels"},
  {"far too deep", string.rep("[", 100000), "Nesting deeper than 100 levels"},
}, function(c)
  local msg = raises(function() json_decode(c[2]) end, c[3])
  ok(msg:find("json.lua:%d+: "), "the message carries json.lua's position: " .. msg)
end)

test("json_decode accepts 100 levels", function()
  local t = json_decode(string.rep("[", 100) .. string.rep("]", 100))
  for _ = 1, 99 do t = t[1] end
  eq(t, {})
end)

cases("json_is_valid", {
  {"object", '{"a": [true, false, null]}', true},
  {"broken", '{"a": }', false},
  {"number argument", 42, false},
  {"nil argument", nil, false},
}, function(c)
  eq(json_is_valid(c[2]), c[3])
end)

cases("json_pretty_print", {
  {"object with list", {a = {1, 2}}, '{\n  "a": [\n    1,\n    2\n  ]\n}'},
  {"empty table", {}, "[\n\n]"},
  {"text is decoded first", '{"a": "x\\ny"}', '{\n  "a": "x\\ny"\n}'},
  {"scalar", 5, "5"},
  {"numbers exact", {2 ^ 53}, "[\n  9007199254740992\n]"},
  {"control characters escaped", {"\t"}, '[\n  "\\t"\n]'},
}, function(c)
  eq(json_pretty_print(c[2]), c[3])
end)

test("json_pretty_print writes a table reached twice once", function()
  local shared = { 1 }
  eq(json_pretty_print({ shared, shared }), "[\n  [\n    1\n  ],\n  {...}\n]")
  local t = {}
  t.self = t
  eq(json_pretty_print(t), '{\n  "self": {...}\n}')
end)

cases("json_native_encode", {
  {"sorted members", {b = 1, a = {1, 2}}, '{"a":[1,2],"b":1}'},
  {"empty table is an object", {}, "{}"},
  {"escaped markup", "<a&b>", '"\\u003ca\\u0026b\\u003e"'},
  {"2^53", 2 ^ 53, "9007199254740992"},
  {"mixed list", {1, 2, 3, 4, 5, "six"}, '[1,2,3,4,5,"six"]'},
}, function(c)
  eq(json_native_encode(c[2]), c[3])
end)

test("json_native_encode fails for NaN and functions", function()
  raises(function() json_native_encode(0 / 0) end, "json marshal error: ")
  raises(function() json_native_encode(print) end, "json marshal error: unsupported type: function")
end)

test("json_native_decode", function()
  eq(json_native_decode('{"a": [1, "\\u00e9", true]}'), {a = {1, "\195\169", true}})
  raises(function() json_native_decode("{} x") end, "json unmarshal error: syntax error")
  local msg = raises(function() json_native_decode({}) end, "json_decode: expected string, got table")
  -- Raised at the caller's level: the position is this file's.
  ok(msg:find("json_test.lua:%d+:"), msg)
end)

test("the native and Lua decoders agree on what both accept", function()
  local text = '{"list": [1, -2.5, 1e10, "t\\u00e9xt", true, false, {}], "o": {"k": "\\ud83d\\ude00"}}'
  eq(json_native_decode(text), json_decode(text))
  local v = { list = { 1, 2.5, "x\n" }, o = { k = "v" } }
  eq(json_decode(json_native_encode(v)), v)
  eq(json_native_decode(json_encode(v)), v)
end)
