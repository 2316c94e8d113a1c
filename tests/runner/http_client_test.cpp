// __http_request against real HTTP/1.1 and HTTPS servers on loopback: what goes out (method,
// target, headers as written, bodies), what comes back (status, headers as sent, json, the
// cut of long bodies), failures, connection reuse and many states calling at once.
#include "runner/lualibs/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/text.h"
#include "helpers.h"
#include "support/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using testhttpd::Reply;
using testhttpd::Request;
using testhttpd::Server;

// A Lua state with __http_request; SERVER in its code is the test server's base URL.
class Lua {
 public:
  Lua() {
    L = luajit::State::New();
    // EXPECT is used because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_FALSE(lualibs::RegisterHTTPFunctions(L));
  }
  ~Lua() { L.Close(); }
  // Quoting turns the URL into a Lua string literal. SERVER is a global, so later chunks run in
  // the same state can read it.
  void setBase(const std::string& url) { EXPECT_FALSE(L.DoString("SERVER = " + text::quote(url))); }
  // The first result converted, or the Lua error's message as an error.
  Result<HostValue> run(const std::string& code) {
    Result<HostValue> r = L.ExecuteWithResult(code);
    if (r.ok()) return r;
    // Prefers the message carried by the Lua error, so tests can compare the start of what the
    // script raised; other errors keep their full text.
    const luajit::LuaError* le = errors::as<luajit::LuaError>(r.error());
    return errors::New(le ? le->Message : r.error().text());
  }
  std::string error(const std::string& code) {
    Result<HostValue> r = run(code);
    // A call that unexpectedly succeeds yields a marker that matches no expected message, so the
    // mismatch shows up in the test output.
    return r.ok() ? "<no error>" : r.error().text();
  }
  std::string str(const std::string& code) {
    Result<HostValue> r = run(code);
    // The prefix keeps a failure from being mistaken for a result: a test expecting "OK" then
    // prints the reason instead.
    if (!r.ok()) return "error: " + r.error().text();
    if (const std::string* s = r->getIf<std::string>()) return *s;
    return text::toText(*r);
  }
  luajit::State L;
};

// Returns a default Reply whatever was asked; the tests rely on it being status 200. What was sent
// is inspected through the server's record of requests.
Reply echo(const Request&) { return Reply{}; }

TEST(HTTPClient, SendsMethodsBodiesAndHeadersAsWritten) {
  Server server(echo);
  Lua lua;
  lua.setBase(server.url(""));
  struct Case {
    const char* name;
    std::string call;  // arguments after the URL
    const char* method;
    // Table bodies are expected with sorted keys, '<' escaped and a newline at the end. For {b =
    // 1, a = 'x<'} that makes 21 characters plus the newline, hence the Content-Length of 22.
    std::string body;
    // nullopt means the header must be absent, which differs from being empty. GET and HEAD
    // without a body carry neither header, while DELETE without one still announces a length of 0.
    std::optional<std::string> contentType;
    std::optional<std::string> contentLength;
  } cases[] = {
      {"get lower-cased", "'get', SERVER .. '/a?x=1'", "GET", "", std::nullopt, std::nullopt},
      {"post a string", "'POST', SERVER .. '/a?x=1', 'a=b'", "POST", "a=b", "application/octet-stream", "3"},
      {"post a table", "'post', SERVER .. '/a?x=1', {b = 1, a = 'x<'}", "POST", "{\"a\":\"x\\u003c\",\"b\":1}\n",
       "application/json", "22"},
      {"put a number", "'PUT', SERVER .. '/a?x=1', 42", "PUT", "42", "application/octet-stream", "2"},
      {"delete without a body", "'DELETE', SERVER .. '/a?x=1'", "DELETE", "", "application/octet-stream", "0"},
      {"own content type wins", "'PATCH', SERVER .. '/a?x=1', {k = true}, {headers = {['content-type'] = 'text/x'}}",
       "PATCH", "{\"k\":true}\n", "text/x", "11"},
      {"head", "'head', SERVER .. '/a?x=1'", "HEAD", "", std::nullopt, std::nullopt},
      {"other methods", "'purge', SERVER .. '/a?x=1', nil, 'not options'", "PURGE", "", "application/octet-stream", "0"},
  };
  for (const auto& c : cases) {
    // Waiting for the status text first guarantees that the exchange is over, so last() below is
    // this row's request.
    ASSERT_EQ(lua.str("return __http_request(" + c.call + ").status_text"), "OK") << c.name;
    std::optional<Request> r = server.last();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->method, c.method) << c.name;
    EXPECT_EQ(r->target, "/a?x=1") << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // The PATCH row sends "content-type" in lower case and is found here under another spelling,
    // so this lookup ignores case. The exact spelling of a name is therefore tested separately
    // further down.
    EXPECT_EQ(r->header("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(r->header("Content-Length"), c.contentLength) << c.name;
    EXPECT_EQ(r->header("User-Agent"), "Quillmire/1.0") << c.name;
    // Nothing of curl's own making.
    EXPECT_EQ(r->header("Accept"), std::nullopt) << c.name;
    EXPECT_EQ(r->header("Expect"), std::nullopt) << c.name;
  }

  ASSERT_EQ(lua.str("return __http_request('GET', SERVER .. '/h', nil, {headers = {"
                    "['X-Mixed-CASE'] = 'v 1', ['User-Agent'] = 'mine/2', ['X-Number'] = 5, ['X-Empty'] = ''}}).status_text"),
            "OK");
  std::optional<Request> r = server.last();
  ASSERT_TRUE(r);
  bool exact = false;
  // Goes through the raw list, since header() would also accept a name whose case had been
  // changed.
  for (const auto& [k, v] : r->headers) exact = exact || (k == "X-Mixed-CASE" && v == "v 1");
  EXPECT_TRUE(exact) << "the name goes out as written";
  EXPECT_EQ(r->header("User-Agent"), "mine/2");
  // The caller's value replaces the default one; a second line beside it would count 2.
  EXPECT_EQ(r->count("User-Agent"), 1);
  // The value 5 is a number, not a string, so the header is left out without an error.
  EXPECT_EQ(r->header("X-Number"), std::nullopt);
  // In libcurl's header list a name with nothing after the colon means "remove this header", so an
  // empty value needs its own form to be sent at all.
  EXPECT_EQ(r->header("X-Empty"), "");
}

TEST(HTTPClient, QueryParametersFollowTheURLsOwn) {
  Server server(echo);
  Lua lua;
  lua.setBase(server.url(""));
  ASSERT_EQ(lua.str("return __http_request('GET', SERVER .. '/q?page=1', nil, {query = {page = 2, q = 'a b&c=d',"
                    " f = 1.5, big = 3000000000, neg = -2, t = true, skip = {}, e = ''}}).status_text"),
            "OK");
  std::optional<Request> r = server.last();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->target.rfind("/q?page=1&", 0), 0u) << r->target;
  // "/q?page=1&" is 10 characters long, so this leaves just the parameters taken from the table.
  std::string rest = r->target.substr(10);
  std::vector<std::string> params;
  // The bound is <= so that a trailing '&' would add an empty entry and fail the comparison. The
  // loop still ends, because the last piece sets pos to one past the size.
  for (size_t pos = 0; pos <= rest.size();) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    params.push_back(rest.substr(pos, amp - pos));
    pos = amp + 1;
  }
  // A Lua table is walked in no fixed order, so the parameters are sorted before they are
  // compared.
  std::sort(params.begin(), params.end());
  // Seven of the eight entries arrive: the table under skip is dropped. page=2 is added beside the
  // URL's page=1, not put in its place, 3000000000 does not fall into exponent form, and a space
  // becomes %20, not '+'.
  EXPECT_EQ(params, (std::vector<std::string>{"big=3000000000", "e=", "f=1.5", "neg=-2", "page=2", "q=a%20b%26c%3Dd", "t=true"}));

  // The separator depends on what the URL ends with: '?' if it has no query, nothing after a
  // trailing '?' or '&', otherwise '&'. A fragment is removed, and the URL's own escapes, such as
  // %3d, stay untouched.
  struct Case {
    const char* url;
    const char* target;
  } cases[] = {
      {"/plain", "/plain?n=0.25"},
      {"/empty?", "/empty?n=0.25"},
      {"/amp?a=%3d&", "/amp?a=%3d&n=0.25"},
      {"/frag#part", "/frag?n=0.25"},
      {"/both?a=1#part", "/both?a=1&n=0.25"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(lua.str(std::string("return __http_request('GET', SERVER .. '") + c.url + "', nil, {query = {n = 0.25}}).status_text"),
              "OK") << c.url;
    EXPECT_EQ(server.last()->target, c.target) << c.url;
  }
}

TEST(HTTPClient, ResponsesComeBackAsSent) {
  Server server([](const Request& r) {
    Reply reply;
    if (r.target == "/created") {
      reply.status = 201;
      // Differs from the standard phrase on purpose: the check expects "Created", so status_text
      // comes from the code and not from the server's line.
      reply.reason = "Made";
      // X-Rep is sent twice and the check expects "2", so the last value wins. Names keep their
      // case as keys, which is why r.headers['x-custom-case'] is nil.
      reply.headers = {{"X-Custom-Case", "v1"}, {"X-Rep", "1"}, {"X-Rep", "2"}, {"Content-Type", "text/plain"}};
      reply.body = "made it";
    } else if (r.target == "/missing") {
      reply.status = 404;
      reply.body = "no";
    } else if (r.target == "/moved") {
      reply.status = 302;
      reply.headers = {{"Location", "/elsewhere"}};
    } else if (r.target == "/odd") {
      // A code without a known phrase must still come back as a normal response, with the fallback
      // text.
      reply.status = 599;
    } else if (r.target == "/json") {
      // The charset parameter must not stop the body from being recognised as JSON.
      reply.headers = {{"Content-Type", "application/json; charset=utf-8"}};
      // A null becomes nil but keeps its place: a[2] is nil while 3 stays at a[3].
      reply.body = R"({"a":[1,null,3],"b":{"c":null,"d":"x"},"n":-2.5e3,"t":true})";
    } else if (r.target == "/badjson") {
      reply.headers = {{"Content-Type", "application/json"}};
      // Malformed JSON is not an error for the caller: json stays nil and the body is still handed
      // over.
      reply.body = "{nope";
    } else if (r.target == "/textjson") {
      reply.headers = {{"Content-Type", "text/plain"}};
      // Valid JSON under another type is left unparsed, so the Content-Type decides and not the
      // look of the body.
      reply.body = "[1]";
    } else if (r.target == "/untyped") {
      reply.body = "{}";
    }
    return reply;
  });
  Lua lua;
  lua.setBase(server.url(""));
  struct Case {
    const char* path;
    const char* check;  // Lua expression on r
    const char* want;
  } cases[] = {
      {"/created", "r.status .. ' ' .. r.status_text .. ' ' .. tostring(r.ok) .. ' ' .. r.body", "201 Created true made it"},
      {"/created", "r.headers['X-Custom-Case'] .. ' ' .. r.headers['X-Rep'] .. ' ' .. tostring(r.headers['x-custom-case'])",
       "v1 2 nil"},
      {"/created", "tostring(r.json) .. tostring(r.truncated)", "nilnil"},
      {"/missing", "r.status .. ' ' .. r.status_text .. ' ' .. tostring(r.ok) .. ' ' .. r.body", "404 Not Found false no"},
      {"/moved", "r.status .. ' ' .. r.status_text .. ' ' .. tostring(r.ok) .. ' ' .. r.headers.Location",
       "302 Found false /elsewhere"},
      {"/odd", "r.status .. ' ' .. r.status_text", "599 Unknown Status Code"},
      {"/json", "r.json.a[1] .. ',' .. tostring(r.json.a[2]) .. ',' .. r.json.a[3] .. ' ' .. tostring(r.json.b.c) .. ' ' .."
                " r.json.b.d .. ' ' .. r.json.n .. ' ' .. tostring(r.json.t)",
       "1,nil,3 nil x -2500 true"},
      {"/badjson", "tostring(r.json) .. ' ' .. r.body", "nil {nope"},
      {"/textjson", "tostring(r.json)", "nil"},
      {"/untyped", "tostring(r.json) .. ' ' .. r.body", "nil {}"},
  };
  for (const auto& c : cases) {
    // Each row makes a request of its own and evaluates its check with the response bound to the
    // local r.
    EXPECT_EQ(lua.str(std::string("local r = __http_request('GET', SERVER .. '") + c.path + "') return " + c.check), c.want)
        << c.path << ": " << c.check;
  }
  for (const Request& r : server.requests()) EXPECT_NE(r.target, "/elsewhere") << "a redirect is not followed";
}

TEST(HTTPClient, LongBodiesAreCutAtTheLimitWithoutReadingTheRest) {
  const size_t limit = lualibs::kHTTPMaxBodyBytes;
  Server server([&](const Request& r) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (r.target == "/exact") {
      // A body of exactly the limit must arrive whole and unmarked; truncated is then nil, not
      // false.
      reply.fillBytes = limit;
    } else {
      // Well past the limit, so that a client which stops early leaves a good part of the body
      // unsent.
      reply.fillBytes = 4 * limit;
      reply.fill = '[';
    }
    return reply;
  });
  Lua lua;
  lua.setBase(server.url(""));
  EXPECT_EQ(lua.str("local r = __http_request('GET', SERVER .. '/exact') return #r.body .. ' ' .. tostring(r.truncated)"),
            std::to_string(limit) + " nil");
  EXPECT_EQ(lua.str("local r = __http_request('GET', SERVER .. '/long') return #r.body .. ' ' .. tostring(r.truncated) .. "
                    "' ' .. tostring(r.json) .. ' ' .. r.status .. ' ' .. r.body:sub(-1)"),
            std::to_string(limit) + " true nil 200 [");
  // The cut connection is dropped: the server could not send the whole body.
  for (int i = 0; i < 100 && server.open() > 0; i++) std::this_thread::sleep_for(20ms);
  // A cut response leaves unread bytes on its connection, so that connection cannot serve another
  // request and has to be closed, not kept idle.
  EXPECT_EQ(server.open(), 0);
  // The bound is the full size and not the limit, because socket buffers accept some data that the
  // client never reads.
  EXPECT_LT(server.bodyBytesWrittenOnClosed(), 4 * limit);
  // The client goes on working.
  EXPECT_EQ(lua.str("return #__http_request('GET', SERVER .. '/exact').body"), std::to_string(limit));
}

TEST(HTTPClient, Failures) {
  Server hanging([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  // A port nothing listens on.
  int refusedPort;
  {
    // Starting a server and letting the scope destroy it yields a port number that was free a
    // moment ago, so connecting to it is refused at once.
    Server gone(echo);
    refusedPort = gone.port();
  }
  Lua lua;
  lua.setBase(hanging.url(""));
  struct Case {
    const char* name;
    // Doubled backslashes reach Lua as escapes, so '\\0x' is a NUL followed by x. A timeout of 0.5
    // is cut to zero whole seconds and fails as "after 0s" without sending anything, which the
    // request count at the end relies on.
    std::string call;
    std::string message;  // the error starts with it
  } cases[] = {
      {"one argument", "__http_request('GET')", "http.client.request: expected at least 2 arguments, got 1"},
      {"method type", "__http_request({}, 'http://127.0.0.1/')", "http.client.request: method must be string"},
      {"url type", "__http_request('GET', nil)", "http.client.request: url must be string"},
      {"no scheme", "__http_request('GET', 'no scheme here')", "Invalid URL: "},
      {"empty", "__http_request('GET', '')", "Invalid URL: "},
      {"file scheme", "__http_request('GET', 'file:///etc/passwd')", "Invalid URL: unsupported protocol scheme \"file\""},
      {"ftp scheme", "__http_request('GET', 'ftp://127.0.0.1/')", "Invalid URL: unsupported protocol scheme \"ftp\""},
      {"nul in url", "__http_request('GET', 'http://127.0.0.1/\\0x')", "Invalid URL: "},
      {"body type", "__http_request('POST', SERVER, true)", "Body must be a string or table"},
      {"body with a cycle", "(function() local t = {} t.t = t return __http_request('POST', SERVER, t) end)()",
       "Failed to parse body table: cannot convert a table that contains itself"},
      {"body NaN", "__http_request('POST', SERVER, {n = 0/0})", "Failed to convert body to JSON: "},
      {"header injection", "__http_request('GET', SERVER, nil, {headers = {X = 'a\\r\\nEvil: 1'}})",
       "Request failed: invalid header field \"X\""},
      {"bad header name", "__http_request('GET', SERVER, nil, {headers = {['X Y'] = 'a'}})",
       "Request failed: invalid header field \"X Y\""},
      {"method injection", "__http_request('GET / HTTP/1.1\\r\\nX:', SERVER)", "Request failed: invalid method"},
      {"timeout below a second", "__http_request('GET', SERVER, nil, {timeout = 0.5})", "Request timed out after 0s"},
      {"never answered", "__http_request('GET', SERVER, nil, {timeout = 1})", "Request timed out after 1s"},
      {"refused", "__http_request('GET', 'http://127.0.0.1:" + std::to_string(refusedPort) + "/')", "Request failed: "},
  };
  for (const auto& c : cases) {
    // Timed for each row, so that a call falling back to a longer default timeout is noticed; the
    // slowest row is meant to wait one second.
    const auto start = std::chrono::steady_clock::now();
    const std::string err = lua.error("return " + c.call);
    // Compares only the beginning, because several messages go on with text from a library. An
    // error shorter than the expected text simply compares unequal.
    EXPECT_EQ(err.substr(0, c.message.size()), c.message) << c.name << ": " << err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
  // Only the call that waited reached the server: nothing is sent for a refused request.
  EXPECT_EQ(hanging.requests().size(), 1u);
}

// A minute long: on its own, so that it runs beside the others.
TEST(HTTPClient, ALongerTimeoutIsCappedAtOneMinute) {
  Server hanging([](const Request&) {
    Reply r;
    r.hang = true;
    return r;
  });
  Lua lua;
  lua.setBase(hanging.url("/"));
  const auto start = std::chrono::steady_clock::now();
  // The 600 seconds asked for become 60, and the message reports the capped value as "1m0s".
  EXPECT_EQ(lua.error("return __http_request('GET', SERVER, nil, {timeout = 600})"), "Request timed out after 1m0s");
  const auto waited = std::chrono::steady_clock::now() - start;
  // One second of slack below the minute allows for timer rounding; the upper bound is far from
  // the 600 seconds an uncapped call would take.
  EXPECT_GE(waited, 59s);
  EXPECT_LT(waited, 70s);
}

TEST(HTTPClient, OneConnectionServesSequentialCallsFromEveryState) {
  Server server(echo);
  Lua a, b;
  a.setBase(server.url("/r"));
  b.setBase(server.url("/r"));
  // The Lua assert turns any wrong status into an error, so "done" stands for 100 good responses.
  EXPECT_EQ(a.str("for i = 1, 100 do local r = __http_request('GET', SERVER) assert(r.status == 200) end return 'done'"),
            "done");
  EXPECT_EQ(b.str("return __http_request('POST', SERVER, 'x').status_text"), "OK");
  // Two states and two methods, yet one accepted connection: the connections belong to the process
  // and not to a state.
  EXPECT_EQ(server.accepted(), 1);
  EXPECT_EQ(server.requests().size(), 101u);
}

TEST(HTTPClient, IdleConnectionsAreClosed) {
  Server server(echo);
  // The setting applies to the whole process, so it has to be put back before the test ends.
  lualibs::ConfigureHTTPClient({.caFile = "", .idleSeconds = 1});
  Lua lua;
  lua.setBase(server.url("/"));
  EXPECT_EQ(lua.str("return __http_request('GET', SERVER).status_text"), "OK");
  EXPECT_EQ(server.open(), 1);
  // Waits at most 200 times 25 ms, five seconds. No request is made meanwhile, so the closing
  // cannot depend on a later call.
  for (int i = 0; i < 200 && server.open() > 0; i++) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(server.open(), 0);
  lualibs::ConfigureHTTPClient({});
  EXPECT_EQ(lua.str("return __http_request('GET', SERVER).status_text"), "OK");
  // The second connection shows that the client opens a new one after the idle one has gone.
  EXPECT_EQ(server.accepted(), 2);
}

TEST(HTTPClient, HTTPSVerifiesTheCertificateAndTheHostName) {
  testutil::TempDir dir;
  testhttpd::TestPKI pki;
  const std::string ca = dir / "ca.pem";
  pki.writeCA(ca);
  // Names both the host name and the address, because the test connects by each of them.
  Server good(echo, pki.serverContext("DNS:localhost,IP:127.0.0.1"));
  // Signed by the same authority as the good server, so only the check of the host name can refuse
  // it.
  Server wrongName(echo, pki.serverContext("DNS:other.example"));
  Lua lua;
  auto call = [&](const std::string& url) { return lua.str("return __http_request('GET', '" + url + "').status_text"); };

  lualibs::ConfigureHTTPClient({});  // the system's store does not know the test authority
  // Expected to fail although the server is sound, which shows that verification is on by default.
  // The second call in the message runs only if the check fails.
  EXPECT_EQ(call(good.url("/")).rfind("error: Request failed: ", 0), 0u) << call(good.url("/"));

  lualibs::ConfigureHTTPClient({.caFile = ca});
  EXPECT_EQ(call(good.url("/")), "OK");
  EXPECT_EQ(call("https://localhost:" + std::to_string(good.port()) + "/"), "OK");
  EXPECT_EQ(call(wrongName.url("/")).rfind("error: Request failed: ", 0), 0u) << call(wrongName.url("/"));
  for (int i = 0; i < 20; i++) EXPECT_EQ(call(good.url("/again")), "OK");
  // Three leaves room for the handshake refused at the start, one connection for the host in
  // good.url and one for localhost; the 20 repeated calls must add none.
  EXPECT_LE(good.accepted(), 3) << "HTTPS connections are reused too";
  // Restores the default store, since later tests in the process share this configuration.
  lualibs::ConfigureHTTPClient({});
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "VmRSS:" is six characters; stol skips the blanks after it and stops before the unit.
    // Without such a line the function returns 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(HTTPClient, ManyStatesAtOnceNeitherFailNorLeak) {
  Server server([](const Request&) {
    Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"ok":[1,2,3]})";
    return r;
  });
  constexpr int kThreads = 16;
  // Runs the given number of calls on each of 16 threads and returns how many threads did not get
  // every response right.
  auto round = [&](int calls) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      // t is captured by value because the loop changes it while the threads are starting;
      // everything else outlives them, as they are joined before round returns.
      threads.emplace_back([&, t] {
        Lua lua;
        lua.setBase(server.url("/t" + std::to_string(t)));
        const std::string got = lua.str("local n = 0 for i = 1, " + std::to_string(calls) +
                                        " do local r = __http_request('POST', SERVER, {i = i}, {query = {i = i}})"
                                        " if r.status == 200 and r.json.ok[3] == 3 then n = n + 1 end end return n");
        // Counts a thread that lost a response as well as one that raised an error, since neither
        // text equals the number of calls.
        if (got != std::to_string(calls)) failures++;
      });
    }
    for (auto& th : threads) th.join();
    return failures.load();
  };
  // The server runs in this same process, so requests it kept would add to the memory measured
  // below.
  server.record(false);
  // A warm-up of 3,200 calls, so that connections, thread caches and allocator pools already exist
  // when the first reading is taken.
  ASSERT_EQ(round(200), 0);
  const long before = residentKiB();
  ASSERT_EQ(round(1000), 0);
  // The growth allowed below is 3 MiB, which over 16,000 calls comes to about 197 bytes each.
  const long after = residentKiB();
  // Both rounds together: 16 threads times 200 + 1000 calls, 19,200 in all, so no request was lost
  // or sent twice.
  EXPECT_EQ(server.served(), static_cast<size_t>(kThreads * 1200));
  // At most one connection per calling thread was ever opened, and all are kept for reuse.
  EXPECT_LE(server.accepted(), kThreads);
  EXPECT_LE(server.open(), kThreads);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // 16,000 calls: a per-call leak of a few hundred bytes would show. (Under a sanitizer the
  // allocator keeps freed memory for a while; there the leak checker does this job.)
  EXPECT_LT(after - before, 3 * 1024) << before << " KiB -> " << after << " KiB";
#else
  (void)before;
  (void)after;
#endif
}

TEST(HTTPClient, StatusTexts) {
  // 99 and 512 lie just outside the first and last known codes, 100 and 511. 306 and 418 lie
  // between them but have no phrase, so a plain range check would not be enough.
  struct Case {
    int code;
    const char* text;
  } cases[] = {{100, "Continue"},     {200, "OK"},          {204, "No Content"},        {302, "Found"},
               {308, "Permanent Redirect"}, {404, "Not Found"}, {418, "Unknown Status Code"},
               {429, "Too Many Requests"},  {511, "Network Authentication Required"},
               {99, "Unknown Status Code"}, {512, "Unknown Status Code"}, {306, "Unknown Status Code"}};
  for (const auto& c : cases) EXPECT_EQ(lualibs::statusText(c.code), c.text) << c.code;
}

}  // namespace
