-- The string extensions, reached through the global string.

cases("string functions", {
  {"trim", "trim", {"  x  "}, "x"},
  {"trim keeps inner blanks", "trim", {"\t a b \n"}, "a b"},
  {"trim non-string", "trim", {5}, 5},
  {"split", "split", {"a,b,,c"}, {"a", "b", "", "c"}},
  {"split trailing delimiter", "split", {"a,"}, {"a", ""}},
  {"split empty", "split", {""}, {""}},
  {"split other delimiter", "split", {"a; b", "; "}, {"a", "b"}},
  {"split pattern delimiter", "split", {"a.b", "."}, {"", "", "", ""}},
  {"split non-string", "split", {nil}, {}},
  {"starts_with", "starts_with", {"hello", "he"}, true},
  {"starts_with longer prefix", "starts_with", {"he", "hello"}, false},
  {"starts_with non-string", "starts_with", {"he", 1}, false},
  {"ends_with", "ends_with", {"hello", "lo"}, true},
  {"ends_with empty", "ends_with", {"hello", ""}, true},
  {"ends_with other", "ends_with", {"hello", "x"}, false},
  {"pad_left", "pad_left", {"7", 3, "0"}, "007"},
  {"pad_left first character only", "pad_left", {"7", 3, "ab"}, "aa7"},
  {"pad_left long enough", "pad_left", {"1234", 3}, "1234"},
  {"pad_right", "pad_right", {"ab", 4}, "ab  "},
  {"center", "center", {"ab", 7, "*"}, "**ab***"},
  {"center too narrow", "center", {"abc", 2}, "abc"},
  {"count", "count", {"aaa", "aa"}, 2},
  {"count plain", "count", {"a.b.c", "."}, 2},
  {"count empty", "count", {"abc", ""}, 0},
  {"capitalize", "capitalize", {"hello world"}, "Hello world"},
  {"capitalize empty", "capitalize", {""}, ""},
  {"insert", "insert", {"abc", 2, "X"}, "aXbc"},
  {"insert clamped", "insert", {"abc", 99, "X"}, "abcX"},
  {"insert before start", "insert", {"abc", -5, "X"}, "Xabc"},
  {"remove", "remove", {"abcdef", 2, 3}, "aef"},
  {"remove one", "remove", {"abc", 3}, "ab"},
  {"remove out of range", "remove", {"abc", 4}, "abc"},
  {"contains", "contains", {"a.b", "."}, true},
  {"contains missing", "contains", {"ab", "x"}, false},
  {"truncate", "truncate", {"abcdef", 5}, "ab..."},
  {"truncate short enough", "truncate", {"abc", 5}, "abc"},
  {"truncate own ellipsis", "truncate", {"abcdef", 4, "~"}, "abc~"},
  {"standard functions are there", "rep", {"ab", 2}, "abab"},
}, function(c)
  eq(string[c[2]](unpack(c[3], 1, table.maxn(c[3]))), c[4])
end)

cases("string functions with counts", {
  {"title", "title", {"hello WORLD x1y"}, "Hello World X1y", 3},
  {"replace first", "replace", {"a.b.c", ".", "-"}, "a-b.c", 1},
  {"replace two", "replace", {"a.b.c", ".", "-", 2}, "a-b-c", 2},
  {"replace with nothing", "replace", {"a.b", "."}, "ab", 1},
  {"replace keeps % meaning", "replace", {"ab", "b", "[%0]"}, "a[b]", 1},
  {"replace empty old", "replace", {"ab", "", "x"}, "ab", 0},
  {"escape_pattern", "escape_pattern", {"a.b*c"}, "a%.b%*c", 2},
}, function(c)
  local s, n = string[c[2]](unpack(c[3], 1, table.maxn(c[3])))
  eq(s, c[4])
  eq(n, c[5], "count")
end)

cases("wrap", {
  {"two lines", {"the quick brown fox", 10}, "the quick \nbrown fox"},
  {"long word cut", {"abcdefghij", 4}, "abcd\nefgh\nij"},
  {"indents", {"aaa bbb ccc", 6, "> ", "  "}, "> aaa \n  bbb \n  ccc"},
  {"short text", {"hi", 10}, "hi"},
  {"width below one", {"ab", 0}, "a\nb"},
  -- A prefix as long as the width still lets every line take one character.
  {"indent as long as the width", {"ab cd", 2, "--"}, "--a\n--b\n--c\n--d"},
  {"indent longer than the width", {"abc", 1, "", "....."}, "a\n.....b\n.....c"},
  {"non-string", {5, 3}, 5},
}, function(c)
  eq(string.wrap(unpack(c[2], 1, table.maxn(c[2]))), c[3])
end)

test("string methods stay the standard ones", function()
  eq(("x"):rep(2), "xx")
  raises(function() return ("  x "):trim() end, "trim")
end)

test("missing numbers raise Lua's own errors", function()
  raises(function() string.truncate("abc") end)
  raises(function() string.center("abc") end)
end)
