-- Digests, HMACs, random values, UUIDs, tokens and password hashes as scripts call them.
-- Known answers: FIPS 180-4 and RFC 1321 for the digests, RFC 4231 and RFC 2202 for the HMACs.

local ABC448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"

cases("digests match the published vectors", {
  {"md5 empty", md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
  {"md5 abc", md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
  {"sha1 abc", sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
  {"sha1 448 bits", sha1, ABC448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  {"sha256 empty", sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  {"sha256 abc", sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  {"sha256 448 bits", sha256, ABC448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  {"sha256 a million a", sha256, string.rep("a", 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  {"sha512 abc", sha512, "abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  {"sha512 empty", sha512, "", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
  {"hash defaults to sha256", hash, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  {"data with a zero byte", sha1, "a\0b", "4a3dec2d1f8245280855c42db0ee4239f917fdb8"},
}, function(c)
  eq(c[2](c[3]), c[4])
end)

local KEY20 = string.rep("\11", 20)
local KEY131 = string.rep("\170", 131)
local LARGE = "Test Using Larger Than Block-Size Key - Hash Key First"

cases("hmacs match the published vectors", {
  {"sha256 case 1", hmac_sha256, "Hi There", KEY20, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
  {"sha256 case 2", hmac_sha256, "what do ya want for nothing?", "Jefe", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
  {"sha256 key longer than a block", hmac_sha256, LARGE, KEY131, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  {"sha512 case 2", hmac_sha512, "what do ya want for nothing?", "Jefe", "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  {"sha512 key longer than a block", hmac_sha512, LARGE, KEY131, "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  {"sha1 case 1", hmac_sha1, "Hi There", KEY20, "b617318655057264e28bc0b6fb378c8ef146be00"},
  {"md5 case 2", hmac_md5, "what do ya want for nothing?", "Jefe", "750c783e6ab0b503eaa86e310a5db738"},
  {"empty key and data", hmac_sha256, "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  {"hmac defaults to sha256", hmac, "what do ya want for nothing?", "Jefe", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
}, function(c)
  eq(c[2](c[3], c[4]), c[5])
end)

test("an empty key after a non-empty one is still the empty key", function()
  hmac_sha256("x", "Jefe")
  eq(hmac_sha256("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad")
end)

test("output formats", function()
  local raw = sha256("abc", "binary")
  eq(#raw, 32)
  eq(raw:byte(1), 0xba)
  eq(sha256("abc", "base64"), sha256("abc"), "an unknown format gives hex")
  eq(#hmac_sha512("d", "k", "binary"), 64)
  eq(__crypto_hash(123, "md5"), md5("123"), "numbers hash as their text")
end)

cases("argument errors", {
  {"capital algorithm name", function() hash("abc", "SHA256") end, "unsupported algorithm: SHA256"},
  {"unknown hmac algorithm", function() hmac("abc", "k", "sha3") end, "unsupported algorithm: sha3"},
  {"hash of a number", function() sha256(12) end, "hash: data must be a string"},
  {"hmac without a key", function() hmac_sha256("abc") end, "hmac: key must be a string"},
  {"hmac of a table", function() hmac({}, "k") end, "hmac: data must be a string"},
  {"host hash with one argument", function() __crypto_hash("abc") end, "hash: expected at least 2 arguments, got 1"},
  {"host hash of a table", function() __crypto_hash({}, "md5") end, "hash: data must be string"},
  {"host hmac algorithm", function() __crypto_hmac("a", "k", {}) end, "hmac: algorithm must be string"},
  {"random_bytes zero", function() random_bytes(0) end, "random_bytes: length must be positive"},
  {"random_bytes text", function() random_bytes("4") end, "random_bytes: length must be positive"},
  {"host random_bytes negative", function() __crypto_random_bytes(-1) end, "random_bytes: length must be positive"},
  {"host random_bytes not a number", function() __crypto_random_bytes({}) end, "random_bytes: length must be number"},
  {"host random_bytes too many", function() __crypto_random_bytes(1e15) end, "random_bytes: error: length too large"},
  {"random_int equal bounds", function() random_int(5, 5) end, "random_int: max must be greater than min"},
  {"random_int reversed", function() random_int(6, 1) end, "random_int: max must be greater than min"},
  {"random_int text", function() random_int("1", 6) end, "random_int: min and max must be numbers"},
  {"host random_int one argument", function() __crypto_random_int(1) end, "random_int: expected at least 2 arguments, got 1"},
  {"host random_int truncated to equal", function() __crypto_random_int(1.2, 1.9) end, "random_int: max must be greater than min"},
  {"random_string one character", function() random_string(4, "x") end, "random_int: max must be greater than min"},
  {"random_string empty charset", function() random_string(4, "") end, "random_string: charset must be non-empty"},
  {"random_string length", function() random_string(0) end, "random_string: length must be positive"},
  {"math.random zero", function() math.random(0) end, "random: upper bound must be >= 1"},
  {"math.random text", function() math.random("x") end, "random: invalid arguments"},
  {"math.random text pair", function() math.random(1, "x") end, "random: invalid arguments"},
  {"math.random reversed", function() math.random(6, 1) end, "random_int: max must be greater than min"},
  {"math.randomseed nothing", function() math.randomseed() end, "randomseed: expected exactly 1 arguments, got 0"},
  {"math.randomseed text", function() math.randomseed("x") end, "randomseed: seed must be number"},
  {"password_hash number", function() password_hash(5) end, "password_hash: expected string password"},
  {"host password_hash table", function() __password_hash({}) end, "password_hash: password must be string"},
  {"host password_hash nothing", function() __password_hash() end, "password_hash: expected at least 1 arguments, got 0"},
  {"password_verify number", function() password_verify(5, "h") end, "password_verify: expected string password"},
  {"password_verify without hash", function() password_verify("p") end, "password_verify: expected string hash"},
}, function(c)
  raises(c[2], c[3])
end)

-- Every value of the range turns up, and nothing outside it.
local function covers(draw, lo, hi, rounds)
  local seen = {}
  for _ = 1, rounds do
    local v = draw()
    ok(v >= lo and v <= hi and v == math.floor(v), "out of range: " .. tostring(v))
    seen[v] = true
  end
  for v = lo, hi do ok(seen[v], "never drew " .. v) end
end

cases("random integers cover their range", {
  {"random_int secure", function() return random_int(1, 6) end, 1, 6},
  {"random_int fast", function() return random_int(1, 6, false) end, 1, 6},
  {"random_int negative", function() return random_int(-3, 2) end, -3, 2},
  {"random_int two values", function() return random_int(0, 1, false) end, 0, 1},
  {"math.random(6)", function() return math.random(6) end, 1, 6},
  {"math.random(m, n)", function() return math.random(-2, 2) end, -2, 2},
  {"math.random(m, n, secure)", function() return math.random(-2, 2, true) end, -2, 2},
  {"math.random(1)", function() return math.random(1) end, 1, 1},
  {"math.random(m, m)", function() return math.random(7, 7) end, 7, 7},
}, function(c)
  covers(c[2], c[3], c[4], 400)
end)

test("the widest range does not fail", function()
  for _ = 1, 20 do
    local v = __crypto_random_int(-9.3e18, 9.3e18)
    ok(v >= -2^63 and v <= 2^63, tostring(v))
    v = __crypto_random_int(-9.3e18, 9.3e18, false)
    ok(v >= -2^63 and v <= 2^63, tostring(v))
  end
end)

test("math.random() is a float in [0, 1)", function()
  local below_half = 0
  for _ = 1, 2000 do
    local x = math.random()
    ok(x >= 0 and x < 1, tostring(x))
    if x < 0.5 then below_half = below_half + 1 end
  end
  ok(below_half > 850 and below_half < 1150, "lopsided: " .. below_half)
end)

test("reseeding repeats the sequence", function()
  math.randomseed(1234)
  local a = { math.random(), math.random(100), random_int(1, 1000, false), random_bytes(4, false) }
  math.randomseed(1234)
  local b = { math.random(), math.random(100), random_int(1, 1000, false), random_bytes(4, false) }
  eq(a, b)
  math.randomseed(1235)
  ne(math.random(), a[1])
end)

test("random bytes and strings", function()
  eq(#random_bytes(16), 16)
  eq(#random_bytes(16, false), 16)
  eq(#random_bytes(2.9), 2, "the length is truncated")
  eq(__crypto_random_bytes(0.5), "", "a length below 1 gives nothing")
  local hex = random_bytes(8, true, "hex")
  ok(hex:match("^[0-9a-f]+$") and #hex == 16, hex)
  ne(random_bytes(16), random_bytes(16))
  local s = random_string(64)
  ok(s:match("^[A-Za-z0-9]+$") and #s == 64, s)
  local ab = random_string(200, "ab", false)
  ok(ab:match("^[ab]+$") and ab:find("a") and ab:find("b"), ab)
end)

test("uuids are version 4 with the RFC 4122 variant", function()
  local seen = {}
  for _ = 1, 50 do
    local u = uuid()
    ok(u:match("^%x%x%x%x%x%x%x%x%-%x%x%x%x%-4%x%x%x%-[89ab]%x%x%x%-%x%x%x%x%x%x%x%x%x%x%x%x$"), u)
    eq(u, u:lower())
    ok(not seen[u], "repeated " .. u)
    seen[u] = true
  end
end)

cases("generate_token lengths", {
  {"default", nil, 32},
  {"short ones are raised to 16", 8, 16},
  {"exactly 16", 16, 16},
  {"long", 100, 100},
  {"fraction", 40.7, 40},
  {"not a number", "abc", 32},
}, function(c)
  local t = c[2] == "abc" and __generate_token("abc") or generate_token(c[2])
  eq(#t, c[3])
  ok(t:match("^[A-Za-z0-9_-]+$"), t)
end)

test("tokens differ", function()
  ne(generate_token(), generate_token())
end)

test("password_hash and password_verify", function()
  local h = password_hash("correct horse", { memory = 1024, iterations = 1, parallelism = 1 })
  ok(h:find("$argon2id$v=19$m=8192,t=1,p=1$", 1, true) == 1, h)
  ok(password_verify("correct horse", h))
  eq(password_verify("correct horsf", h), false)
  ne(password_hash("correct horse", { memory = 8192, iterations = 1 }), h, "salts differ")
end)

test("password_hash with the defaults", function()
  local h = password_hash("hunter2")
  local salt, key = h:match("^%$argon2id%$v=19%$m=131072,t=4,p=4%$([^$]+)%$([^$]+)$")
  ok(salt, h)
  eq(#salt, 22)
  eq(#key, 43)
end)

cases("password options", {
  {"salt and key length", { memory = 8192, iterations = 1, parallelism = 1, salt_length = 32, key_length = 64 }, "m=8192,t=1,p=1", 43, 86},
  {"short salt and key raised", { memory = 8192, iterations = 1, parallelism = 1, salt_length = 2, key_length = 4 }, "m=8192,t=1,p=1", 11, 22},
  {"fractions truncated, zero iterations become one", { memory = "9000.7", iterations = 0.5, parallelism = 2.9 }, "m=9000,t=1,p=2", 22, 43},
  {"parallelism in eight bits", { memory = 8192, iterations = 1, parallelism = 258 }, "m=8192,t=1,p=2", 22, 43},
  {"parallelism 256 becomes 1", { memory = 8192, iterations = 1, parallelism = 256 }, "m=8192,t=1,p=1", 22, 43},
  {"non-positive and other fields ignored", { memory = 8192, iterations = -3, parallelism = 1, pepper = 5, salt_length = "x" }, "m=8192,t=4,p=1", 22, 43},
}, function(c)
  local h = password_hash("pw", c[2])
  local params, salt, key = h:match("^%$argon2id%$v=19%$([^$]+)%$([^$]+)%$([^$]+)$")
  eq(params, c[3], h)
  eq(#salt, c[4])
  eq(#key, c[5])
  ok(password_verify("pw", h))
end)

test("password_verify of the reference hashes", function()
  ok(password_verify("password", "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc"))
  eq(password_verify("password", "not a hash"), false)
  eq(password_verify("password", "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$"), false)
  eq(__password_verify("password"), false, "a missing hash is false from the host")
  eq(__password_verify({}, "x"), false)
end)
