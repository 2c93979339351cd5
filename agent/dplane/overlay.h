// Overlay routes: IPv4 prefixes bound to a tunnel index, which pick the tunnel of each
// outbound packet in the stage "overlayInput", each with an operating-system route into
// the TUN interface. Internet routes (redirection) carry kInternetRouteBit in their value.
//
// Prefixes are kept in canonical form (host bits cleared) in the tree and in the table of
// programmed prefixes, so a prefix given with host bits is removed by its own text too.
// Programming and removal are serialised by one lock; the stage reads the tree through
// its reader lock only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dplane/overlay_tree.h"
#include "dplane/pipeline.h"

namespace dplane {

// The route tree: prefix -> tunnel index (| kInternetRouteBit for an internet route).
extern SharedPrefixTree overlayTree;
// The route view: "a.b.c.d/n:value", rebuilt by FetchOverlayRoutes.
extern SharedView<std::string> OverlayRoutes;

// Programs a route and its OS route. (retval, duplicate): retval is the OS route's result;
// duplicate is true when a host route already covered by the same tunnel was skipped.
std::pair<bool, bool> OverlayProgram(const std::string& cidr, int32_t tunnelIdx, bool isSaaS);
// Removes a route and its OS route; more specific routes programmed inside it stay. True
// when the OS route was deleted.
bool OverlayRemove(const std::string& cidr);
// Removes every route (data-plane clean-up).
void OverlayRemoveAll();
// Rebuilds OverlayRoutes in address order and returns it.
std::vector<std::string> FetchOverlayRoutes();

// The tunnel index for a destination (the stage's lookup): kNoTunnel on a miss. Sets
// *internet for an internet route.
int32_t OverlayLookup(Ip4 dst, bool* internet);
// One packet of "overlayInput": false when it is dropped, else its encrTunnelIndex is set.
bool OverlayClassify(corvanePacket& pkt);

// The TUN interface went away and took its routes with it: every programmed prefix needs
// its OS route again on the next interface (called by DeleteTunTap).
void OverlayOsRoutesGone();
// Installs the OS routes that lack theirs into the current interface (a TUN made again).
void OverlayOsRoutesRestore();

void overlayInput(StartBarrier& wg);

}  // namespace dplane
