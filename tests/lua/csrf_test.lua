-- CSRF tokens: the form field, and validation of the token a request brings back.

local function with_token(token, extra)
  local ctx = { session = { id = "s", data = { _csrf_token = token }, flash = {} } }
  for k, v in pairs(extra or {}) do ctx[k] = v end
  new_request(ctx)
end

test("csrf_field makes one token per session and writes it into a hidden field", function()
  new_request({ session = { id = "s", data = {}, flash = {} } })
  local a = csrf_field()
  local token = a:match('^<input type="hidden" name="_csrf_token" value="([A-Za-z0-9_-]+)" />$')
  ok(token, a)
  eq(#token, 32)
  eq(csrf_field(), a, "the second call in the request reuses the token")
  eq(session_get("_csrf_token"), token)
  eq(__response.session, { _csrf_token = token }, "stored in the session")
end)

test("csrf_field reuses the session's token and escapes it", function()
  with_token([[a"b<c>&'d]])
  eq(csrf_field(), [[<input type="hidden" name="_csrf_token" value="a&#34;b&lt;c&gt;&amp;&#39;d" />]])
  eq(__response.session, {}, "nothing new to store")
end)

cases("csrf_field replaces a session value that cannot be a token", {
  {"empty", ""},
  {"a number", 12345},
  {"a table", { "x" }},
}, function(c)
  with_token(c[2])
  local token = csrf_field():match('value="([A-Za-z0-9_-]+)"')
  ok(token and #token == 32, token)
  eq(session_get("_csrf_token"), token)
end)

test("csrf_generate replaces the token", function()
  with_token("old-token-old-token")
  local t = csrf_generate()
  ne(t, "old-token-old-token")
  eq(session_get("_csrf_token"), t)
  ne(csrf_generate(), t)
end)

local TOKEN = "Vd3kq-0_rXb1nL9sT2uW4yZ6aC8eG0iK"

cases("csrf_validate", {
  {"form field", TOKEN, { _request_form = { _csrf_token = TOKEN } }, true},
  {"parsed multipart form", TOKEN, { _request_form = {}, form = { _csrf_token = TOKEN } }, true},
  {"x-csrf-token header", TOKEN, { _request_headers = { ["x-csrf-token"] = TOKEN } }, true},
  {"csrf-token header", TOKEN, { _request_headers = { ["csrf-token"] = TOKEN } }, true},
  {"header in another case", TOKEN, { _request_headers = { ["X-CSRF-Token"] = TOKEN } }, true},
  {"other header in another case", TOKEN, { _request_headers = { ["Csrf-Token"] = TOKEN } }, true},
  {"no token in the session", nil, { _request_form = { _csrf_token = TOKEN } }, false},
  {"an empty token in the session", "", { _request_form = { _csrf_token = "" } }, false},
  {"a token that is not text", 12345, { _request_form = { _csrf_token = "12345" } }, false},
  {"nothing presented", TOKEN, {}, false},
  {"wrong token", TOKEN, { _request_form = { _csrf_token = "Vd3kq-0_rXb1nL9sT2uW4yZ6aC8eG0iL" } }, false},
  {"a prefix of the token", TOKEN, { _request_form = { _csrf_token = TOKEN:sub(1, 31) } }, false},
  {"the token and more", TOKEN, { _request_form = { _csrf_token = TOKEN .. "x" } }, false},
  {"empty token presented", TOKEN, { _request_form = { _csrf_token = "" } }, false},
  {"repeated form field", TOKEN, { _request_form = {}, form = { _csrf_token = { TOKEN, TOKEN } } }, false},
  {"wrong header", TOKEN, { _request_headers = { ["X-Csrf-Token"] = "nope" } }, false},
  {"a wrong form field wins over a right header", TOKEN,
    { _request_form = { _csrf_token = "nope" }, _request_headers = { ["x-csrf-token"] = TOKEN } }, false},
  {"header under another name", TOKEN, { _request_headers = { ["x-csrf"] = TOKEN } }, false},
}, function(c)
  local ctx = { session = { id = "s", data = { _csrf_token = c[2] }, flash = {} } }
  for k, v in pairs(c[3]) do ctx[k] = v end
  local after = false
  local body, response, exited = handle(function()
    local r = csrf_validate()
    after = true
    return r
  end, ctx)
  if c[4] then
    eq(exited, false)
    eq(body, true)
    eq(response.status, 200)
    eq(session_get("_csrf_token"), c[2], "the token stays")
  else
    eq(exited, true)
    eq(after, false, "the handler ends at the check")
    eq(body, nil)
    eq(response.status, 403)
  end
end)

test("a refused request drops what the handler queued before the check", function()
  local _, response, exited = handle(function()
    session_set("user", "mallory")
    session_regenerate()
    flash_success("transferred")
    cookie_set("k", "v")
    csrf_validate()
  end, { session = { id = "s", data = { _csrf_token = TOKEN }, flash = {} }, _request_form = { _csrf_token = "x" } })
  eq(exited, true)
  eq(response.status, 403)
  eq(response.session, {})
  eq(response.flash, {})
  eq(response.cookies, {})
end)

test("without a session view every request is refused", function()
  local _, response, exited = handle(function() csrf_validate() end, { _request_form = { _csrf_token = TOKEN } })
  __ctx = nil
  eq(exited, true)
  eq(response.status, 403)
end)
