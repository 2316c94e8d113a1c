#pragma once
// Request forms: URL-encoded and multipart/form-data bodies turned into the form table a handler
// sees. Uploaded files are described (name, size, media type) and carry their contents.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/host_value.h"
#include "common/result.h"
#include "http/facade.h"

namespace http {

// Decoded name/value pairs in the order they stood.
using Args = std::vector<std::pair<std::string, std::string>>;

// Decoded name/value pairs in the order they stood.
using Args = std::vector<std::pair<std::string, std::string>>;

// One uploaded file part, as the multipart parser saw it.
struct UploadedFile {
  std::string field;        // the form field name
  std::string filename;     // as the client sent it
  std::string contentType;  // the part's own Content-Type header, may be empty
  size_t size = 0;          // bytes of content
  std::string content;      // the bytes themselves
};

// A parsed multipart body: non-file fields in order (a name may repeat) and file parts in order.
struct MultipartForm {
  Args values;
  std::vector<UploadedFile> files;
};

// The boundary parameter of a multipart Content-Type, or empty when there is none.
std::string MultipartBoundary(std::string_view contentType);
// Parses a multipart/form-data body with the given boundary. A missing or wrong boundary, a
// truncated body or a malformed part header is an error; parts without a field name are skipped.
Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary);

// The form table for POST, PUT and PATCH: multipart when the Content-Type contains
// "multipart/form-data", otherwise URL-encoded. Repeated names become string arrays; uploads are
// described under "_files". Returns an empty map when there are no arguments; an unparsable
// multipart body is an error (the caller then hands the script an empty form).
Result<Map> ParseForm(const Request& req);
// The multipart branch of ParseForm.
Result<Map> parseMultipartForm(const Request& req);
// One file description: "filename", "size" (integer), "mimetype", "content" (the bytes).
Map fileInfoToMap(const UploadedFile& file);
// The media type guessed from the file name's extension (exact, case-sensitive).
std::string_view getMimeType(std::string_view filename);

}  // namespace http
