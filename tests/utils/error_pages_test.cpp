/*
 * Checks the error pages made for a status code, the files that can replace them, and the HTML
 * escaping they rely on. Headlines are drawn at random, so a generated page is not compared whole:
 * inspect cuts out the visible pieces, and the headline only has to be in the list for its status.
 * Override files are compared byte for byte. The OverrideDir fixture gives each of its tests a
 * fresh directory for them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/error_pages.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The headlines as they appear in the page (apostrophes escaped).
const std::vector<std::string> kNotFound = {
    "Nothing to see here", "This page is on vacation", "The page is missing in action",
    "This page has left the building", "This page is in another castle", "Sorry, we can&#39;t find that",
    "The page you&#39;re looking for doesn&#39;t exist", "Lost in space", "That&#39;s a 404", "Page not found"};
const std::vector<std::string> kInternal = {
    "Oops! Something went wrong", "Oh no! The server choked", "Well, this is embarrassing...",
    "Houston, we have a problem", "Gremlins in the system", "The server is taking a coffee break",
    "Quillmire encountered a lunar eclipse", "Our code monkeys are working on it",
    "The server is feeling under the weather", "500 Brain Not Found"};
const std::vector<std::string> kForbidden = {
    "Access denied", "You shall not pass", "This area is off-limits", "Security check failed",
    "Invalid security token", "Request blocked for security reasons", "Permission denied",
    "Security violation detected", "This request was rejected", "Security first, access second"};
const std::vector<std::string> kNotAllowed = {
    "That&#39;s not how this works", "Method not allowed", "Wrong way!", "This method is not supported",
    "You can&#39;t do that here", "Sorry, wrong door", "That method won&#39;t work here",
    "Try a different approach", "Access denied for this method", "Method mismatch"};

const std::string kDebugNote =
    "An error occurred while processing your request.<br>Please check the server logs for details.";
// Expected as the detail of a 403 with an empty message; a given message takes its place.
const std::string kCSRFText =
    "Invalid or missing CSRF token. This could be due to an expired form or a cross-site request forgery "
    "attempt.";

// The pieces of a generated page a visitor sees.
struct Seen {
  std::string title, h1, headline, subtitle;
  // No value means that the page has no such element, which differs from an element with empty
  // content.
  std::optional<std::string> code;  // content of the code element
  bool debugNote = false;
};

// Returns the text between the first open and the next close after it. In "x[404]y" with "[" and
// "]", a moves from 1 to 2, b is 5, and the 3 characters from 2 are "404". If either is missing,
// the result is a marker naming the open text, so a failed comparison tells what was not found.
std::string between(const std::string& page, const std::string& open, const std::string& close) {
  size_t a = page.find(open);
  if (a == std::string::npos) return "<missing " + open + ">";
  a += open.size();
  size_t b = page.find(close, a);
  return b == std::string::npos ? "<unclosed " + open + ">" : page.substr(a, b - a);
}

Seen inspect(const std::string& page) {
  Seen s;
  s.title = between(page, "<title>", "</title>");
  // Starting at the end of the head keeps styles and title out of the searches below. Pass only
  // generated pages: without a closing head tag, find gives npos and substr throws
  // std::out_of_range.
  std::string body = page.substr(page.find("</head>"));
  s.h1 = between(body, "<h1>", "</h1>");
  s.headline = between(body, "<p>", "</p>");
  s.subtitle = between(body, "<div class=\"sub-message\">", "</div>");
  // Checked first, so that a page without the element leaves code empty and does not store the
  // marker from between.
  if (body.find("<code>") != std::string::npos) s.code = between(body, "<code>", "</code>");
  s.debugNote = body.find(kDebugNote) != std::string::npos;
  return s;
}

// Compares whole strings, so "Access denied" in kForbidden does not let "Access denied for this
// method" from kNotAllowed pass.
bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

class OverrideDir : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& content) {
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before ErrorPage reads it.
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  support::TempDir tmp_{"qm-pages"};
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  fs::path dir_ = tmp_.path();
};

}  // namespace

// The table fixes which input may appear where. 404 and 405 show the path and ignore debug mode,
// 403 shows its message in both modes, and 500 shows its message only in debug mode. Statuses such
// as 418 and 502 are treated as 500, down to the title.
TEST(ErrorPage, GeneratedPages) {
  const std::string lua = "runtime error: /srv/site/routes/admin/GET.lua:12: attempt to index a nil value";
  struct Case {
    const char* name;
    int status;
    bool debug;
    std::string path, message;
    std::string wantCode;  // title and h1
    const std::vector<std::string>* headlines;
    std::string wantSubtitle;
    std::optional<std::string> wantDetail;
    bool wantNote;
  } cases[] = {
      {"404 shows the path", 404, false, "/missing", "", "404", &kNotFound, "Page Not Found", "/missing", false},
      {"404 without a path has no code element", 404, false, "", "", "404", &kNotFound, "Page Not Found",
       std::nullopt, false},
      {"404 never has the debug note", 404, true, "/a<b>", "ignored", "404", &kNotFound, "Page Not Found",
       "/a&lt;b&gt;", false},
      {"405 shows the path", 405, true, "/form", "", "405", &kNotAllowed, "Method Not Allowed", "/form", false},
      {"500 outside debug hides the error", 500, false, "/dashboard", lua, "500", &kInternal, "Internal Server Error",
       std::nullopt, false},
      {"500 in debug shows the error", 500, true, "/dashboard", lua, "500", &kInternal, "Internal Server Error", lua,
       true},
      {"500 in debug with no message keeps the note", 500, true, "/no-message-path", "", "500", &kInternal,
       "Internal Server Error", std::nullopt, true},
      {"unknown status is the internal-error page", 418, true, "/tea", "teapot", "500", &kInternal,
       "Internal Server Error", "teapot", true},
      {"unknown status outside debug", 502, false, "/up", "upstream at 10.0.0.1", "500", &kInternal,
       "Internal Server Error", std::nullopt, false},
      {"403 shows its message", 403, false, "/post", "token mismatch & expired", "403", &kForbidden, "Forbidden",
       "token mismatch &amp; expired", false},
      {"403 default text", 403, false, "/post", "", "403", &kForbidden, "Forbidden", kCSRFText, false},
      {"403 in debug has the note", 403, true, "/post", "", "403", &kForbidden, "Forbidden", kCSRFText, true},
  };
  for (const auto& c : cases) {
    std::string page = utils::ErrorPage(utils::ErrorPageConfig{"", c.debug}, c.status, c.path, c.message);
    ASSERT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u) << c.name;
    Seen s = inspect(page);
    EXPECT_EQ(s.title, c.wantCode) << c.name;
    EXPECT_EQ(s.h1, c.wantCode) << c.name;
    EXPECT_TRUE(contains(*c.headlines, s.headline)) << c.name << ": headline " << s.headline;
    EXPECT_EQ(s.subtitle, c.wantSubtitle) << c.name;
    EXPECT_EQ(s.code, c.wantDetail) << c.name;
    EXPECT_EQ(s.debugNote, c.wantNote) << c.name;
    // 404 and 405 are left out because they do show the path. An empty path is left out because
    // find returns 0 for an empty string, which would look like a match.
    if (c.status != 404 && c.status != 405 && !c.path.empty()) {
      EXPECT_EQ(page.find(c.path), std::string::npos) << c.name << ": the path is not shown";
    }
  }
}

TEST(ErrorPage, NoErrorDetailOutsideDebugMode) {
  // Nothing of the message may leak, not even escaped or in part.
  const std::string msg = "stack traceback:\n\t/srv/routes/index.lua:3: in main chunk";
  std::string page = utils::ErrorPage(utils::ErrorPageConfig{"", false}, 500, "/", msg);
  for (const char* piece : {"traceback", "/srv/routes", "index.lua", "main chunk"})
    EXPECT_EQ(page.find(piece), std::string::npos) << piece;
  EXPECT_EQ(page.find("<code>"), std::string::npos);
}

TEST(ErrorPage, EscapesEveryInsertedText) {
  const std::string nasty = "/<script>alert('x')</script>?a=\"1\"&b=2";
  const std::string escaped = "/&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;?a=&#34;1&#34;&amp;b=2";
  struct Case {
    int status;
    bool pathShown;
  } cases[] = {{404, true}, {405, true}, {403, false}, {500, false}};
  for (const auto& c : cases) {
    // The hostile text goes in as the path where the path is shown and as the message otherwise.
    // Debug mode is on because a 500 shows its message only then.
    std::string page = utils::ErrorPage(utils::ErrorPageConfig{"", true}, c.status,
                                        c.pathShown ? nasty : "/p", c.pathShown ? "" : nasty);
    EXPECT_EQ(page.find("<script>"), std::string::npos) << c.status;
    EXPECT_EQ(inspect(page).code, escaped) << c.status;
  }
}

TEST(ErrorPage, HeadlinesAreDrawnAtRandom) {
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    std::string h = inspect(utils::ErrorPage(utils::ErrorPageConfig{}, 404, "/", "")).headline;
    ASSERT_TRUE(contains(kNotFound, h)) << h;
    // The set drops repeats, so its size is the number of different headlines; a choice made once
    // per process would leave it at 1.
    seen.insert(h);
  }
  // With 300 uniform draws from ten, missing more than three is practically impossible.
  EXPECT_GE(seen.size(), 7u);
}

// Escaping is not idempotent: an ampersand that already starts an entity is escaped again, so text
// must pass through once only. A NUL byte becomes U+FFFD, and its input is built with length 3
// because a plain literal would stop at the NUL. Other UTF-8 bytes pass unchanged.
TEST(EscapeHTML, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"<a href=\"x\">", "&lt;a href=&#34;x&#34;&gt;"},
      {"Tom & Jerry's", "Tom &amp; Jerry&#39;s"},
      {"&amp;", "&amp;amp;"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::EscapeHTML(c.in), c.want) << c.in;
}

// Override files are returned as they are, in both debug modes: no escaping, no template
// expansion, and neither path nor message added. Each code is looked up by itself, so the absent
// 500.html leaves that page generated while the other three come from files.
TEST_F(OverrideDir, FilesReplaceGeneratedPagesPerCode) {
  const std::string custom404 = "<html>custom not found \xC3\xA9 {{.Path}} <b>raw</b></html>\n";
  write("404.html", custom404);
  write("403.html", "forbidden here");
  write("405.html", "");  // an empty file is still a page
  for (bool debug : {false, true}) {
    utils::ErrorPageConfig cfg{dir_.string(), debug};
    EXPECT_EQ(utils::ErrorPage(cfg, 404, "/a<b>", ""), custom404);
    EXPECT_EQ(utils::ErrorPage(cfg, 404, "", "msg"), custom404);
    EXPECT_EQ(utils::ErrorPage(cfg, 403, "/x", "bad token"), "forbidden here");
    EXPECT_EQ(utils::ErrorPage(cfg, 405, "/x", ""), "");
    // No 500.html: generated, with the detail only in debug mode.
    Seen s = inspect(utils::ErrorPage(cfg, 500, "/x", "boom"));
    EXPECT_EQ(s.title, "500");
    EXPECT_EQ(s.code, debug ? std::optional<std::string>("boom") : std::nullopt);
  }
}

// Creating, rewriting and removing 500.html must each show in the very next call, so neither the
// content nor the absence of a file may be cached.
TEST_F(OverrideDir, FilesAreReadOnEveryCall) {
  utils::ErrorPageConfig cfg{dir_.string() + "/", false};  // a trailing slash is fine too
  EXPECT_EQ(inspect(utils::ErrorPage(cfg, 500, "", "")).title, "500");
  write("500.html", "first");
  EXPECT_EQ(utils::ErrorPage(cfg, 500, "", ""), "first");
  write("500.html", "second");
  EXPECT_EQ(utils::ErrorPage(cfg, 500, "", ""), "second");
  fs::remove(dir_ / "500.html");
  EXPECT_EQ(inspect(utils::ErrorPage(cfg, 500, "", "")).title, "500");
}

TEST_F(OverrideDir, OnlyTheFourCodesUseFiles) {
  write("500.html", "custom 500");
  write("418.html", "custom 418");
  write("502.html", "custom 502");
  utils::ErrorPageConfig cfg{dir_.string(), false};
  for (int status : {418, 502, 401}) {
    std::string page = utils::ErrorPage(cfg, status, "/", "");
    // The title 500 proves a generated page: neither the file named after the status nor 500.html
    // is used for these codes, though they are handled as internal errors.
    EXPECT_EQ(inspect(page).title, "500") << status;
  }
}

TEST_F(OverrideDir, UnreadableFilesFallBack) {
  fs::create_directories(dir_ / "404.html");  // a directory, not a page
  utils::ErrorPageConfig cfg{dir_.string(), false};
  // The path in the code element shows that the 404 page was generated after the read failed. The
  // same check covers an override directory that does not exist.
  EXPECT_EQ(inspect(utils::ErrorPage(cfg, 404, "/gone", "")).code, "/gone");

  utils::ErrorPageConfig missing{(dir_ / "does-not-exist").string(), false};
  EXPECT_EQ(inspect(utils::ErrorPage(missing, 404, "/gone", "")).code, "/gone");

  write("403.html", "secret");
  fs::permissions(dir_ / "403.html", fs::perms::none);
  if (::geteuid() != 0) {  // root reads any file
    EXPECT_EQ(inspect(utils::ErrorPage(cfg, 403, "", "")).title, "403");
  }
}

TEST(ErrorPage, ConcurrentGeneration) {
  // Worker threads render pages at the same time; each must still be whole.
  std::vector<std::thread> threads;
  // The workers only count bad pages, and the main thread checks the total once after joining
  // them. The counter is atomic because all four may raise it at the same time.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Seen s = inspect(utils::ErrorPage(utils::ErrorPageConfig{"", true}, 500, "/", "m"));
        // A headline mixed from two draws would not be in the list, so this also catches threads
        // disturbing each other's choice.
        if (!contains(kInternal, s.headline) || s.code != std::optional<std::string>("m")) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}
