// Route reads and changes through rtnetlink (main table only). Each call opens its own
// netlink socket, so calls from several threads never share one.
#pragma once

#include <string>

namespace platform {

// Every route the agent adds carries this routing protocol number (rtm_protocol, "proto 167"
// in `ip route`), and it deletes only routes that carry it: routes of its own are told from
// everyone else's, also those a run left when it died without its clean-up.
inline constexpr unsigned char kAgentRouteProtocol = 167;

struct DefaultRoute {
  std::string ifName;  // outgoing interface
  int ifIndex = 0;
  std::string gateway;  // "" for a route straight onto the link
};

// The default route of the family (AF_INET or AF_INET6) with the lowest metric.
// False with *err when there is none or the kernel cannot be asked.
bool GetDefaultRoute(int family, DefaultRoute* out, std::string* err);

// Adds the host route ip/32 (ip/128) through gateway on ifIndex, or replaces the agent's own.
// Where a route of someone else's to ip is in place with the same metric, it is left as it
// is and the call fails.
bool ReplaceHostRoute(const std::string& ip, const std::string& gateway, int ifIndex, std::string* err);
// Removes the host route ip/32 (ip/128).
bool DeleteHostRoute(const std::string& ip, std::string* err);
// True when the main table holds a host route for ip; its gateway in *gateway.
bool FindHostRoute(const std::string& ip, std::string* gateway);

// Removes every route of the main table (IPv4 and IPv6) that carries kAgentRouteProtocol;
// *removed counts them. False with *err when the kernel could not be asked or refused one.
bool RemoveAgentRoutes(int* removed, std::string* err);

// The first IPv4 address of the interface, "" when it has none.
std::string InterfaceIPv4(const std::string& ifName);

}  // namespace platform
