// End-to-end tests of the listener's protocol: a real Listener on an ephemeral loopback port,
// spoken to over raw sockets.
#include "listener_fixture.h"

using namespace std::chrono_literals;
using listener_test::Gate;
using listener_test::ListenerTest;
using testhttp::RawClient;

namespace {

// echo sets only the body, so the headers checked here come from the server itself, and status 200
// is what an untouched response carries.
TEST_F(ListenerTest, AnswersWithServerDateAndDefaultContentType) {
  start(echo);
  auto r = testhttp::fetch(port_, testhttp::get("/hello?x=1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Server"), "Quillmire/1.0");
  EXPECT_TRUE(r->header("Date"));
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  // Echo joins method, path, uri, query, host and body with bars. The uri keeps its query while
  // the path loses it, and nothing after the last bar means an empty request body.
  EXPECT_EQ(r->body, "GET|/hello|/hello?x=1|x=1|test|");
}

// Escapes are decoded before dot segments are resolved: /a/%2e%2e/b becomes /a/../b and then /b.
// Climbing above the root stops at the root, doubled slashes collapse, and a trailing slash is
// kept.
TEST_F(ListenerTest, RequestTargetIsDecodedAndNormalised) {
  start(echo);
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/a%20b", "/a b"},
      {"//x/./y/../z", "/x/z"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/%2e%2e/b", "/b"},
      {"/dir/", "/dir/"},
      {"/caf%C3%A9", "/caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto r = testhttp::fetch(port_, testhttp::get(c.target));
    ASSERT_TRUE(r) << c.target;
    // The search starts at index 4, just past "GET|", and so finds the bar that ends the path.
    // None of the paths in the table may contain a bar, or the comparison would cut them short.
    EXPECT_EQ(r->body.substr(0, r->body.find('|', 4)), std::string("GET|") + c.path) << c.target;
  }
}

TEST_F(ListenerTest, HostComesFromHeaderOrAbsoluteTargetLowerCased) {
  start(echo);
  auto r = testhttp::fetch(port_, "GET /p HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET|/p|/p||example.com:8080|");
  // An absolute target supplies the host and overrides the Host header. Only the host field is
  // lower-cased and stripped of the target's path; the uri field still shows the target exactly as
  // sent.
  r = testhttp::fetch(port_, "GET http://Other.Org/q/r?z=2 HTTP/1.1\r\nHost: ignored\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET|/q/r|http://Other.Org/q/r?z=2|z=2|other.org|");
}

// Covers both directions: the handler must see request names as the client spelled them and in the
// order they arrived, and the client must receive the handler's names unchanged.
TEST_F(ListenerTest, HeaderNamesKeepTheirSpellingBothWays) {
  start([](const http::Request& r, http::Response& w) {
    for (const auto& [k, v] : r.headers) w.body += k + "=" + v + ";";
    w.addHeader("X-lower-Then-UPPER", "1");
    w.addHeader("x-all-lower", "2");
  });
  auto r = testhttp::fetch(port_, "GET / HTTP/1.1\r\nHost: h\r\nx-MiXeD-Case: v\r\nACCEPT: */*\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "Host=h;x-MiXeD-Case=v;ACCEPT=*/*;");
  bool sawUpper = false, sawLower = false;
  // The server adds headers of its own, so the two are looked for among all of them rather than at
  // fixed positions. The comparison is exact, and a name rewritten to another case leaves its flag
  // false.
  for (const auto& [k, v] : r->headers) {
    sawUpper |= k == "X-lower-Then-UPPER" && v == "1";
    sawLower |= k == "x-all-lower" && v == "2";
  }
  EXPECT_TRUE(sawUpper);
  EXPECT_TRUE(sawLower);
}

// The framing is the server's: a handler's length, coding and connection headers are dropped
// whatever their case, its Server and Content-Type replace the defaults, and names that merely
// look alike pass through.
TEST_F(ListenerTest, HandlerFramingHeadersGiveWayAndItsServerAndTypeReplaceTheDefaults) {
  start([](const http::Request&, http::Response& w) {
    w.addHeader("content-LENGTH", "999");
    w.addHeader("TRANSFER-encoding", "chunked");
    w.addHeader("connection", "close");
    w.addHeader("SERVER", "mine");
    w.addHeader("content-type", "text/html");
    w.addHeader("Content-Lengths", "a");
    w.addHeader("Connectiom", "b");
    w.addHeader("Servers", "c");
    w.body = "hello";
  });
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  for (int i = 0; i < 2; ++i) {  // the connection stays open: the handler's close was dropped
    ASSERT_TRUE(c.send(testhttp::get("/")));
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "hello");
    std::string names;
    for (const auto& [k, v] : r->headers) names += k + "=" + v + ";";
    EXPECT_EQ(names.find("999"), std::string::npos) << names;
    EXPECT_EQ(names.find("chunked"), std::string::npos) << names;
    // Leaving out the first letter catches both "Connection=" and "connection=". The look-alike
    // "Connectiom" ends in m and so does not match.
    EXPECT_EQ(names.find("onnection="), std::string::npos) << names;
    EXPECT_NE(names.find("SERVER=mine;"), std::string::npos) << names;
    // "Servers=c" has an s before the equals sign, so only a default Server header sent beside the
    // handler's own could match.
    EXPECT_EQ(names.find("Server="), std::string::npos) << names;
    EXPECT_NE(names.find("content-type=text/html;"), std::string::npos) << names;
    EXPECT_EQ(names.find("Content-Type="), std::string::npos) << names;
    // One search for the three joined entries also proves that they stay next to each other in the
    // order the handler added them.
    EXPECT_NE(names.find("Content-Lengths=a;Connectiom=b;Servers=c;"), std::string::npos) << names;
    // The length is that of "hello", computed by the server in place of the handler's 999.
    EXPECT_EQ(r->header("Content-Length"), "5");
  }
}

TEST_F(ListenerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start(echo);
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  for (int i = 0; i < 3; ++i) {
    std::string target = "/n" + std::to_string(i);
    ASSERT_TRUE(c.send(testhttp::get(target)));
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    // Seven characters cover "GET|/n0": four for the method and its bar, three for the target.
    // This holds while the loop index has a single digit.
    EXPECT_EQ(r->body.substr(0, 7), "GET|" + target);
    EXPECT_NE(r->header("Connection"), "close");
  }
}

// The buffer is reused from request to request: a request line that ends a read must not be
// judged by the byte after it, which belongs to the request before (here the blank after
// "Host:", which would read as a folded line).
TEST_F(ListenerTest, ARequestLineArrivingAloneOnAKeptAliveConnectionIsServed) {
  start(echo);
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  const std::string first = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string line = "GET /abcde HTTP/1.1\r\n";
  // The line is 21 bytes long. In the first request, 16 bytes of request line and the five of
  // "Host:" come before index 21, which is the blank. Changing either string can move that blank
  // and make the test pass without reaching its case.
  ASSERT_EQ(first[line.size()], ' ');
  ASSERT_TRUE(c.send(first));
  ASSERT_TRUE(c.read());
  ASSERT_TRUE(c.send(line));
  // Without the pause both pieces could arrive in one read, and the byte after the line would then
  // be the new H of "Host:" instead of the old blank.
  std::this_thread::sleep_for(50ms);  // the line is read on its own
  ASSERT_TRUE(c.send("Host: t\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.substr(0, 10), "GET|/abcde");
}

TEST_F(ListenerTest, PipelinedRequestsAreAnsweredInOrder) {
  start(echo);
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  // The POST in the middle checks that exactly four body bytes are consumed. One too few or too
  // many would spoil the request line of /third.
  std::string both = testhttp::get("/first") +
                     "POST /second HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\n\r\nbody" + testhttp::get("/third");
  ASSERT_TRUE(c.send(both));
  // Declarators in one declaration are initialised from left to right, so a, b and d hold the
  // first, second and third answers.
  auto a = c.read(), b = c.read(), d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "GET|/first|/first||test|");
  EXPECT_EQ(b->body, "POST|/second|/second||test|body");
  EXPECT_EQ(d->body, "GET|/third|/third||test|");
}

// Answers to pipelined requests are gathered into one send while more requests wait in the
// buffer. Whatever follows them (an unfinished request, a body still to come, a 100 Continue,
// an error that closes the connection) must not hold them back or overtake them: the client
// may send the rest only once it has them.
TEST_F(ListenerTest, GatheredPipelinedAnswersGoOutBeforeTheServerWaitsAndInOrder) {
  start(echo);
  struct Step {
    std::string send;                   // sent before the reads of this step
    std::vector<std::string> answers;   // status and body of each answer read, in order
    bool interim = false;               // the first answer is a 100 Continue
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool closes = false;
  };
  const std::string a = testhttp::get("/a"), b = testhttp::get("/b");
  auto echoed = [](const char* path) { return std::string("200 GET|") + path + "|" + path + "||test|"; };
  const Case cases[] = {
      {"the next request half sent",
       {{a + b + "GET /c HTTP/1.1\r\nHo", {echoed("/a"), echoed("/b")}},
        {"st: test\r\n\r\n", {echoed("/c")}}}},
      {"a body still to come",
       {{a + "POST /p HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\n\r\nbo", {echoed("/a")}},
        {"dy", {"200 POST|/p|/p||test|body"}}}},
      {"a 100 Continue behind them",
       {{a + b + "POST /p HTTP/1.1\r\nHost: test\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n",
         {echoed("/a"), echoed("/b"), "100 "}, true},
        {"body", {"200 POST|/p|/p||test|body"}}}},
      {"a malformed request after them",
       {{a + b + "GET /x HTTP/1.1\r\nBad Header: 1\r\n\r\n", {echoed("/a"), echoed("/b"), "400 "}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client;
    ASSERT_TRUE(client.connect(port_));
    for (const Step& step : c.steps) {
      ASSERT_TRUE(client.send(step.send));
      for (const std::string& want : step.answers) {
        const bool interim = want == "100 ";
        auto r = client.read(5000, false, interim);
        ASSERT_TRUE(r) << "no answer " << want;
        const std::string got = std::to_string(r->status) + " " + r->body;
        if (want.size() == 4) {
          EXPECT_EQ(got.substr(0, 4), want);
        } else {
          EXPECT_EQ(got, want);
        }
      }
    }
    if (c.closes) {
      EXPECT_TRUE(client.waitClosed());
    }
  }
}

// A long pipeline, with responses too large for the socket's send buffer among small ones:
// every answer whole, byte for byte, and in order.
TEST_F(ListenerTest, LongPipelineWithLargeResponsesIsAnsweredWholeAndInOrder) {
  // Builds a 3 MiB body whose pattern depends on the request number. Requests 7, 27 and 47 start
  // at 'h', 'b' and 'v' (the number modulo 26), so swapped answers differ, and the step of 7 makes
  // neighbouring bytes differ, so lost or repeated bytes show up.
  auto bigBody = [](size_t i) {
    std::string b(3u << 20, '\0');
    for (size_t k = 0; k < b.size(); ++k) b[k] = static_cast<char>('a' + (k * 7 + i) % 26);
    return b;
  };
  start([&](const http::Request& r, http::Response& w) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The substr(5) below then skips "/big/" and leaves the number.
    if (r.path.rfind("/big/", 0) == 0) {
      w.body = bigBody(std::stoul(r.path.substr(5)));
    } else {
      echo(r, w);
    }
  });
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  constexpr int kRequests = 60;
  std::string all;
  // The remainder 7 picks requests 7, 27 and 47, so each large response has small ones queued
  // before and behind it.
  for (int i = 0; i < kRequests; ++i) all += testhttp::get((i % 20 == 7 ? "/big/" : "/n/") + std::to_string(i));
  // All 60 requests are sent before the first read, so answers have to wait on the server's side
  // while the client is not yet taking them.
  ASSERT_TRUE(c.send(all));
  for (int i = 0; i < kRequests; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << i;
    if (i % 20 == 7) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings, which
      // EXPECT_EQ would do.
      EXPECT_TRUE(r->body == bigBody(static_cast<size_t>(i))) << "large body " << i << " differs";
    } else {
      std::string target = "/n/" + std::to_string(i);
      EXPECT_EQ(r->body, "GET|" + target + "|" + target + "||test|");
    }
  }
  // One more request on the same connection shows that the pipeline left no stray bytes behind and
  // that the server went back to reading.
  ASSERT_TRUE(c.send(testhttp::get("/after")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET|/after|/after||test|");
}

TEST_F(ListenerTest, HttpTenClosesUnlessKeepAliveAsked) {
  start(echo);
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send("GET /old HTTP/1.0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  // The request has no query, Host or body, hence the three bars at the end. A missing Host is
  // accepted for HTTP/1.0, while the bad-input table expects 400 for it under HTTP/1.1.
  EXPECT_EQ(r->body, "GET|/old|/old|||");
  EXPECT_TRUE(c.waitClosed());

  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  ASSERT_TRUE(c.read());
  // An answer to this second request is the proof that the first one left the connection open.
  ASSERT_TRUE(c.send("GET /b HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "GET|/b|/b|||");
}

TEST_F(ListenerTest, AClosingAnswerArrivesWholeEvenWhenTheClientSentMoreAfterIt) {
  // Bytes the client sent after its last request must not turn the close into a reset that
  // destroys the answer still on its way: the server drains them first.
  const std::string big(4u << 20, 'z');
  start([&](const http::Request& r, http::Response& w) {
    if (r.path == "/big") {
      w.body = big;
    } else {
      echo(r, w);
    }
  });
  for (const std::string extra : {"", "GET /more HTTP/1.1\r\nHost: test\r\n\r\n"}) {
    RawClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.send(testhttp::get("/big", "Connection: close\r\n")));
    // The extra bytes come while the answer is being written: they wait unread in the socket.
    std::this_thread::sleep_for(100ms);
    if (!extra.empty()) ASSERT_TRUE(c.send(extra));
    std::this_thread::sleep_for(100ms);
    auto r = c.read(5000);
    ASSERT_TRUE(r) << "extra: " << extra.size();
    EXPECT_EQ(r->body.size(), big.size());
    EXPECT_TRUE(r->body == big);
    EXPECT_TRUE(c.waitClosed(2000));
  }
}

TEST_F(ListenerTest, BodiesArriveWholeWithLengthChunkedOrAfterContinue) {
  start([](const http::Request& r, http::Response& w) { w.body = std::to_string(r.body.size()) + ":" + r.body.substr(0, 8); });
  std::string big(3u << 20, 'b');
  big.replace(0, 8, "12345678");
  auto r = testhttp::fetch(port_, "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(big.size()) + ":12345678");

  r = testhttp::fetch(port_, "POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "7:abcdefg");

  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read(10000, false, true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto fin = c.read();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->body, "5:hello");

  // A large body after the interim answer, in two halves with a pause between: it is read
  // straight into the request and waits for its second half on the same connection.
  std::string large(100000, 'x');
  large.replace(0, 8, "abcdefgh");
  ASSERT_TRUE(c.send("POST /l HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n"));
  interim = c.read(10000, false, true);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send(std::string_view(large).substr(0, 60000)));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(c.send(std::string_view(large).substr(60000)));
  fin = c.read();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->body, "100000:abcdefgh");
}

TEST_F(ListenerTest, BodyAtTheLimitIsReadAndOverItIsRefusedWithoutRunningTheHandler) {
  // Counts handler runs. It is atomic because the handler runs on the server's threads while the
  // test reads it here.
  std::atomic<int> calls{0};
  http::ListenerOptions opts;
  // The limit is inclusive: 1 << 20 is 1048576, the length accepted first below, and 1048577 is
  // refused.
  opts.maxBodySize = 1 << 20;
  start([&](const http::Request& r, http::Response& w) {
    ++calls;
    w.body = std::to_string(r.body.size());
  }, opts);
  std::string exact(1 << 20, 'x');
  auto r = testhttp::fetch(port_, "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" + exact);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "1048576");
  EXPECT_EQ(calls.load(), 1);

  // Declared too large: refused before the body is read.
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  // Only four of the declared bytes are sent, so the 413 has to come from the declared length
  // alone.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n\r\nxxxx"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.waitClosed());

  // Chunked, growing past the limit: refused too, never truncated.
  ASSERT_TRUE(c.connect(port_));
  std::string chunk(512 * 1024, 'y');
  std::string req = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Hexadecimal 80000 is 524288, the size of the chunk. Two chunks reach the limit exactly and the
  // third goes over it, so the refusal comes in the middle of the body.
  for (int i = 0; i < 3; ++i) req += "80000\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  // The result is ignored because the server may refuse and close before the whole request has
  // been written.
  c.send(req);
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  // Still one call, from the body at the limit: neither refused request reached the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ListenerTest, BadInputGetsAnErrorOrACloseAndOthersStillGetServed) {
  std::atomic<int> calls{0};
  http::ListenerOptions opts;
  // At 8 KiB, the 16 KiB header in the table exceeds the limit and gets 431, while the 9 KiB
  // target gets its own status, 414.
  opts.maxHeaderSize = 8 * 1024;
  start([&](const http::Request& r, http::Response& w) {
    ++calls;
    echo(r, w);
  }, opts);
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the binary case contains zero bytes and is
    // built with an explicit length of 11.
    std::string bytes;
    int status;  // 0: the connection is just closed
  } cases[] = {
      {"garbage request line", "HELLO THERE\r\n\r\n", 400},
      {"binary noise", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + "\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost t\r\n\r\n", 400},
      {"oversized header", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n", 431},
      {"invalid percent-encoding", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"truncated escape", "GET /a%4 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"encoded NUL", "GET /a%00b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      // Framing two parties could read differently: refused, and what follows is not served.
      {"length beside chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           testhttp::get("/smuggled"),
       400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"coding not decoded", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"unknown major version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"blank in the Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"user information in the Host", "GET / HTTP/1.1\r\nHost: good.example@evil.example\r\n\r\n", 400},
      {"user information in an absolute target", "GET http://user:pw@t/x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"target without a leading slash", "GET echo HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"target over the limit", "GET /" + std::string(9 * 1024, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", 414},
      {"bare LF hiding a second request",
       "GET / HTTP/1.1\r\nHost: t\nX: y\r\n\r\n" + testhttp::get("/smuggled"), 400},
      {"bare LF in chunked framing",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n", 400},
      {"body cut short", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly-this", 0},
      {"disconnect mid-header", "GET / HTTP/1.1\r\nHo", 0},
  };
  for (const auto& c : cases) {
    RawClient cl;
    ASSERT_TRUE(cl.connect(port_)) << c.name;
    cl.send(c.bytes);
    if (c.status == 0) {
      // Ending the client's side tells the server that the missing bytes will not come. The read
      // after it must then yield no response.
      cl.shutdownWrite();
      EXPECT_FALSE(cl.read(2000)) << c.name;
    } else {
      auto r = cl.read();
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, c.status) << c.name;
      // The close matters as much as the status: for the cases with a second request behind the
      // bad one, it shows that the rest of the input was dropped.
      EXPECT_TRUE(cl.waitClosed()) << c.name;
    }
    auto ok = testhttp::fetch(port_, testhttp::get("/still"));
    ASSERT_TRUE(ok) << c.name;
    EXPECT_EQ(ok->status, 200) << c.name;
  }
  // Each case adds exactly one /still request. A hidden request that got through, or a bad one
  // passed to the handler, would raise the count above the number of cases.
  EXPECT_EQ(calls.load(), static_cast<int>(std::size(cases)));  // only the follow-up requests
}

// A client that shuts its side once its requests are sent, waiting for the end of the answers:
// it gets them all and then the close at once, not when the idle timeout has passed.
TEST_F(ListenerTest, AClientThatHasShutItsSideGetsItsAnswersAndTheCloseAtOnce) {
  start(echo);
  for (int requests : {1, 2}) {
    RawClient c;
    ASSERT_TRUE(c.connect(port_));
    std::string all;
    for (int i = 0; i < requests; ++i) all += testhttp::get("/r" + std::to_string(i));
    ASSERT_TRUE(c.send(all));
    c.shutdownWrite();
    for (int i = 0; i < requests; ++i) {
      auto r = c.read(2000);
      ASSERT_TRUE(r) << requests << " " << i;
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_TRUE(c.waitClosed(2000)) << requests;
  }
}

TEST_F(ListenerTest, HeadGetsLengthButNoBody) {
  start([](const http::Request&, http::Response& w) { w.body = "twelve bytes"; });
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  // Both requests go out together, so the GET answer follows directly behind the HEAD answer on
  // the wire.
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n" + testhttp::get("/")));
  // The true tells the client that this response has no body; otherwise it would take the 12
  // announced bytes from the next answer.
  auto h = c.read(10000, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header("Content-Length"), "12");
  auto g = c.read();  // would be garbled if the HEAD response had carried a body
  ASSERT_TRUE(g);
  EXPECT_EQ(g->body, "twelve bytes");
}

TEST_F(ListenerTest, FileRangesAreSentWholeInPiecesAndHeadSendsNone) {
  // Larger than one piece of the writer, from an offset, so pieces and offsets both show.
  std::string content;
  // Running numbers make the text differ from place to place, so a piece sent from the wrong
  // offset or sent twice cannot match the expected slice.
  for (int i = 0; content.size() < 200000; ++i) content += std::to_string(i) + ",";
  char path[] = "/tmp/quillmire-slice-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  // The name is already gone, but the open descriptor keeps the file usable, and nothing is left
  // in /tmp if an assertion ends the test early.
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  auto file = std::make_shared<const http::OpenFile>(fd);
  // The slice starts at byte 7. A length of 150001 fits within the 200000 or more bytes written,
  // while /short asks for the full size from that offset and so runs seven bytes past the end.
  start([&](const http::Request& r, http::Response& w) {
    if (r.path == "/text") return void(w.body = "after");
    // /short claims more than the file holds: the connection must end, not send garbage.
    w.file = http::FileSlice{file, 7, r.path == "/short" ? content.size() : 150001, nullptr};
  });
  RawClient c;
  ASSERT_TRUE(c.connect(port_));
  ASSERT_TRUE(c.send(testhttp::get("/file") + "HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n" + testhttp::get("/text")));
  auto whole = c.read();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header("Content-Length"), "150001");
  EXPECT_TRUE(whole->body == content.substr(7, 150001)) << "body differs";
  auto head = c.read(10000, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "150001");
  auto after = c.read();  // would be garbled if the HEAD answer had carried the file
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "after");

  RawClient s;
  ASSERT_TRUE(s.connect(port_));
  ASSERT_TRUE(s.send(testhttp::get("/short")));
  // The announced length cannot be met, so the client must see the connection end instead of a
  // complete response.
  EXPECT_FALSE(s.read());
}

TEST_F(ListenerTest, HandlerExceptionBecomes500AndStatusOutOfRangeIsRepaired) {
  start([](const http::Request& r, http::Response& w) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    // 42 is not a valid three-digit status, and the server is expected to send 500 in its place.
    w.status = 42;
  });
  auto r = testhttp::fetch(port_, testhttp::get("/throw"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The exception's text must stay on the server and not show up in the answer.
  EXPECT_EQ(r->body.find("boom"), std::string::npos);
  r = testhttp::fetch(port_, testhttp::get("/odd"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
}

}  // namespace
