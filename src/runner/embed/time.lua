-- Wall-clock and timing functions through LuaJIT's foreign-function interface. The time of
-- day comes from gettimeofday; intervals come from the monotonic clock, which a change of the
-- wall clock does not move; sleep really sleeps (the thread is suspended, the script then goes
-- on), so a handler may wait without ending its request.

-- Taken as the file loads: scripts cannot require it.
local ffi = require("ffi")
local type, floor, format = type, math.floor, string.format

local C, tv, ts, rem

-- The C declarations, made at the first call that needs them: parsing them was a third of
-- what loading this file cost every state. Private names bound to the C symbols, so that these
-- declarations cannot clash with others made in the same state.
local function declare()
  pcall(ffi.cdef, [[
typedef struct { long tv_sec; long tv_nsec; } quillmire_timespec;
typedef struct { long tv_sec; long tv_usec; } quillmire_timeval;
int quillmire_clock_gettime(int clock, quillmire_timespec *tp) __asm__("clock_gettime");
int quillmire_gettimeofday(quillmire_timeval *tv, void *tz) __asm__("gettimeofday");
int quillmire_nanosleep(const quillmire_timespec *req, quillmire_timespec *rem) __asm__("nanosleep");
]])
  tv = ffi.new("quillmire_timeval")
  ts = ffi.new("quillmire_timespec")
  rem = ffi.new("quillmire_timespec")
  C = ffi.C
end

local CLOCK_MONOTONIC = 1

local M = {}

local function now_monotonic()
  if not C then declare() end
  C.quillmire_clock_gettime(CLOCK_MONOTONIC, ts)
  return tonumber(ts.tv_sec) + tonumber(ts.tv_nsec) / 1e9
end

-- The timing start point: a whole second of the monotonic clock, taken at the first call.
local start

function M.microtime(get_as_float)
  if not C then declare() end
  C.quillmire_gettimeofday(tv, nil)
  local sec, usec = tonumber(tv.tv_sec), tonumber(tv.tv_usec)
  if get_as_float then
    return sec + usec / 1000000
  end
  return format("0.%06d %d", usec, sec)
end

function M.monotonic()
  local now = now_monotonic()
  if start == nil then
    start = floor(now)
  end
  return now - start
end

-- Average time of one call of func in microseconds, measured on the monotonic clock.
function M.benchmark(func, iterations, warmup)
  iterations = iterations or 1000
  warmup = warmup or 10
  for _ = 1, warmup do
    func()
  end
  local t0 = now_monotonic()
  for _ = 1, iterations do
    func()
  end
  return (now_monotonic() - t0) * 1e6 / iterations
end

-- Longest single sleep: about 31 years, far inside what tv_sec can hold.
local MAX_SLEEP = 1e9

function M.sleep(seconds)
  if type(seconds) ~= "number" or not (seconds > 0) then
    return
  end
  if seconds > MAX_SLEEP then
    seconds = MAX_SLEEP
  end
  if not C then declare() end
  local whole = floor(seconds)
  local req = ffi.new("quillmire_timespec")
  req.tv_sec = whole
  req.tv_nsec = floor((seconds - whole) * 1e9)
  -- A signal cuts the sleep short; the rest is slept again.
  while C.quillmire_nanosleep(req, rem) ~= 0 do
    if ffi.errno() ~= 4 then -- EINTR
      return
    end
    req.tv_sec, req.tv_nsec = rem.tv_sec, rem.tv_nsec
  end
end

microtime = M.microtime

return M
