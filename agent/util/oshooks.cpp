/*
 * Holds the process-wide network and OS hooks as std::function globals, which
 * InitializeNetworkUtilites fills from the set last passed to BindOsHooks. A hook missing from
 * that set gets a do-nothing default that returns empty, false or zero. Once initialisation has
 * run, a caller can invoke any of these globals without a null check. ResolveDnsName is wrapped
 * with a host cache behind its own mutex, emptied by each initialisation and by
 * CleanupCachedDnsHostMap. OsHooksBound reports, through a release/acquire flag, that the globals
 * are assigned.
 */
#include "util/oshooks.h"

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <mutex>

#include "util/log.h"

namespace util {

std::function<std::vector<std::string>(const std::string&)> ResolveDnsName;
std::function<std::string()> GetEthOrWifiIp;
std::function<std::vector<std::string>()> GetDnsServer;
std::function<void(const std::vector<std::string>&)> AddDnsServer;
std::function<void(const std::vector<std::string>&)> DelDnsServer;
std::function<bool()> DisableV6;
std::function<void()> RestoreV6;
std::function<std::pair<bool, std::string>(const std::string&, bool)> ProgramOsRoute;
std::function<std::string()> GetDefaultNetIfName;
std::function<void()> OsSpecificConfig;
std::function<int64_t()> GetSystemUptime;
std::function<void()> CleanupDNSCache;
std::function<bool()> PlatformSupportsMalware;

namespace {

OsHooks g_chosen;
// Set once InitializeNetworkUtilites has assigned every global; read by OsHooksBound.
std::atomic<bool> g_bound{false};

// Host cache of ResolveDnsName. Redirection switches on and off from different threads,
// so the map sits behind its own lock; the lookup itself runs outside it.
std::mutex g_cacheMu;
std::map<std::string, std::vector<std::string>> g_resolvedDnsHostMap;

// The lock is released during the lookup so a slow resolution does not block other hosts; two
// threads missing the same host may both look it up, and the later store wins.
std::vector<std::string> resolveCached(const std::function<std::vector<std::string>(const std::string&)>& lookup,
                                       const std::string& host) {
  {
    std::lock_guard<std::mutex> lk(g_cacheMu);
    auto it = g_resolvedDnsHostMap.find(host);
    if (it != g_resolvedDnsHostMap.end()) {
      LOG_DEBUG("Cached resolvedDnsHostMap for ", host, " = ", it->second);
      return it->second;
    }
  }
  // With no lookup function the result is empty and, like any empty result, not cached.
  std::vector<std::string> ips = lookup ? lookup(host) : std::vector<std::string>{};
  // A failed lookup is not stored: the next call tries again.
  if (ips.empty()) return ips;
  {
    std::lock_guard<std::mutex> lk(g_cacheMu);
    g_resolvedDnsHostMap[host] = ips;
  }
  LOG_DEBUG("DNS Resolved IPs are ", ips);
  return ips;
}

}  // namespace

// Only stores the set; the globals change at the next InitializeNetworkUtilites, so binding must
// come first.
void BindOsHooks(OsHooks hooks) { g_chosen = std::move(hooks); }

void InitializeNetworkUtilites() {
  {
    std::lock_guard<std::mutex> lk(g_cacheMu);
    g_resolvedDnsHostMap.clear();
  }
  // The lookup is copied into the wrapper, so a later BindOsHooks changes nothing until the next
  // initialisation.
  auto lookup = g_chosen.ResolveDnsName;
  ResolveDnsName = [lookup](const std::string& host) { return resolveCached(lookup, host); };
  // Each hook left empty in the bound set gets a do-nothing default.
  GetEthOrWifiIp = g_chosen.GetEthOrWifiIp ? g_chosen.GetEthOrWifiIp : [] { return std::string(); };
  GetDnsServer = g_chosen.GetDnsServer ? g_chosen.GetDnsServer : [] { return std::vector<std::string>(); };
  AddDnsServer = g_chosen.AddDnsServer ? g_chosen.AddDnsServer : [](const std::vector<std::string>&) {};
  DelDnsServer = g_chosen.DelDnsServer ? g_chosen.DelDnsServer : [](const std::vector<std::string>&) {};
  DisableV6 = g_chosen.DisableV6 ? g_chosen.DisableV6 : [] { return false; };
  RestoreV6 = g_chosen.RestoreV6 ? g_chosen.RestoreV6 : [] {};
  ProgramOsRoute = g_chosen.ProgramOsRoute ? g_chosen.ProgramOsRoute : [](const std::string&, bool) {
    return std::pair<bool, std::string>(false, "");
  };
  GetDefaultNetIfName = g_chosen.GetDefaultNetIfName ? g_chosen.GetDefaultNetIfName : [] { return std::string(); };
  OsSpecificConfig = g_chosen.OsSpecificConfig ? g_chosen.OsSpecificConfig : [] {};
  GetSystemUptime = g_chosen.GetSystemUptime ? g_chosen.GetSystemUptime : [] { return int64_t{0}; };
  CleanupDNSCache = g_chosen.CleanupDNSCache ? g_chosen.CleanupDNSCache : [] {};
  PlatformSupportsMalware = g_chosen.PlatformSupportsMalware ? g_chosen.PlatformSupportsMalware : [] { return false; };
  // Released after all assignments, so a thread that sees OsHooksBound true through its acquire
  // load also sees the filled globals.
  g_bound.store(true, std::memory_order_release);
}

bool OsHooksBound() { return g_bound.load(std::memory_order_acquire); }

void CleanupCachedDnsHostMap() {
  LOG_INFO("Cleaning up cached DNS host map");
  std::lock_guard<std::mutex> lk(g_cacheMu);
  for (const auto& [name, ips] : g_resolvedDnsHostMap) {
    LOG_INFO("Clearing cached-dns hostname:", name, " ip:", ips);
  }
  g_resolvedDnsHostMap.clear();
}

// A 16-byte address uses its last four bytes, the IPv4 part of an IPv4-mapped IPv6 address. Any
// other size of at least four uses the first four, and fewer gives 0. {10, 0, 0, 1} gives
// 0x0A000001.
uint32_t IP2int(const std::vector<uint8_t>& ip) {
  if (ip.size() < 4) return 0;
  size_t off = ip.size() == 16 ? 12 : 0;
  return (uint32_t{ip[off]} << 24) | (uint32_t{ip[off + 1]} << 16) | (uint32_t{ip[off + 2]} << 8) |
         uint32_t{ip[off + 3]};
}

bool IsValidIP(const std::string& ipStr) {
  unsigned char buf[16];
  // buf holds the 16 bytes of an IPv6 address; text in either family's notation passes.
  return inet_pton(AF_INET, ipStr.c_str(), buf) == 1 || inet_pton(AF_INET6, ipStr.c_str(), buf) == 1;
}

// Reverses the byte order on every call: 0x01020304 gives 0x04030201.
uint32_t NtoHl(uint32_t a) { return __builtin_bswap32(a); }
uint16_t NtoHs(uint16_t a) { return __builtin_bswap16(a); }

}  // namespace util
