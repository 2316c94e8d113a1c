// libFuzzer target for the multipart parser. The input's first line is a Content-Type value
// (its boundary parameter is taken as the parser would be given it), the rest is the body.
// Any body parses or fails with an error, and what it reads stays within the body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nl = input.find('\n');
  std::string_view type = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  std::string boundary = http::MultipartBoundary(type);
  if (boundary.empty()) boundary = "b";
  Result<http::MultipartForm> form = http::ParseMultipart(body, boundary);
  if (!form.ok()) return 0;
  size_t total = 0;
  for (const auto& [k, v] : form->values) total += k.size() + v.size();
  for (const auto& f : form->files) total += f.size;
  if (total > body.size()) std::abort();
  return 0;
}
