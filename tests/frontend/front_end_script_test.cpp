// Lua routes through the front end: the context a script sees, bodies, forms, sessions and
// flash, cookies and headers, statuses, HEAD and 405.
#include "front_end_fixture.h"

namespace {

using namespace frontend_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A table body is written as JSON from the Lua values themselves: each array element by its own
// type, and what the writer cannot take (a table inside itself) still gets an answer.
TEST_F(FrontEndTest, TableBodiesAreWrittenAsJSONElementByElement) {
  // A table with any key outside the sequence becomes an object: 1000000 turns into the string
  // "1000000", sorted before "a", and the gap below it is not padded with a million slots. An
  // empty table could be either kind and comes out as {}.
  const std::pair<const char*, const char*> cases[] = {
      {"return {1, 2, 3, 4, 5, 1.5}", "[1,2,3,4,5,1.5]\n"},
      {"return {a = {true, 'x'}, [1000000] = 'm'}", "{\"1000000\":\"m\",\"a\":[true,\"x\"]}\n"},
      {"return {}", "{}\n"},
  };
  int i = 0;
  for (const auto& [code, want] : cases) router_.add("GET", "/j" + std::to_string(i++), code);
  router_.add("GET", "/cycle", "local t = {} t.self = t return t");
  start();
  i = 0;
  for (const auto& [code, want] : cases) {
    auto r = get("/j" + std::to_string(i++));
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->status, 200) << code;
    EXPECT_EQ(r->header("Content-Type"), "application/json") << code;
    EXPECT_EQ(r->body, want) << code;
  }
  // Only the status is pinned here: a writer that followed the loop would not come back, and the
  // text sent in place of JSON is left open.
  auto c = get("/cycle");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 200);
}

TEST_F(FrontEndTest, ScriptSeesTheRequestContext) {
  // The route is a literal path with its parameters handed over beside it, so this checks how they
  // reach ctx.params, not how a pattern is matched. The session ID is not known in advance, so the
  // script returns its length, 21.
  router_.add("GET", "/users/7/x", R"(
    return { method = ctx.method, path = ctx.path, host = ctx.host, id = ctx.params.id, slug = ctx.params.slug,
             q = ctx._request_query.q, hdr = ctx.headers["X-Thing"], url = ctx._request_url,
             nform = next(ctx.form) == nil, sid = #ctx.session.id, cookie = ctx._request_cookies.k })",
              {{"id", "7"}, {"slug", "x"}});
  // pairs(nil) would raise, so the answer "0" shows that a route without parameters still gets a
  // table.
  router_.add("GET", "/plain", "local n = 0 for _ in pairs(ctx.params) do n = n + 1 end return n");
  start();
  auto r = get("/users/7/x?q=a+b&q=last", "X-Thing: yes\r\nCookie: k=v\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->body,
            "{\"cookie\":\"v\",\"hdr\":\"yes\",\"host\":\"test\",\"id\":\"7\",\"method\":\"GET\",\"nform\":true,"
            "\"path\":\"/users/7/x\",\"q\":\"last\",\"sid\":21,\"slug\":\"x\",\"url\":\"/users/7/x?q=a+b\\u0026q=last\"}\n");
  auto p = get("/plain");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "0");
}

TEST_F(FrontEndTest, FormsOnlyForBodyMethods) {
  // The script prints two views of one field as "form|raw". ctx.form keeps a repeated field as a
  // list and _request_form keeps the last value, so a=1&a=2 reads "1,2|2". For PATCH only ctx.form
  // is filled, hence "y|nil"; for GET neither is, although a body was sent.
  const char* src = R"(
    local f = ctx.form
    local v = f.a
    if type(v) == "table" then v = table.concat(v, ",") end
    return (v or "none") .. "|" .. tostring(ctx._request_form and ctx._request_form.a))";
  for (const char* m : {"GET", "POST", "PUT", "PATCH"}) router_.add(m, "/f", src);
  start(true);
  // In the last row the body's delimiter does not match the boundary XX in the header. That gives
  // an empty form, and the handler still runs and answers 200.
  struct Case {
    const char* method;
    const char* type;
    const char* body;
    const char* want;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", "a=1&a=2", "1,2|2"},
      {"PUT", "application/x-www-form-urlencoded", "a=x", "x|x"},
      {"PATCH", "application/x-www-form-urlencoded", "a=y", "y|nil"},
      {"GET", "application/x-www-form-urlencoded", "a=z", "none|nil"},
      {"POST", "text/plain", "a=1", "none|nil"},
      {"PATCH", "multipart/form-data; boundary=XX", "--YY\r\nbroken", "none|nil"},
  };
  for (const auto& c : cases) {
    auto r = post("/f", c.type, c.body, c.method);
    ASSERT_TRUE(r) << c.method << " " << c.type;
    EXPECT_EQ(r->status, 200) << c.method;
    EXPECT_EQ(r->body, c.want) << c.method << " " << c.type;
  }
}

TEST_F(FrontEndTest, SessionCookieAndValuesRoundTrip) {
  // What a script puts in __response.session is merged into the stored values. '__DELETE__' as a
  // value removes that one key, so n survives /del; __clear_all drops what was stored before and
  // keeps what came with it, without being stored itself.
  router_.add("GET", "/set", "__response.session = { name = 'ada', n = 3 } return 'ok'");
  router_.add("GET", "/get", "return { name = ctx.session.data.name, n = ctx.session.data.n, id = ctx.session.id }");
  router_.add("GET", "/del", "__response.session = { name = '__DELETE__' } return 'ok'");
  router_.add("GET", "/clear", "__response.session = { __clear_all = true, kept = 'yes' } return 'ok'");
  start();
  auto first = get("/set");
  ASSERT_TRUE(first);
  std::string sid = sessionCookie(*first);
  ASSERT_EQ(sid.size(), 21u);
  auto setCookie = first->header("Set-Cookie");
  EXPECT_NE(setCookie->find("Path=/"), std::string::npos);
  EXPECT_NE(setCookie->find("HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie->find("Max-Age=86400"), std::string::npos);
  EXPECT_NE(setCookie->find("; SameSite=Lax"), std::string::npos) << *setCookie;

  std::string cookie = "Cookie: QuillmireSID=" + sid + "\r\n";
  auto got = get("/get", cookie);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, "{\"id\":\"" + sid + "\",\"n\":3,\"name\":\"ada\"}\n");
  EXPECT_EQ(sessionCookie(*got), sid);

  ASSERT_TRUE(get("/del", cookie));
  got = get("/get", cookie);
  EXPECT_EQ(got->body, "{\"id\":\"" + sid + "\",\"n\":3}\n");

  // This route is added while the server is running. It lists the keys the session holds, so a
  // leftover n or a stored __clear_all would show; pairs() has no fixed order, hence the sort.
  router_.add("GET", "/all", "local k = {} for key in pairs(ctx.session.data) do k[#k+1] = key end table.sort(k) return table.concat(k, ',')");
  ASSERT_TRUE(get("/clear", cookie));
  got = get("/all", cookie);
  EXPECT_EQ(got->body, "kept");

  // The made-up ID is 21 characters long, like a real one, so its length cannot be what gives it
  // away. The server must hand out an ID of its own and not take over one chosen by the client.
  auto fresh = get("/get", "Cookie: QuillmireSID=unknown-session-id-xx\r\n");
  ASSERT_TRUE(fresh);
  EXPECT_NE(sessionCookie(*fresh), "unknown-session-id-xx");
  EXPECT_EQ(sessionCookie(*fresh).size(), 21u);
}

TEST_F(FrontEndTest, FlashIsShownOnTheNextRequestOnlyAndSurvivesAFailedOne) {
  router_.add("GET", "/flash", "__response.flash = { notice = 'saved' } __response.status = 302 return ''");
  router_.add("GET", "/show", "return tostring(ctx.session.flash.notice)");
  router_.add("GET", "/boom", "error('x')");
  start();
  auto a = get("/flash");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 302);
  std::string cookie = "Cookie: QuillmireSID=" + sessionCookie(*a) + "\r\n";
  // "Cookie: QuillmireSID=" has 21 characters and the line break 2, so a length of 23 would mean
  // that the response carried no session ID.
  ASSERT_NE(cookie.size(), 23u);

  auto failed = get("/boom", cookie);  // does not consume the message
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // A failed request sends no session cookie and leaves the stored message in place, so the first
  // /show below still prints it; the second one finds it spent.
  EXPECT_EQ(failed->count("Set-Cookie"), 0);

  auto b = get("/show", cookie);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body, "saved");
  auto c = get("/show", cookie);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "nil");
}

TEST_F(FrontEndTest, TheNextRequestSpendsTheFlashAndKeepsTheSessionWhetherOrNotItReadsThem) {
  // A script that never reads its session still gets the session's cookie, and the flash meant
  // for its request is used up by it, as when it reads them.
  router_.add("GET", "/flash", "__response.session = { user = 'ada' } __response.flash = { notice = 'saved' } return ''");
  router_.add("GET", "/plain", "return 'plain'");
  router_.add("GET", "/show", "return tostring(ctx.session.data.user) .. ' ' .. tostring(ctx.session.flash.notice)");
  start();
  // Each pass gets a session of its own from /flash. The request in between is the one the message
  // is meant for, made once by a script that ignores the session and once by one that reads it.
  for (const char* between : {"/plain", "/show"}) {
    SCOPED_TRACE(between);
    auto a = get("/flash");
    ASSERT_TRUE(a);
    const std::string sid = sessionCookie(*a);
    const std::string cookie = "Cookie: QuillmireSID=" + sid + "\r\n";
    auto b = get(between, cookie);
    ASSERT_TRUE(b);
    EXPECT_EQ(sessionCookie(*b), sid);
    // The message stays in the stored record as one shown already; later requests, reading or
    // not, neither see it nor lose the session.
    for (const char* after : {"/plain", "/show", "/plain", "/show"}) {
      auto c = get(after, cookie);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->body, std::string(after) == "/show" ? "ada nil" : "plain");
      EXPECT_EQ(sessionCookie(*c), sid);
    }
  }
}

TEST_F(FrontEndTest, ScriptCookiesAndHeadersReachTheClient) {
  router_.add("GET", "/c", R"(
    __response.cookies = { { name = "a", value = "1", path = "/" }, { name = "a", value = "2" }, { name = "b", value = "3" } }
    __response.headers = { ["X-Custom-Name"] = "v" }
    __response.status = 201
    return "made")");
  start();
  auto r = get("/c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->header("X-Custom-Name"), "v");
  std::vector<std::string> cookies;
  for (const auto& [k, v] : r->headers) {
    if (k == "Set-Cookie") cookies.push_back(v.substr(0, v.find(';')));
  }
  // The order of cookies in the response is left open. Upper case sorts before lower case, which
  // puts QuillmireSID ahead of a and b.
  std::sort(cookies.begin(), cookies.end());
  ASSERT_EQ(cookies.size(), 3u) << ::testing::PrintToString(cookies);  // a, b and the session
  EXPECT_EQ(cookies[0], "QuillmireSID=" + sessionCookie(*r));
  EXPECT_EQ(cookies[1], "a=2");
  EXPECT_EQ(cookies[2], "b=3");
}

TEST_F(FrontEndTest, LineBreaksInScriptHeadersAndCookiesCannotSplitTheResponse) {
  // A script echoing request text into a header must not let it forge headers.
  router_.add("GET", "/split", R"(
    local evil = "x\r\nX-Injected: yes\r\n\r\n<script>"
    http_set_header("X-Echo", evil)
    http_set_header("X-Fine", "ok")
    http_set_header("Bad Name", "v")
    __response.cookies = { { name = "c", value = evil }, { name = "d", value = "1" } }
    http_redirect("/next" .. evil))");
  start();
  auto r = get("/split");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("X-Fine"), "ok");
  // A header or cookie with a line break in it, or a header name with a space, is left out as a
  // whole and not cut down to an acceptable part: X-Echo, Bad Name, Location and cookie c must all
  // be missing. The redirect keeps its 302 even without a Location.
  for (const auto& [k, v] : r->headers) {
    EXPECT_NE(k, "X-Injected");
    EXPECT_NE(k, "X-Echo");
    EXPECT_NE(k, "Location");
    EXPECT_NE(k, "Bad Name");
    EXPECT_EQ(v.find_first_of("\r\n"), std::string::npos) << k;
    if (k == "Set-Cookie") {
      EXPECT_NE(v.rfind("c=", 0), 0u) << v;
    }
  }
  EXPECT_EQ(r->body.find("<script>"), std::string::npos);
}

TEST_F(FrontEndTest, ScriptCookiesCannotSetTheirOwnAttributes) {
  // A semicolon would let a value, a path or a name add attributes of its own. The first three
  // cookies each have one in a different place, and each is refused with a log line.
  router_.add("GET", "/cookies", R"(
    __response.cookies = {
      { name = "c", value = "v; Domain=evil.example" },
      { name = "d", value = "1", path = "/; Max-Age=99999999" },
      { name = "e; Secure", value = "1" },
      { name = "ok", value = "fine", path = "/p" },
    }
    return "done")");
  LogCapture log;
  start();
  auto r = get("/cookies");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::vector<std::string> cookies;
  for (const auto& [k, v] : r->headers) {
    if (k == "Set-Cookie" && v.rfind("QuillmireSID=", 0) != 0) cookies.push_back(v);
  }
  EXPECT_EQ(cookies, std::vector<std::string>{"ok=fine; Path=/p"});
  EXPECT_EQ(log.count("not sent"), 3) << ::testing::PrintToString(log.lines());
}

TEST_F(FrontEndTest, AnInterimStatusFromAScriptIsAnsweredAs500AndLoggedAsSent) {
  settings_.httpLogging = true;
  // 101 would tell the client that the connection stops speaking HTTP, so it cannot stand as the
  // final answer. A 204 has no body by definition; text sent after it would be read as the start
  // of the next response on the connection.
  router_.add("GET", "/interim", "__response.status = 101 return 'switching?'");
  router_.add("GET", "/empty", "__response.status = 204 return 'no body here'");
  LogCapture log;
  start();
  testhttp::RawClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send(testhttp::get("/interim") + testhttp::get("/empty")));
  auto r = c.read(10000, false, /*keepInterim=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  auto empty = c.read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  EXPECT_EQ(log.count("status 101 is an interim answer"), 1) << ::testing::PrintToString(log.lines());
  // The access log has to show the 500 that was sent, not the 101 the script asked for. Counting
  // the lines keeps the check in the loop from passing just because nothing matched.
  int accessLines = 0;
  for (const auto& l : log.lines()) {
    if (l.find(" /interim ") != std::string::npos) {
      ++accessLines;
      EXPECT_NE(l.find("500"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(accessLines, 1);
}

TEST_F(FrontEndTest, EnvironmentVariablesAreInTheContext) {
  ASSERT_FALSE(lualibs::InitEnv((base_ / "data").string()));
  lualibs::GetEnv()->Set("GREETING", HostValue("hello"));
  router_.add("GET", "/env", "return ctx.env.GREETING");
  start();
  auto r = get("/env");
  // The variables live in a store shared by the process. It is reset before the ASSERT, which
  // leaves the test function on failure and would skip a reset placed after it.
  lualibs::ResetEnv();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(FrontEndTest, ScriptSeesBodyQueryCookiesPeerAndUploadContents) {
  // In Lua, == on two tables asks whether they are the same object, so "same" shows that query and
  // cookies are other names for the raw tables, not copies. Without an upload, file and size are
  // nil and so missing from the JSON.
  router_.add("POST", "/in", R"(
    local up = ctx.form._files and ctx.form._files.doc
    return { body = ctx.body, q = ctx.query.q, c = ctx.cookies.k, peer = ctx.remote_addr,
             same = ctx.query == ctx._request_query and ctx.cookies == ctx._request_cookies,
             file = up and up.content, size = up and up.size })");
  router_.add("GET", "/in", "return '[' .. ctx.body .. ']'");
  start();
  // A JSON body is handed over as sent, whatever the method.
  auto j = testhttp::fetch(port_, "POST /in?q=1 HTTP/1.1\r\nHost: t\r\nCookie: k=v\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 9\r\n\r\n{\"a\":[1]}");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->body,
            "{\"body\":\"{\\\"a\\\":[1]}\",\"c\":\"v\",\"peer\":\"127.0.0.1\",\"q\":\"1\",\"same\":true}\n");
  // The length is given because a plain C string would end at the zero byte, after 6 of the 1 + 3
  // + 2 + 1 + 3 = 10 bytes. The line break and dashes in the data resemble a multipart delimiter,
  // but only the full one may end the upload.
  const std::string upload = std::string("\x89PNG\r\n\0--x", 10);
  const std::string multipart = "--XX\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.png\"\r\n\r\n" + upload +
                                "\r\n--XX--\r\n";
  auto m = post("/in", "multipart/form-data; boundary=XX", multipart);
  ASSERT_TRUE(m);
  auto file = m->body.find("\"file\":\"\\ufffdPNG\\r\\n\\u0000--x\"");
  EXPECT_NE(file, std::string::npos) << m->body;
  EXPECT_NE(m->body.find("\"size\":10"), std::string::npos) << m->body;
  auto g = get("/in");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "[]");
}

TEST_F(FrontEndTest, RequestHeadersAreFoundWhateverTheCaseOfTheirName) {
  // pairs() gives the names as the client wrote them, although a lookup ignores their case. "-"
  // stands in for a missing header because table.concat raises on nil.
  router_.add("GET", "/h", R"(
    local names = {}
    for k in pairs(ctx.headers) do if k:match("^[Xx]%-") then names[#names + 1] = k end end
    table.sort(names)
    return table.concat({ ctx.headers["content-type"] or "-", ctx.headers["CONTENT-TYPE"] or "-",
                          ctx._request_headers["x-token"] or "-", ctx.headers["X-Missing"] or "-",
                          table.concat(names, ",") }, "|"))");
  start();
  auto r = get("/h", "Content-Type: text/x-a\r\nx-Token: abc\r\nX-Other: 1\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "text/x-a|text/x-a|abc|-|X-Other,x-Token");
}

TEST_F(FrontEndTest, OsExitInAHandlerRaisesAndTheServerGoesOn) {
  LogCapture log;
  // Server and test share one process, so an os.exit that worked would end the test run as well.
  // It raises instead, and the second request shows that the server still answers.
  router_.add("GET", "/quit", "os.exit(3) return 'not reached'");
  router_.add("GET", "/after", "return 'still here'");
  start(true);
  auto r = get("/quit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_NE(r->body.find("os.exit is not available in request handlers"), std::string::npos) << r->body;
  auto a = get("/after");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "still here");
}

TEST_F(FrontEndTest, HeadAnswersLikeGetAndOtherMethodsGet405WithAllow) {
  router_.add("GET", "/x", "http_set_header('X-Kind', 'page') return send_text('hello there')");
  router_.add("GET", "/y", "return 'get'");
  router_.add("POST", "/y", "return 'post'");
  router_.add("HEAD", "/own", "http_set_header('X-Own', 'yes') return 'ignored'");
  start();
  auto g = get("/x");
  ASSERT_TRUE(g);
  // The last argument tells the client that no body follows; the headers still announce 11 bytes,
  // the length of "hello there".
  auto h = testhttp::fetch(port_, "HEAD /x HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  for (const char* name : {"Content-Type", "Content-Length", "X-Kind"}) {
    EXPECT_EQ(h->header(name), g->header(name)) << name;
  }
  EXPECT_EQ(h->header("Content-Length"), "11");
  auto own = testhttp::fetch(port_, "HEAD /own HTTP/1.1\r\nHost: t\r\n\r\n", true);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->header("X-Own"), "yes");

  // GET brings HEAD with it in Allow, but a route for HEAD alone does not bring GET. nullopt means
  // that the header must be absent, as it is for a path with no route at all.
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::optional<std::string> allow;
  } cases[] = {
      {"POST", "/x", 405, "GET, HEAD"},
      {"DELETE", "/y", 405, "GET, HEAD, POST"},
      {"PUT", "/own", 405, "HEAD"},
      {"POST", "/y", 200, std::nullopt},
      {"GET", "/nothing", 404, std::nullopt},
      {"HEAD", "/nothing", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = testhttp::fetch(port_, std::string(c.method) + " " + c.path + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n",
                             std::string_view(c.method) == "HEAD");
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->header("Allow"), c.allow) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    }
  }
}

}  // namespace
