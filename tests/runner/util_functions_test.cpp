// The encoding host functions at their edges: what __json_marshal writes for every shape of Lua
// value, what __json_unmarshal accepts and refuses (hostile input included), and the HTML and
// base64 functions' answers to bad arguments.
#include <gtest/gtest.h>

#include <string>

#include "luajit/scoped_state.h"
#include "runner/lualibs/util.h"

namespace {

// Runs short Lua chunks against the registered encoding functions and compares the text or the
// error that comes back. A chunk that should succeed returns a string through one helper, and a
// chunk that should raise hands its message through the other. The tests are mostly tables of
// cases spliced into Lua source, so a C++ literal here is often unescaped twice, first by C++ and
// then by Lua. GoogleTest builds a new fixture for each test, so globals cannot leak from one test
// to another, though cases within a test share one state.
class UtilFunctions : public ::testing::Test {
 protected:
  // Registration reports success as a false value. A fatal failure here makes GoogleTest skip the
  // test body, so no case runs without the functions it calls.
  void SetUp() override { ASSERT_FALSE(lualibs::RegisterUtilFunctions(*L)); }

  // The first result of a chunk, as a string ("<nil>" for nil); failures fail the test.
  std::string value(const std::string& code) {
    Result<HostValue> r = L->ExecuteWithResult(code);
    if (!r.ok()) {
      // ADD_FAILURE records the failure and carries on, so the remaining cases of a table still
      // run. The ASSERT macros could not be used here, because they need a function that returns
      // void.
      ADD_FAILURE() << code << ": " << r.error().text();
      return "";
    }
    // The marker keeps nil apart from an empty string, which some functions give as a valid
    // answer: __html_special_chars('') yields "" but __html_special_chars({}) yields "<nil>".
    if (r->isNil()) return "<nil>";
    // Numbers and booleans are not converted, so a chunk has to turn them into a string itself,
    // with tostring or the .. operator.
    if (const std::string* s = r->getIf<std::string>()) return *s;
    ADD_FAILURE() << code << ": not a string";
    return "";
  }
  // The message of a chunk that must fail.
  std::string failure(const std::string& code) {
    Error err = L->DoString(code);
    if (!err) {
      ADD_FAILURE() << code << ": no error";
      return "";
    }
    return err.text();
  }

  luajit::ScopedState L;
};

// Wraps inner in that many arrays: nested(2, "1") is "[[1]]". An inner "{}" adds a level of its
// own, so nested(99, "{}") is 100 levels deep. The count must not be negative, since it is cast to
// size_t.
std::string nested(int levels, const std::string& inner) {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

TEST_F(UtilFunctions, MarshalWritesEachValueByItsOwnType) {
  struct Case {
    const char* lua;
    const char* json;
  } cases[] = {
      {"{b = 1, a = {1, 2}}", R"({"a":[1,2],"b":1})"},
      {"{}", "{}"},
      {"'<'", R"("\u003c")"},
      {"2^53", "9007199254740992"},
      {"{1e21, 1e-7, 0.1, -0.0, 2147483647, 2147483648, -2147483649}",
       "[1e+21,1e-7,0.1,0,2147483647,2147483648,-2147483649]"},
      // Later elements are not read with the kind the first five suggest.
      {"{1, 2, 3, 4, 5, 1.5}", "[1,2,3,4,5,1.5]"},
      {"{1, 2, 3, 4, 5, 'x', true}", R"([1,2,3,4,5,"x",true])"},
      {"{'a', 'b', 'c', 'd', 'e', 6, {}}", R"(["a","b","c","d","e",6,{}])"},
      {"{true, true, true, true, true, 0}", "[true,true,true,true,true,0]"},
      // Number keys as JSON numbers; functions dropped from objects, null in arrays.
      {"{[1.5] = 'x', [1000000] = 'y', f = print}", R"({"1.5":"x","1000000":"y"})"},
      {"{1, print, 3}", "[1,null,3]"},
      {"'\\0\\31\\127\\n'", R"("\u0000\u001f)" "\x7f" R"(\n")"},
      {"'\\226\\128\\168 \\226\\128\\169'", R"("\u2028 \u2029")"},
      {"'bad\\255'", R"("bad\ufffd")"},
      {"(function() local s = {1} return {a = s, b = s} end)()", R"({"a":[1],"b":[1]})"},
      // Byte order of names that share their first eight bytes, or end in a zero byte.
      {R"({abcdefghi = 1, abcdefgh = 2, ["abcdefgh\0"] = 3, ab = 4, ["ab\0"] = 5, ["\255"] = 6, a = 7})",
       R"({"a":7,"ab":4,"ab\u0000":5,"abcdefgh":2,"abcdefgh\u0000":3,"abcdefghi":1,"\ufffd":6})"},

  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(std::string("return __json_marshal(") + c.lua + ")"), c.json) << c.lua;
  }
}

TEST_F(UtilFunctions, MarshalOrdersMembersOfLargeObjects) {
  // Past a few dozen members another sort takes over, and past a few thousand another way of
  // writing them; neither may change the text.
  for (int n : {60, 2000, 2001, 5000}) {
    std::string want = "{";
    // Zero padding makes text order equal number order: k0009 sorts before k0010, while k9 would
    // sort after k10. Doubled braces are fmt's escape for one, so i = 2 appends ,"k0002":{"v":2}.
    for (int i = 1; i <= n; ++i) want += fmt::format("{}\"k{:04}\":{{\"v\":{}}}", i > 1 ? "," : "", i, i);
    want += "}";
    // Keys go in from n down to 1, the reverse of the expected order. The function used as a key
    // and the one stored under f must both vanish, which is why the expected text has no trace of
    // them.
    EXPECT_EQ(value(fmt::format("local t = {{}} for i = {}, 1, -1 do t[string.format('k%04d', i)] = {{v = i}} end "
                                "t[print] = 1 t.f = print "
                                "return __json_marshal(t)",
                                n)),
              want)
        << n;
  }
}

TEST_F(UtilFunctions, MarshalKeepsTheLaterOfANumberAndAStringKeyWithTheSameText) {
  // The table's walk order (that of pairs) decides, on each way of writing an object.
  for (int n : {0, 60, 2500}) {
    EXPECT_EQ(value(fmt::format("local t = {{}} for i = 1, {} do t['k' .. i] = i end "
                                "t[1.5] = 'number' t['1.5'] = 'string' t[2.5] = 'number' t['2.5'] = 'string' "
                                "local last = {{}} for k in pairs(t) do last[tostring(k)] = type(k) end "
                                "local want = string.format('\"1.5\":\"%s\",\"2.5\":\"%s\"', last['1.5'], last['2.5']) "
                                "local got = __json_marshal(t) "
                                "return got:find(want, 1, true) and 'kept' or got",
                                n)),
              "kept")
        << n;
  }
}

TEST_F(UtilFunctions, MarshalEscapesAtEveryPositionOfAString) {
  // Strings are scanned a word at a time: each escape must be found wherever it falls.
  struct Case {
    const char* lua;
    const char* json;
  } escapes[] = {{R"(\")", "\\\""}, {R"(\\)", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
                 {R"(\n)", "\\n"}, {R"(\1)", "\\u0001"}, {R"(\31)", "\\u001f"}, {R"(\255)", "\\ufffd"},
                 {R"(\226\128\168)", "\\u2028"}, {R"(\195\169)", "\xC3\xA9"}, {R"(\')", "'"}, {R"(\127)", "\x7f"}};
  for (const Case& e : escapes) {
    for (int length = 1; length <= 18; ++length) {
      for (int at = 0; at < length; ++at) {
        const std::string before(static_cast<size_t>(at), 'a'), after(static_cast<size_t>(length - at - 1), 'b');
        EXPECT_EQ(value("return __json_marshal('" + before + e.lua + after + "')"),
                  "\"" + before + e.json + after + "\"")
            << e.lua << " at " << at << " of " << length;
      }
    }
  }
}

TEST_F(UtilFunctions, MarshalOrdersNestedLargeObjectsPastTheStackLimit) {
  // Five levels of 1999 members each: the keys of the outer levels fill the Lua stack, and the
  // inner ones are written the other way, with the same result.
  std::string want;
  for (int level = 0; level < 5; ++level) {
    want += "{";
    // Every numbered member can end in a comma because "zz" follows it and sorts after all the k
    // keys. With it each level has 2000 members.
    for (int i = 1; i <= 1999; ++i) want += fmt::format("\"k{:04}\":{},", i, i);
    want += "\"zz\":";
  }
  want += "true}}}}}";
  // The recursion ends at n == 1, where zz becomes true; that is the "true" before the five
  // closing braces.
  EXPECT_EQ(value("local function level(n) local t = {} for i = 1999, 1, -1 do t[string.format('k%04d', i)] = i end "
                  "t.zz = n == 1 or level(n - 1) return t end "
                  "return __json_marshal(level(5))"),
            want);
}

TEST_F(UtilFunctions, MarshalNamesWhatCannotBeWritten) {
  // The outer table plus 100 inner ones makes 101 levels, one more than the limit.
  const std::string deep = "local t = {} local inner = t for i = 1, 100 do inner[1] = {} inner = inner[1] end ";
  struct Case {
    std::string code;
    const char* message;
  } cases[] = {
      {"__json_marshal()", "json marshal: expected exactly 1 arguments, got 0"},
      {"__json_marshal(1, 2)", "json marshal: expected exactly 1 arguments, got 2"},
      {"__json_marshal(print)", "json marshal error: unsupported type: function"},
      {"__json_marshal(coroutine.create(print))", "json marshal error: unsupported type: thread"},
      {"__json_marshal(0/0)", "json marshal error: unsupported value: NaN"},
      {"__json_marshal({a = {1, -1/0}})", "json marshal error: unsupported value: -Inf"},
      {"local t = {} t.self = t __json_marshal(t)", "json marshal error: cannot convert a table that contains itself"},
      {"local t = {1} t[2] = {t} __json_marshal(t)", "json marshal error: cannot convert a table that contains itself"},
      {deep + "__json_marshal(t)", "json marshal error: table nesting deeper than 100 levels"},
  };
  // Matching a part of the message lets other text, such as a chunk position, stand around it.
  for (const auto& c : cases) EXPECT_NE(failure(c.code).find(c.message), std::string::npos) << c.code;
  // One level less is written.
  EXPECT_EQ(value("local t = {} local inner = t for i = 1, 99 do inner[1] = {} inner = inner[1] end "
                  "return __json_marshal(t)"),
            nested(99, "{}"));
}

TEST_F(UtilFunctions, UnmarshalDecodesValidText) {
  struct Case {
    std::string json;
    std::string back;  // the decoded value written again
  } cases[] = {
      {R"( {"b": [1, 2.5e3, -0, "x"], "a": {}} )", R"({"a":{},"b":[1,2500,0,"x"]})"},
      {R"("\u00e9\ud83d\ude00\u0000\/")", "\"\xC3\xA9\xF0\x9F\x98\x80\\u0000/\""},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"a":null,"b":null})", "{}"},
      {"9007199254740993", "9007199254740992"},
      // 2^64 - 1 reads as the double 2^64, which is written with an exponent: an integer
      // literal that large would not read back.
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1e-400", "0"},
      {"true", "true"},
      // Escapes after plain text and after multibyte characters, a pair ending the string.
      {R"("ab\n\u00e9c\u00e9\"\ud83d\ude00")", "\"ab\\n\xC3\xA9" "c\xC3\xA9\\\"\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9\\t\xE2\x82\xAC\"", "\"\xC3\xA9\\t\xE2\x82\xAC\""},
      {" \t\r\n[ 1E+2 , -0.0 , 0.5e-1 , [ ] , { } ]\n", "[100,0,0.05,{},{}]"},
      {nested(100, ""), nested(99, "{}")},
      {nested(100, "1"), nested(100, "1")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value("local s = [==[" + c.json + "]==] return __json_marshal(__json_unmarshal(s))"), c.back)
        << c.json;
  }
  EXPECT_EQ(value("local t = __json_unmarshal('[1, null, 3]') return t[1] .. ',' .. tostring(t[2]) .. ',' .. t[3]"),
            "1,nil,3");
  EXPECT_EQ(value("return tostring(__json_unmarshal(42) + 1)"), "43");
  EXPECT_EQ(value("return tostring(__json_unmarshal('null'))"), "nil");
}

TEST_F(UtilFunctions, UnmarshalRefusesInvalidAndHostileText) {
  struct Case {
    std::string json;
    const char* message;
  } cases[] = {
      {"{} x", "syntax error"},
      {"[1,]", "syntax error"},
      {R"({"a":1,})", "syntax error"},
      {"[1] [2]", "syntax error"},
      {"// note\n1", "syntax error"},
      {"{'a': 1}", "syntax error"},
      {"", "syntax error: no value"},
      {"  \n ", "syntax error: no value"},
      {"01", "malformed number"},
      {"1.", "malformed number"},
      {"1e400", "beyond the range"},
      {"123456789012345678901234567890", "beyond the range"},
      {"-9223372036854775809", "beyond the range"},
      {"18446744073709551616", "beyond the range"},
      {"-", "malformed number"},
      {"1e", "malformed number"},
      {"1x", "malformed number"},
      {"[1 2]", "syntax error"},
      {"[1,2", "syntax error"},
      {R"({"a" 1})", "syntax error"},
      {R"({"a":})", "syntax error"},
      {"truex", "invalid literal"},
      {R"("\u12")", "invalid escape"},
      {R"("\ude00")", "invalid escape"},
      {R"("\ud83d\u0041")", "invalid escape"},
      {"\"\xC0\xAF\"", "invalid UTF-8"},
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8"},
      {"\"\xE2\x82\"", "invalid UTF-8"},
      {"\"a\\n\xFF\"", "invalid UTF-8"},
      {"\"a\\n\x01\"", "control character"},
      {"\"a\\", "unterminated string"},
      {"nul", "invalid literal"},
      {"True", "syntax error"},
      {R"("\ud83d")", "invalid escape"},
      {R"("\x41")", "invalid escape"},
      {"\"a\tb\"", "control character"},
      {"\"caf\xE9\"", "invalid UTF-8"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8"},
      {"\"abc", "unterminated string"},
      {nested(101, ""), "nesting deeper than 100 levels"},
      {nested(101, "1"), "nesting deeper than 100 levels"},
      {nested(50, R"({"a":)" + nested(51, "") + "}"), "nesting deeper than 100 levels"},
      {nested(1000000, ""), "nesting deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    const std::string msg = failure("__json_unmarshal([==[" + c.json + "]==])");
    EXPECT_NE(msg.find("json unmarshal error: "), std::string::npos) << c.json.substr(0, 40) << ": " << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.json.substr(0, 40) << ": " << msg;
  }
  EXPECT_NE(failure("__json_unmarshal({})").find("json unmarshal: expected string, got table"), std::string::npos);
  EXPECT_NE(failure("__json_unmarshal(nil)").find("json unmarshal: expected string, got nil"), std::string::npos);
  EXPECT_NE(failure("__json_unmarshal()").find("json unmarshal: expected exactly 1 arguments, got 0"),
            std::string::npos);
  EXPECT_NE(failure("__json_unmarshal('1', '2')").find("json unmarshal: expected exactly 1 arguments, got 2"),
            std::string::npos);
}

TEST_F(UtilFunctions, UnmarshalReadsDecimalsAsTheNearestDouble) {
  // Short decimals take a one-operation path, long or far ones the general reader; both must
  // give what the engine's own reader (the C library's) gives for the same text.
  EXPECT_EQ(value(R"(
    local texts = { "0.1", "0.2", "0.3", "1.255", "-2.5e-5", "123456.789e-3", "4.35", "0.000001",
      "1e22", "1e23", "9007199254740993.0", "9007199254740991.5", "0.1e-22", "1.7976931348623157e308",
      "4.9e-324", "2.2250738585072011e-308", "3.14159265358979323846", "100000000000000000000000.5",
      "-0.0", "0.0e5", "72057594037927945.0", "1.00000000000000011102230246251565404236316680908203125" }
    for i = 1, 200 do texts[#texts + 1] = string.format("%d.%03de%d", i * 7919 % 100000, i % 1000, i % 45 - 22) end
    for _, t in ipairs(texts) do
      local got, want = __json_unmarshal(t), tonumber(t)
      if got ~= want or 1 / got ~= 1 / want then return t .. ": " .. string.format("%.17g", got) end
    end
    return "ok")"),
            "ok");
}

TEST_F(UtilFunctions, LargeDocumentsRoundTripAndSmallOnesStillParseAfterThem) {
  // A 9 MiB string full of escapes, and a long array: both go through the parser's large
  // path, after which it gives its memory back.
  EXPECT_EQ(value("local s = string.rep('a\"\\\\\\n<\\1\\226\\130\\172', 1024 * 1024) "
                  "local back = __json_unmarshal(__json_marshal(s)) "
                  "return tostring(back == s) .. ' ' .. #back"),
            "true 9437184");
  // Quarters are exact in binary, so the values must survive unchanged: 200000 / 4 is 50000 and 3
  // / 4 is 0.75.
  EXPECT_EQ(value("local t = {} for i = 1, 200000 do t[i] = i / 4 end "
                  "local back = __json_unmarshal(__json_marshal(t)) "
                  "return #back .. ' ' .. back[200000] .. ' ' .. back[3]"),
            "200000 50000 0.75");
  EXPECT_EQ(value(R"(return __json_marshal(__json_unmarshal('{"k":[true]}')))"), R"({"k":[true]})");
}

TEST_F(UtilFunctions, HTMLFunctionsEscapeTextAndGiveNilForAnythingElse) {
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {"__html_special_chars([[a<b & \"c\" 'd']])", "a&lt;b &amp; &#34;c&#34; &#39;d&#39;"},
      {"__html_special_chars('&amp;')", "&amp;amp;"},
      {"__html_special_chars(12)", "12"},
      {"__html_special_chars('')", ""},
      {"__html_entities('\\194\\169 2024 \\226\\128\\148 \\194\\189 <')", "&copy; 2024 &mdash; &frac12; &lt;"},
      {"__html_entities('\\194\\174\\226\\132\\162\\226\\130\\172\\194\\163\\194\\165\\226\\128\\147')",
       "&reg;&trade;&euro;&pound;&yen;&ndash;"},
      {"__html_entities('\\226\\128\\166\\226\\128\\162\\194\\176\\194\\177\\194\\188\\194\\190')",
       "&hellip;&bull;&deg;&plusmn;&frac14;&frac34;"},
      // Other characters with the same lead bytes stay as they are.
      {"__html_entities('\\194\\160\\226\\128\\153')", "\xC2\xA0\xE2\x80\x99"},
      {"__html_special_chars({})", "<nil>"},
      {"__html_special_chars()", "<nil>"},
      {"__html_special_chars('a', 'b')", "<nil>"},
      {"__html_entities(true)", "<nil>"},
  };
  // Wrong types and wrong argument counts give nil here, where the JSON functions raise an error.
  // Text that is already escaped is escaped again, so &amp; becomes &amp;amp;.
  for (const auto& c : cases) EXPECT_EQ(value(std::string("return ") + c.call), c.want) << c.call;
}

TEST_F(UtilFunctions, Base64FollowsTheStandardAlphabetWithPadding) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\\0\\255\\62\\63", "AP8+Pw=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(std::string("return __base64_encode('") + c.plain + "')"), c.encoded) << c.plain;
    // The comparison runs in Lua because plain is Lua source, in which \0 stands for a real zero
    // byte. A mismatch returns false, which value() reports as not a string.
    EXPECT_EQ(value(std::string("return __base64_decode('") + c.encoded + "') == '" + c.plain + "' and 'same'"),
              "same")
        << c.encoded;
  }
  // Carriage returns and line feeds are skipped when decoding, but a space is not, as "Zm9v YmFy"
  // below shows.
  EXPECT_EQ(value("return __base64_decode('Zm9v\\r\\nYmFy\\n')"), "foobar");
  EXPECT_EQ(value("return __base64_encode(123)"), "MTIz");
  // Refused with nil: characters outside the alphabet, including the URL-safe - and _, missing
  // padding, padding in the wrong place, and data after the padding.
  for (const char* bad : {"not base64!", "Zm9", "Zm=v", "====", "Zg==Zg==", "Zm9v YmFy", "Zm9v-_==", "Z==="}) {
    EXPECT_EQ(value(std::string("return __base64_decode('") + bad + "')"), "<nil>") << bad;
  }
  EXPECT_EQ(value("return __base64_decode({})"), "<nil>");
  EXPECT_EQ(value("return __base64_encode()"), "<nil>");
}

}  // namespace
