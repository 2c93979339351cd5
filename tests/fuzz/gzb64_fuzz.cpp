// The login callback payload decoder: base64 of gzip of a JSON object.
// Half the inputs are taken as the payload itself; the other half are gzipped and
// base64-encoded first, so that the inflater and the JSON reader see arbitrary content.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/codec_testutil.h"
#include "util/log.h"
#include "util/utils.h"

using util::testing::B64;
using util::testing::Gzip;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  nlohmann::json j = (data[0] & 1) ? util::GzB64ToMap(B64(Gzip(in))) : util::GzB64ToMap(in);
  if (!j.is_object()) std::abort();
  return 0;
}
