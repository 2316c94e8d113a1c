-- The time functions: the time of day, the monotonic clock and a real sleep.

test("microtime", function()
  local text = time.microtime()
  local usec, sec = text:match("^0%.(%d%d%d%d%d%d) (%d+)$")
  ok(usec, "form of " .. text)
  local now = time.microtime(true)
  ok(type(now) == "number" and math.abs(now - tonumber(sec)) < 5, "seconds agree")
  ok(microtime == time.microtime, "the global is the same function")
  ok(os.time() - now < 5, "the time of day")
end)

test("monotonic", function()
  local a = time.monotonic()
  ok(a >= 0, "starts near zero: " .. a)
  local b = time.monotonic()
  ok(b >= a, "never goes back")
end)

test("sleep sleeps and the handler goes on", function()
  local body, _, exited = handle(function()
    local t0 = time.monotonic()
    time.sleep(0.05)
    return string.format("%.3f", time.monotonic() - t0)
  end)
  eq(exited, false)
  ok(tonumber(body) >= 0.05, "slept " .. tostring(body))
end)

test("sleep does not spin", function()
  -- os.clock counts processor time: a busy wait would use up the whole interval.
  local c0 = os.clock()
  time.sleep(0.1)
  ok(os.clock() - c0 < 0.05, "processor time " .. (os.clock() - c0))
end)

cases("sleep returns at once", {
  {"zero", 0}, {"negative", -1}, {"not a number", "1"}, {"NaN", 0 / 0}, {"nil", nil},
}, function(c)
  local t0 = time.monotonic()
  time.sleep(c[2])
  ok(time.monotonic() - t0 < 0.01, "returned at once")
end)

test("benchmark", function()
  local calls = 0
  local per_call = time.benchmark(function() calls = calls + 1 end, 100, 5)
  eq(calls, 105)
  ok(type(per_call) == "number" and per_call >= 0, "microseconds per call")
end)
