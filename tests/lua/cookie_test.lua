-- The cookie functions: the cookie tables they queue for the host, and request cookies.

cases("cookie_set", {
  {"defaults", {"theme", "dark"}, { name = "theme", value = "dark", path = "/", secure = true, http_only = true }},
  {"no value", {"theme"}, { name = "theme", value = "", path = "/", secure = true, http_only = true }},
  {"a number value is sent as its text", {"n", 5}, { name = "n", value = "5", path = "/", secure = true, http_only = true }},
  {"lifetime and insecure", {"t", "v", { secure = false, expires = 3600 }},
    { name = "t", value = "v", path = "/", secure = false, http_only = true, max_age = 3600 }},
  {"readable by scripts", {"t", "v", { http_only = false, path = "/app", domain = "example.com" }},
    { name = "t", value = "v", path = "/app", domain = "example.com", secure = true, http_only = false }},
  {"only false turns the flags off", {"t", "v", { secure = 0, http_only = "no" }},
    { name = "t", value = "v", path = "/", secure = true, http_only = true }},
  {"zero expires: a browser-session cookie", {"t", "v", { expires = 0 }},
    { name = "t", value = "v", path = "/", secure = true, http_only = true }},
  {"expires that is not a number", {"t", "v", { expires = "3600" }},
    { name = "t", value = "v", path = "/", secure = true, http_only = true }},
  {"negative expires deletes", {"t", "v", { expires = -5 }},
    { name = "t", value = "v", path = "/", secure = true, http_only = true, max_age = -1 }},
  {"options that are not a table", {"t", "v", "junk"}, { name = "t", value = "v", path = "/", secure = true, http_only = true }},
}, function(c)
  cookie_set(unpack(c[2], 1, 3))
  eq(__response.cookies, { c[3] })
end)

cases("cookie_delete sends an empty cookie that expires at once", {
  {"root", {"sid"}, { name = "sid", value = "", path = "/", secure = true, http_only = true, max_age = -1 }},
  {"path and domain as set", {"sid", "/app", "example.com"},
    { name = "sid", value = "", path = "/app", domain = "example.com", secure = true, http_only = true, max_age = -1 }},
}, function(c)
  cookie_delete(unpack(c[2], 1, 3))
  eq(__response.cookies, { c[3] })
end)

test("cookies are queued in order", function()
  __response.cookies = nil
  cookie_set("a", "1")
  cookie_delete("b")
  cookie_set("a", "2")
  eq(#__response.cookies, 3)
  eq(__response.cookies[1].value, "1")
  eq(__response.cookies[2].name, "b")
  eq(__response.cookies[3].value, "2")
end)

test("cookie_get reads the request's cookies", function()
  new_request({ _request_cookies = { theme = "dark", empty = "" } })
  eq(cookie_get("theme"), "dark")
  eq(cookie_get("empty"), "")
  eq(cookie_get("missing"), nil)
  new_request()
  eq(cookie_get("theme"), nil, "a context without cookies")
end)
