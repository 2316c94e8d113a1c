// A small log-in site run by the real binary: a form protected by a CSRF token, a password
// checked against an Argon2id hash, the session ID changed at log-in and a flash message shown
// once. Forged posts and failing handlers must leave the session as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/child_process.h"
#include "support/raw_client.h"

namespace fs = std::filesystem;

namespace {

// One file of the test site: the path is relative to the site directory and the source is written
// out unchanged.
struct Site {
  const char* path;
  const char* source;
};

// The directory under routes gives the URL path and the file name gives the method, so
// routes/login/POST.lua answers POST /login. The whoami handler prints user, name, token and flash
// note in that order, joined by "|", and the tests use it to read back what a session really
// holds.
const Site kFiles[] = {
    // Made once per Lua state, when a handler first needs it.
    {"libs/users.lua", "return { ada = password_hash('lovelace') }"},
    {"routes/login/GET.lua",
     "return send_html('<form method=\"post\">' .. csrf_field() .. '<input name=\"user\"></form>')"},
    {"routes/login/POST.lua", R"(
      csrf_validate()
      local users = require("users")
      local f = ctx.form
      if f.user ~= "ada" or not password_verify(f.password or "", users.ada) then
        http_set_status(401)
        return "bad credentials"
      end
      session_set("user", "ada")
      session_regenerate()
      redirect_with_success("/account", "Welcome back, ada"))"},
    {"routes/account/GET.lua",
     "return 'user=' .. tostring(session_get('user')) .. ' flash=' .. tostring(get_flash_success())"},
    {"routes/whoami/GET.lua", R"(
      return table.concat({ tostring(session_get("user")), tostring(session_get("name")),
                            tostring(session_get("_csrf_token")), tostring(session_get_flash("note")) }, "|"))"},
    // Writes first and checks afterwards: a refused request must still change nothing.
    {"routes/profile/POST.lua", "session_set('name', ctx.form.name) flash_info('saved') cookie_set('k', 'v') csrf_validate() return 'ok'"},
    {"routes/profile/PATCH.lua", "csrf_validate() session_set('name', 'patched') return 'ok'"},
    {"routes/broken/GET.lua", "session_set('user', 'eve') session_flash('note', 'x') cookie_set('c', 'v') error('boom')"},
    {"routes/forget/GET.lua", "cookie_delete('theme') return 'gone'"},
};

// Each test gets its own directory, port and server process, so sessions cannot carry over.
// server_ is declared after dir_ and is therefore destroyed first, while the directory object
// still exists.
class LoginFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Site& f : kFiles) {
      fs::path p = fs::path(dir_.path()) / f.path;
      fs::create_directories(p.parent_path());
      std::ofstream(p) << f.source;
    }
    port_ = testhttp::freePort();
    // The routes and this config are written before the child is started, and the temporary stream
    // closes the file at the end of the statement. A pool of one state makes the requests of a
    // test share that state, so leftovers from one request would show up in the next.
    std::ofstream(fs::path(dir_.path()) / "config") << "server {\n  port " << port_ << "\n}\nrunner { pool_size 1 }\n";
    server_ = std::make_unique<cli_test::Child>(std::vector<std::string>{}, dir_.path(), cli_test::EnvChanges{{"NO_COLOR", "1"}});
    bool listening = false;
    // The child needs time to start listening, so a new client tries to connect up to 1000 times,
    // 10 ms apart, or about 10 seconds. If that fails, the fatal assertion below makes gtest skip
    // the test body.
    for (int i = 0; i < 1000 && !listening; ++i) {
      testhttp::RawClient probe;
      listening = probe.connect(port_);
      if (!listening) ::usleep(10000);
    }
    ASSERT_TRUE(listening) << server_->out << server_->err;
  }

  // A failed fetch is recorded as a test failure and an empty response is returned, so callers can
  // read the result without checking it first. An empty sid sends no cookie, which makes the
  // server open a new session.
  testhttp::RawResponse get(const std::string& target, const std::string& sid = "") {
    auto r = testhttp::fetch(port_, testhttp::get(target, cookieHeader(sid)));
    EXPECT_TRUE(r) << target;
    return r ? *r : testhttp::RawResponse{};
  }
  // The request is assembled by hand. Each line in extraHeaders must bring its own "\r\n", because
  // Content-Type follows directly. The form is sent exactly as given, without percent-encoding, so
  // callers must pass text that is already valid in a form body.
  testhttp::RawResponse send(const std::string& method, const std::string& target, const std::string& sid,
                             const std::string& form, const std::string& extraHeaders = "") {
    auto r = testhttp::fetch(port_, method + " " + target + " HTTP/1.1\r\nHost: test\r\n" + cookieHeader(sid) + extraHeaders +
                                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_TRUE(r) << method << " " << target;
    return r ? *r : testhttp::RawResponse{};
  }

  static std::string cookieHeader(const std::string& sid) {
    return sid.empty() ? "" : "Cookie: QuillmireSID=" + sid + "\r\n";
  }
  // The value of the named cookie the response sets, or "".
  static std::string setCookie(const testhttp::RawResponse& r, const std::string& name = "QuillmireSID") {
    // Header names are compared without regard to case. The value must begin with the name and
    // "=", so asking for "k" does not match a cookie whose name merely starts with k. The first
    // match is returned whole, attributes included.
    for (const auto& [k, v] : r.headers) {
      if (strcasecmp(k.c_str(), "Set-Cookie") == 0 && v.rfind(name + "=", 0) == 0) return v;
    }
    return "";
  }
  static std::string sessionID(const testhttp::RawResponse& r) {
    std::string c = setCookie(r);
    // 13 is the length of "QuillmireSID=". For "QuillmireSID=abc; Path=/" the semicolon is at 16,
    // so 16 - 13 = 3 characters are taken: "abc". Without a semicolon the count becomes huge and
    // substr stops at the end of the string.
    return c.empty() ? "" : c.substr(13, c.find(';') - 13);
  }
  static std::string formToken(const testhttp::RawResponse& r) {
    std::smatch m;
    // The pattern expects the value attribute directly after the name in the form that
    // csrf_field() prints. The accepted characters need no escaping, so the token can be pasted
    // into a form body or a header as it is.
    if (std::regex_search(r.body, m, std::regex(R"re(name="_csrf_token" value="([A-Za-z0-9_-]+)")re"))) return m[1];
    return "";
  }
  // A new session with its form token.
  std::pair<std::string, std::string> openForm() {
    testhttp::RawResponse r = get("/login");
    EXPECT_EQ(r.status, 200);
    return {sessionID(r), formToken(r)};
  }

  cli_test::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<cli_test::Child> server_;
};

TEST_F(LoginFlowTest, LogInChangesTheSessionIDAndFlashesOnce) {
  auto [sid, token] = openForm();
  ASSERT_EQ(sid.size(), 21u);
  ASSERT_EQ(token.size(), 32u);
  // Loading the form again must not replace the token, or a form already open in another tab would
  // stop working.
  EXPECT_EQ(formToken(get("/login", sid)), token) << "one token per session";

  // The token is right and the password wrong, so the 401 comes from the password check. The next
  // post reuses the same token, which shows that a failed attempt does not use it up.
  testhttp::RawResponse bad = send("POST", "/login", sid, "user=ada&password=wrong&_csrf_token=" + token);
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "bad credentials");

  testhttp::RawResponse in = send("POST", "/login", sid, "user=ada&password=lovelace&_csrf_token=" + token);
  ASSERT_EQ(in.status, 302) << in.body << server_->out;
  EXPECT_EQ(in.header("Location"), "/account");
  // The ID is taken from the cookie sent with the redirect. The requests below need this one,
  // since the log-in data now belongs to it.
  const std::string fresh = sessionID(in);
  ASSERT_EQ(fresh.size(), 21u);
  EXPECT_NE(fresh, sid) << "the ID known before log-in is replaced";

  testhttp::RawResponse account = get("/account", fresh);
  // The first visit reads the flash message and the second finds nil, while the user stays logged
  // in on both.
  EXPECT_EQ(account.body, "user=ada flash=Welcome back, ada");
  EXPECT_EQ(sessionID(account), fresh);
  EXPECT_EQ(get("/account", fresh).body, "user=ada flash=nil");
  // The token moved with the data.
  EXPECT_EQ(get("/whoami", fresh).body, "ada|nil|" + token + "|nil");

  // The old ID is gone from the store: it now gets a new, empty session.
  testhttp::RawResponse old = get("/whoami", sid);
  EXPECT_EQ(old.body, "nil|nil|nil|nil");
  // The server must not adopt an ID that the client presents but the store does not know;
  // otherwise an ID planted before log-in could be kept alive.
  EXPECT_NE(sessionID(old), sid);
  EXPECT_NE(sessionID(old), fresh);
}

TEST_F(LoginFlowTest, ForgedPostsAreRefusedAndChangeNothing) {
  // Two sessions are opened so that the second token is genuine but belongs to someone else. That
  // tests whether a token is tied to its session, not merely well formed.
  auto [sid, token] = openForm();
  auto [otherSid, otherToken] = openForm();
  ASSERT_NE(token, otherToken);
  const std::string before = "nil|nil|" + token + "|nil";
  ASSERT_EQ(get("/whoami", sid).body, before);

  // The wrong token has 32 characters, the length of a real one, so it cannot be refused for its
  // length alone. In the X-Token case the value is correct but the header is not one the check
  // reads.
  struct Case {
    const char* name;
    std::string method, target, form, headers;
  } cases[] = {
      {"no token", "POST", "/login", "user=ada&password=lovelace", ""},
      {"wrong token", "POST", "/login", "user=ada&password=lovelace&_csrf_token=" + std::string(32, 'A'), ""},
      {"another session's token", "POST", "/login", "user=ada&password=lovelace&_csrf_token=" + otherToken, ""},
      {"token in the wrong header", "POST", "/login", "user=ada&password=lovelace", "X-Token: " + token + "\r\n"},
      {"written before the check", "POST", "/profile", "name=mallory&_csrf_token=" + otherToken, ""},
      {"header with another session's token", "PATCH", "/profile", "", "X-CSRF-Token: " + otherToken + "\r\n"},
  };
  // Status and body alone would not show a write that slipped through, so the stored session is
  // read back after each refusal. For the case that writes before the check, both the "k" cookie
  // and the new name must be gone.
  for (const Case& c : cases) {
    testhttp::RawResponse r = send(c.method, c.target, sid, c.form, c.headers);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_EQ(setCookie(r, "k"), "") << c.name;
    EXPECT_EQ(sessionID(r), sid) << c.name << ": the session keeps its ID";
    EXPECT_EQ(get("/whoami", sid).body, before) << c.name;
  }
  // The session whose token was borrowed in three of the cases must be untouched as well.
  EXPECT_EQ(get("/whoami", otherSid).body, "nil|nil|" + otherToken + "|nil");

  // The real token in a header, its name in any case, passes.
  testhttp::RawResponse patched = send("PATCH", "/profile", sid, "", "x-CSRF-token: " + token + "\r\n");
  // The form body is empty, so the token can have come only from the header. The stored name then
  // proves that the handler ran past the check.
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(get("/whoami", sid).body, "nil|patched|" + token + "|nil");
}

TEST_F(LoginFlowTest, AFailingHandlerDiscardsItsSessionFlashAndCookies) {
  auto [sid, token] = openForm();
  testhttp::RawResponse r = get("/broken", sid);
  EXPECT_EQ(r.status, 500);
  // Not even the session cookie is sent with the error page, and the cookie set by the handler
  // before it failed is dropped.
  EXPECT_EQ(r.count("Set-Cookie"), 0);
  // Had the handler's writes been kept, this would read "eve" for the user and "x" for the note.
  // The read is repeated because a flash message is meant for a later request and could appear
  // late.
  EXPECT_EQ(get("/whoami", sid).body, "nil|nil|" + token + "|nil");
  EXPECT_EQ(get("/whoami", sid).body, "nil|nil|" + token + "|nil") << "no flash turned up later either";
}

TEST_F(LoginFlowTest, DeletedCookiesExpireAtOnce) {
  testhttp::RawResponse r = get("/forget");
  const std::string c = setCookie(r, "theme");
  // rfind with position 0 tests the start of the string. The semicolon right after "=" shows that
  // the value is empty.
  EXPECT_EQ(c.rfind("theme=;", 0), 0u) << c;
  EXPECT_NE(c.find("Max-Age=0"), std::string::npos) << c;
  EXPECT_NE(c.find("Expires=Thu, 01 Jan 1970 00:00:01 GMT"), std::string::npos) << c;
}

}  // namespace
