-- The /json route of bench/site for nginx+lua: the same table, encoded by lua-cjson (loaded as
-- the global cjson by init_by_lua).
ngx.print(cjson.encode({
  ok = true, name = "bench", items = { 1, 2, 3, 4, 5 },
  user = { id = 42, email = "ada@example.com", roles = { "admin", "dev" } },
}))
