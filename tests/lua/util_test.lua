-- The encoding and text utilities as handlers call them.

cases("escaping", {
  {"special characters", html_special_chars, [[a<b & "c" 'd']], "a&lt;b &amp; &#34;c&#34; &#39;d&#39;"},
  {"escaped twice", html_special_chars, "&amp;", "&amp;amp;"},
  {"nothing to escape", html_special_chars, "plain text", "plain text"},
  {"entities", html_entities, "\194\169 2024 \226\128\148 \194\189", "&copy; 2024 &mdash; &frac12;"},
  {"entities escape first", html_entities, "<\226\130\172>", "&lt;&euro;&gt;"},
  {"decode ampersand last", html_entity_decode, "&amp;lt;", "&lt;"},
  {"decode each", html_entity_decode, "&lt;&gt;&quot;&#39;&amp;&#34;", "<>\"'&&#34;"},
  {"nl2br", nl2br, "a\r\nb\nc\rd", "a<br>b<br>c<br>d"},
  {"url_encode", url_encode, "a b&c", "a+b%26c"},
  {"url_encode keeps unreserved", url_encode, "A-z_0.9~", "A-z_0.9~"},
  {"url_encode bytes", url_encode, "\n/\255", "%0D%0A%2F%FF"},
  {"url_decode", url_decode, "a+b%26c", "a b&c"},
  {"url_decode hex in either case", url_decode, "%2f%2F%zz", "//%zz"},
  {"base64_encode", base64_encode, "hello", "aGVsbG8="},
  {"base64_encode of nothing", base64_encode, "", ""},
  {"base64_decode", base64_decode, "aGVsbG8=", "hello"},
  {"base64_decode invalid", base64_decode, "not base64!", nil},
  {"sanitize_string", sanitize_string, "<i>", "&lt;i&gt;"},
  {"xss_clean event handler", xss_clean, "onclick=alert(1)", "alert(1)"},
  {"xss_clean script scheme", xss_clean, "javascript:go()", "go()"},
  {"xss_clean expression", xss_clean, "width: expression (1)", "width: 1)"},
  -- A removal must not leave a new match behind, nor may letter case hide one.
  {"xss_clean nested", xss_clean, "javajavascript:script:x", "x"},
  {"xss_clean upper case", xss_clean, "JavaScript:x OnLoad =y", "x y"},
  {"xss_clean escapes tags", xss_clean, "<script>", "&lt;script&gt;"},
}, function(c)
  eq(c[2](c[3]), c[4])
end)

cases("non-strings pass through or map to a neutral value", {
  {"html_special_chars", html_special_chars, 5, 5},
  {"html_entities", html_entities, true, true},
  {"html_entity_decode", html_entity_decode, nil, nil},
  {"nl2br", nl2br, 3, 3},
  {"url_encode", url_encode, 3, 3},
  {"url_decode", url_decode, false, false},
  {"base64_encode", base64_encode, 12, 12},
  {"base64_decode", base64_decode, 12, 12},
  {"xss_clean", xss_clean, 1, 1},
  {"sanitize_string", sanitize_string, 1, ""},
  {"sanitize_url", sanitize_url, 1, ""},
  {"sanitize_email", sanitize_email, {}, ""},
  {"sanitize_int", sanitize_int, {}, 0},
  {"sanitize_float", sanitize_float, nil, 0},
  {"is_email", is_email, 1, false},
  {"is_url", is_url, 1, false},
  {"is_ipv4", is_ipv4, 1, false},
  {"is_int", is_int, true, false},
  {"is_float", is_float, {}, false},
  {"is_bool", is_bool, {}, false},
  {"to_bool", to_bool, {}, false},
}, function(c)
  eq(c[2](c[3]), c[4])
end)

cases("validation", {
  {"email", is_email, "a.b+c@example.co.uk", true},
  {"email without dot in domain", is_email, "a@example", false},
  {"email with long ending", is_email, "a@example.museum", false},
  {"url", is_url, "https://example.com/a?b=1&c=%20", true},
  {"url with blank", is_url, "http://exa mple.com", false},
  {"url scheme", is_url, "ftp://x", false},
  {"ipv4 with leading zeros", is_ipv4, "192.168.001.1", true},
  {"ipv4 group too large", is_ipv4, "256.1.1.1", false},
  {"ipv4 group too long", is_ipv4, "1.1.1.0001", false},
  {"ipv4 three groups", is_ipv4, "1.1.1", false},
  {"int text", is_int, "-12", true},
  {"int whole number", is_int, 3.0, true},
  {"int fraction text", is_int, "1.5", false},
  {"int fraction", is_int, 1.5, false},
  {"int infinity", is_int, math.huge, false},
  {"float text", is_float, "-1.5", true},
  {"float text trailing dot", is_float, "2.", true},
  {"float text exponent", is_float, "1e5", false},
  {"float number", is_float, 7, true},
  {"bool text", is_bool, "Off", true},
  {"bool number", is_bool, 0, true},
  {"bool other number", is_bool, 2, false},
  {"bool maybe", is_bool, "maybe", false},
  {"to_bool YES", to_bool, "YES", true},
  {"to_bool on", to_bool, "on", true},
  {"to_bool no", to_bool, "no", false},
  {"to_bool one", to_bool, 1, true},
  {"to_bool two", to_bool, 2, false},
  {"to_bool false", to_bool, false, false},
}, function(c)
  eq(c[2](c[3]), c[4])
end)

cases("sanitizing", {
  {"int", sanitize_int, "42abc", 42},
  {"int negative", sanitize_int, "-7.9", -7},
  {"int none", sanitize_int, "abc", 0},
  {"int number", sanitize_int, 3.7, 3},
  {"float", sanitize_float, "3.25kg", 3.25},
  {"float none", sanitize_float, "x1", 0},
  {"url kept", sanitize_url, "https://example.com/x", "https://example.com/x"},
  {"url gets a scheme", sanitize_url, "example.com/path", "http://example.com/path"},
  {"url control bytes removed", sanitize_url, "http://exa\0mple.com\n", "http://example.com"},
  {"url other scheme", sanitize_url, "ftp://x", ""},
  {"url bad characters", sanitize_url, "http://x/<a>", ""},
  {"email cleaned", sanitize_email, "a b(c)@example.com", "abc@example.com"},
  {"email invalid", sanitize_email, "nobody", ""},
}, function(c)
  eq(c[2](c[3]), c[4])
end)
