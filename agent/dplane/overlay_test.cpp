// Overlay routes over the fake TUN: lookups, duplicates, removal of covering prefixes with
// the fewest route operations, internet routes, canonical prefixes, the stage's drops,
// and the policy-group tree.
#include "dplane/overlay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dplane/flow_testutil.h"
#include "dplane/policy.h"
#include "dplane/tun.h"
#include "dplane/tun_fakes.h"
#include "dplane/underlay.h"

namespace dplane {
namespace {

using testing::CounterSnapshot;
using testing::Delta;
using testing::Ipv4Packet;
using testing::MakePacket;
using RouteOp = testing::FakeTun::RouteOp;

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tun.Install();
    CreateTunTap("172.16.50.1");
    // The fake's route table maps each prefix to an interface name, so expectations compare
    // against this name.
    ifName = TunIntfName.Get();
    tun.ClearRouteOps();
  }
  void TearDown() override {
    // Routes are removed while the interface still exists, and before DeleteTunTap.
    OverlayRemoveAll();
    EXPECT_EQ(overlayTree.Size(), 0u);
    DeleteTunTap();
    // Programming records an underlay entry per prefix (see LongestPrefixPicksTheTunnel); clearing
    // the map keeps those entries from reaching the next test.
    underlayMap.Clear();
  }
  // The tunnel index a packet to dst gets, or -1 when the stage drops it.
  int32_t Route(const char* dst) {
    PacketPtr p = MakePacket(Ipv4Packet("172.16.50.1", dst, kProtoUdp, 1000, 53));
    // A dropped packet gives -1 without reading encrTunnelIndex, which the header says is set only
    // on packets the stage passes.
    if (!OverlayClassify(*p)) return -1;
    return p->corvaneMeta.encrTunnelIndex;
  }
  std::vector<std::string> View() { return FetchOverlayRoutes(); }

  // Records each OS route add or delete as a RouteOp and keeps the resulting prefix-to-interface
  // table.
  testing::FakeTun tun;
  std::string ifName;
};

TEST_F(OverlayTest, LongestPrefixPicksTheTunnel) {
  EXPECT_EQ(OverlayProgram("10.0.0.0/8", 3, false), std::make_pair(true, false));
  EXPECT_EQ(OverlayProgram("10.1.0.0/16", 4, false), std::make_pair(true, false));
  auto before = CounterSnapshot();
  EXPECT_EQ(Route("10.1.2.3"), 4);
  EXPECT_EQ(Route("10.2.0.1"), 3);
  EXPECT_EQ(Route("11.0.0.1"), kNoTunnel);
  EXPECT_EQ(Delta(before, arc::pktCountOverlayInput), 3u);
  EXPECT_EQ(Delta(before, arc::pktCountOverlayDropInvalidTunnel), 1u);
  EXPECT_EQ(tun.Table(), (std::map<std::string, std::string>{{"10.0.0.0/8", ifName}, {"10.1.0.0/16", ifName}}));
  ASSERT_NE(underlayMap.Get("10.1.0.0/16"), nullptr);
  EXPECT_EQ(underlayMap.Get("10.1.0.0/16")->ResolvedGw, "172.16.50.1");
}

// A /32 inside a /8 of the same tunnel is skipped, giving (false, true), one duplicate count, no
// route operation and an unchanged view. The two later calls show the skip needs both a host route
// and the same tunnel.
TEST_F(OverlayTest, HostRouteCoveredBySameTunnelIsADuplicate) {
  OverlayProgram("10.0.0.0/8", 3, false);
  tun.ClearRouteOps();
  auto before = CounterSnapshot();
  EXPECT_EQ(OverlayProgram("10.1.2.3/32", 3, false), std::make_pair(false, true));
  EXPECT_EQ(Delta(before, arc::pktCountOSRouteProgramSkippedDuplicate), 1u);
  EXPECT_TRUE(tun.RouteOps().empty());
  EXPECT_EQ(View(), (std::vector<std::string>{"10.0.0.0/8:3"}));
  // Another tunnel, or a shorter prefix, is programmed.
  EXPECT_EQ(OverlayProgram("10.1.2.3/32", 4, false), std::make_pair(true, false));
  EXPECT_EQ(OverlayProgram("10.1.2.0/24", 3, false), std::make_pair(true, false));
}

TEST_F(OverlayTest, RemovingACoveringPrefixKeepsTheMoreSpecificOne) {
  OverlayProgram("10.0.0.0/8", 3, false);
  OverlayProgram("10.1.0.0/16", 4, false);
  OverlayProgram("192.168.0.0/16", 5, false);
  tun.ClearRouteOps();
  auto before = CounterSnapshot();
  EXPECT_TRUE(OverlayRemove("10.0.0.0/8"));
  EXPECT_EQ(Delta(before, arc::pktCountOverlayTreeChurned), 1u);
  EXPECT_EQ(View(), (std::vector<std::string>{"10.1.0.0/16:4", "192.168.0.0/16:5"}));
  EXPECT_EQ(Route("10.1.0.1"), 4);
  EXPECT_EQ(Route("10.2.0.1"), kNoTunnel);
  // One route operation: the removed prefix's own.
  EXPECT_EQ(tun.RouteOps(), (std::vector<RouteOp>{{"10.0.0.0/8", ifName, false}}));
  EXPECT_EQ(tun.Table(), (std::map<std::string, std::string>{{"10.1.0.0/16", ifName}, {"192.168.0.0/16", ifName}}));
  EXPECT_EQ(underlayMap.Get("10.0.0.0/8"), nullptr);
}

TEST_F(OverlayTest, RemovalRefusals) {
  OverlayProgram("10.0.0.0/8", 3, false);
  OverlayProgram("10.1.2.0/24", 3, false);
  tun.ClearRouteOps();
  struct Case {
    const char* cidr;
  } cases[] = {{""}, {"10.0.0.0/33"}, {"nonsense"}, {"11.0.0.0/8"}, {"10.1.0.0/16"}, {"0.0.0.0/0"}};
  for (const Case& c : cases) EXPECT_FALSE(OverlayRemove(c.cidr)) << c.cidr;
  // 10.1.0.0/16 is covered by 10.0.0.0/8 but not programmed: nothing inside it is lost.
  EXPECT_EQ(View(), (std::vector<std::string>{"10.0.0.0/8:3", "10.1.2.0/24:3"}));
  // No refusal touches the OS routes.
  EXPECT_TRUE(tun.RouteOps().empty());
}

TEST_F(OverlayTest, InternetRoutesKeepTheirBit) {
  OverlayProgram("0.0.0.0/0", 2, false);
  OverlayProgram("0.0.0.0/1", 5, true);
  OverlayProgram("128.0.0.0/1", 5, true);
  EXPECT_EQ(View(), (std::vector<std::string>{"0.0.0.0/0:2", "0.0.0.0/1:1073741829", "128.0.0.0/1:1073741829"}));
  auto before = CounterSnapshot();
  EXPECT_EQ(Route("8.8.8.8"), 5);
  EXPECT_EQ(Delta(before, arc::pktCountInternetTraffic), 1u);
  EXPECT_TRUE(OverlayRemove("0.0.0.0/0"));
  EXPECT_EQ(View(), (std::vector<std::string>{"0.0.0.0/1:1073741829", "128.0.0.0/1:1073741829"}));
  EXPECT_EQ(Route("200.1.1.1"), 5);
  EXPECT_EQ(Delta(before, arc::pktCountInternetTraffic), 2u);
}

// A second program of the same prefix replaces its value (7 becomes 8) and adds the OS route
// again: two route operations. Only one removal succeeds, because the first takes the prefix out.
TEST_F(OverlayTest, ProgrammingTwiceRunsTheRouteTwice) {
  EXPECT_EQ(OverlayProgram("10.20.0.0/16", 7, false), std::make_pair(true, false));
  EXPECT_EQ(OverlayProgram("10.20.0.0/16", 8, false), std::make_pair(true, false));
  EXPECT_EQ(View(), (std::vector<std::string>{"10.20.0.0/16:8"}));
  EXPECT_EQ(tun.RouteOps().size(), 2u);
  EXPECT_TRUE(OverlayRemove("10.20.0.0/16"));
  EXPECT_FALSE(OverlayRemove("10.20.0.0/16"));
}

TEST_F(OverlayTest, PrefixesAreCanonical) {
  EXPECT_EQ(OverlayProgram("10.20.3.4/16", 7, false), std::make_pair(true, false));
  EXPECT_EQ(View(), (std::vector<std::string>{"10.20.0.0/16:7"}));
  EXPECT_EQ(tun.Table().count("10.20.0.0/16"), 1u);
  // Removal by either spelling finds it, and a later removal of a covering prefix cannot
  // bring it back.
  EXPECT_TRUE(OverlayRemove("10.20.9.9/16"));
  EXPECT_TRUE(View().empty());
  OverlayProgram("10.0.0.0/8", 1, false);
  OverlayRemove("10.0.0.0/8");
  EXPECT_TRUE(View().empty());
  EXPECT_TRUE(tun.Table().empty());
}

// Even with a default route, two multicast addresses, the all-ones broadcast and an address ending
// in .255 are dropped. They are counted as ignored multicast and never as overlay input, so they
// are dropped before that counter. The neighbouring .254 address is routed to tunnel 1.
TEST_F(OverlayTest, StageDropsMulticastAndBroadcast) {
  OverlayProgram("0.0.0.0/0", 1, false);
  auto before = CounterSnapshot();
  for (const char* dst : {"224.0.0.251", "239.255.255.250", "255.255.255.255", "192.168.1.255"})
    EXPECT_EQ(Route(dst), -1) << dst;
  EXPECT_EQ(Delta(before, arc::pktIgnoredMultiCastPacket), 4u);
  EXPECT_EQ(Delta(before, arc::pktCountOverlayInput), 0u);
  EXPECT_EQ(Route("192.168.1.254"), 1);
}

TEST_F(OverlayTest, OsRouteFailures) {
  tun.AddForeignRoute("10.9.0.0/16");
  auto before = CounterSnapshot();
  EXPECT_EQ(OverlayProgram("10.9.0.0/16", 2, false), std::make_pair(false, false));
  EXPECT_EQ(Delta(before, arc::pktCountOSRouteAddFail), 1u);
  EXPECT_EQ(Delta(before, arc::pktCountOSRouteProgrammed), 1u);
  EXPECT_EQ(Route("10.9.1.1"), 2) << "the tree entry steers packets even without the OS route";
  EXPECT_EQ(tun.Table().at("10.9.0.0/16"), "eth0") << "someone else's route is left alone";
  EXPECT_EQ(OverlayProgram("300.1.0.0/16", 2, false), std::make_pair(false, false));
  EXPECT_EQ(Delta(before, arc::pktCountOSRouteProgramSkippedCIDRFail), 1u);
  EXPECT_EQ(OverlayProgram("", 2, false), std::make_pair(false, false));
}

TEST_F(OverlayTest, RoutesWithoutTunAreInstalledLater) {
  DeleteTunTap();
  auto before = CounterSnapshot();
  EXPECT_EQ(OverlayProgram("10.0.0.0/8", 3, false), std::make_pair(false, false));
  EXPECT_EQ(OverlayProgram("10.5.0.0/16", 4, false), std::make_pair(false, false));
  EXPECT_EQ(Delta(before, arc::pktCountOSRouteProgramFailMissingTAP), 2u);
  EXPECT_EQ(Route("10.5.0.1"), 4);
  CreateTunTap("172.16.50.1");
  // The recreated interface's name is read again, because the restored OS route must point at it.
  std::string name = TunIntfName.Get();
  tun.ClearRouteOps();
  // The next removal leaves the remaining prefix routed into the new interface.
  EXPECT_FALSE(OverlayRemove("10.0.0.0/8")) << "its OS route was never installed";
  EXPECT_EQ(tun.Table(), (std::map<std::string, std::string>{{"10.5.0.0/16", name}}));
}

TEST_F(OverlayTest, RemoveAllCostsOneOperationPerRoute) {
  // The /8 covers every one of the 300 /24s programmed after it, so RemoveAll can be checked to
  // cost exactly 301 operations, with nothing re-added for the more specific prefixes.
  constexpr int kRoutes = 300;
  OverlayProgram("10.0.0.0/8", 1, false);
  for (int i = 0; i < kRoutes; ++i) {
    OverlayProgram("10." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ".0/24", 2 + i % 5, false);
  }
  tun.ClearRouteOps();
  OverlayRemoveAll();
  EXPECT_EQ(tun.RouteOps().size(), static_cast<size_t>(kRoutes + 1));
  EXPECT_TRUE(tun.Table().empty());
  EXPECT_TRUE(View().empty());
}

// Programming and removal while the stage looks destinations up (run under TSan).
TEST_F(OverlayTest, ConcurrentProgrammingAndLookups) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    PacketPtr p = MakePacket(Ipv4Packet("172.16.50.1", "10.1.2.3", kProtoUdp, 1, 2));
    while (!stop) {
      OverlayClassify(*p);
      int32_t idx = p->corvaneMeta.encrTunnelIndex;
      EXPECT_TRUE(idx == kNoTunnel || idx == 3 || idx == 4) << idx;
    }
  });
  for (int i = 0; i < 200; ++i) {
    OverlayProgram("10.0.0.0/8", 3, false);
    OverlayProgram("10.1.0.0/16", 4, false);
    OverlayRemove("10.0.0.0/8");
    OverlayRemove("10.1.0.0/16");
    FetchOverlayRoutes();
  }
  // The reader is joined before the test returns, so no lookup overlaps TearDown's removal and
  // interface deletion.
  stop = true;
  reader.join();
}

TEST(PolicyGroups, ProgramSkipAndRemove) {
  PgiProgram("10.0.0.0/8", 100);
  PgiProgram("10.1.0.0/16", 100);  // covered by the same value: skipped
  PgiProgram("10.2.0.0/16", 200);
  PgiProgram("bad", 1);
  PgiProgram("", 1);
  EXPECT_EQ(pgiTree.Size(), 2u);
  EXPECT_EQ(pgiTree.Lookup(0x0A020304), 200);
  EXPECT_EQ(pgiTree.Lookup(0x0A010101), 100);
  PgiRemove("11.0.0.0/8");  // unseen
  EXPECT_EQ(pgiTree.Size(), 2u);
  PgiRemove("10.0.0.0/8");  // with everything inside it
  EXPECT_EQ(pgiTree.Size(), 0u);
}

}  // namespace
}  // namespace dplane
