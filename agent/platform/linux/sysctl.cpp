// Kernel settings under /proc/sys and the boot time from /proc/stat.
#include <fstream>
#include <sstream>

#include "platform/linux/oshooks_linux.h"
#include "util/log.h"

namespace platform {

namespace {

constexpr const char* kSockBufLimit = "16777216";

bool ReadTrimmed(const std::string& path, std::string* out) {
  std::ifstream f(path);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  *out = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  return true;
}

bool WriteValue(const std::string& path, const std::string& value) {
  std::ofstream f(path);
  if (!f) return false;
  f << value << "\n";
  f.flush();
  return static_cast<bool>(f);
}

}  // namespace

void SetSocketBufferLimits(const std::string& procSys) {
  for (const char* key : {"rmem_max", "wmem_max"}) {
    std::string path = procSys + "/net/core/" + key;
    std::string cur;
    if (!ReadTrimmed(path, &cur)) {
      LOG_INFO("Error while retrieving net.core.", key, ". err: cannot read ", path);
      continue;
    }
    LOG_INFO("Existing net.core.", key, " value is ", cur);
    if (cur == kSockBufLimit) continue;
    if (!WriteValue(path, kSockBufLimit)) {
      LOG_INFO("Error while setting net.core.", key, ". err: cannot write ", path);
      continue;
    }
    LOG_INFO("Successfully set net.core.", key, " value as ", kSockBufLimit);
  }
}

bool DisableV6On(const std::string& ifName, const std::string& procSys) {
  LOG_INFO("disableIPv6 ", ifName);
  if (ifName.empty()) return true;
  if (ifName.find('/') != std::string::npos || ifName == "." || ifName == "..") return false;
  std::string path = procSys + "/net/ipv6/conf/" + ifName + "/disable_ipv6";
  if (!WriteValue(path, "1")) {
    LOG_ERROR("v6 disable failed: cannot write ", path);
    return false;
  }
  LOG_INFO("v6 disable command was run successfully: ", ifName);
  return true;
}

int64_t UptimeFromProcStat(std::string_view procStat, int64_t nowUnix) {
  std::istringstream in{std::string(procStat)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) != 0) continue;
    int64_t boot = 0;
    try {
      boot = std::stoll(line.substr(6));
    } catch (const std::exception&) {
      boot = 0;
    }
    if (boot <= 0) break;
    LOG_INFO("bootupTime: ", boot, "  currentTime: ", nowUnix, "  uptimeInSec: ", nowUnix - boot);
    return nowUnix - boot;
  }
  LOG_INFO("Error in retrieving boottime");
  return 0;
}

}  // namespace platform
