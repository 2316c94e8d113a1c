-- Reads a counter from the session and writes it back incremented.
local n = tonumber(ctx.session.data.visits) or 0
n = n + 1
if session_set then
  session_set("visits", n)
else
  __response.session = { visits = n }
end
return "visits: " .. n
