/*
 * Turns an Accept-Encoding header into one entry of kEncodings, and a whole buffer into a given
 * format. The two functions share no state; the enc of the chosen entry is what links them. Each
 * compressor runs in a single call on an output sized beforehand to the library's bound, then out
 * is cut to the bytes written. After a false return the contents of out are not usable.
 */
#include "http/static_encoding.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>

#include "common/strings.h"

namespace http {

using strings::iequals;
using strings::trim;

const EncodingInfo* chooseEncoding(std::string_view accept) {
  // Slots follow kEncodings by index. -1 means the header did not name the coding, unlike 0, which
  // refuses it.
  double q[3] = {-1, -1, -1};
  double star = -1;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = trim(accept.substr(0, comma));
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view token = trim(item.substr(0, semi));
    double qv = 1.0;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      size_t qpos = params.find("q=");
      if (qpos != std::string_view::npos) {
        std::string num(trim(params.substr(qpos + 2)));
        qv = std::strtod(num.c_str(), nullptr);
      }
    }
    if (token == "*") star = qv;
    for (int i = 0; i < 3; ++i) {
      if (iequals(token, kEncodings[i].token)) q[i] = qv;
    }
  }
  const EncodingInfo* best = nullptr;
  double bestQ = 0;
  for (int i = 0; i < 3; ++i) {
    // A coding not named takes the weight of "*". For "gzip;q=0.5, *" the slots are -1, -1, 0.5
    // and star is 1: br wins at 1, and zstd only ties, so the earlier entry stays.
    double v = q[i] >= 0 ? q[i] : star;
    if (v > bestQ) {
      bestQ = v;
      best = &kEncodings[i];
    }
  }
  return best;
}

bool compressBytes(Encoding enc, std::string_view in, std::string& out) {
  switch (enc) {
    case Encoding::Gzip: {
      z_stream zs{};
      // The 16 added to the window bits makes zlib write a gzip wrapper.
      if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      out.resize(deflateBound(&zs, in.size()) + 32);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs.avail_in = static_cast<uInt>(in.size());
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&zs, Z_FINISH);
      out.resize(zs.total_out);
      deflateEnd(&zs);
      return rc == Z_STREAM_END;
    }
    case Encoding::Brotli: {
      size_t n = BrotliEncoderMaxCompressedSize(in.size());
      if (n == 0) return false;
      out.resize(n);
      // n goes in as the capacity and comes back as the compressed length.
      if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                 reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()))) {
        return false;
      }
      out.resize(n);
      return true;
    }
    case Encoding::Zstd: {
      out.resize(ZSTD_compressBound(in.size()));
      size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 15);
      // n holds either a length or an error code, so test it before resizing.
      if (ZSTD_isError(n)) return false;
      out.resize(n);
      return true;
    }
    case Encoding::Identity:
      break;
  }
  return false;
}

}  // namespace http
