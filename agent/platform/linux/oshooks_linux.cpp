/*
 * Assembles the util::OsHooks table for Linux. Each hook is bound either to a platform function or
 * to a small lambda that supplies the fixed paths it reads. Both IPv6 hooks use the one
 * process-wide V6Switch from AgentV6Switch, so a restore also sees the interfaces that an earlier
 * disable switched off.
 */
#include "platform/linux/oshooks_linux.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "util/log.h"
#include "util/props.h"

namespace platform {

V6Switch& AgentV6Switch() {
  static V6Switch s("/proc/sys", util::GetAppDataDir() + "/ipv6-off");
  return s;
}

util::OsHooks LinuxOsHooks() {
  util::OsHooks h;
  h.ResolveDnsName = ResolveHost;
  h.GetEthOrWifiIp = EthOrWifiIp;
  h.GetDnsServer = [] { return DnsServersFrom("/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"); };
  // Nothing calls these; the system's resolver set-up is left to its own manager here.
  h.AddDnsServer = [](const std::vector<std::string>& s) { LOG_INFO("Adding DNS servers is not supported here: ", s); };
  h.DelDnsServer = [](const std::vector<std::string>& s) {
    LOG_INFO("Deleting DNS servers is not supported here: ", s);
  };
  // The default interface is looked up again at each call. When there is no IPv4 default route the
  // name is empty, and Disable then changes nothing and reports success.
  h.DisableV6 = [] { return AgentV6Switch().Disable(DefaultNetIfName()); };
  h.RestoreV6 = [] { AgentV6Switch().Restore(); };
  h.ProgramOsRoute = ProgramHostRoute;
  h.GetDefaultNetIfName = DefaultNetIfName;
  h.OsSpecificConfig = [] { SetSocketBufferLimits("/proc/sys"); };
  h.GetSystemUptime = [] {
    std::ifstream f("/proc/stat");
    std::ostringstream ss;
    ss << f.rdbuf();
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return UptimeFromProcStat(ss.str(), now);
  };
  h.CleanupDNSCache = FlushDnsCache;
  h.PlatformSupportsMalware = [] { return true; };
  return h;
}

}  // namespace platform
