-- The environment functions as handlers call them.
cases("env_set then env_get", {
  {"string", "NAME", "value"},
  {"integer", "COUNT", 42},
  {"boolean", "FLAG", true},
}, function(c)
  env_set(c[2], c[3])
  eq(env_get(c[2]), c[3])
end)
