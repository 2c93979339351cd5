// Host routes through the default gateway, and the default interface.
#include <sys/socket.h>

#include "platform/linux/netlink.h"
#include "platform/linux/oshooks_linux.h"
#include "util/log.h"

namespace platform {

namespace {
// Any colon means IPv6 and everything else is taken as IPv4. The only caller has already checked
// the address with util::IsValidIP.
int FamilyOf(const std::string& ip) { return ip.find(':') != std::string::npos ? AF_INET6 : AF_INET; }
}  // namespace

std::pair<bool, std::string> ProgramHostRoute(const std::string& ip, bool isAdd) {
  if (!util::IsValidIP(ip)) return {false, ""};
  std::string dest = ip + (FamilyOf(ip) == AF_INET6 ? "/128" : "/32");
  std::string err;
  if (!isAdd) {
    if (!DeleteHostRoute(ip, &err)) {
      LOG_ERROR("Route Deletion of ", dest, "failed with error: ", err);
      return {false, ""};
    }
    LOG_INFO("ProgramTunnelOsRoute: out: deleted ", dest);
    return {true, ""};
  }
  DefaultRoute def;
  // The default route is read for the address's own family, so an IPv6 host is routed through the
  // IPv6 gateway and interface.
  if (!GetDefaultRoute(FamilyOf(ip), &def, &err)) {
    LOG_ERRORF("Cmd %s failed. err = %s", "default route query", err);
    return {false, ""};
  }
  LOG_DEBUG("ProgramTunnelOsRoute: default route dev ", def.ifName, " via ", def.gateway);
  // Replacing does what deleting an earlier route to the host and adding it again would.
  if (!ReplaceHostRoute(ip, def.gateway, def.ifIndex, &err)) {
    LOG_ERROR("Route Addition of ", dest, "failed with error: ", err);
    return {false, ""};
  }
  LOG_INFO("ProgramTunnelOsRoute: out: added ", dest, " via ", def.gateway, " dev ", def.ifName);
  return {true, def.gateway};
}

// The count is logged even when the call fails, since routes removed before the failure stay
// removed.
void RemoveLeftoverRoutes() {
  int removed = 0;
  std::string err;
  bool ok = RemoveAgentRoutes(&removed, &err);
  if (removed > 0) LOG_INFO("Removed ", removed, " routes left by an earlier run");
  if (!ok) LOG_ERROR("Removing the routes left by an earlier run failed: ", err);
}

std::string DefaultNetIfName() {
  DefaultRoute def;
  std::string err;
  if (!GetDefaultRoute(AF_INET, &def, &err)) {
    LOG_ERRORF("route get default failed. err = %s", err);
    return "";
  }
  LOG_INFO("Default interface device name: ", def.ifName);
  return def.ifName;
}

// Gives the IPv4 address of the IPv4 default interface, or "" when either lookup fails.
std::string EthOrWifiIp() {
  DefaultRoute def;
  std::string err;
  if (!GetDefaultRoute(AF_INET, &def, &err)) {
    LOG_ERRORF("route get default failed. err = %s", err);
    return "";
  }
  std::string ip = InterfaceIPv4(def.ifName);
  if (ip.empty()) LOG_ERRORF("no IPv4 address on %s", def.ifName);
  return ip;
}

}  // namespace platform
