// Internet redirection and the underlay host routes.
//
// While redirection is on, the overlay routes 0.0.0.0/1 and 128.0.0.0/1 send all internet
// traffic to the closest tunnel, and /32 host routes through the default gateway keep the
// cloud platform's addresses and the DNS servers outside the overlay. The host routes added
// for redirection are remembered and exactly those are removed when it goes off.
//
// Switching on and off, the closest-tunnel choice and the remembered routes share one lock;
// the tunnel code calls in here while holding its own programming lock (tunnel -> redirect,
// never the other way round).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dplane/pipeline.h"
#include "dplane/underlay.h"

namespace dplane {

inline constexpr const char* kRedirectLow = "0.0.0.0/1";
inline constexpr const char* kRedirectHigh = "128.0.0.0/1";

// Redirection is wanted for this device (registration reply).
extern std::atomic<bool> SaaSredirectionEnabled;

// Adds or removes the host route of ip through the default gateway and keeps the underlay
// table; true when the OS accepted it.
bool ProgramTunnelOsRoute(const std::string& ip, bool isAdd);
// Adds the host routes of the cloud host and the DNS servers (remembering them), or removes
// exactly those remembered.
void programBaseUrlOsRoute(bool enable);
// enable 1: redirection on through tunnelIdx (false when no such tunnel); anything else: off.
bool RedirectSaaSTraffic(int enable, int32_t tunnelIdx);
// Records the closest tunnel and moves redirection to it.
void programClosestCASEdge(int32_t tunnelIdx, bool isClosestCASEdge);
// Called by TunnelRemove before a tunnel goes: switches redirection off when its routes
// point at that tunnel, and forgets it as the closest tunnel.
void RedirectTunnelRemoved(int32_t tunnelIdx, bool isClosestCASEdge);

// State for views and tests.
int32_t ClosestTunnel();
bool RedirectAllTraffic();
// The tunnel the half-default routes point at; 0 while redirection is off.
int32_t RedirectTunnel();
// The host routes added for the cloud host and the DNS servers.
std::vector<std::string> RedirectHostRoutes();

// For as long as a session lasts, the cloud platform's addresses keep host routes through
// the default gateway, so an overlay route that covers them cannot cut the session. Removing
// the host route of a held address for another reason (a tunnel endpoint, redirection going
// off) leaves it in place. Loopback addresses need no route and get none.
void PinCloudHostRoutes();
// Removes the held routes (data-plane clean-up, when the session ends).
void UnpinCloudHostRoutes();
std::vector<std::string> PinnedCloudHostRoutes();

// The underlay host-route view: a copy of every entry of the underlay table.
extern SharedView<UnderlayEntry> UnderlayInfo;
void UnderlayInfoFetch();  // refills UnderlayInfo
std::vector<UnderlayEntry> UnderlayInfoList();

// The cloud host of a base URL ("https://h.example:8443" -> "h.example"); empty without "//".
std::string CloudHostOfBaseUrl(const std::string& baseUrl);

}  // namespace dplane
