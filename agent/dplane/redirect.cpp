/*
 * Keeps the internet-redirection state and the host routes that stay off the overlay. Switching
 * on, under the state lock, adds /32 host routes for the cloud host and the DNS servers through
 * HostRoute, which also fills the underlay table, and then programs the two half-default overlay
 * routes. Switching off removes the overlay routes, then only the host routes it recorded. The
 * session's cloud addresses are pinned under their own leaf lock, and ProgramTunnelOsRoute never
 * deletes a pinned address.
 */
#include "dplane/redirect.h"

#include <algorithm>
#include <mutex>

#include "dplane/counters.h"
#include "dplane/overlay.h"
#include "dplane/tunnel_tables.h"
#include "dplane/underlay.h"
#include "util/globals.h"
#include "util/log.h"
#include "util/messages.h"
#include "util/oshooks.h"

namespace dplane {

std::atomic<bool> SaaSredirectionEnabled{false};
SharedView<UnderlayEntry> UnderlayInfo;

namespace {

// Read and written only with mu held. redirectTunnel is 0 whenever redirectAll is false.
// hostRoutes holds each address once, and only addresses the OS accepted, so switching off removes
// exactly those even after DNS answers change.
struct RedirectState {
  std::mutex mu;
  int32_t closestTunnel = 0;  // 0 = none
  bool redirectAll = false;
  int32_t redirectTunnel = 0;
  std::vector<std::string> hostRoutes;  // added for the cloud host and DNS servers
};
// Never deleted, so the state stays usable by threads that run during static destruction.
RedirectState& St() {
  static RedirectState* s = new RedirectState();
  return *s;
}

// The cloud platform's addresses held for the session. A leaf lock: host routes are
// programmed with and without the redirection lock held.
struct Pinned {
  std::mutex mu;
  std::vector<std::string> ips;
};
Pinned& Pins() {
  static Pinned* p = new Pinned();
  return *p;
}

bool IsPinned(const std::string& ip) {
  Pinned& p = Pins();
  std::lock_guard<std::mutex> l(p.mu);
  return std::find(p.ips.begin(), p.ips.end(), ip) != p.ips.end();
}

// A text prefix check: any "127." address counts as loopback, but for IPv6 only the exact form
// "::1" does.
bool IsLoopback(const std::string& ip) { return ip.rfind("127.", 0) == 0 || ip == "::1"; }

// ProgramOsRoute also returns the gateway it used, and a successful add stores it with the address
// in the underlay table. A successful delete drops the entry. A failed call changes neither the
// table nor the counters.
bool HostRoute(const std::string& ip, bool isAdd) {
  auto [ok, gw] = util::ProgramOsRoute(ip, isAdd);
  if (!ok) return false;
  if (isAdd) {
    cntrIncrement(arc::pktCountOSRouteKernelGwAdd);
    updateUnderlayMap(ip, gw, true);
  } else {
    cntrIncrement(arc::pktCountOSRouteKernelGwDel);
    updateUnderlayMap(ip, "", false);
  }
  return true;
}

// The address is recorded only once the OS has accepted the route, and only once. A DNS server
// that is also the cloud address gives one entry and one removal.
void AddHostRouteLocked(RedirectState& s, const std::string& ip) {
  if (!ProgramTunnelOsRoute(ip, true)) return;
  if (std::find(s.hostRoutes.begin(), s.hostRoutes.end(), ip) == s.hostRoutes.end()) s.hostRoutes.push_back(ip);
}

// Switching off walks the recorded list rather than resolving again, then empties it; pinned
// entries stay in the OS. Switching on uses an IP-literal host as it is and resolves a name
// otherwise.
void BaseUrlRoutesLocked(RedirectState& s, bool enable) {
  if (!enable) {
    for (const auto& ip : s.hostRoutes) ProgramTunnelOsRoute(ip, false);
    s.hostRoutes.clear();
    return;
  }
  std::string host = CloudHostOfBaseUrl(util::CcpBaseUrl.Get());
  if (!host.empty()) {
    if (util::IsValidIP(host)) {
      LOG_DEBUG("ProgramTunnelOsRoute for cCPBaseURL IP ", host);
      AddHostRouteLocked(s, host);
    } else {
      for (const auto& ip : util::ResolveDnsName(host)) {
        LOG_DEBUG("ProgramTunnelOsRoute for resolved DNS IPs of cCPBaseURL: ", ip);
        AddHostRouteLocked(s, ip);
      }
    }
  }
  for (const auto& ip : util::GetDnsServer()) {
    LOG_DEBUG("ProgramTunnelOsRoute for DNS Server IP: ", ip);
    AddHostRouteLocked(s, ip);
  }
}

// An unknown tunnel returns false before anything is programmed. The host routes go in first, so
// the cloud and DNS addresses already have their underlay route when the overlay starts covering
// all traffic.
bool EnableLocked(RedirectState& s, int32_t tunnelIdx) {
  if (!remTeps.Contains(tunnelIdx)) {
    LOG_ERROR("Invalid proximity tunnelIdx ", tunnelIdx);
    return false;
  }
  LOG_INFO("Enabling SaaS traffic inspection via tunnel ", tunnelIdx);
  BaseUrlRoutesLocked(s, true);
  OverlayProgram(kRedirectLow, tunnelIdx, true);
  OverlayProgram(kRedirectHigh, tunnelIdx, true);
  s.redirectAll = true;
  s.redirectTunnel = tunnelIdx;
  util::InsertMessage("Inspecting internet traffic via Tunnel " + std::to_string(tunnelIdx));
  return true;
}

// The order is the reverse of switching on. closestTunnel is cleared even when redirection was
// already off, so callers that move to a new tunnel must set it afterwards.
void DisableLocked(RedirectState& s) {
  if (s.redirectAll) {
    LOG_INFO("Disabling SaaS traffic inspection");
    OverlayRemove(kRedirectLow);
    OverlayRemove(kRedirectHigh);
    BaseUrlRoutesLocked(s, false);
    util::CleanupCachedDnsHostMap();
    s.redirectAll = false;
    s.redirectTunnel = 0;
    util::InsertMessage("Inspecting traffic disabled");
  }
  s.closestTunnel = 0;
}

}  // namespace

std::string CloudHostOfBaseUrl(const std::string& baseUrl) {
  size_t at = baseUrl.find("//");
  if (at == std::string::npos) return "";
  std::string host = baseUrl.substr(at + 2);
  host = host.substr(0, host.find('/'));
  // A port is not part of the host; an IPv6 literal keeps its colons inside brackets.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    return close == std::string::npos ? "" : host.substr(1, close - 1);
  }
  size_t colon = host.find(':');
  // Only a single colon counts as a port separator. An unbracketed IPv6 address such as
  // "2001:db8::1" has several colons and is kept whole.
  if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) host.resize(colon);
  return host;
}

// For a pinned address this reports success without calling the OS, so its underlay entry stays as
// well.
bool ProgramTunnelOsRoute(const std::string& ip, bool isAdd) {
  if (!isAdd && IsPinned(ip)) {
    LOG_DEBUG("Host route of ", ip, " kept: the session's cloud address");
    return true;
  }
  return HostRoute(ip, isAdd);
}

// The name is resolved before the pin lock is taken. Loopback and already-pinned addresses are
// skipped, so a second call programs nothing. An address is pinned only when its route add
// succeeded.
void PinCloudHostRoutes() {
  std::string host = CloudHostOfBaseUrl(util::CcpBaseUrl.Get());
  if (host.empty()) return;
  std::vector<std::string> ips = util::IsValidIP(host) ? std::vector<std::string>{host} : util::ResolveDnsName(host);
  Pinned& p = Pins();
  std::lock_guard<std::mutex> l(p.mu);
  for (const std::string& ip : ips) {
    if (IsLoopback(ip) || std::find(p.ips.begin(), p.ips.end(), ip) != p.ips.end()) continue;
    if (HostRoute(ip, true)) {
      LOG_INFO("Cloud address ", ip, " kept on the underlay for the session");
      p.ips.push_back(ip);
    }
  }
}

// The list is emptied under the lock, and the routes are removed after the lock is released.
void UnpinCloudHostRoutes() {
  std::vector<std::string> ips;
  {
    Pinned& p = Pins();
    std::lock_guard<std::mutex> l(p.mu);
    ips.swap(p.ips);
  }
  for (const std::string& ip : ips) HostRoute(ip, false);
}

std::vector<std::string> PinnedCloudHostRoutes() {
  Pinned& p = Pins();
  std::lock_guard<std::mutex> l(p.mu);
  return p.ips;
}

void programBaseUrlOsRoute(bool enable) {
  RedirectState& s = St();
  std::lock_guard<std::mutex> l(s.mu);
  BaseUrlRoutesLocked(s, enable);
}

// Only 1 switches redirection on. Any other value switches it off and returns true.
bool RedirectSaaSTraffic(int enable, int32_t tunnelIdx) {
  RedirectState& s = St();
  std::lock_guard<std::mutex> l(s.mu);
  if (enable == 1) return EnableLocked(s, tunnelIdx);
  DisableLocked(s);
  return true;
}

// Example with redirection wanted: closest tunnel 5 and a call (8, true) switch off from 5, record
// 8 and switch on through 8. A repeated (8, true), or any call with the flag false, changes
// nothing. If tunnel 8 is not in remTeps, 8 stays recorded with redirection off.
void programClosestCASEdge(int32_t tunnelIdx, bool isClosestCASEdge) {
  RedirectState& s = St();
  std::lock_guard<std::mutex> l(s.mu);
  if (!SaaSredirectionEnabled.load()) {
    if (isClosestCASEdge) s.closestTunnel = tunnelIdx;
    return;
  }
  if (tunnelIdx == s.closestTunnel || !isClosestCASEdge) return;
  LOG_INFO("Redirection OF SAAS TRAFFIC is enabled via tunnelIdx ", tunnelIdx);
  if (s.closestTunnel != 0) DisableLocked(s);
  s.closestTunnel = tunnelIdx;
  EnableLocked(s, tunnelIdx);
}

// Redirection switches off when the tunnel is the wanted closest edge, or when the half-default
// routes point at it, which covers redirection enabled from the shell. Otherwise a matching
// closest record is only cleared.
void RedirectTunnelRemoved(int32_t tunnelIdx, bool isClosestCASEdge) {
  RedirectState& s = St();
  std::lock_guard<std::mutex> l(s.mu);
  bool closest = SaaSredirectionEnabled.load() && tunnelIdx == s.closestTunnel && isClosestCASEdge;
  bool carries = s.redirectAll && s.redirectTunnel == tunnelIdx;
  if (closest || carries) {
    LOG_INFO("Deleting closestCASEdge tunnelIdx ", tunnelIdx);
    DisableLocked(s);
  } else if (s.closestTunnel == tunnelIdx) {
    s.closestTunnel = 0;
  }
}

// Null snapshot entries are skipped, and each remaining entry is copied out.
std::vector<UnderlayEntry> UnderlayInfoList() {
  std::vector<UnderlayEntry> out;
  for (const auto& e : underlayMap.Snapshot()) {
    if (e) out.push_back(*e);
  }
  return out;
}

void UnderlayInfoFetch() { UnderlayInfo.Set(UnderlayInfoList()); }

// Each getter takes the state lock and returns a copy, so it never sees a switch half done.
int32_t ClosestTunnel() {
  std::lock_guard<std::mutex> l(St().mu);
  return St().closestTunnel;
}
bool RedirectAllTraffic() {
  std::lock_guard<std::mutex> l(St().mu);
  return St().redirectAll;
}
int32_t RedirectTunnel() {
  std::lock_guard<std::mutex> l(St().mu);
  return St().redirectTunnel;
}
std::vector<std::string> RedirectHostRoutes() {
  std::lock_guard<std::mutex> l(St().mu);
  return St().hostRoutes;
}

}  // namespace dplane
