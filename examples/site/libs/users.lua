-- Accounts: names with Argon2id password hashes in the users table. require "users".
local db = require "db"
local forms = require "forms"

local users = {}

-- The user of this request's session, or nil; looked up once per request.
function users.current()
  local cached = ctx.current_user
  if cached ~= nil then return cached or nil end
  local id = session_get("user_id")
  local user = id and db:get_one("SELECT id, name, created_at FROM users WHERE id = ?", id)
  ctx.current_user = user or false
  return user
end

function users.find(id)
  return db:get_one("SELECT id, name, created_at FROM users WHERE id = ?", id)
end

-- Creates an account: the new user, or nil and a message for the form.
function users.create(name, password)
  if not name:match("^[%w_-]+$") or #name < 3 or #name > 32 then
    return nil, "Names are 3 to 32 letters, digits, - or _."
  end
  if #password < 8 or #password > 1024 then
    return nil, "Passwords need at least 8 characters."
  end
  if db:exists("users", "name = ?", name) then
    return nil, "That name is taken."
  end
  local hash = password_hash(password)
  -- The UNIQUE constraint settles a race between two sign-ups with the same name.
  local ok, user = pcall(db.get_one, db,
    "INSERT INTO users (name, password_hash, created_at) VALUES (?, ?, ?) RETURNING id, name, created_at",
    name, hash, os.time())
  if not ok then
    return nil, "That name is taken."
  end
  return user
end

-- The user with this name and password, or nil.
function users.authenticate(name, password)
  local row = db:get_one("SELECT id, name, password_hash FROM users WHERE name = ?", name)
  if not row or not password_verify(password, row.password_hash) then return nil end
  return { id = row.id, name = row.name }
end

return users
