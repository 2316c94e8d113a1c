-- A table becomes a JSON body.
return {
  ok = true,
  name = "bench",
  items = { 1, 2, 3, 4, 5 },
  user = { id = 42, email = "ada@example.com", roles = { "admin", "dev" } },
}
