-- One row by primary key from the 10,000-row users table (bench/site/seed.lua fills it).
local row = sqlite("bench"):get_one("SELECT id, name, email, score FROM users WHERE id = ?", tonumber(ctx.params.id))
if not row then
  http_set_status(404)
  return send_text("no such user")
end
return send_text(row.name .. " <" .. row.email .. "> " .. row.score)
