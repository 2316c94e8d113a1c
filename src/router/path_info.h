#pragma once
// pathInfo: the URL path a directory key stands for (group directories dropped) together with
// the key itself, which decides the middleware chain.
#include <string>
#include <string_view>

namespace router {

struct pathInfo {
  std::string urlPath;  // "/" followed by the non-group segments joined with "/", or "/"
  std::string fsPath;   // the directory key it was made from, unchanged
};

// Directory key (e.g. "/a/(g)/[id]") -> its URL path ("/a/[id]") and the key.
pathInfo parsePathWithGroups(std::string_view dirKey);

}  // namespace router
