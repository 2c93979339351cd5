// The OS hooks of this platform: routes through rtnetlink, system settings through
// /proc/sys, DNS servers from /etc/resolv.conf (systemd-resolved's upstream list when
// only its local stub is named), name lookups through getaddrinfo. The one external
// program, resolvectl, is run with an argument list and a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/oshooks.h"

namespace platform {

// The hooks for BindOsHooks.
util::OsHooks LinuxOsHooks();

// --- the hooks' pieces, with the places they read as arguments ---

// IPv4 addresses of host ("dig +short" asks for A records), empty on failure.
std::vector<std::string> ResolveHost(const std::string& host);

// Host route for ip through the default gateway of its family: (ok, gateway used).
std::pair<bool, std::string> ProgramHostRoute(const std::string& ip, bool isAdd);
std::string DefaultNetIfName();
// Removes the routes an earlier run of the agent left when it ended without its clean-up
// (killed, crashed): its TUN went with its descriptor, its marked routes did not. Call it
// while holding the single-instance lock and before the first route of this run.
void RemoveLeftoverRoutes();
std::string EthOrWifiIp();

// Nameserver addresses of a resolv.conf text, each once, in order of first appearance.
std::vector<std::string> ParseResolvConf(std::string_view text);
// systemd-resolved's local stub addresses.
bool IsLocalStub(const std::string& ip);
// The servers of resolvConf; when it names only local stubs, those of upstreamConf
// (systemd-resolved's list of real servers) instead, if it has any. Of a file over 64 KiB
// only the whole lines within its first 64 KiB count.
std::vector<std::string> DnsServersFrom(const std::string& resolvConf, const std::string& upstreamConf);

// Sets net.core.rmem_max and wmem_max to exactly 16777216 under procSys.
void SetSocketBufferLimits(const std::string& procSys);

// Whether name can be a network interface's name as the kernel allows one: 1 to 15 bytes, not
// "." or "..", without "/", ":", white space or NUL.
bool ValidIfName(std::string_view name);

// IPv6 on the interfaces the agent switched off (<procSys>/net/ipv6/conf/<name>/disable_ipv6),
// switched back on when the agent stops. Each name is written to recordFile (atomically, mode
// 0600) before the change, so the next start after a crash switches it back on as well; only
// interfaces that had IPv6 on are recorded, so an administrator's own setting is never flipped.
// Safe to use from several threads.
class V6Switch {
 public:
  V6Switch(std::string procSys, std::string recordFile);
  // Switches IPv6 off on ifName; true when it is off afterwards. "" (no default interface)
  // changes nothing and is true.
  bool Disable(const std::string& ifName);
  // Switches IPv6 back on for every interface recorded or switched off by this object, then
  // forgets them; one that is gone is forgotten too, one that cannot be written stays recorded.
  void Restore();

 private:
  std::string ConfPath(const std::string& ifName) const;
  std::vector<std::string> ReadRecord() const;
  void SaveRecord(const std::vector<std::string>& names) const;

  const std::string procSys_, recordFile_;
  std::mutex mu_;
  // Switched off by this object: restored by Restore even when the record could not be written.
  std::vector<std::string> off_;
};

// Interfaces a record holds at most, and the bytes of it that are read.
inline constexpr size_t kMaxV6Records = 8;
inline constexpr size_t kMaxV6RecordBytes = 4096;
// The names of a record's text: one a line, the valid ones, each once, at most kMaxV6Records;
// skipped (when given) counts the other lines that are not empty.
std::vector<std::string> ParseV6Record(std::string_view text, size_t* skipped = nullptr);
// The agent's own switch: /proc/sys, the record "ipv6-off" in the application data directory.
V6Switch& AgentV6Switch();

// Seconds since boot from the "btime" line of a /proc/stat text; 0 when it is missing.
int64_t UptimeFromProcStat(std::string_view procStat, int64_t nowUnix);

void FlushDnsCache();

}  // namespace platform
