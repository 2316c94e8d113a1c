-- The site's database, data/site.db: require "db" gives the connection object. The tables are
-- made the first time a Lua state loads this module, so a fresh data directory just works.
local db = sqlite("site")

db:create_table("users",
  "id INTEGER PRIMARY KEY",
  "name TEXT NOT NULL UNIQUE COLLATE NOCASE",
  "password_hash TEXT NOT NULL",
  "created_at INTEGER NOT NULL")

db:create_table("entries",
  "id INTEGER PRIMARY KEY",
  "user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE",
  "message TEXT NOT NULL",
  "created_at INTEGER NOT NULL",
  "updated_at INTEGER",
  "INDEX: idx_entries_user(user_id)")

return db
