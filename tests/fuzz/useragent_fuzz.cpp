// Naming the browser of a User-Agent header, and the check of a URL before it is handed to
// a browser launcher.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "login/login.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::set<std::string> kNames = {"",       "Chrome",          "Firefox",        "Safari",
                                               "Opera",  "Brave",           "Edge",           "Chromium",
                                               "HeadlessChrome", "Samsung Browser"};
  if (!kNames.count(login::BrowserNameFromUserAgent(in))) std::abort();
  if (login::IsBrowserUrl(in)) {
    // Nothing a launcher could read as an option or a second argument.
    if (in.empty() || in[0] == '-') std::abort();
    for (char c : in)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();
  }
  return 0;
}
