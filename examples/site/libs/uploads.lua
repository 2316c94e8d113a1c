-- Files members share, kept in the file area under uploads/: require "uploads".
local uploads = {}

local DIR = "uploads"
uploads.MAX_SIZE = 1024 * 1024

-- A name safe to store and to put in a URL: the last path element of what the browser sent,
-- with anything but letters, digits, ".", "-" and "_" replaced; nil when nothing is left.
function uploads.clean_name(filename)
  if type(filename) ~= "string" then return nil end
  local name = filename:match("[^/\\]*$"):gsub("[^%w%._-]", "_"):gsub("^%.+", "")
  if name == "" or #name > 100 then return nil end
  return name
end

function uploads.path(name)
  return fs_join_paths(DIR, name)
end

-- The stored files, sorted by name, with their sizes and times.
function uploads.list()
  if not fs_exists(DIR) then return {} end
  local files = {}
  for _, name in ipairs(fs_ls(DIR)) do
    local info = fs_info(uploads.path(name))
    if info and not info.is_dir then
      files[#files + 1] = { name = name, size = info.size, time = info.mod_time_str }
    end
  end
  return files
end

-- Stores an upload (a table from ctx.form._files) under a name not taken yet, and returns that
-- name; or nil and what is wrong.
function uploads.store(file)
  if type(file) ~= "table" or file.size == 0 then
    return nil, "Please choose a file."
  end
  if file.size > uploads.MAX_SIZE then
    return nil, "Files may be at most 1 MiB."
  end
  local name = uploads.clean_name(file.filename)
  if not name then
    return nil, "That file name cannot be used."
  end
  local stem, ext = name:match("^(.-)(%.[^.]*)$")
  if not stem then stem, ext = name, "" end
  local n = 1
  while fs_exists(uploads.path(name)) do
    n = n + 1
    name = stem .. "-" .. n .. ext
  end
  fs_write(uploads.path(name), file.content)
  return name
end

return uploads
