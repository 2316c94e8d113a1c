-- The session and flash functions: what they read from __ctx.session and what they queue in
-- __response for the host.

local function with_session(data, flash)
  new_request({ session = { id = "sid-1", data = data or {}, flash = flash or {} } })
end

test("session_set is read back in the same request and queued", function()
  with_session({ old = "x" })
  session_set("a", 1)
  session_set("t", { 1, 2 })
  eq(session_get("a"), 1)
  eq(session_get("old"), "x")
  eq(session_get("missing"), nil)
  eq(__response.session, { a = 1, t = { 1, 2 } })
  eq(session_id(), "sid-1")
end)

cases("session_set of the delete marker or of nil deletes", {
  {"marker", "__DELETE__"},
  {"nil", nil},
}, function(c)
  with_session({ a = 1 })
  session_set("a", c[2])
  eq(session_get("a"), nil)
  eq(__response.session.a, "__DELETE__")
end)

test("session_delete queues the marker and hides the key", function()
  with_session({ a = 1, b = 2 })
  session_delete("a")
  eq(session_get("a"), nil)
  eq(session_get_all(), { b = 2 })
  eq(__response.session, { a = "__DELETE__" })
end)

test("session_clear drops earlier changes and keeps later ones", function()
  with_session({ a = 1, b = 2 })
  session_set("x", 1)
  session_clear()
  eq(session_get_all(), {})
  eq(__response.session, { __clear_all = true })
  session_set("b", 3)
  eq(__response.session, { __clear_all = true, b = 3 })
  eq(session_get("b"), 3)
end)

test("session_regenerate is asked for once the request ends, and survives a clear", function()
  with_session({ user = "ada" })
  session_regenerate()
  eq(__response.session, { __regenerate = true })
  eq(session_id(), "sid-1", "the ID changes only when the request ends")
  session_clear()
  eq(__response.session, { __clear_all = true, __regenerate = true })
end)

test("session_get_all is a copy", function()
  with_session({ a = 1 })
  local all = session_get_all()
  all.a = 2
  all.b = 3
  eq(session_get("a"), 1)
  eq(session_get("b"), nil)
end)

cases("without a session view", {
  {"no session table", function() __ctx.session = nil end},
  {"a session table without data or flash", function() __ctx.session = {} end},
}, function(c)
  new_request()
  c[2]()
  eq(session_get("a"), nil)
  eq(session_id(), nil)
  eq(session_get_all(), {})
  eq(session_get_flash("a"), nil)
  eq(session_has_flash("a"), false)
  session_set("a", 1)
  eq(__response.session, { a = 1 }, "changes are still queued")
end)

test("outside a request the functions raise", function()
  new_request()
  __ctx = nil
  raises(function() session_get("a") end, "attempt to index")
  __response = nil
  raises(function() session_set("a", 1) end, "attempt to index")
end)

test("a response table without the queues gets them made", function()
  with_session({})
  __response.session = nil
  __response.flash = nil
  session_set("a", 1)
  session_flash("n", "hi")
  eq(__response.session, { a = 1 })
  eq(__response.flash, { n = "hi" })
end)

test("flash: queued values first, then those carried over", function()
  with_session({}, { notice = "old", other = "kept" })
  eq(session_get_flash("notice"), "old")
  session_flash("notice", "new")
  session_flash("fresh", "f")
  eq(__response.flash, { notice = "new", fresh = "f" })
  eq(session_get_flash("notice"), "new")
  eq(session_get_flash("other"), "kept")
  eq(session_get_flash("none"), nil)
  eq(session_has_flash("other"), true)
  eq(session_has_flash("fresh"), true)
  eq(session_has_flash("none"), false)
  eq(session_get_all_flash(), { notice = "new", other = "kept", fresh = "f" })
end)

cases("flash shortcuts", {
  {"success", flash_success, get_flash_success, has_flash_success},
  {"error", flash_error, get_flash_error, has_flash_error},
  {"warning", flash_warning, get_flash_warning, has_flash_warning},
  {"info", flash_info, get_flash_info, has_flash_info},
}, function(c)
  with_session()
  eq(c[4](), false)
  c[2]("message " .. c[1])
  eq(__response.flash, { [c[1]] = "message " .. c[1] })
  eq(c[3](), "message " .. c[1])
  eq(c[4](), true)
end)

test("flash_message takes its kind", function()
  with_session()
  flash_message("notice", "n")
  eq(__response.flash, { notice = "n" })
end)

cases("redirects with a flash", {
  {"success", function() redirect_with_success("/next", "done") end, "success", "done", 302},
  {"error", function() redirect_with_error("/next", "failed", 303) end, "error", "failed", 303},
  {"given kind", function() redirect_with_flash("/next", "warning", "careful", 301) end, "warning", "careful", 301},
  {"default kind", function() redirect_with_flash("/next", nil, "fyi") end, "info", "fyi", 302},
}, function(c)
  local ran_on = false
  local body, response, exited = handle(function()
    c[2]()
    ran_on = true
  end, { session = { id = "s", data = {}, flash = {} } })
  eq(exited, true)
  eq(ran_on, false, "the handler ends at the redirect")
  eq(body, nil)
  eq(response.status, c[5])
  eq(response.headers.Location, "/next")
  eq(response.flash, { [c[3]] = c[4] })
end)

test("flash_now lasts for the request that set it", function()
  with_session()
  eq(session_get_flash_now("a"), nil)
  session_flash_now("a", 1)
  eq(session_get_flash_now("a"), 1)
  eq(__response.flash, {}, "nothing reaches the session")
  with_session()
  eq(session_get_flash_now("a"), nil, "a later request does not see it")
  session_flash_now("b", 2)
  eq(session_get_flash_now("a"), nil)
  eq(session_get_flash_now("b"), 2)
end)
