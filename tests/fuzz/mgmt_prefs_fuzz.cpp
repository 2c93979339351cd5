// Preferences posts: the body decoder, then the base URL reduction and host check that
// decide whether a URL may become the cloud base URL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dplanemgmt/prefs.h"
#include "util/log.h"
#include "util/utils.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  util::CeaPreferences p;
  if (!dplanemgmt::DecodePreferences(body, p).empty()) return 0;
  // The URL itself is also tried straight from the input, so the URL checks see raw bytes.
  for (const std::string& url : {p.LoginBaseUrl, body}) {
    auto [err, base] = util::ExtractBaseUrl(url);
    if (!err.empty()) continue;
    size_t sep = base.find("://");
    if (sep == std::string::npos) std::abort();
    std::string host = base.substr(sep + 3);
    if (!dplanemgmt::IsValidBaseHost(host)) continue;
    // An accepted host can never carry a path, user, query or blank into the login URL.
    if (host.find_first_of("/@?#% \t\r\n\\") != std::string::npos) std::abort();
  }
  return 0;
}
