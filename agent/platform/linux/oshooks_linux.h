// The OS hooks of this platform: routes through rtnetlink, system settings through
// /proc/sys, DNS servers from /etc/resolv.conf (systemd-resolved's upstream list when
// only its local stub is named), name lookups through getaddrinfo. The one external
// program, resolvectl, is run with an argument list and a time-out.
#pragma once

#include <chrono>
#include <cstdint>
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
// Writes 1 to <procSys>/net/ipv6/conf/<ifName>/disable_ipv6.
bool DisableV6On(const std::string& ifName, const std::string& procSys);
// Seconds since boot from the "btime" line of a /proc/stat text; 0 when it is missing.
int64_t UptimeFromProcStat(std::string_view procStat, int64_t nowUnix);

void FlushDnsCache();

}  // namespace platform
