// Texts the device inventory reads from outside: system reports, firmware table dumps,
// os-release, /proc/stat and firmware files. The first byte picks the parser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/device/inventory.h"
#include "platform/linux/inventory.h"
#include "util/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  util::log::SetLevel(util::LogLevel::Panic);
  return 0;
}

namespace {

// Keys of a report section never hold ":" and values are never empty.
void CheckSection(const std::map<std::string, std::string>& m) {
  for (const auto& [k, v] : m) {
    if (k.empty() || k.find(':') != std::string::npos || v.empty()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      CheckSection(device::parseDarwinReport(text));
      break;
    case 1:
      CheckSection(device::parseLxInfo(text));
      break;
    case 2:
      for (const auto& [k, v] : platform::ParseOsRelease(text)) {
        if (k.empty() || k.find_first_of("= \t\n") != std::string::npos) std::abort();
      }
      break;
    case 3:
      if (platform::BootTimeFromProcStat(text) < 0) std::abort();
      break;
    default: {
      if (platform::TrimDmiValue(text).size() > 256) std::abort();
      // Interface address texts: each lands in exactly one family.
      platform::NetIf n{"eth0", 2, false, "02:00:00:00:00:01", {std::string(text)}};
      device::NifTables t = device::BuildNifTables({n});
      size_t listed = 0;
      for (const auto& [mac, nif] : t.byMac) listed += nif.IpV4s.size() + nif.IpV6s.size();
      if (listed > 1) std::abort();
      break;
    }
  }
  return 0;
}
