-- Defines __setup_require(env): gives an environment table its own require, which runs a
-- module in that environment. Lookup order: modules already loaded, the preloaded library
-- modules, the module's known file, then the package.path templates.

local gsub, gmatch, concat = string.gsub, string.gmatch, table.concat
local loadfile, setfenv, error = loadfile, setfenv, error

function __setup_require(env)
  local function finish(name, chunk)
    setfenv(chunk, env)
    local result = chunk()
    if result == nil then
      result = true
    end
    package.loaded[name] = result
    return result
  end

  env.require = function(name)
    local loaded = package.loaded[name]
    if loaded ~= nil then
      return loaded
    end

    if __ready_modules[name] then
      local loader = package.preload[name]
      if loader ~= nil then
        return finish(name, loader)
      end
    end

    local path = __module_paths[name]
    if path ~= nil then
      local chunk = loadfile(path)
      if chunk ~= nil then
        return finish(name, chunk)
      end
    end

    local file = gsub(tostring(name), "%.", "/")
    file = gsub(file, "%%", "%%%%")
    local tried = {}
    for template in gmatch(package.path, "[^;]+") do
      local candidate = gsub(template, "%?", file)
      local chunk = loadfile(candidate)
      if chunk ~= nil then
        return finish(name, chunk)
      end
      tried[#tried + 1] = "\tno file '" .. candidate .. "'"
    end
    error("module '" .. tostring(name) .. "' not found:\n" .. concat(tried, "\n"), 2)
  end
  return env
end
