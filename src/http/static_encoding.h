#pragma once
// The content encodings the static file server offers, the client's choice among them, and
// compressing a file's bytes into one. Internal to the static file server.
#include <string>
#include <string_view>

namespace http {

enum class Encoding { Identity, Gzip, Brotli, Zstd };

struct EncodingInfo {
  Encoding enc;
  std::string_view token;   // Accept-Encoding / Content-Encoding name
  std::string_view suffix;  // cached file beside the original
};
// Preference order when the client accepts several equally.
inline constexpr EncodingInfo kEncodings[] = {
    {Encoding::Brotli, "br", ".br"},
    {Encoding::Zstd, "zstd", ".zst"},
    {Encoding::Gzip, "gzip", ".gz"},
};

// The best encoding the client accepts, by its q-values; null for identity.
const EncodingInfo* chooseEncoding(std::string_view accept);
// Compresses in into out with enc; false when the library fails.
bool compressBytes(Encoding enc, std::string_view in, std::string& out);

}  // namespace http
