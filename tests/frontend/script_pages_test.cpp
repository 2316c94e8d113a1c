// Script libraries end to end: the real binary serves a small site whose handlers decode a JSON
// document from the request and answer JSON, and render a page template with a loop around
// escaped user input.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/raw_client.h"

namespace fs = std::filesystem;

namespace {

// The JSON document arrives as the request body, read with the strict decoder; what does not
// decode is answered with 400.
constexpr const char* kItemsRoute = R"(
local okay, data = pcall(json_native_decode, ctx.body)
if not okay or type(data) ~= "table" or type(data.items) ~= "table" then
  http_set_status(400)
  return { error = "invalid JSON" }
end
local names = {}
for i, item in ipairs(data.items) do
  names[i] = string.upper(item.name)
end
return { count = #data.items, names = names, note = data.note, total = table.sum(table.column(data.items, "price")) }
)";

// Double braces print an escaped value and triple braces print it as it is, so the footer keeps
// its tags while "<two>" becomes text. Lua counts from 1, so the first item gets the class odd and
// the second even. The template sits in Lua long brackets, which lets it hold both kinds of
// quotes.
constexpr const char* kPageRoute = R"(
local page = [[<h1>Results for {{ q }}</h1>
<ul>{{ for i, item in ipairs(items) do }}<li class="{{ i % 2 == 0 and 'even' or 'odd' }}">{{ item }}</li>{{ end }}</ul>
{{{ footer }}}]]
return send_html(render(page, {
  q = ctx.query.q or "",
  items = { "one", "<two>", "three & four" },
  footer = "<footer>raw</footer>",
}))
)";

class ScriptPagesTest : public ::testing::Test {
 protected:
  // The routes and the config must be on disk before the child starts, because it runs in this
  // directory and is given no arguments that point elsewhere. A failed ASSERT here skips the test
  // body, but TearDown still runs.
  void SetUp() override {
    const fs::path root = site_.path();
    fs::create_directories(root / "routes" / "api" / "items");
    fs::create_directories(root / "routes" / "page");
    std::ofstream(root / "routes" / "api" / "items" / "POST.lua") << kItemsRoute;
    std::ofstream(root / "routes" / "page" / "GET.lua") << kPageRoute;
    port_ = testhttp::freePort();
    std::ofstream(root / "config") << "server { port " << port_ << " http_logging false }\n";
    // NO_COLOR asks for plain output, so that the searches for text such as "[E]" are not broken
    // up by color codes.
    server_ = std::make_unique<cli_test::Child>(std::vector<std::string>{}, site_.path(),
                                                cli_test::EnvChanges{{"NO_COLOR", "1"}});
    ASSERT_TRUE(server_->waitForOutput("Catch the swell")) << server_->out << server_->err;
    // The banner is not taken as proof that the port accepts connections, so the port is probed as
    // well: up to 500 tries with 10 ms between them, about 5 s of sleeping. Without this the first
    // request of a test could be refused.
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
      testhttp::RawClient probe;
      listening = probe.connect(port_);
      if (!listening) ::usleep(10000);
    }
    ASSERT_TRUE(listening) << server_->out << server_->err;
  }
  // server_ is still null if SetUp failed before the start. Otherwise SIGTERM has to lead to exit
  // status 0, and an "[E]" line fails the test even when the answers matched. The 400 answers
  // therefore must not be logged as errors.
  void TearDown() override {
    if (!server_) return;
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(), 0) << server_->out << server_->err;
    EXPECT_EQ(server_->out.find("[E]"), std::string::npos) << server_->out;
  }

  // ASSERT macros need a void function, so a missing answer is recorded with ADD_FAILURE and an
  // empty response goes back to the caller, whose own checks then fail too. The message shows just
  // the request line, the text before the first carriage return.
  testhttp::RawResponse send(const std::string& request) {
    auto r = testhttp::fetch(port_, request);
    if (!r) {
      ADD_FAILURE() << "no answer to: " << request.substr(0, request.find('\r'));
      return {};
    }
    return *r;
  }
  // Content-Length counts bytes, which is what size() gives, also for text outside ASCII.
  testhttp::RawResponse postJSON(const std::string& target, const std::string& body) {
    return send("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // Declared before server_ and so destroyed after it: the directory outlives the Child object
  // that runs in it.
  cli_test::TempDir site_;
  int port_ = 0;
  std::unique_ptr<cli_test::Child> server_;
};

TEST_F(ScriptPagesTest, HandlerDecodesAJSONDocumentAndAnswersJSON) {
  const std::string doc =
      R"({"items": [{"name": "a", "price": 1.5}, {"name": "<b>", "price": 2}], "note": "caf\u00e9 \ud83d\ude00"})";
  auto r = postJSON("/api/items", doc);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body,
            "{\"count\":2,\"names\":[\"A\",\"\\u003cB\\u003e\"],\"note\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\","
            "\"total\":3.5}\n");

  // A trailing comma, text after a finished document, and half a surrogate pair. The last one is a
  // bare string, so the handler's table check would refuse it as well; both ways lead to the same
  // 400 body.
  for (const std::string bad : {"{\"items\": [1,]}", "{\"items\": []} trailing", "\"\\ud800\""}) {
    auto refused = postJSON("/api/items", bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, "{\"error\":\"invalid JSON\"}\n") << bad;
  }
}

TEST_F(ScriptPagesTest, PageRendersATemplateLoopAroundEscapedUserInput) {
  const std::string want =
      "<h1>Results for &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</h1>\n"
      "<ul><li class=\"odd\">one</li><li class=\"even\">&lt;two&gt;</li><li class=\"odd\">three &amp; four</li></ul>\n"
      "<footer>raw</footer>";
  // The second request renders from the kept translation; both must be the same page.
  for (int i = 0; i < 2; ++i) {
    // The brackets and the slash arrive percent-encoded and the apostrophes as they are. Both must
    // be decoded first and then escaped, which turns the apostrophe into &#39;.
    auto r = send("GET /page?q=%3Cscript%3Ealert('x')%3C%2Fscript%3E HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type").value_or(""), "text/html; charset=utf-8");
    EXPECT_EQ(r.body, want);
  }
  // A different q after two equal requests shows that what is kept between requests does not
  // include the values filled in.
  auto plain = send("GET /page?q=tea HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(plain.body.find("<h1>Results for tea</h1>"), std::string::npos) << plain.body;
}

}  // namespace
