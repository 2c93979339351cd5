// The OS hooks: the agent's only way to read or change the system's network set-up.
// They are bound once at start-up (util::BindOsHooks, then util::InitializeNetworkUtilites)
// to the platform layer's implementations and never change afterwards; callers call them
// without testing whether they are bound. Each implementation logs its own failure and
// returns a neutral value (empty text, empty list, false or 0).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace util {

struct OsHooks {
  std::function<std::vector<std::string>(const std::string& host)> ResolveDnsName;
  std::function<std::string()> GetEthOrWifiIp;
  std::function<std::vector<std::string>()> GetDnsServer;
  std::function<void(const std::vector<std::string>&)> AddDnsServer;
  std::function<void(const std::vector<std::string>&)> DelDnsServer;
  std::function<bool()> DisableV6;
  // Switches IPv6 back on where DisableV6 switched it off (in this run or in one that ended
  // without its clean-up).
  std::function<void()> RestoreV6;
  // Host route for ip through the current default gateway: (ok, gateway used).
  std::function<std::pair<bool, std::string>(const std::string& ip, bool isAdd)> ProgramOsRoute;
  std::function<std::string()> GetDefaultNetIfName;
  std::function<void()> OsSpecificConfig;
  std::function<int64_t()> GetSystemUptime;
  std::function<void()> CleanupDNSCache;
  std::function<bool()> PlatformSupportsMalware;
};

// The bound hooks (read-only after start-up).
extern std::function<std::vector<std::string>(const std::string&)> ResolveDnsName;
extern std::function<std::string()> GetEthOrWifiIp;
extern std::function<std::vector<std::string>()> GetDnsServer;
extern std::function<void(const std::vector<std::string>&)> AddDnsServer;
extern std::function<void(const std::vector<std::string>&)> DelDnsServer;
extern std::function<bool()> DisableV6;
extern std::function<void()> RestoreV6;
extern std::function<std::pair<bool, std::string>(const std::string&, bool)> ProgramOsRoute;
extern std::function<std::string()> GetDefaultNetIfName;
extern std::function<void()> OsSpecificConfig;
extern std::function<int64_t()> GetSystemUptime;
extern std::function<void()> CleanupDNSCache;
extern std::function<bool()> PlatformSupportsMalware;

// Chooses the implementations that InitializeNetworkUtilites binds.
void BindOsHooks(OsHooks hooks);
// Creates the empty host cache and binds the hooks chosen by BindOsHooks.
void InitializeNetworkUtilites();
// Whether InitializeNetworkUtilites has bound the hooks: a thread started before it (the
// signal thread) calls none until then.
bool OsHooksBound();
// Empties the host cache of ResolveDnsName.
void CleanupCachedDnsHostMap();

uint32_t IP2int(const std::vector<uint8_t>& ip);
bool IsValidIP(const std::string& ipStr);
uint32_t NtoHl(uint32_t a);
uint16_t NtoHs(uint16_t a);

}  // namespace util
