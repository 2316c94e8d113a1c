-- The math library with constants, rounding and interpolation, random helpers, statistics,
-- small 2D/3D vector and matrix sets, geometry tests and interpolation curves. It starts as a
-- copy of the standard library; the state's generator is installed as M.random afterwards,
-- and the random helpers here call M.random when they run, so they draw from it.

local type, ipairs, pairs = type, ipairs, pairs
local std = math
local sqrt, floor, ceil, abs, sin, cos, atan2 = std.sqrt, std.floor, std.ceil, std.abs, std.sin, std.cos, std.atan2
local sort = table.sort

local M = {}
for name, v in pairs(std) do
  M[name] = v
end

M.pi = 3.14159265358979323846
M.tau = 6.28318530717958647693
M.e = 2.71828182845904523536
M.phi = 1.61803398874989484820
M.sqrt2 = 1.41421356237309504880
M.sqrt3 = 1.73205080756887729353
M.ln2 = 0.69314718055994530942
M.ln10 = 2.30258509299404568402
M.infinity = 1 / 0
M.nan = 0 / 0

local inf = M.infinity

local function clamp(x, lo, hi)
  if x < lo then
    return lo
  end
  if x > hi then
    return hi
  end
  return x
end

function M.cbrt(x)
  if x < 0 then
    return -((-x) ^ (1 / 3))
  end
  return x ^ (1 / 3)
end

function M.hypot(x, y)
  return sqrt(x * x + y * y)
end

function M.isnan(x)
  return x ~= x
end

function M.isfinite(x)
  return -inf < x and x < inf
end

function M.sign(x)
  if x > 0 then
    return 1
  elseif x < 0 then
    return -1
  end
  return 0
end

M.clamp = clamp

function M.lerp(a, b, t)
  return a + (b - a) * t
end

function M.smoothstep(a, b, t)
  local u = clamp((t - a) / (b - a), 0, 1)
  return u * u * (3 - 2 * u)
end

function M.map(x, in_min, in_max, out_min, out_max)
  return (x - in_min) * (out_max - out_min) / (in_max - in_min) + out_min
end

function M.round(x)
  if x >= 0 then
    return floor(x + 0.5)
  end
  return ceil(x - 0.5)
end

function M.roundto(x, decimals)
  local f = 10 ^ (decimals or 0)
  return floor(x * f + 0.5) / f
end

function M.normalize_angle(angle)
  return angle - M.tau * floor((angle + M.pi) / M.tau)
end

function M.distance(x1, y1, x2, y2)
  local dx, dy = x2 - x1, y2 - y1
  return sqrt(dx * dx + dy * dy)
end

function M.randomf(min, max)
  if min == nil then
    return M.random()
  end
  if max == nil then
    min, max = 0, min
  end
  return min + M.random() * (max - min)
end

function M.randint(min, max)
  if max == nil then
    min, max = 1, min
  end
  return floor(M.random() * (max - min + 1) + min)
end

function M.randboolean(p)
  return M.random() < (p or 0.5)
end

-- ---- statistics over the number elements of a list ------------------------------------------

local function numbers(t)
  local out, n = {}, 0
  for i = 1, #t do
    local v = t[i]
    if type(v) == "number" then
      n = n + 1
      out[n] = v
    end
  end
  return out, n
end

function M.sum(t)
  if type(t) ~= "table" then
    return 0
  end
  local total = 0
  for i = 1, #t do
    if type(t[i]) == "number" then
      total = total + t[i]
    end
  end
  return total
end

function M.mean(t)
  if type(t) ~= "table" then
    return 0
  end
  local nums, n = numbers(t)
  if n == 0 then
    return 0
  end
  local total = 0
  for i = 1, n do
    total = total + nums[i]
  end
  return total / n
end

function M.median(t)
  if type(t) ~= "table" then
    return 0
  end
  local nums, n = numbers(t)
  if n == 0 then
    return 0
  end
  sort(nums)
  if n % 2 == 1 then
    return nums[(n + 1) / 2]
  end
  return (nums[n / 2] + nums[n / 2 + 1]) / 2
end

local function squared_deviations(t)
  local nums, n = numbers(t)
  local m = M.mean(t)
  local total = 0
  for i = 1, n do
    local d = nums[i] - m
    total = total + d * d
  end
  return total, n
end

function M.variance(t)
  if type(t) ~= "table" then
    return 0
  end
  local total, n = squared_deviations(t)
  if n < 2 then
    return 0
  end
  return total / (n - 1)
end

function M.stdev(t)
  return sqrt(M.variance(t))
end

function M.pvariance(t)
  if type(t) ~= "table" then
    return 0
  end
  local total, n = squared_deviations(t)
  if n == 0 then
    return 0
  end
  return total / n
end

function M.pstdev(t)
  return sqrt(M.pvariance(t))
end

function M.mode(t)
  if type(t) ~= "table" or #t == 0 then
    return nil
  end
  local counts, best, best_count = {}, nil, 0
  for i = 1, #t do
    local v = t[i]
    if v ~= nil and v == v then
      local c = (counts[v] or 0) + 1
      counts[v] = c
      if c > best_count then
        best, best_count = v, c
      end
    end
  end
  return best
end

function M.minmax(t)
  if type(t) ~= "table" then
    return nil, nil
  end
  local lo, hi
  for i = 1, #t do
    local v = t[i]
    if type(v) == "number" then
      if lo == nil or v < lo then
        lo = v
      end
      if hi == nil or v > hi then
        hi = v
      end
    end
  end
  return lo, hi
end

-- ---- vectors and matrices: every function returns new tables ----------------------------------

local vec2 = {}
M.vec2 = vec2

function vec2.new(x, y)
  return { x = x or 0, y = y or 0 }
end
function vec2.copy(v)
  return { x = v.x, y = v.y }
end
function vec2.add(a, b)
  return { x = a.x + b.x, y = a.y + b.y }
end
function vec2.sub(a, b)
  return { x = a.x - b.x, y = a.y - b.y }
end
function vec2.mul(a, b)
  if type(b) == "number" then
    return { x = a.x * b, y = a.y * b }
  end
  return { x = a.x * b.x, y = a.y * b.y }
end
function vec2.div(a, b)
  if type(b) == "number" then
    local inv = 1 / b
    return { x = a.x * inv, y = a.y * inv }
  end
  return { x = a.x / b.x, y = a.y / b.y }
end
function vec2.dot(a, b)
  return a.x * b.x + a.y * b.y
end
function vec2.length(v)
  return sqrt(v.x * v.x + v.y * v.y)
end
function vec2.length_squared(v)
  return v.x * v.x + v.y * v.y
end
function vec2.distance(a, b)
  return vec2.length(vec2.sub(a, b))
end
function vec2.distance_squared(a, b)
  return vec2.length_squared(vec2.sub(a, b))
end
function vec2.normalize(v)
  local len = vec2.length(v)
  if len > 1e-10 then
    return { x = v.x / len, y = v.y / len }
  end
  return { x = 0, y = 0 }
end
function vec2.rotate(v, angle)
  local c, s = cos(angle), sin(angle)
  return { x = v.x * c - v.y * s, y = v.x * s + v.y * c }
end
function vec2.angle(v)
  return atan2(v.y, v.x)
end
function vec2.lerp(a, b, t)
  t = clamp(t, 0, 1)
  return { x = a.x + (b.x - a.x) * t, y = a.y + (b.y - a.y) * t }
end
function vec2.reflect(v, normal)
  local d = 2 * vec2.dot(v, normal)
  return { x = v.x - d * normal.x, y = v.y - d * normal.y }
end

local vec3 = {}
M.vec3 = vec3

function vec3.new(x, y, z)
  return { x = x or 0, y = y or 0, z = z or 0 }
end
function vec3.copy(v)
  return { x = v.x, y = v.y, z = v.z }
end
function vec3.add(a, b)
  return { x = a.x + b.x, y = a.y + b.y, z = a.z + b.z }
end
function vec3.sub(a, b)
  return { x = a.x - b.x, y = a.y - b.y, z = a.z - b.z }
end
function vec3.mul(a, b)
  if type(b) == "number" then
    return { x = a.x * b, y = a.y * b, z = a.z * b }
  end
  return { x = a.x * b.x, y = a.y * b.y, z = a.z * b.z }
end
function vec3.div(a, b)
  if type(b) == "number" then
    local inv = 1 / b
    return { x = a.x * inv, y = a.y * inv, z = a.z * inv }
  end
  return { x = a.x / b.x, y = a.y / b.y, z = a.z / b.z }
end
function vec3.dot(a, b)
  return a.x * b.x + a.y * b.y + a.z * b.z
end
function vec3.cross(a, b)
  return { x = a.y * b.z - a.z * b.y, y = a.z * b.x - a.x * b.z, z = a.x * b.y - a.y * b.x }
end
function vec3.length(v)
  return sqrt(v.x * v.x + v.y * v.y + v.z * v.z)
end
function vec3.length_squared(v)
  return v.x * v.x + v.y * v.y + v.z * v.z
end
function vec3.distance(a, b)
  return vec3.length(vec3.sub(a, b))
end
function vec3.distance_squared(a, b)
  return vec3.length_squared(vec3.sub(a, b))
end
function vec3.normalize(v)
  local len = vec3.length(v)
  if len > 1e-10 then
    return { x = v.x / len, y = v.y / len, z = v.z / len }
  end
  return { x = 0, y = 0, z = 0 }
end
function vec3.lerp(a, b, t)
  t = clamp(t, 0, 1)
  return { x = a.x + (b.x - a.x) * t, y = a.y + (b.y - a.y) * t, z = a.z + (b.z - a.z) * t }
end
function vec3.reflect(v, normal)
  local d = 2 * vec3.dot(v, normal)
  return { x = v.x - d * normal.x, y = v.y - d * normal.y, z = v.z - d * normal.z }
end

local mat2 = {}
M.mat2 = mat2

function mat2.new(a, b, c, d)
  return { { a or 1, b or 0 }, { c or 0, d or 1 } }
end
function mat2.identity()
  return { { 1, 0 }, { 0, 1 } }
end
function mat2.mul(a, b)
  return {
    { a[1][1] * b[1][1] + a[1][2] * b[2][1], a[1][1] * b[1][2] + a[1][2] * b[2][2] },
    { a[2][1] * b[1][1] + a[2][2] * b[2][1], a[2][1] * b[1][2] + a[2][2] * b[2][2] },
  }
end
function mat2.det(m)
  return m[1][1] * m[2][2] - m[1][2] * m[2][1]
end
function mat2.inverse(m)
  local d = mat2.det(m)
  if abs(d) < 1e-10 then
    return nil
  end
  return { { m[2][2] / d, -m[1][2] / d }, { -m[2][1] / d, m[1][1] / d } }
end
function mat2.rotation(angle)
  local c, s = cos(angle), sin(angle)
  return { { c, -s }, { s, c } }
end
function mat2.transform(m, v)
  return { x = m[1][1] * v.x + m[1][2] * v.y, y = m[2][1] * v.x + m[2][2] * v.y }
end
function mat2.scale(sx, sy)
  return { { sx, 0 }, { 0, sy or sx } }
end

local mat3 = {}
M.mat3 = mat3

function mat3.identity()
  return { { 1, 0, 0 }, { 0, 1, 0 }, { 0, 0, 1 } }
end
function mat3.transform(x, y, angle, sx, sy)
  sx = sx or 1
  sy = sy or sx
  local c, s = cos(angle), sin(angle)
  return { { c * sx, -s * sy, x }, { s * sx, c * sy, y }, { 0, 0, 1 } }
end
function mat3.mul(a, b)
  local out = {}
  for i = 1, 3 do
    out[i] = {}
    for j = 1, 3 do
      out[i][j] = a[i][1] * b[1][j] + a[i][2] * b[2][j] + a[i][3] * b[3][j]
    end
  end
  return out
end
function mat3.transform_point(m, v)
  local x = m[1][1] * v.x + m[1][2] * v.y + m[1][3]
  local y = m[2][1] * v.x + m[2][2] * v.y + m[2][3]
  local w = m[3][1] * v.x + m[3][2] * v.y + m[3][3]
  if abs(w) < 1e-10 then
    return { x = 0, y = 0 }
  end
  return { x = x / w, y = y / w }
end
function mat3.translation(x, y)
  return { { 1, 0, x }, { 0, 1, y }, { 0, 0, 1 } }
end
function mat3.rotation(angle)
  local c, s = cos(angle), sin(angle)
  return { { c, -s, 0 }, { s, c, 0 }, { 0, 0, 1 } }
end
function mat3.scale(sx, sy)
  return { { sx, 0, 0 }, { 0, sy or sx, 0 }, { 0, 0, 1 } }
end
function mat3.det(m)
  return m[1][1] * (m[2][2] * m[3][3] - m[2][3] * m[3][2]) - m[1][2] * (m[2][1] * m[3][3] - m[2][3] * m[3][1])
    + m[1][3] * (m[2][1] * m[3][2] - m[2][2] * m[3][1])
end

-- ---- geometry --------------------------------------------------------------------------------

local geometry = {}
M.geometry = geometry

local function closest(px, py, x1, y1, x2, y2)
  local dx, dy = x2 - x1, y2 - y1
  local len2 = dx * dx + dy * dy
  if len2 < 1e-10 then
    return x1, y1
  end
  local t = clamp(((px - x1) * dx + (py - y1) * dy) / len2, 0, 1)
  return x1 + t * dx, y1 + t * dy
end

function geometry.point_line_distance(px, py, x1, y1, x2, y2)
  local cx, cy = closest(px, py, x1, y1, x2, y2)
  return M.distance(px, py, cx, cy)
end

function geometry.point_in_polygon(px, py, vertices)
  local inside = false
  local n = #vertices
  local jx, jy = vertices[n - 1], vertices[n]
  for i = 1, n - 1, 2 do
    local ix, iy = vertices[i], vertices[i + 1]
    if (iy > py) ~= (jy > py) and px < (jx - ix) * (py - iy) / (jy - iy) + ix then
      inside = not inside
    end
    jx, jy = ix, iy
  end
  return inside
end

function geometry.triangle_area(x1, y1, x2, y2, x3, y3)
  return abs(x1 * (y2 - y3) + x2 * (y3 - y1) + x3 * (y1 - y2)) / 2
end

function geometry.point_in_triangle(px, py, x1, y1, x2, y2, x3, y3)
  local area = geometry.triangle_area
  local whole = area(x1, y1, x2, y2, x3, y3)
  local parts = area(px, py, x2, y2, x3, y3) + area(x1, y1, px, py, x3, y3) + area(x1, y1, x2, y2, px, py)
  return abs(whole - parts) < 1e-10
end

function geometry.line_intersect(x1, y1, x2, y2, x3, y3, x4, y4)
  local d = (y4 - y3) * (x2 - x1) - (x4 - x3) * (y2 - y1)
  if abs(d) < 1e-10 then
    return false, nil, nil
  end
  local ua = ((x4 - x3) * (y1 - y3) - (y4 - y3) * (x1 - x3)) / d
  local ub = ((x2 - x1) * (y1 - y3) - (y2 - y1) * (x1 - x3)) / d
  if ua >= 0 and ua <= 1 and ub >= 0 and ub <= 1 then
    return true, x1 + ua * (x2 - x1), y1 + ua * (y2 - y1)
  end
  return false, nil, nil
end

geometry.closest_point_on_segment = closest

-- ---- interpolation curves --------------------------------------------------------------------

local interpolation = {}
M.interpolation = interpolation

function interpolation.bezier(t, p0, p1, p2, p3)
  t = clamp(t, 0, 1)
  local u = 1 - t
  return u * u * u * p0 + 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t * p3
end

function interpolation.catmull_rom(t, p0, p1, p2, p3)
  t = clamp(t, 0, 1)
  local t2, t3 = t * t, t * t * t
  return 0.5 * (2 * p1 + (-p0 + p2) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 + (-p0 + 3 * p1 - 3 * p2 + p3) * t3)
end

function interpolation.hermite(t, p0, p1, m0, m1)
  t = clamp(t, 0, 1)
  local t2, t3 = t * t, t * t * t
  return (2 * t3 - 3 * t2 + 1) * p0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * p1 + (t3 - t2) * m1
end

function interpolation.quadratic_bezier(t, p0, p1, p2)
  t = clamp(t, 0, 1)
  local u = 1 - t
  return u * u * p0 + 2 * u * t * p1 + t * t * p2
end

function interpolation.step(t, edge, x)
  if t < edge then
    return 0
  end
  return x
end

function interpolation.smoothstep(edge0, edge1, x)
  local u = clamp((x - edge0) / (edge1 - edge0), 0, 1)
  return u * u * (3 - 2 * u)
end

function interpolation.smootherstep(edge0, edge1, x)
  local u = clamp((x - edge0) / (edge1 - edge0), 0, 1)
  return u * u * u * (u * (6 * u - 15) + 10)
end

return M
