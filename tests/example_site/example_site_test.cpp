// The example site that `make run` serves, run by the real binary from a copy on a free port and
// checked over raw HTTP: every page it advertises answers as a user would expect, a member signs
// up and posts (post/redirect/get, flashed once, CSRF enforced), and SIGTERM ends the process cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/child_process.h"
#include "support/raw_client.h"

namespace fs = std::filesystem;

namespace {

using testhttp::freePort;

// The site's files, without what a local `make run` may have left beside them (the .env store,
// the scripts' file area, compressed variants of static files).
void copySite(const fs::path& from, const fs::path& to) {
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    fs::path rel = fs::relative(it->path(), from);
    std::string top = rel.begin()->string();
    std::string ext = it->path().extension().string();
    if (top == "data" || top == "fs" || ext == ".gz" || ext == ".br" || ext == ".zst") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      fs::create_directories(to / rel);
    } else {
      fs::copy_file(it->path(), to / rel);
    }
  }
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The session id a response hands out, or "".
std::string sessionCookie(const testhttp::RawResponse& r) {
  for (const auto& [name, value] : r.headers) {
    if (strcasecmp(name.c_str(), "Set-Cookie") != 0) continue;
    std::smatch m;
    if (std::regex_search(value, m, std::regex("^QuillmireSID=([^;]+)"))) return m[1];
  }
  return "";
}

class ExampleSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copySite(fs::path(QUILLMIRE_SOURCE_DIR) / "examples" / "site", site_.path());
    port_ = freePort();
    std::string config = readFile(fs::path(site_.path()) / "config");
    std::string moved = std::regex_replace(config, std::regex(R"(\bport\s+\d+)"), "port " + std::to_string(port_),
                                           std::regex_constants::format_first_only);
    ASSERT_NE(moved, config) << "the site's config names no port";
    std::ofstream(fs::path(site_.path()) / "config", std::ios::trunc) << moved;

    server_ = std::make_unique<cli_test::Child>(std::vector<std::string>{}, site_.path(),
                                                cli_test::EnvChanges{{"NO_COLOR", "1"}});
    ASSERT_TRUE(server_->waitForOutput("Catch the swell")) << server_->out << server_->err;
    // The line is logged just before the socket listens, so a connection made at once can still
    // be refused.
    bool listening = false;
    for (int i = 0; i < 500 && !listening; ++i) {
      testhttp::RawClient probe;
      listening = probe.connect(port_);
      if (!listening) ::usleep(10000);
    }
    ASSERT_TRUE(listening) << server_->out << server_->err;
  }

  void TearDown() override {
    if (!server_) return;
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->wait(), 0) << server_->out << server_->err;
    // A handler that failed is logged, even where its page looked fine.
    EXPECT_EQ(server_->out.find("[E]"), std::string::npos) << server_->out;
  }

  testhttp::RawResponse send(const std::string& request) {
    auto r = testhttp::fetch(port_, request);
    if (!r) {
      ADD_FAILURE() << "no answer to: " << request.substr(0, request.find('\r'));
      return {};
    }
    return *r;
  }

  cli_test::TempDir site_;
  int port_ = 0;
  std::unique_ptr<cli_test::Child> server_;
};

std::string request(const std::string& method, const std::string& target, const std::string& extra = "",
                    const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

TEST_F(ExampleSiteTest, EveryPageAnswersWithItsStatusTypeAndContent) {
  struct Case {
    std::string method, target;
    int status;
    std::string type;      // prefix of the Content-Type ("" for a redirect)
    std::string contains;  // in the body
    std::string header, headerValue;
  };
  // A visitor who is not logged in, on a site with no members yet.
  const Case cases[] = {
      {"GET", "/", 200, "text/html", "<h1>Welcome</h1>", "", ""},
      {"GET", "/", 200, "text/html", "href=\"/public/style.css\"", "Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"},
      {"GET", "/", 200, "text/html", "No entries yet.", "", ""},
      {"GET", "/signup", 200, "text/html", "<input type=\"hidden\" name=\"_csrf_token\" value=\"", "", ""},
      {"GET", "/login", 200, "text/html", "<form method=\"post\" action=\"/login\"", "", ""},
      {"GET", "/users/1", 404, "text/html", "No such user", "", ""},
      {"GET", "/users/abc", 404, "text/html", "No such user", "", ""},
      {"GET", "/guestbook", 302, "", "", "Location", "/login"},
      {"GET", "/files", 302, "", "", "Location", "/login"},
      {"GET", "/dashboard", 302, "", "", "Location", "/login"},
      {"GET", "/logout", 405, "text/html", "", "Allow", "POST"},
      {"GET", "/api/status", 200, "application/json", "\"status\":\"ok\"", "", ""},
      {"GET", "/api/entries", 200, "application/json", "\"entries\":[]", "", ""},
      {"GET", "/api/entries/7", 404, "application/json", "{\"error\":\"no entry 7\"}", "", ""},
      {"POST", "/api/entries", 401, "application/json", "{\"error\":\"log in first\"}", "", ""},
      {"GET", "/docs", 200, "text/html", "answered <code>GET /docs</code>", "", ""},
      {"GET", "/docs/x/y", 200, "text/html", "answered <code>GET /docs/x/y</code>", "", ""},
      {"DELETE", "/docs/x", 200, "text/html", "answered <code>DELETE /docs/x</code>", "", ""},
      {"GET", "/public/style.css", 200, "text/css", "nav a", "", ""},
      {"GET", "/public/app.js", 200, "text/javascript", "X-CSRF-Token", "", ""},
      {"GET", "/public/logo.svg", 200, "image/svg+xml", "<svg", "", ""},
      {"GET", "/public/hello.txt", 200, "text/plain", "Hello from a static file", "", ""},
      {"GET", "/no/such/page", 404, "text/html", "override/404.html", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = send(request(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("Content-Type").value_or("").rfind(c.type, 0), 0u) << r.header("Content-Type").value_or("");
    }
    EXPECT_NE(r.body.find(c.contains), std::string::npos) << r.body;
    if (!c.header.empty()) {
      EXPECT_EQ(r.header(c.header).value_or(""), c.headerValue);
    }
    bool luaRoute = c.target.rfind("/public/", 0) != 0 && c.status == 200;
    if (luaRoute) {
      // Every Lua route has a session, carried by an HTTP-only cookie.
      EXPECT_FALSE(sessionCookie(r).empty());
      auto cookie = r.header("Set-Cookie").value_or("");
      EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
    }
  }
}

// The CSRF token a page carries in its forms, or "".
std::string csrfToken(const std::string& page) {
  std::smatch m;
  if (std::regex_search(page, m, std::regex("name=\"_csrf_token\" value=\"([^\"]+)\""))) return m[1];
  return "";
}

TEST_F(ExampleSiteTest, MemberSignsUpAndPostsAnEntryThatFlashesOnce) {
  auto signup = send(request("GET", "/signup"));
  std::string before = sessionCookie(signup);
  std::string token = csrfToken(signup.body);
  ASSERT_FALSE(before.empty());
  ASSERT_FALSE(token.empty()) << signup.body;
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  auto cookie = [](const std::string& sid) { return "Cookie: QuillmireSID=" + sid + "\r\n"; };

  auto created = send(request("POST", "/signup", cookie(before) + form,
                              "_csrf_token=" + token + "&name=ada&password=correct+horse"));
  EXPECT_EQ(created.status, 303);
  EXPECT_EQ(created.header("Location").value_or(""), "/guestbook");
  // Logging in gives the session a new ID; the one from before is worth nothing now.
  std::string sid = sessionCookie(created);
  ASSERT_FALSE(sid.empty());
  EXPECT_NE(sid, before);
  EXPECT_EQ(send(request("GET", "/guestbook", cookie(before))).status, 302);

  auto welcome = send(request("GET", "/guestbook", cookie(sid)));
  ASSERT_EQ(welcome.status, 200) << welcome.body;
  EXPECT_NE(welcome.body.find("Welcome, ada! Your account is ready."), std::string::npos) << welcome.body;
  EXPECT_EQ(csrfToken(welcome.body), token);  // the token moved along with the session

  // HTML in the message, and the field sent twice: the first counts.
  auto posted = send(request("POST", "/guestbook", cookie(sid) + form,
                             "_csrf_token=" + token + "&message=Hi+%26+%3Cscript%3Ex%3C%2Fscript%3E&message=Other"));
  EXPECT_EQ(posted.status, 303);
  EXPECT_EQ(posted.header("Location").value_or(""), "/guestbook");

  const std::string flash = "Thanks, ada! Your entry was saved.";
  const std::string entry = "<p class=\"message\">Hi &amp; &lt;script&gt;x&lt;/script&gt;</p>";
  auto shown = send(request("GET", "/guestbook", cookie(sid)));
  EXPECT_NE(shown.body.find(flash), std::string::npos) << shown.body;
  EXPECT_NE(shown.body.find(entry), std::string::npos) << shown.body;
  EXPECT_EQ(shown.body.find("<script>"), std::string::npos);
  EXPECT_EQ(shown.body.find("Other"), std::string::npos);

  auto again = send(request("GET", "/guestbook", cookie(sid)));
  EXPECT_EQ(again.body.find("class=\"flash"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(entry), std::string::npos) << again.body;

  // A post without a message keeps the entries and says what is missing, once.
  EXPECT_EQ(send(request("POST", "/guestbook", cookie(sid) + form, "_csrf_token=" + token + "&message=+")).status, 303);
  auto refused = send(request("GET", "/guestbook", cookie(sid)));
  EXPECT_NE(refused.body.find("Please write a message."), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find(entry), std::string::npos) << refused.body;

  // Without the token, or with another one, nothing is stored.
  for (const std::string& body : {std::string("message=Forged"), "_csrf_token=x" + token + "&message=Forged"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(send(request("POST", "/guestbook", cookie(sid) + form, body)).status, 403);
  }
  auto listed = send(request("GET", "/api/entries"));
  EXPECT_NE(listed.body.find("\"message\":\"Hi & <script>x</script>\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("Forged"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("\"count\":1"), std::string::npos) << listed.body;

  // Another visitor is sent to the log-in page, with a message.
  auto stranger = send(request("GET", "/guestbook"));
  EXPECT_EQ(stranger.status, 302);
  auto login = send(request("GET", "/login", cookie(sessionCookie(stranger))));
  EXPECT_NE(login.body.find("Please log in to see that page."), std::string::npos) << login.body;
}

}  // namespace
