-- The table extensions, reached through the global table.

local function sorted(t)
  local copy = {}
  for i, v in ipairs(t) do copy[i] = v end
  table.sort(copy, function(a, b) return tostring(a) < tostring(b) end)
  return copy
end

local is_even = function(v) return v % 2 == 0 end

cases("list functions", {
  {"unique", "unique", {{1, 2, 1, 3, 2}}, {1, 2, 3}},
  {"unique non-table", "unique", {5}, {}},
  {"intersect", "intersect", {{1, 2, 3}, {2, 3, 4}}, {2, 3}},
  {"intersect keeps duplicates", "intersect", {{2, 2, 1}, {2}}, {2, 2}},
  {"intersect alone", "intersect", {{1, 2}}, {1, 2}},
  {"intersect with a non-table", "intersect", {{1, 2}, {1}, 5}, {}},
  {"diff", "diff", {{1, 2, 3}, {2}}, {1, 3}},
  {"diff ignores non-tables", "diff", {{1, 2}, "x", {1}}, {2}},
  {"contains", "contains", {{1, "a"}, "a"}, true},
  {"contains missing", "contains", {{1}, 2}, false},
  {"filter list renumbers", "filter", {{1, 2, 3, 4}, is_even}, {2, 4}},
  {"filter keeps other keys", "filter", {{a = 2, b = 3}, is_even}, {a = 2}},
  {"filter without function", "filter", {{1}, 5}, {}},
  {"map", "map", {{1, 2}, function(v) return v * 10 end}, {10, 20}},
  {"map drops nil", "map", {{1, 2, 3}, function(v) if v ~= 2 then return v end end}, {1, 3}},
  {"reduce", "reduce", {{1, 2, 3}, function(a, v) return a + v end, 10}, 16},
  {"reduce starts with the first value", "reduce", {{4}, function(a, v) return a * v end}, 4},
  {"reduce non-table", "reduce", {nil, print, 7}, 7},
  {"chunk", "chunk", {{1, 2, 3, 4, 5}, 2}, {{1, 2}, {3, 4}, {5}}},
  {"chunk fractional size", "chunk", {{1, 2, 3}, 1.5}, {{1, 2, 3}}},
  {"chunk zero", "chunk", {{1}, 0}, {}},
  {"column", "column", {{{id = 1, n = "a"}, {id = 2}, {id = 3, n = "c"}}, "n"}, {"a", "c"}},
  {"column by index", "column", {{{id = 1, n = "a"}, {id = 3, n = "c"}}, "n", "id"}, {[1] = "a", [3] = "c"}},
  {"merge", "merge", {{1, 2, a = 1}, {3, a = 2, b = 3}, "skip"}, {1, 2, 3, a = 2, b = 3}},
  {"flip", "flip", {{a = "x", b = 2, c = {}}}, {x = "a", [2] = "b"}},
  {"sum", "sum", {{1, "2", 3}}, 4},
  {"product", "product", {{2, 3, "x"}}, 6},
  {"product of nothing", "product", {{}}, 0},
  {"count_values", "count_values", {{"a", "b", "a", 1, {}}}, {a = 2, b = 1, [1] = 1}},
  {"range one number", "range", {5}, {1, 2, 3, 4, 5}},
  {"range with step", "range", {1, 10, 3}, {1, 4, 7, 10}},
  {"range downwards", "range", {3, 1, -1}, {3, 2, 1}},
  {"range zero step", "range", {1, 3, 0}, {}},
  {"range wrong direction", "range", {1, 3, -1}, {}},
  {"range fractional step", "range", {0, 1, 0.25}, {0, 0.25, 0.5, 0.75, 1}},
  {"fill", "fill", {5, 3, "x"}, {[5] = "x", [6] = "x", [7] = "x"}},
  {"fill negative", "fill", {1, -1, "x"}, {}},
  {"reverse", "reverse", {{1, 2, 3}}, {3, 2, 1}},
  {"max", "max", {{3, 9, 2}}, 9},
  {"min", "min", {{3, 9, 2}}, 2},
  {"max empty", "max", {{}}, nil},
  {"all", "all", {{2, 4}, is_even}, true},
  {"all empty", "all", {{}, is_even}, true},
  {"any", "any", {{1, 4}, is_even}, true},
  {"any none", "any", {{1, 3}, is_even}, false},
  {"is_empty", "is_empty", {{}}, true},
  {"is_empty with a key", "is_empty", {{a = 1}}, false},
  {"size", "size", {{1, 2, a = 3}}, 3},
  {"slice from the end", "slice", {{1, 2, 3, 4, 5}, -2}, {4, 5}},
  {"slice middle", "slice", {{1, 2, 3, 4, 5}, 2, -2}, {2, 3, 4}},
  {"slice clamped", "slice", {{1, 2}, -10, 10}, {1, 2}},
  {"key_exists", "key_exists", {"a", {a = false}}, true},
  {"key_exists missing", "key_exists", {"b", {a = 1}}, false},
  {"key_exists non-table", "key_exists", {"a", "a"}, false},
  {"key_first list", "key_first", {{5, 6}}, 1},
  {"key_first map", "key_first", {{a = 1}}, "a"},
  {"key_last list", "key_last", {{5, 6}}, 2},
  {"key_last empty", "key_last", {{}}, nil},
  {"is_list empty", "is_list", {{}}, true},
  {"is_list", "is_list", {{1, 2, 3}}, true},
  {"is_list mixed", "is_list", {{1, 2, x = 1}}, false},
  {"is_list hole", "is_list", {{[1] = 1, [3] = 3}}, false},
  {"combine", "combine", {{"a", "b", "c"}, {1, 2}}, {a = 1, b = 2}},
  {"replace", "replace", {{a = 1, b = {x = 1}}, {b = {y = 2}}}, {a = 1, b = {y = 2}}},
  {"replace_recursive", "replace_recursive", {{a = 1, b = {x = 1}}, {b = {y = 2}}}, {a = 1, b = {x = 1, y = 2}}},
  {"pad right", "pad", {{1, 2}, 4, 0}, {1, 2, 0, 0}},
  {"pad same size", "pad", {{1, 2}, 2, 0}, {1, 2}},
  {"pad shorter keeps everything", "pad", {{1, 2, 3}, 2, 0}, {1, 2, 3}},
  {"pad left", "pad", {{1, 2}, -4, 0}, {0, 0, 1, 2}},
  {"pad left shorter", "pad", {{1, 2, 3}, -2, 0}, {1, 2, 3}},
  {"deep_copy scalar", "deep_copy", {5}, 5},
}, function(c)
  eq(table[c[2]](unpack(c[3], 1, table.maxn(c[3]))), c[4])
end)

test("range steps do not drift", function()
  local r = table.range(0, 1, 0.1)
  eq(#r, 11)
  eq(r[11], 1)
end)

test("keys and values", function()
  eq(sorted(table.keys({a = 1, b = 2})), {"a", "b"})
  eq(sorted(table.values({a = 1, b = 2})), {1, 2})
  eq(table.find({a = 1, b = 2}, 2), "b")
  eq(table.find({}, 2), nil)
end)

test("sorting", function()
  local t = {3, 1, 2}
  eq(table.sort(t), nil)
  eq(t, {1, 2, 3})
  local r = {1, 3, 2}
  eq(table.rsort(r) == r, true)
  eq(r, {3, 2, 1})
  eq(table.usort({1, 3, 2}, function(a, b) return a > b end), {3, 2, 1})
  eq(table.usort(5, print), 5)
  -- The associative sorts give a table with the same keys and values.
  eq(table.asort({a = 2, b = 1}), {a = 2, b = 1})
  eq(table.ksort({b = 1, a = 2}), {b = 1, a = 2})
  raises(function() table.asort({a = 1, b = "x"}) end)
end)

cases("natural order", {
  {"numbers inside text", "natsort", {"x10", "x9", "x1"}, {"x1", "x9", "x10"}},
  {"no chunks before some", "natsort", {"10", "a", "2"}, {"a", "2", "10"}},
  {"text chunks in byte order", "natsort", {"1a", "1 2"}, {"1 2", "1a"}},
  {"texts without digits in byte order", "natsort", {"pear", "apple", "fig"}, {"apple", "fig", "pear"}},
  {"more chunks later", "natsort", {"1a2", "1a"}, {"1a", "1a2"}},
  {"numbers as values", "natsort", {10, 9, 100}, {9, 10, 100}},
  {"case folded", "natcasesort", {"B2", "a10", "A1"}, {"A1", "B2", "a10"}},
}, function(c)
  local t = c[3]
  eq(table[c[2]](t) == t, true, "sorts in place")
  eq(t, c[4])
end)

test("stack and queue functions", function()
  local t = {1}
  eq(table.push(t, 2, 3, nil, 5), 2)
  eq(t, {1, 2, 3})
  eq(table.pop(t), 3)
  eq(table.shift(t), 1)
  eq(t, {2})
  eq(table.unshift(t, "a", "b"), 3)
  eq(t, {"a", "b", 2})
  eq(table.pop({}), nil)
  eq(table.shift({}), nil)
  eq(table.push("x", 1), 0)
end)

cases("splice", {
  {"from the end", {{1, 2, 3}, -1}, {3}, {1, 2}},
  {"middle with inserts", {{1, 2, 3, 4}, 2, 2, "a", "b", "c"}, {2, 3}, {1, "a", "b", "c", 4}},
  {"negative length", {{1, 2, 3, 4, 5}, 2, -1}, {2, 3, 4}, {1, 5}},
  {"length past the end", {{1, 2}, 2, 10}, {2}, {1}},
  {"offset past the end", {{1, 2}, 9, 1, "x"}, {}, {1, 2, "x"}},
  {"insert only", {{1, 2}, 2, 0, "x"}, {}, {1, "x", 2}},
}, function(c)
  local original = c[2][1]
  local before = table.deep_copy(original)
  local removed, changed = table.splice(unpack(c[2], 1, table.maxn(c[2])))
  eq(removed, c[3], "removed")
  eq(changed, c[4], "changed")
  eq(original, before, "the argument is unchanged")
end)

test("random functions stay within the list", function()
  local t = {"a", "b", "c", "d"}
  for _ = 1, 50 do
    local s = table.shuffle(t)
    eq(sorted(s), t)
    local i = table.rand(t)
    ok(i >= 1 and i <= 4 and i % 1 == 0, "rand " .. i)
    local picks = table.rand(t, 3)
    eq(#picks, 3)
    ok(picks[1] < picks[2] and picks[2] < picks[3], "sorted and distinct")
  end
  eq(t, {"a", "b", "c", "d"}, "shuffle works on a copy")
  eq(table.rand({"x"}), 1)
  eq(#table.rand(t, 9), 4)
  eq(table.rand({}), nil)
  eq(table.rand(t, 0), nil)
end)

test("walk", function()
  local t = {1, 2, x = {3}}
  eq(table.walk(t, function(v, k, d) if type(v) == "number" then return v + d end return v end, 10) == t, true)
  eq(t, {11, 12, x = {3}})
  table.walk_recursive(t, function(v, k, d) return v * d end, 2)
  eq(t, {22, 24, x = {6}})
end)

test("multisort", function()
  local a, b = {3, 1, 3, 2}, {"x", "y", "a", "z"}
  eq(table.multisort(a, b), nil)
  eq(a, {1, 2, 3, 3})
  eq(b, {"y", "z", "a", "x"})
  table.multisort()
  table.multisort(5)
end)

test("deep_copy", function()
  local inner = {1}
  local t = {inner, inner, m = {n = {2}}}
  local c = table.deep_copy(t)
  eq(c, t)
  ok(c[1] ~= inner and c.m ~= t.m, "tables are new")
  ok(c[1] == c[2], "a table reached twice is copied once")
  setmetatable(t, {})
  eq(getmetatable(table.deep_copy(t)), nil)
  -- A table inside itself is copied with its cycle.
  local cyc = {}
  cyc.self = cyc
  local cc = table.deep_copy(cyc)
  ok(cc.self == cc and cc ~= cyc)
end)
