-- Reading form fields and JSON members safely: require "forms".
local forms = {}

-- A field as trimmed text: a repeated field arrives as a list (the first one counts), and
-- anything that is not text counts as empty.
function forms.text(value)
  if type(value) == "table" then value = value[1] end
  if type(value) ~= "string" then return "" end
  return string.trim(value)
end

-- A field exactly as sent (passwords keep their blanks), or "".
function forms.raw(value)
  if type(value) == "table" then value = value[1] end
  if type(value) ~= "string" then return "" end
  return value
end

-- The number of UTF-8 characters in s (a form's maxlength counts characters, not bytes).
function forms.length(s)
  local _, n = s:gsub("[^\128-\191]", "")
  return n
end

-- A positive whole number from a path parameter or field, or nil.
function forms.id(value)
  if type(value) ~= "string" or not value:match("^%d+$") or #value > 15 then return nil end
  return tonumber(value)
end

return forms
