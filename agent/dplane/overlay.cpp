/*
 * Maintains the IPv4 overlay routing table. A shared prefix tree maps each programmed prefix to a
 * tunnel index, with kInternetRouteBit OR-ed in for SaaS routes, and every program or removal also
 * installs or deletes the matching OS route. g_prefixOverlay records what was programmed and
 * g_osPending which of those prefixes lack their OS route, both under g_mu. This lets
 * OverlayOsRoutesGone followed by OverlayOsRoutesRestore reinstall the routes once a TUN device
 * exists again. On the packet path, overlayInput looks up each packet's destination in the tree,
 * stamps the tunnel index and passes the packet to the encap stage.
 */
#include "dplane/overlay.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "dplane/counters.h"
#include "dplane/tun.h"
#include "util/log.h"

namespace dplane {

SharedPrefixTree overlayTree;
// A snapshot of the route list, refreshed each time FetchOverlayRoutes runs.
SharedView<std::string> OverlayRoutes;

namespace {

struct Programmed {
  int32_t tunnelIdx = 0;
  bool isSaaS = false;
};

// Programming state, guarded by g_mu: the prefixes programmed through OverlayProgram
// (`prefixOverlay`) and those of them whose OS route is not installed right now.
std::mutex g_mu;
std::map<Prefix4, Programmed> g_prefixOverlay;
std::set<Prefix4> g_osPending;

struct Parsed {
  Prefix4 p;
  std::string given;  // the address as written
};

std::optional<Parsed> Parse(const std::string& cidr) {
  std::optional<Prefix4> p = ParsePrefix4(cidr);
  if (!p) {
    LOG_ERROR("CIDR parsing failed for ", cidr);
    return std::nullopt;
  }
  return Parsed{*p, cidr.substr(0, cidr.find('/'))};
}

// The caller holds g_mu. A failed install puts the prefix in g_osPending, so a later repair
// retries it, and a success takes it out. The counter counts every attempt, whatever its result.
bool OsAddLocked(Prefix4 p) {
  std::string text = PrefixToString(p);
  bool r = osRouteProgram(text, true);
  if (r) {
    g_osPending.erase(p);
  } else {
    g_osPending.insert(p);
  }
  LOG_INFO("Programmed OS route for ", text, " with result ", r);
  cntrIncrement(arc::pktCountOSRouteProgrammed);
  return r;
}

// Installs the OS routes of programmed prefixes that lack theirs, so a removal leaves every
// remaining prefix routed into the TUN without re-running the routes already there.
void RepairOsRoutesLocked() {
  // With no TUN device, nothing can be installed yet. The set is copied first because OsAddLocked
  // erases from it while the loop runs.
  if (g_osPending.empty() || !OsTunDevice()) return;
  std::vector<Prefix4> todo(g_osPending.begin(), g_osPending.end());
  for (Prefix4 p : todo) OsAddLocked(p);
}

}  // namespace

// Returns {OS route installed, skipped as a duplicate}. An unparsable CIDR is counted and gives
// {false, false}.
std::pair<bool, bool> OverlayProgram(const std::string& cidr, int32_t tunnelIdx, bool isSaaS) {
  if (cidr.empty()) return {false, false};
  std::optional<Parsed> parsed = Parse(cidr);
  if (!parsed) {
    cntrIncrement(arc::pktCountOSRouteProgramSkippedCIDRFail);
    return {false, false};
  }
  Prefix4 p = parsed->p;
  std::string text = PrefixToString(p);
  LOG_INFO("Programming overlay route for Address ", parsed->given, " and Mask ", MaskToString(p.len),
           " with tunnelIdx ", tunnelIdx);
  std::lock_guard<std::mutex> l(g_mu);
  // Only host routes are checked for a repeat. A /32 already mapped to the same raw tunnel index
  // returns before touching the tree or the OS.
  if (p.len == 32) {
    auto hit = overlayTree.LookupNetwork(p);
    if (hit && hit->second == tunnelIdx) {
      LOG_INFO("Skipping duplicate programming for ", text, " with tunnelIdx: ", hit->second);
      cntrIncrement(arc::pktCountOSRouteProgramSkippedDuplicate);
      return {false, true};
    }
  }
  LOG_INFO("Programming overlay route for ", text, " with tunnelIdx: ", tunnelIdx);
  // For example, SaaS tunnel 5 is stored as 5 | kInternetRouteBit, and lookups strip the bit and
  // report the route as internet-bound.
  overlayTree.Insert(p, isSaaS ? (tunnelIdx | kInternetRouteBit) : tunnelIdx);
  g_prefixOverlay[p] = Programmed{tunnelIdx, isSaaS};
  return {OsAddLocked(p), false};
}

bool OverlayRemove(const std::string& cidr) {
  if (cidr.empty()) return false;
  std::optional<Parsed> parsed = Parse(cidr);
  if (!parsed) return false;
  Prefix4 p = parsed->p;
  std::string text = PrefixToString(p);
  LOG_INFO("Removed Overlay entry for Address ", parsed->given, " and Mask ", MaskToString(p.len));
  std::lock_guard<std::mutex> l(g_mu);
  if (!overlayTree.LookupNetwork(p)) {
    LOG_ERROR("Unseen CIDR ", text);
    return false;
  }
  // Only the prefix itself leaves the tree: the more specific routes programmed inside it
  // stay, with their values and internet bits.
  if (!overlayTree.Remove(p)) {
    LOG_ERROR("Overlay deletion failed for Address: ", parsed->given, " and Mask: ", text, "with err", false);
    return false;
  }
  if (g_prefixOverlay.erase(p)) {
    g_osPending.erase(p);
    if (p.len != 32) {
      cntrIncrement(arc::pktCountOverlayTreeChurned);
      RepairOsRoutesLocked();
    }
  }
  // The OS route is deleted whenever the tree removal succeeds, even for a prefix absent from
  // g_prefixOverlay. The return value is that of the OS deletion.
  bool r = osRouteProgram(text, false);
  LOG_INFO("Removed OS route for ", text, " with result ", r);
  return r;
}

void OverlayRemoveAll() {
  LOG_INFO("Removing all the overlay tree entries");
  // Each entry goes through OverlayRemove, which takes g_mu itself and deletes its OS route.
  for (auto& [p, v] : overlayTree.Entries()) OverlayRemove(PrefixToString(p));
}

std::vector<std::string> FetchOverlayRoutes() {
  std::vector<std::string> out;
  // The value is written raw, so a SaaS route shows its tunnel index with kInternetRouteBit still
  // set.
  for (auto& [p, v] : overlayTree.Entries()) out.push_back(PrefixToString(p) + ":" + std::to_string(v));
  OverlayRoutes.Set(out);
  return out;
}

void OverlayOsRoutesGone() {
  std::lock_guard<std::mutex> l(g_mu);
  // Every programmed prefix is marked as lacking its OS route, so the next restore reinstalls all
  // of them.
  for (auto& [p, v] : g_prefixOverlay) g_osPending.insert(p);
}

void OverlayOsRoutesRestore() {
  std::lock_guard<std::mutex> l(g_mu);
  RepairOsRoutesLocked();
}

// *internet is always written and is false on a miss. A miss returns kNoTunnel.
int32_t OverlayLookup(Ip4 dst, bool* internet) {
  std::optional<int32_t> v = overlayTree.Lookup(dst);
  *internet = false;
  if (!v) return kNoTunnel;
  if (*v & kInternetRouteBit) {
    *internet = true;
    return *v & ~kInternetRouteBit;
  }
  return *v;
}

bool OverlayClassify(corvanePacket& pkt) {
  const PacketView& v = pkt.goPkt;
  if (!v.HasNetwork()) {
    cntrIncrement(arc::pktNotIPPacket);
    return false;
  }
  Ip4 src = v.Src(), dst = v.Dst();
  if ((dst >> 24) >= 224 || (dst & 0xFF) == 255) {
    cntrIncrement(arc::pktIgnoredMultiCastPacket);
    return false;
  }
  // Counts by segments, so a packet carrying several segments adds more than one.
  cntrAdd(arc::pktCountOverlayInput, pkt.Segments());
  bool trace = debugMode.load(std::memory_order_relaxed);
  if (trace) LOG_DEBUG("Packet header  in overlayInput: ", Ip4ToString(src), " ", Ip4ToString(dst));
  std::optional<int32_t> hit = overlayTree.Lookup(dst);
  int32_t idx = kNoTunnel;
  if (hit) {
    idx = *hit;
    if (idx & kInternetRouteBit) {
      cntrIncrement(arc::pktCountInternetTraffic);
      idx &= ~kInternetRouteBit;
    }
    if (trace) {
      LOG_DEBUG("overlayInput: ", Ip4ToString(src), "->", Ip4ToString(dst), "is sent over tunnelidx:", idx);
    }
  } else {
    // A miss is counted as a drop but still returns true, so the encap stage receives the packet
    // with kNoTunnel.
    LOG_DEBUG("overlayInput: ", Ip4ToString(src), "->", Ip4ToString(dst), "has no tunnelidx:");
    cntrIncrement(arc::pktCountOverlayDropInvalidTunnel);
  }
  pkt.corvaneMeta.encrTunnelIndex = idx;
  pkt.corvaneMeta.vxlan = 0;
  return true;
}

// One per process: picks the tunnel of each outbound packet.
void overlayInput(StartBarrier& wg) {
  // Runs until receiveToSelf returns null. A packet that fails classification is dropped here when
  // pkt goes out of scope.
  while (PacketPtr pkt = receiveToSelf(kOverlayInput, wg)) {
    if (OverlayClassify(*pkt)) transferToNode(kCovxlanEncapInput, std::move(pkt));
  }
}

void initOverlayArc(StartBarrier& wg) {
  std::puts("init overlay");
  registerNode(kOverlayInput);
  setupArc(kOverlayInput, overlayInput, wg);
  // The tree and programming state start empty on each init; OS routes already installed are not
  // deleted here.
  overlayTree.Clear();
  std::lock_guard<std::mutex> l(g_mu);
  g_prefixOverlay.clear();
  g_osPending.clear();
}

}  // namespace dplane
