-- Guestbook entries, shared by the HTML pages and the JSON API: require "entries".
local db = require "db"
local forms = require "forms"

local entries = {}

local MAX_LENGTH = 500

local SELECT = [[
SELECT e.id, e.user_id, e.message, e.created_at, e.updated_at, u.name AS author
FROM entries e JOIN users u ON u.id = e.user_id]]

-- The message as it will be stored, or nil and what is wrong with it.
function entries.check(message)
  if type(message) ~= "string" then
    return nil, "message must be a text"
  end
  message = string.trim(message)
  if message == "" then
    return nil, "Please write a message."
  end
  if forms.length(message) > MAX_LENGTH then
    return nil, "Messages are at most " .. MAX_LENGTH .. " characters."
  end
  return message
end

-- Newest first.
function entries.list(limit)
  return db:query(SELECT .. " ORDER BY e.id DESC LIMIT ?", limit or 100)
end

function entries.find(id)
  return db:get_one(SELECT .. " WHERE e.id = ?", id)
end

function entries.count_by(user_id)
  return db:get_one("SELECT count(*) AS n FROM entries WHERE user_id = ?", user_id).n
end

-- Creates an entry: it, or nil and a message.
function entries.create(user_id, message)
  local text, err = entries.check(message)
  if not text then return nil, err end
  local row = db:get_one("INSERT INTO entries (user_id, message, created_at) VALUES (?, ?, ?) RETURNING id",
    user_id, text, os.time())
  return entries.find(row.id)
end

function entries.update(id, message)
  local text, err = entries.check(message)
  if not text then return nil, err end
  db:update("entries", { message = text, updated_at = os.time() }, "id = :id", { id = id })
  return true
end

function entries.delete(id)
  return db:delete("entries", "id = ?", id)
end

-- The entry with this id when `user` wrote it, or nil: nobody edits another member's entry.
function entries.owned(id, user)
  local entry = id and entries.find(id)
  if entry and entry.user_id == user.id then return entry end
  return nil
end

-- The fields the JSON API shows.
function entries.public(e)
  return { id = e.id, author = e.author, message = e.message, created_at = e.created_at,
           updated_at = e.updated_at }
end

return entries
