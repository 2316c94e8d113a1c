-- Fills data/bench.db with the 10,000-row users table of the /user/[id] route, once.
local db = sqlite("bench")
db:exec("CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY, name TEXT, email TEXT, score REAL)")
if db:get_one("SELECT count(*) AS n FROM users").n < 10000 then
  db:exec("DELETE FROM users")
  db:transaction(function(c)
    for i = 1, 10000 do
      c:exec("INSERT INTO users VALUES (?, ?, ?, ?)", i, "user " .. i, "user" .. i .. "@example.com", i * 0.5)
    end
  end)
end
return db:get_one("SELECT count(*) AS n FROM users").n
