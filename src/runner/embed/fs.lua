-- Script-facing file functions. The host functions confine every path to the file area; these
-- wrappers check the arguments first (real strings only) and raise at the caller's line.

local type, error, pcall, tostring = type, error, pcall, tostring
local os_date = os.date

local function check_path(fname, path)
  if type(path) ~= "string" then
    error(fname .. ": path must be a string", 3)
  end
end

local function check_content(fname, content)
  if type(content) ~= "string" then
    error(fname .. ": content must be a string", 3)
  end
end

function fs_read(path)
  check_path("fs_read", path)
  return __fs_read_file(path)
end

function fs_write(path, content)
  check_path("fs_write", path)
  check_content("fs_write", content)
  return __fs_write_file(path, content)
end

function fs_append(path, content)
  check_path("fs_append", path)
  check_content("fs_append", content)
  return __fs_append_file(path, content)
end

function fs_exists(path)
  check_path("fs_exists", path)
  return __fs_exists(path)
end

function fs_remove(path)
  check_path("fs_remove", path)
  return __fs_remove_file(path)
end

function fs_info(path)
  check_path("fs_info", path)
  local info = __fs_get_info(path)
  if type(info) == "table" and info.mod_time then
    info.mod_time_str = os_date("%Y-%m-%d %H:%M:%S", info.mod_time)
  end
  return info
end

function fs_mkdir(path, mode)
  check_path("fs_mkdir", path)
  return __fs_make_dir(path, mode or 493)
end

function fs_ls(path)
  check_path("fs_ls", path)
  return __fs_list_dir(path)
end

function fs_rmdir(path, recursive)
  check_path("fs_rmdir", path)
  return __fs_remove_dir(path, recursive or false)
end

function fs_join_paths(...)
  return __fs_join_paths(...)
end

function fs_dir_name(path)
  check_path("fs_dir_name", path)
  return __fs_dir_name(path)
end

function fs_base_name(path)
  check_path("fs_base_name", path)
  return __fs_base_name(path)
end

function fs_extension(path)
  check_path("fs_extension", path)
  return __fs_extension(path)
end

function fs_read_json(path)
  local content = fs_read(path)
  if not content then
    return nil, "Could not read file"
  end
  local ok, value = pcall(json_decode, content)
  if not ok then
    return nil, "Invalid JSON: " .. tostring(value)
  end
  return value
end

function fs_write_json(path, data, pretty)
  if type(data) ~= "table" then
    error("fs_write_json: data must be a table", 2)
  end
  local text
  if pretty then
    text = json_pretty_print(data)
  else
    text = json_encode(data)
  end
  return fs_write(path, text)
end
