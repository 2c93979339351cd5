// The identity provider's DATA value as the login callback decodes it.
// Inputs whose first byte is odd are gzipped and base64-encoded first, so that the
// inflater's output and the JSON reader see arbitrary content too.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "login/login.h"
#include "util/log.h"

namespace {

std::string GzipB64(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string gz(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(gz.data());
  z.avail_out = static_cast<uInt>(gz.size());
  deflate(&z, Z_FINISH);
  gz.resize(z.total_out);
  deflateEnd(&z);
  static constexpr char kA[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < gz.size(); i += 3) {
    uint32_t v = uint8_t(gz[i]) << 16 | uint8_t(gz[i + 1]) << 8 | uint8_t(gz[i + 2]);
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], kA[v & 63]};
  }
  if (i + 1 == gz.size()) {
    uint32_t v = uint8_t(gz[i]) << 16;
    out += {kA[v >> 18], kA[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == gz.size()) {
    uint32_t v = uint8_t(gz[i]) << 16 | uint8_t(gz[i + 1]) << 8;
    out += {kA[v >> 18], kA[(v >> 12) & 63], kA[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  login::SessionData d = login::ParseSessionData((data[0] & 1) ? GzipB64(in) : std::string(in));
  if (d.ok && d.token.empty()) std::abort();  // an accepted login always has a token
  if (d.accountId.find('@') != std::string::npos) std::abort();
  if (!d.ok && d.error.empty()) std::abort();
  return 0;
}
