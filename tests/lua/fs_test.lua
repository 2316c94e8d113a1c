-- The file functions as handlers call them, inside the test site's file area.

cases("paths name places inside the file area", {
  {"rooted", "/etc/passwd", "etc/passwd"},
  {"dot dot resolved inside", "a/../b.txt", "b.txt"},
  {"drive letter and backslashes", "C:\\x\\y.txt", "x/y.txt"},
  {"doubled slashes and dots", "//q/./r//s.txt", "q/r/s.txt"},
  {"number as a path", 42, "42"},
}, function(c)
  local content = "content of " .. tostring(c[2])
  eq(__fs_write_file(c[2], content), true)
  eq(fs_read(c[3]), content)
  eq(__fs_exists(c[2]), true)
end)

cases("paths that would leave the file area are refused", {
  {"parent", "../x", "path cannot contain .. components"},
  {"parent after a name", "a/../../x", "path cannot contain .. components"},
  {"dots inside a name", "x..y", "path cannot contain .. components"},
  {"backslash parents", "a\\..\\..\\x", "path cannot contain .. components"},
  {"backslash after a drive", "C:..\\x", "path cannot contain .. components"},
  {"NUL byte", "ok.txt\0/../../etc/passwd", "path cannot contain NUL bytes"},
  {"NUL byte alone", "a\0b", "path cannot contain NUL bytes"},
  {"very long", string.rep("d/", 3000), "path is too long"},
  {"long after resolving", string.rep("abcdefgh/", 454) .. "x", "path is too long"},
}, function(c)
  for _, fn in ipairs({"read_file", "exists", "get_info", "list_dir", "remove_file", "make_dir"}) do
    raises(function() return _G["__fs_" .. fn](c[2]) end, "fs." .. fn .. ": " .. c[3])
  end
  raises(function() return __fs_write_file(c[2], "x") end, "fs.write_file: " .. c[3])
end)

cases("the root of the file area", {
  {"empty", ""}, {"dot", "."}, {"slash", "/"}, {"drive", "C:"},
}, function(c)
  fs_write("root_marker.txt", "x")
  local names = fs_ls(c[2])
  local found = false
  for _, n in ipairs(names) do found = found or n == "root_marker.txt" end
  ok(found, "root listing holds the marker")
  eq(fs_info(c[2]).is_dir, true)
end)

test("write creates parents, replaces the whole file, append adds", function()
  eq(fs_write("w/a/b/c.txt", "first version, long"), true)
  eq(fs_info("w/a").is_dir, true)
  eq(fs_info("w/a/b").is_dir, true)
  eq(fs_write("w/a/b/c.txt", "second"), true)
  eq(fs_read("w/a/b/c.txt"), "second")
  eq(fs_append("w/a/b/c.txt", "+more"), true)
  eq(fs_append("w/new/d.txt", "fresh"), true)
  eq(fs_read("w/a/b/c.txt"), "second+more")
  eq(fs_read("w/new/d.txt"), "fresh")
  eq(fs_write("w/bin", "a\0b"), true)
  eq(fs_read("w/bin"), "a\0b")
  -- no temporary file is left beside it
  eq(fs_ls("w/a/b"), {"c.txt"})
  raises(function() fs_write("w/a", "x") end, "fs.write_file: ")
end)

test("reading a file rewritten within the same second sees the new contents", function()
  fs_write("cache/x.txt", "one")
  eq(fs_read("cache/x.txt"), "one")
  eq(fs_read("cache/x.txt"), "one")
  for i = 1, 20 do
    local v = "v" .. i
    fs_write("cache/x.txt", v)
    eq(fs_read("cache/x.txt"), v, "rewrite " .. i)
  end
  fs_append("cache/x.txt", "!")
  eq(fs_read("cache/x.txt"), "v20!")
end)

cases("failures carry the system's reason in the prefix", {
  {"read missing", function() return fs_read("nope/missing.txt") end, "fs.read_file: stat nope/missing.txt: No such file"},
  {"read a directory", function() fs_mkdir("rd"); return fs_read("rd") end, "fs.read_file: read rd: Is a directory"},
  {"remove a directory", function() fs_mkdir("rm1"); return fs_remove("rm1") end,
   "fs.remove_file: cannot remove directory, use remove_dir instead"},
  {"remove missing", function() return fs_remove("missing") end, "fs.remove_file: stat missing: No such file"},
  {"list a file", function() fs_write("lf", "x"); return fs_ls("lf") end, "fs.list_dir: not a directory"},
  {"rmdir a file", function() fs_write("rf", "x"); return fs_rmdir("rf") end, "fs.remove_dir: not a directory"},
  {"rmdir non-empty", function() fs_write("ne/f", "x"); return fs_rmdir("ne") end, "fs.remove_dir: remove ne: Directory not empty"},
  {"mkdir over a file", function() fs_write("mf", "x"); return fs_mkdir("mf/sub") end, "fs.make_dir: mkdir"},
  {"info missing", function() return fs_info("gone") end, "fs.get_info: stat gone: No such file"},
}, function(c)
  raises(c[2], c[3])
end)

test("remove and rmdir", function()
  fs_write("rmt/a/b.txt", "x")
  fs_write("rmt/c.txt", "x")
  eq(fs_remove("rmt/c.txt"), true)
  eq(fs_exists("rmt/c.txt"), false)
  eq(fs_rmdir("rmt", true), true)
  eq(fs_exists("rmt"), false)
  fs_mkdir("empty_dir")
  eq(fs_rmdir("empty_dir"), true)
  eq(fs_exists("empty_dir"), false)
end)

test("listing is sorted by bytes, hidden entries included", function()
  for _, n in ipairs({"b", "B", ".hidden", "a", "_x"}) do fs_write("ls/" .. n, "") end
  eq(fs_ls("ls"), {".hidden", "B", "_x", "a", "b"})
  fs_mkdir("ls_empty")
  eq(fs_ls("ls_empty"), {})
end)

test("info of files and directories", function()
  fs_write("info/f.txt", "12345")
  local f = fs_info("info/f.txt")
  eq(f.name, "f.txt")
  eq(f.size, 5)
  eq(f.is_dir, false)
  eq(f.mod_time_str, os.date("%Y-%m-%d %H:%M:%S", f.mod_time))
  ok(math.abs(f.mod_time - os.time()) < 60, "mod_time is now")
  local d = fs_info("info")
  eq(d.is_dir, true)
  ok(d.mode >= 2147483648, "directory bit 31")
  eq(__fs_get_info("info").mod_time_str, nil)
  eq(__fs_make_dir("info/m", 448), true)
  eq(fs_info("info/m").mode - 2147483648, 448)
end)

cases("pure path functions", {
  {"ext of tar.gz", fs_extension, {"a/b.tar.gz"}, ".gz"},
  {"ext of a dotted dir", fs_extension, {"a.b/c"}, ""},
  {"ext of a dot file", fs_extension, {".bashrc"}, ".bashrc"},
  {"ext of nothing", fs_extension, {""}, ""},
  {"base with trailing slash", fs_base_name, {"a/b/"}, "b"},
  {"base of empty", fs_base_name, {""}, "."},
  {"base of slashes", fs_base_name, {"///"}, "/"},
  {"base of a name", fs_base_name, {"x.txt"}, "x.txt"},
  {"dir of a name", fs_dir_name, {"file"}, "."},
  {"dir of a path", fs_dir_name, {"a//b/c.txt"}, "a/b"},
  {"dir of slashes", fs_dir_name, {"///"}, "/"},
  {"dir of a rooted name", fs_dir_name, {"/x"}, "/"},
  {"dir with backslashes", fs_dir_name, {"a\\b/c"}, "a/b"},
  {"join skips empties and cleans", fs_join_paths, {"a", "", "b/../c"}, "a/c"},
  {"join of empties", fs_join_paths, {"", ""}, ""},
  {"join keeps a leading parent", fs_join_paths, {"..", "x"}, "../x"},
  {"join with backslashes", fs_join_paths, {"a\\b", "c"}, "a/b/c"},
  {"join of numbers", fs_join_paths, {1, 2}, "1/2"},
}, function(c)
  eq(c[2](unpack(c[3])), c[4])
end)

cases("argument checks", {
  {"fs_read", function() fs_read(1) end, "fs_read: path must be a string"},
  {"fs_write path", function() fs_write(nil, "x") end, "fs_write: path must be a string"},
  {"fs_write content", function() fs_write("x", 1) end, "fs_write: content must be a string"},
  {"fs_append content", function() fs_append("x", {}) end, "fs_append: content must be a string"},
  {"fs_mkdir", function() fs_mkdir(false) end, "fs_mkdir: path must be a string"},
  {"fs_extension", function() fs_extension(nil) end, "fs_extension: path must be a string"},
  {"fs_write_json data", function() fs_write_json("x.json", "text") end, "fs_write_json: data must be a table"},
  {"host count", function() __fs_read_file() end, "fs.read_file: expected exactly 1 arguments, got 0"},
  {"host count of two", function() __fs_write_file("x") end, "fs.write_file: expected exactly 2 arguments, got 1"},
  {"host at least", function() __fs_make_dir() end, "fs.make_dir: expected at least 1 arguments, got 0"},
  {"host join", function() __fs_join_paths() end, "fs.join_paths: expected at least 1 arguments, got 0"},
  {"host path type", function() __fs_exists({}) end, "fs.exists: path must be string"},
  {"host content type", function() __fs_append_file("x", true) end, "fs.append_file: content must be string"},
  {"host join type", function() __fs_join_paths("a", {}) end, "fs.join_paths: all arguments must be strings"},
  {"host base type", function() __fs_base_name(nil) end, "fs.base_name: path must be string"},
}, function(c)
  raises(c[2], c[3])
end)

test("wrapper errors point at the caller", function()
  local msg = raises(function() fs_read(nil) end, "fs_read: path must be a string")
  ok(msg:find("fs_test.lua:", 1, true), "position is the case file's: " .. msg)
end)

test("JSON files", function()
  fs_write("j/bad.json", "{not json")
  local v, err = fs_read_json("j/bad.json")
  eq(v, nil)
  ok(type(err) == "string" and err:sub(1, 14) == "Invalid JSON: ", err)
  raises(function() fs_read_json("j/missing.json") end, "fs.read_file: ")
  fs_write("j/empty.json", "")
  local e, msg = fs_read_json("j/empty.json")
  eq(e, nil)
  ok(msg ~= nil)
end)
