// Reports of the system that the platform layer reads: the session lists and session
// properties of the login manager's command, resolv.conf texts, /proc/stat's boot time and the
// agent's record of interfaces whose IPv6 it switched off.
// The first byte picks the parser.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/browser.h"
#include "platform/linux/oshooks_linux.h"
#include "util/log.h"
#include "util/oshooks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      // Session ids go on a command line as one argument each: never empty, never an option.
      for (const std::string& id : platform::ParseListSessions(text)) {
        if (id.empty() || id[0] == '-' ||
            id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_-") !=
                std::string::npos)
          std::abort();
      }
      break;
    case 1: {
      std::string user, display;
      if (platform::ParseShowSession(text, user, display) && (user.empty() || user == "root")) std::abort();
      break;
    }
    case 2: {
      std::vector<std::string> servers = platform::ParseResolvConf(text);
      for (size_t i = 0; i < servers.size(); ++i) {
        const std::string& s = servers[i];
        if (!util::IsValidIP(s.substr(0, s.find('%')))) std::abort();
        if (std::find(servers.begin() + static_cast<long>(i) + 1, servers.end(), s) != servers.end()) std::abort();
      }
      break;
    }
    case 4: {
      // Each name goes into a path under /proc/sys: never one that leaves the interface's folder.
      std::vector<std::string> names = platform::ParseV6Record(text);
      if (names.size() > platform::kMaxV6Records) std::abort();
      for (const std::string& n : names) {
        if (n.empty() || n.size() > 15 || n == "." || n == ".." || n.find('/') != std::string::npos ||
            std::count(names.begin(), names.end(), n) != 1)
          std::abort();
      }
      break;
    }
    default: {
      constexpr int64_t kNow = 1700000000;
      int64_t up = platform::UptimeFromProcStat(text, kNow);
      if (up >= kNow) std::abort();  // a boot time is after the epoch
      break;
    }
  }
  return 0;
}
