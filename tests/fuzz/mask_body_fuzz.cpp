// Cloud request and reply bodies on their way into log lines: the masking of tokens and keys.
// A masked body never grows by more than the mask itself per masked value, and masking what is
// already masked changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/cloud.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = util::MaskSecretsInBody(in);
  if (once.size() > in.size() + 6 * (in.size() / 8 + 1)) std::abort();
  if (util::MaskSecretsInBody(once) != once) std::abort();
  return 0;
}
