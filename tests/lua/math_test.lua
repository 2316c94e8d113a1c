-- The math extensions.

cases("numbers", {
  {"round half up", math.round(2.5), 3},
  {"round half down", math.round(-2.5), -3},
  {"round", math.round(1.4), 1},
  {"roundto halves toward plus infinity", math.roundto(-2.5), -2},
  {"roundto decimals", math.roundto(3.14159, 2), 3.14},
  {"cbrt negative", math.cbrt(-8), -2},
  {"sign zero", math.sign(0), 0},
  {"sign negative", math.sign(-3), -1},
  {"isnan", math.isnan(math.nan), true},
  {"isnan number", math.isnan(1), false},
  {"isfinite infinity", math.isfinite(math.infinity), false},
  {"isfinite NaN", math.isfinite(math.nan), false},
  {"isfinite", math.isfinite(1e308), true},
  {"clamp low", math.clamp(-1, 0, 5), 0},
  {"clamp high", math.clamp(9, 0, 5), 5},
  {"lerp unclamped", math.lerp(0, 10, 1.5), 15},
  {"smoothstep middle", math.smoothstep(0, 10, 5), 0.5},
  {"smoothstep clamped", math.smoothstep(0, 10, 20), 1},
  {"map", math.map(5, 0, 10, 100, 200), 150},
  {"hypot", math.hypot(3, 4), 5},
  {"distance", math.distance(1, 1, 4, 5), 5},
  {"standard functions kept", math.floor(2.7), 2},
  {"mean", math.mean({1, 2, 3, 4}), 2.5},
  {"mean empty", math.mean({}), 0},
  {"mean skips non-numbers", math.mean({2, "x", 4}), 3},
  {"median odd", math.median({3, 1, 2}), 2},
  {"median even", math.median({4, 1, 3, 2}), 2.5},
  {"median no numbers", math.median({"a"}), 0},
  {"variance of one", math.variance({5}), 0},
  {"pvariance", math.pvariance({1, 2, 3, 4}), 1.25},
  {"sum", math.sum({1, 2, "3"}), 3},
  {"sum non-table", math.sum(5), 0},
  {"mode first to reach the count", math.mode({1, 2, 2, 1}), 2},
  {"mode of texts", math.mode({"a", "b", "b"}), "b"},
  {"mode empty", math.mode({}), nil},
}, function(c)
  eq(c[2], c[3])
end)

test("constants and spreads", function()
  near(math.cbrt(-27), -3, 1e-12)
  near(math.variance({1, 2, 3, 4}), 5 / 3, 1e-12)
  near(math.stdev({1, 2, 3, 4}), math.sqrt(5 / 3), 1e-12)
  near(math.pstdev({1, 2, 3, 4}), math.sqrt(1.25), 1e-12)
  near(math.tau, 2 * math.pi, 1e-15)
  near(math.phi, (1 + math.sqrt(5)) / 2, 1e-15)
  near(math.ln10, math.log(10), 1e-15)
  near(math.normalize_angle(3 * math.pi), -math.pi, 1e-12)
  near(math.normalize_angle(0.5), 0.5, 1e-15)
  local lo, hi = math.minmax({3, "x", 1})
  eq({lo, hi}, {1, 3})
  lo, hi = math.minmax({})
  eq({lo, hi}, {})
end)

test("random helpers stay in range", function()
  for _ = 1, 200 do
    local d = math.randint(6)
    ok(d >= 1 and d <= 6 and d % 1 == 0, "randint " .. d)
    local r = math.randint(-2, 2)
    ok(r >= -2 and r <= 2 and r % 1 == 0, "randint " .. r)
    local f = math.randomf(2)
    ok(f >= 0 and f < 2, "randomf " .. f)
    f = math.randomf(5, 6)
    ok(f >= 5 and f < 6, "randomf " .. f)
    ok(type(math.randboolean()) == "boolean")
  end
  eq(math.randboolean(0), false)
  eq(math.randboolean(1), true)
end)

test("vectors", function()
  local v2 = math.vec2
  local a, b = v2.new(1, 2), v2.new(3, 4)
  eq(v2.add(a, b), {x = 4, y = 6})
  eq(v2.sub(b, a), {x = 2, y = 2})
  eq(v2.mul(a, 2), {x = 2, y = 4})
  eq(v2.mul(a, b), {x = 3, y = 8})
  eq(v2.div(b, 2), {x = 1.5, y = 2})
  eq(v2.dot(a, b), 11)
  eq(v2.length(v2.new(3, 4)), 5)
  eq(v2.normalize(v2.new(0, 0)), {x = 0, y = 0})
  eq(v2.normalize(v2.new(0, 5)), {x = 0, y = 1})
  eq(v2.lerp(a, b, 2), b)
  eq(v2.reflect(v2.new(1, -1), v2.new(0, 1)), {x = 1, y = 1})
  local r = v2.rotate(v2.new(1, 0), math.pi / 2)
  near(r.x, 0, 1e-12)
  near(r.y, 1, 1e-12)
  near(v2.angle(v2.new(0, 1)), math.pi / 2, 1e-15)
  eq(a, {x = 1, y = 2}, "arguments unchanged")
  eq(v2.new(), {x = 0, y = 0})
  local v3 = math.vec3
  eq(v3.cross(v3.new(1, 0, 0), v3.new(0, 1, 0)), {x = 0, y = 0, z = 1})
  eq(v3.length(v3.new(2, 3, 6)), 7)
  eq(v3.distance_squared(v3.new(), v3.new(1, 2, 2)), 9)
end)

test("matrices", function()
  local m2 = math.mat2
  eq(m2.inverse({{1, 2}, {2, 4}}), nil)
  eq(m2.inverse({{2, 0}, {0, 4}}), {{0.5, 0}, {0, 0.25}})
  eq(m2.mul({{1, 2}, {3, 4}}, {{5, 6}, {7, 8}}), {{19, 22}, {43, 50}})
  eq(m2.det({{1, 2}, {3, 4}}), -2)
  eq(m2.transform({{1, 2}, {3, 4}}, {x = 1, y = 1}), {x = 3, y = 7})
  eq(m2.new(), m2.identity())
  eq(m2.scale(2), {{2, 0}, {0, 2}})
  local m3 = math.mat3
  eq(m3.det({{2, 0, 0}, {0, 3, 0}, {0, 0, 4}}), 24)
  eq(m3.transform_point(m3.translation(2, 3), {x = 1, y = 1}), {x = 3, y = 4})
  eq(m3.transform_point({{1, 0, 0}, {0, 1, 0}, {0, 0, 0}}, {x = 1, y = 1}), {x = 0, y = 0})
  eq(m3.mul(m3.identity(), m3.scale(2, 3)), m3.scale(2, 3))
  local p = m3.transform_point(m3.transform(1, 0, math.pi / 2, 2), {x = 1, y = 0})
  near(p.x, 1, 1e-12)
  near(p.y, 2, 1e-12)
end)

test("geometry", function()
  local g = math.geometry
  eq(g.point_in_polygon(1, 1, {0, 0, 2, 0, 2, 2, 0, 2}), true)
  eq(g.point_in_polygon(3, 1, {0, 0, 2, 0, 2, 2, 0, 2}), false)
  eq({g.line_intersect(0, 0, 2, 2, 0, 2, 2, 0)}, {true, 1, 1})
  eq({g.line_intersect(0, 0, 1, 0, 0, 1, 1, 1)}, {false})
  eq({g.line_intersect(0, 0, 1, 1, 3, 0, 2, 1)}, {false})
  eq(g.triangle_area(0, 0, 4, 0, 0, 3), 6)
  eq(g.point_in_triangle(1, 1, 0, 0, 4, 0, 0, 3), true)
  eq(g.point_in_triangle(4, 4, 0, 0, 4, 0, 0, 3), false)
  eq(g.point_line_distance(0, 5, -1, 0, 1, 0), 5)
  eq(g.point_line_distance(4, 4, 0, 0, 1, 0), 5)
  eq(g.point_line_distance(3, 4, 0, 0, 0, 0), 5)
  eq({g.closest_point_on_segment(5, 5, 0, 0, 2, 0)}, {2, 0})
end)

test("interpolation", function()
  local i = math.interpolation
  eq(i.bezier(0, 1, 2, 3, 4), 1)
  eq(i.bezier(2, 1, 2, 3, 4), 4)
  eq(i.quadratic_bezier(0.5, 0, 1, 0), 0.5)
  eq(i.catmull_rom(0, 0, 1, 2, 3), 1)
  eq(i.catmull_rom(1, 0, 1, 2, 3), 2)
  eq(i.hermite(1, 0, 5, 1, 1), 5)
  eq(i.step(0.2, 0.5, 7), 0)
  eq(i.step(0.5, 0.5, 7), 7)
  eq(i.smootherstep(0, 1, 0.5), 0.5)
  eq(i.smoothstep(0, 1, -1), 0)
end)
