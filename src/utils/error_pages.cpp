/*
 * Builds the HTML body sent for a failed request, trying a file on disk first and generated markup
 * second. ErrorPage settles which texts may appear and gathers them in a PageParts; render then
 * joins them in one pass, with no way to fail. Text that comes from the caller reaches the markup
 * only through appendEscapedHTML, whereas an override file is returned byte for byte. The only
 * state kept between calls is the per-thread generator behind the headline choice, so pages can be
 * built on several threads without a lock.
 */
#include "utils/error_pages.h"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>

#include "common/file.h"

namespace utils {

namespace {

using Headlines = std::array<std::string_view, 10>;

// The array size is fixed at ten: an eleventh headline does not compile, but a missing one leaves
// an empty view that pickHeadline can still choose, giving a blank line on the page.
constexpr Headlines kHeadlines500 = {
    "Oops! Something went wrong",
    "Oh no! The server choked",
    "Well, this is embarrassing...",
    "Houston, we have a problem",
    "Gremlins in the system",
    "The server is taking a coffee break",
    "Quillmire encountered a lunar eclipse",
    "Our code monkeys are working on it",
    "The server is feeling under the weather",
    "500 Brain Not Found",
};
constexpr Headlines kHeadlines403 = {
    "Access denied",
    "You shall not pass",
    "This area is off-limits",
    "Security check failed",
    "Invalid security token",
    "Request blocked for security reasons",
    "Permission denied",
    "Security violation detected",
    "This request was rejected",
    "Security first, access second",
};
constexpr Headlines kHeadlines404 = {
    "Nothing to see here",
    "This page is on vacation",
    "The page is missing in action",
    "This page has left the building",
    "This page is in another castle",
    "Sorry, we can't find that",
    "The page you're looking for doesn't exist",
    "Lost in space",
    "That's a 404",
    "Page not found",
};
constexpr Headlines kHeadlines405 = {
    "That's not how this works",
    "Method not allowed",
    "Wrong way!",
    "This method is not supported",
    "You can't do that here",
    "Sorry, wrong door",
    "That method won't work here",
    "Try a different approach",
    "Access denied for this method",
    "Method mismatch",
};

constexpr std::string_view kCSRFDefault =
    "Invalid or missing CSRF token. This could be due to an expired form or a cross-site request "
    "forgery attempt.";

// Inlined into the page, so it displays without a second request to a server that may be failing.
// The light scheme redefines only the four variables. The plain background before the gradient
// stays in effect where a browser rejects the gradient.
constexpr std::string_view kStyle = R"(
:root {
  --bg: #2d2e2d;
  --bg-end: #000;
  --fg: #fff;
  --code-bg: rgba(255, 255, 255, 0.1);
}
@media (prefers-color-scheme: light) {
  :root {
    --bg: #f5f5f5;
    --bg-end: #ddd;
    --fg: #333;
    --code-bg: rgba(0, 0, 0, 0.1);
  }
}
html, body { height: 100%; margin: 0; }
body {
  display: flex;
  flex-direction: column;
  align-items: center;
  justify-content: center;
  min-height: 100vh;
  font-family: sans-serif;
  text-align: center;
  background: var(--bg);
  background: linear-gradient(to bottom, var(--bg), var(--bg-end));
  color: var(--fg);
}
h1 { font-size: 4rem; margin: 0; }
p { font-size: 1.5rem; }
.sub-message { font-size: 1.2rem; opacity: 0.8; }
code {
  display: inline-block;
  font-family: monospace;
  font-size: 1rem;
  padding: 0.5rem 1rem;
  margin-top: 1rem;
  border-radius: 4px;
  background: var(--code-bg);
  max-width: 90vw;
  word-break: break-word;
  overflow-wrap: break-word;
}
)";

std::string_view pickHeadline(const Headlines& list) {
  // One small generator per thread: pages are built on many worker threads at once, and a
  // per-thread mt19937 would put 5 KB into every thread's TLS block for a headline.
  thread_local uint64_t state = 0;
  // Xorshift never leaves zero, so the low bit is forced on. From a nonzero state the three shifts
  // below never reach zero, which means each thread seeds once.
  if (state == 0) state = (uint64_t{std::random_device{}()} << 32 | std::random_device{}()) | 1;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return list[state % list.size()];
}

// Holds views only, so the texts behind them must outlive the render call. The code and subtitle
// go out unescaped and must stay fixed literals; text from a request belongs in detail.
struct PageParts {
  std::string_view code;      // "403", "404", "405" or "500"
  const Headlines* headlines;
  std::string_view subtitle;
  std::optional<std::string_view> detail;  // shown in a code element, escaped
  bool debugNote = false;
};

std::string render(const PageParts& p) {
  std::string out;
  out.reserve(2048);
  out += "<!DOCTYPE html>\n<html>\n<head>\n<title>";
  out += p.code;
  out += "</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<div>\n<h1>";
  out += p.code;
  out += "</h1>\n<p>";
  // Headlines are plain text, not markup: the apostrophe in "Sorry, we can't find that" goes out
  // as &#39;.
  appendEscapedHTML(out, pickHeadline(*p.headlines));
  out += "</p>\n<div class=\"sub-message\">";
  out += p.subtitle;
  out += "</div>\n";
  if (p.detail) {
    out += "<code>";
    appendEscapedHTML(out, *p.detail);
    out += "</code>\n";
  }
  if (p.debugNote) {
    out +=
        "<p style=\"font-size: 0.9rem; margin-top: 1rem;\">An error occurred while processing your "
        "request.<br>Please check the server logs for details.</p>\n";
  }
  out += "</div>\n</body>\n</html>\n";
  return out;
}

// The whole file, or nothing when it is missing, not a regular file, or unreadable.
std::optional<std::string> readOverride(std::string_view dir, int status) {
  // The directory must not be empty, because back() is undefined on an empty string; ErrorPage
  // checks this first. "override" and 404 give "override/404.html".
  std::string path(dir);
  if (path.back() != '/') path.push_back('/');
  path += std::to_string(status);
  path += ".html";
  // Only a plain file: a FIFO of that name would hold the request up.
  struct stat st {};
  // stat follows symlinks, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Result<std::string> page = files::readFile(path);
  // A file that disappears between the check and the read ends here too, and the generated page is
  // used.
  if (!page.ok()) return std::nullopt;
  return std::move(*page);
}

}  // namespace

// Works byte by byte, which is fine for UTF-8 since multi-byte characters contain none of these
// ASCII values. Escape a text once only: a second pass turns "&lt;" into "&amp;lt;".
void appendEscapedHTML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  appendEscapedHTML(out, s);
  return out;
}

std::string ErrorPage(std::string_view overrideDir, bool debugMode, int status, std::string_view path,
                      std::string_view message) {
  // The file is read again for each page, so an edit shows without a restart. A status such as 502
  // skips this step and gets the generated 500 page even when 500.html exists.
  if (!overrideDir.empty() && (status == 403 || status == 404 || status == 405 || status == 500)) {
    if (auto page = readOverride(overrideDir, status)) return std::move(*page);
  }
  PageParts p;
  switch (status) {
    case 403:
      // Unlike on the 500 page, the message is shown outside debug mode as well, so callers must
      // pass only text a visitor may read.
      p = {"403", &kHeadlines403, "Forbidden", message.empty() ? kCSRFDefault : message, debugMode};
      break;
    case 404:
    case 405:
      p = {status == 404 ? "404" : "405", status == 404 ? &kHeadlines404 : &kHeadlines405,
           status == 404 ? "Page Not Found" : "Method Not Allowed",
           path.empty() ? std::nullopt : std::optional<std::string_view>(path), false};
      break;
    default:
      // Error texts can carry file paths, stack traces and script source: only a developer
      // running in debug mode sees them on the page.
      p = {"500", &kHeadlines500, "Internal Server Error",
           debugMode && !message.empty() ? std::optional<std::string_view>(message) : std::nullopt,
           debugMode};
      break;
  }
  return render(p);
}

std::string ErrorPage(const ErrorPageConfig& config, int status, std::string_view path,
                      std::string_view message) {
  return ErrorPage(config.OverrideDir, config.DebugMode, status, path, message);
}

}  // namespace utils
