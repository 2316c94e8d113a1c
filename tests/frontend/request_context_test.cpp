// The request context handed to scripts and the response written back.
#include "frontend/request_context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/text.h"
#include "luajit/scoped_state.h"
#include "sessions/session.h"

namespace {

struct BodyCase {
  const char* name;
  HostValue body;
  StringMap headers;
  const char* wantBody;
  const char* wantType;  // null: no Content-Type header
};

TEST(ApplyResponse, BodyEncodingByValueKind) {
  const double inf = std::numeric_limits<double>::infinity();
  // Tables go out as JSON with a newline, other values as plain text. JSON has no infinity, so
  // that table falls back to its text form and to text/plain. 3e9 is a double and reads 3e+09,
  // while an int64_t keeps its digits. A Content-Type set by the script, in whatever case, stands
  // in place of the default.
  BodyCase cases[] = {
      {"empty table", HostValue(Map{}), {}, "{}\n", "application/json"},
      {"sequence", HostValue(IntArray{1, 2, 3}), {}, "[1,2,3]\n", "application/json"},
      {"text", HostValue("hi"), {}, "hi", "text/plain; charset=utf-8"},
      {"text as html", HostValue("<b>"), {{"Content-Type", "text/html"}}, "<b>", "text/html"},
      {"lower-case header", HostValue(Map{{"a", 1}}), {{"content-type", "x/y"}}, "{\"a\":1}\n", "x/y"},
      {"boolean", HostValue(true), {}, "true", "text/plain; charset=utf-8"},
      {"big number", HostValue(3e9), {}, "3e+09", "text/plain; charset=utf-8"},
      {"integer", HostValue(int64_t{42}), {}, "42", "text/plain; charset=utf-8"},
      {"unencodable table", HostValue(Map{{"x", inf}}), {}, "map[x:+Inf]", "text/plain; charset=utf-8"},
      {"no body", HostValue(), {}, "", nullptr},
  };
  for (auto& c : cases) {
    runner::ResponsePtr r = runner::AcquireResponse();
    r->Body = c.body;
    r->Headers = c.headers;
    // 203 is an unusual status, so finding it in the output shows that it was copied and not
    // filled in.
    r->Status = 203;
    http::Response out;
    frontend::ApplyResponse(*r, out);
    EXPECT_EQ(out.status, 203) << c.name;
    EXPECT_EQ(out.body, c.wantBody) << c.name;
    auto type = out.header("Content-Type");
    if (c.wantType) {
      EXPECT_EQ(type, c.wantType) << c.name;
    } else {
      EXPECT_FALSE(type) << c.name;
    }
    int types = 0;
    // header() yields one value, so a default added beside the script's own content-type could go
    // unnoticed there; counting without regard to case finds it. The row without a body has none,
    // hence "at most one".
    for (const auto& [k, v] : out.headers) types += strcasecmp(k.c_str(), "content-type") == 0;
    EXPECT_LE(types, 1) << c.name;
  }
}

TEST(ApplyResponse, CookiesOnePerNameTheLaterWins) {
  runner::ResponsePtr r = runner::AcquireResponse();
  auto cookie = [](const char* name, const char* value) {
    http::Cookie c;
    c.name = name;
    c.value = value;
    return c;
  };
  r->Cookies = {cookie("a", "1"), cookie("b", "3"), cookie("a", "2")};
  http::Response out;
  out.addCookie(cookie("QuillmireSID", "old"));  // as the session manager sets it first
  r->Cookies.push_back(cookie("QuillmireSID", "new"));
  // out already holds a session cookie when the script's cookies are applied, and the script's
  // cookie of that name takes its place, just as a=2 does with a=1. Of five cookies three remain.
  frontend::ApplyResponse(*r, out);
  std::vector<std::string> got;
  for (const auto& [k, v] : out.headers) {
    if (k == "Set-Cookie") got.push_back(v);
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"QuillmireSID=new", "a=2", "b=3"}));
}

TEST(NewHTTPContext, CarriesTheRawRequest) {
  http::Request req;
  req.method = "POST";
  req.path = "/p a";
  req.uri = "/p%20a?a=1&a=2&b=x+y";
  req.query = "a=1&a=2&b=x+y";
  // X-Dup, the cookie s, and a and f in query and form are all repeated to check one rule: the
  // last value wins. The charset after the form type must not keep the body from being parsed,
  // where %41 is hexadecimal for the letter A.
  req.headers = {{"Host", "h"}, {"X-Dup", "1"}, {"x-lower", "l"}, {"X-Dup", "2"},
                 {"Cookie", "s=1; t=2; s=3"}, {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = "f=1&f=2&g=%41";
  runner::ContextPtr ctx = frontend::NewHTTPContext(&req);
  EXPECT_EQ(ctx->RequestCtx, &req);
  auto str = [&](const char* k) { return ctx->Get(k)->get<std::string>(); };
  auto map = [&](const char* k) { return ctx->Get(k)->get<StringMap>(); };
  EXPECT_EQ(str("_request_method"), "POST");
  EXPECT_EQ(str("_request_path"), "/p a");
  EXPECT_EQ(str("_request_url"), "/p%20a?a=1&a=2&b=x+y");
  EXPECT_EQ(map("_request_query"), (StringMap{{"a", "2"}, {"b", "x y"}}));
  EXPECT_EQ(map("_request_cookies"), (StringMap{{"s", "3"}, {"t", "2"}}));
  EXPECT_EQ(map("_request_form"), (StringMap{{"f", "2"}, {"g", "A"}}));
  StringMap headers = map("_request_headers");
  EXPECT_EQ(headers.at("X-Dup"), "2");
  EXPECT_EQ(headers.at("x-lower"), "l");
  // This map is looked up by exact name, unlike the headers table a script reads, which ignores
  // case.
  EXPECT_EQ(headers.count("X-Lower"), 0u);
}

TEST(NewHTTPContext, FormOnlyForPostAndPutWithURLEncodedBodies) {
  // hasEntry and fields tell two outcomes apart: a POST has the entry even when its body is of
  // another type and yields no fields, while for PATCH and GET there is no entry and Get() returns
  // null.
  struct Case {
    const char* method;
    const char* type;
    bool hasEntry;
    size_t fields;
  } cases[] = {
      {"POST", "application/x-www-form-urlencoded", true, 1}, {"PUT", "application/x-www-form-urlencoded", true, 1},
      {"PATCH", "application/x-www-form-urlencoded", false, 0}, {"GET", "application/x-www-form-urlencoded", false, 0},
      {"POST", "text/plain", true, 0},                          {"POST", "multipart/form-data; boundary=x", true, 0},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = c.method;
    req.headers = {{"Content-Type", c.type}};
    req.body = "k=v";
    runner::ContextPtr ctx = frontend::NewHTTPContext(&req);
    const HostValue* f = ctx->Get("_request_form");
    EXPECT_EQ(f != nullptr, c.hasEntry) << c.method << " " << c.type;
    if (f) {
      EXPECT_EQ(f->get<StringMap>().size(), c.fields) << c.method << " " << c.type;
    }
  }
}

TEST(NewHTTPContext, DefaultsAndNoRequest) {
  http::Request req;
  req.path = "/";
  // No uri was set, so the URL falls back to the path. Without a request there is still a context
  // object, only an empty one.
  runner::ContextPtr ctx = frontend::NewHTTPContext(&req);
  EXPECT_EQ(ctx->Get("_request_method")->get<std::string>(), "GET");
  EXPECT_EQ(ctx->Get("_request_url")->get<std::string>(), "/");
  runner::ContextPtr none = frontend::NewHTTPContext(nullptr);
  EXPECT_TRUE(none->Values.empty());
  EXPECT_EQ(none->RequestCtx, nullptr);
}

TEST(RequestContextPusher, RawEntriesMatchNewHTTPContextAndTheRestIsFilled) {
  // The front end pushes the context straight into the state; its raw entries must read as
  // NewHTTPContext's, next to the entries the front end adds.
  http::Request req;
  req.method = "POST";
  req.path = "/users/7";
  req.uri = "/users/7?a=1&a=2&b=x+y";
  req.query = "a=1&a=2&b=x+y";
  req.host = "example.com";
  req.headers = {{"Host", "example.com"}, {"X-Dup", "1"}, {"X-Dup", "2"}, {"Cookie", "s=1; t=2; s=3"},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = "f=1&g=%41";
  sessions::SessionPtr session = sessions::NewSession("abcdefghijklmnopqrstu", 3600);
  // AdvanceFlash() ages the messages set so far, so note counts as flashed by the previous request
  // and fresh by this one. The order of these calls is what gives the session both generations.
  session->Set("user", HostValue("ada"));
  session->Flash("note", HostValue("old"));
  session->AdvanceFlash();
  session->Flash("fresh", HostValue("new"));
  const std::vector<std::pair<std::string, std::string>> params = {{"id", "7"}};
  const Map form = {{"f", HostValue("1")}, {"g", HostValue("A")}};

  luajit::ScopedState L;
  frontend::RequestSession loaded(std::move(session));
  frontend::RequestContextPusher pusher(req, req.method, loaded, nullptr, params, &form);
  // Push() returns an error, false on success, and leaves one value on the stack, the context
  // table; SetGlobal() takes it off and gives it a name for the Lua code below.
  ASSERT_FALSE(pusher.Push(*L));
  ASSERT_EQ(L->GetTop(), 1);
  L->SetGlobal("pushed");
  // Entries are made as they are read: read them all, then look at the table as it stands.
  // The two header tables are separate: editing one leaves the other as it was, whichever is
  // read first.
  ASSERT_FALSE(L->DoString(R"(
    pushed.headers['X-Dup'] = 'changed'
    for _, k in ipairs({ "_request_method", "_request_path", "_request_url", "_request_cookies", "_request_query",
                         "_request_form", "_request_headers", "env", "session", "method", "path", "host",
                         "params", "form", "body", "remote_addr" }) do
      local _ = pushed[k]
    end
  )"));
  L->GetGlobal("pushed");
  Result<HostValue> v = L->ToValue(-1);
  ASSERT_TRUE(v.ok()) << v.error().text();
  const Map& got = v->get<Map>();

  runner::ContextPtr want = frontend::NewHTTPContext(&req);
  // The loop goes over the expected entries, so the pushed table may hold more. Comparing as text
  // leaves aside whether a map is held as a StringMap or a Map.
  for (const auto& [key, value] : want->Values) {
    ASSERT_TRUE(got.count(key)) << key;
    EXPECT_EQ(text::toText(got.at(key)), text::toText(value)) << key;
  }
  auto field = [&](const char* k) { return text::toText(got.at(k)); };
  EXPECT_EQ(field("method"), "POST");
  EXPECT_EQ(field("path"), "/users/7");
  EXPECT_EQ(field("host"), "example.com");
  EXPECT_EQ(field("params"), "map[id:7]");
  EXPECT_EQ(field("form"), "map[f:1 g:A]");
  EXPECT_NE(field("headers").find("X-Dup:changed"), std::string::npos) << field("headers");
  EXPECT_NE(field("_request_headers").find("X-Dup:2"), std::string::npos) << field("_request_headers");
  // The loop in the script read env too; that read left no entry behind.
  EXPECT_EQ(got.count("env"), 0u);
  // The session as the script reads it: data with both flash generations, and the flash alone.
  EXPECT_EQ(field("session"), "map[data:map[fresh:new note:old user:ada] flash:map[fresh:new note:old] id:abcdefghijklmnopqrstu]");
}

TEST(RequestContextPusher, EntriesAreMadeOnFirstReadAndOnlyDuringTheRequest) {
  // A script reads empty tables where the request has nothing. Every entry is made when first
  // read: pairs() shows it from then on, it stays the same table, and one the script removed
  // stays removed. Once the request is over, an entry never read reads nil; those read keep
  // their values.
  http::Request req;
  req.path = "/";
  // The peer's address comes in brackets with its port; the script sees the bare ::1.
  req.remoteAddr = "[::1]:5000";
  sessions::SessionPtr session = sessions::NewSession("abcdefghijklmnopqrstu", 3600);
  const std::vector<std::pair<std::string, std::string>> noParams;
  luajit::ScopedState L;
  {
    // loaded and pusher live only in this block, whose end plays the end of the request. L is
    // declared outside it so that the table can be read again afterwards.
    frontend::RequestSession loaded(std::move(session));
    // The empty method reads as GET in the script, and the null form as an empty table, while
    // _request_form stays nil.
    frontend::RequestContextPusher pusher(req, "", loaded, nullptr, noParams, nullptr);
    ASSERT_FALSE(pusher.Push(*L));
    L->SetGlobal("c");
    // next() and pairs() see just what is stored, which is how listed() tells an entry already
    // made from one that could still be made. query does not appear as a key, being another name
    // for _request_query. After c.path = nil the key is absent again, so absence alone cannot be
    // the sign to make an entry.
    Error err = L->DoString(R"(
      local function listed(t, key)
        for k in pairs(t) do if k == key then return true end end
        return false
      end
      assert(next(c) == nil, "made before use")
      for _, t in ipairs({ c.params, c.form, c._request_query, c.query, c._request_cookies, c.cookies, c.headers,
                           c.session.data, c.session.flash }) do
        assert(type(t) == "table" and next(t) == nil, "not an empty table")
      end
      assert(c.query == c._request_query and c.cookies == c._request_cookies and c.params == c.params, "made twice")
      assert(listed(c, "params") and listed(c, "_request_query") and not listed(c, "query"), "not kept")
      assert(c._request_method == "GET" and c._request_url == "/" and c._request_form == nil and c.nothing == nil)
      assert(c.session.id == "abcdefghijklmnopqrstu" and c.remote_addr == "::1" and c[1] == nil)
      assert(c.path == "/")
      c.path = nil
      assert(c.path == nil, "made again after its removal")
    )");
    ASSERT_FALSE(err) << err.text();
  }
  // method and body were not read inside the block, so it is too late to make them.
  // _request_method and params were, and query still leads to the same table although it was not
  // stored as a key of its own.
  Error err = L->DoString(R"(
    assert(c.method == nil and c.body == nil, "made after the request")
    assert(c._request_method == "GET" and next(c.params) == nil and c.query == c._request_query, "lost")
  )");
  EXPECT_FALSE(err) << err.text();
}

}  // namespace
