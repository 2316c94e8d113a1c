-- Digests, HMACs, random values and UUIDs for scripts, over the host's __crypto_ functions.
-- The host functions are registered after the core modules load, so they are looked up when
-- called. Argument errors are raised at the caller's level.

local type, error, concat, sub = type, error, table.concat, string.sub

local ALPHANUMERIC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"

-- Level 3: the script that called hash() or one of the named digests.
local function digest(data, algorithm, format)
  if type(data) ~= "string" then
    error("hash: data must be a string", 3)
  end
  return __crypto_hash(data, algorithm or "sha256", format or "hex")
end

local function mac(data, key, algorithm, format)
  if type(data) ~= "string" then
    error("hmac: data must be a string", 3)
  end
  if type(key) ~= "string" then
    error("hmac: key must be a string", 3)
  end
  return __crypto_hmac(data, key, algorithm or "sha256", format or "hex")
end

function hash(data, algorithm, format) return digest(data, algorithm, format) end
function md5(data, format) return digest(data, "md5", format) end
function sha1(data, format) return digest(data, "sha1", format) end
function sha256(data, format) return digest(data, "sha256", format) end
function sha512(data, format) return digest(data, "sha512", format) end

function hmac(data, key, algorithm, format) return mac(data, key, algorithm, format) end
function hmac_md5(data, key, format) return mac(data, key, "md5", format) end
function hmac_sha1(data, key, format) return mac(data, key, "sha1", format) end
function hmac_sha256(data, key, format) return mac(data, key, "sha256", format) end
function hmac_sha512(data, key, format) return mac(data, key, "sha512", format) end

function random_bytes(length, secure, format)
  if type(length) ~= "number" or not (length > 0) then
    error("random_bytes: length must be positive", 2)
  end
  return __crypto_random_bytes(length, secure ~= false, format or "binary")
end

function random_int(min, max, secure)
  if type(min) ~= "number" or type(max) ~= "number" then
    error("random_int: min and max must be numbers", 2)
  end
  if not (max > min) then
    error("random_int: max must be greater than min", 2)
  end
  return __crypto_random_int(min, max, secure ~= false)
end

function random_string(length, charset, secure)
  if type(length) ~= "number" or not (length > 0) then
    error("random_string: length must be positive", 2)
  end
  if charset == nil then
    charset = ALPHANUMERIC
  end
  if type(charset) ~= "string" or #charset == 0 then
    error("random_string: charset must be non-empty", 2)
  end
  secure = secure ~= false
  local n, out = #charset, {}
  for i = 1, length do
    local k = random_int(1, n, secure)
    out[i] = sub(charset, k, k)
  end
  return concat(out)
end

function uuid()
  return __crypto_uuid()
end

---------------------------------------------------------------------------------------------
-- Tokens and password hashes. These belong with the utility functions; they live here, beside
-- the other functions over the crypto host library, and only look their host functions up
-- when called, so the order in which the modules load does not matter to them.

function generate_token(length)
  return __generate_token(length or 32)
end

function password_hash(password, options)
  if type(password) ~= "string" then
    error("password_hash: expected string password", 2)
  end
  return __password_hash(password, options)
end

function password_verify(password, stored_hash)
  if type(password) ~= "string" then
    error("password_verify: expected string password", 2)
  end
  if type(stored_hash) ~= "string" then
    error("password_verify: expected string hash", 2)
  end
  return __password_verify(password, stored_hash)
end
