#pragma once
// HTML error pages for 403, 404, 405 and 500: a site's own file from the override directory when
// it has one, otherwise a generated page with a random headline. Outside debug mode a 500 page
// never shows error details; those belong in the log.
#include <string>
#include <string_view>

namespace utils {

struct ErrorPageConfig {
  std::string OverrideDir;  // may be empty: no override files
  bool DebugMode = false;
};

// The page for `status`. Codes other than 403, 404 and 405 get the internal-error page (title 500).
// `path` is shown on 404/405 pages, `message` on 403 pages and, in debug mode only, on 500 pages.
// Never fails: an unreadable override file falls back to the generated page.
std::string ErrorPage(const ErrorPageConfig& config, int status, std::string_view path,
                      std::string_view message);
std::string ErrorPage(std::string_view overrideDir, bool debugMode, int status, std::string_view path,
                      std::string_view message);

// Appends s with &, <, >, " and ' replaced by entities (NUL bytes become U+FFFD).
void appendEscapedHTML(std::string& out, std::string_view s);
std::string EscapeHTML(std::string_view s);

}  // namespace utils
