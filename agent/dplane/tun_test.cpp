// The TUN interface over the fake system calls: creation and its idempotence, replacement,
// route refusals, and the reader feeding "ethernetInput" until the interface is deleted.
#include "dplane/tun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>

#include "dplane/cea_info.h"
#include "dplane/flow_testutil.h"
#include "dplane/overlay.h"
#include "dplane/tun_fakes.h"
#include "dplane/underlay.h"
#include "util/log.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using namespace std::chrono_literals;
using testing::CounterSnapshot;
using testing::Delta;
using testing::Ipv4Packet;

template <typename F>
bool Eventually(F f) {
  return util::testing::WaitUntil(f);
}

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tun.Install();
    CeaInfo.SetState(kStateRegistered);
  }
  void TearDown() override {
    DeleteTunTap();
    StopPacketArcs();
    underlayMap.Clear();
    SetTunReaderQueues(readerQueues);
  }
  const int readerQueues = TunReaderQueues();
  // The TUN reader feeding an "ethernetInput" queue that the test drains itself.
  void StartReader(StartBarrier& wg) {
    wg.Reset(1);
    initDeviceArc(wg);
    registerNode(kEthernetInput);
    setupArc(kEthernetInput, nullptr, wg);
  }
  testing::FakeTun tun;
};

TEST_F(TunTest, CreatingTwiceWithTheSameAddressChangesNothing) {
  CreateTunTap("172.16.50.1");
  std::string name = TunIntfName.Get();
  EXPECT_EQ(CeaInfo.State(), kStateReady);
  CeaInfo.SetState(kStateRegistered);
  CreateTunTap("172.16.50.1");
  EXPECT_EQ(CeaInfo.State(), kStateReady);
  EXPECT_EQ(tun.Opened(), 1);
  EXPECT_EQ(tun.Configured(), (std::vector<std::string>{name + " 172.16.50.1 1300"}));
  EXPECT_TRUE(etunInited);
  auto rec = OsTun();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->mtu, kTunMtu);
  EXPECT_EQ(rec->srcTepS, "172.16.50.1");
  EXPECT_EQ(rec->remTep, rec->srcTep);
  EXPECT_EQ(rec->etun.instance, kTunInstance);
  EXPECT_EQ(TunIntfIdx.load(), rec->ifNdx);
  EXPECT_NE(rec->String().find("mtu=1300 secTeps=172.16.50.1"), std::string::npos) << rec->String();
}

TEST_F(TunTest, ANewAddressReplacesTheInterface) {
  CreateTunTap("172.16.50.1");
  std::string first = TunIntfName.Get();
  CreateTunTap("172.16.60.1");
  std::string second = TunIntfName.Get();
  EXPECT_NE(first, second);
  EXPECT_FALSE(tun.LinkUp(first));
  EXPECT_TRUE(tun.LinkUp(second));
  EXPECT_EQ(tun.Opened(), 2);
  EXPECT_EQ(OsTun()->srcTepS, "172.16.60.1");
  DeleteTunTap();
  EXPECT_FALSE(tun.LinkUp(second));
  EXPECT_FALSE(OsTun());
  EXPECT_EQ(TunIntfName.Get(), second) << "the shown name stays";
  EXPECT_EQ(CeaInfo.State(), kStateReady) << "deletion leaves the agent record alone";
}

TEST_F(TunTest, FailedCreationLeavesTheStateAlone) {
  tun.FailOpen(true);
  CreateTunTap("172.16.50.1");
  EXPECT_FALSE(etunInited);
  EXPECT_FALSE(OsTun());
  EXPECT_EQ(CeaInfo.State(), kStateRegistered);
}

TEST_F(TunTest, RouteRefusals) {
  auto before = CounterSnapshot();
  EXPECT_FALSE(osRouteProgram("10.0.0.0/8", true));
  EXPECT_EQ(Delta(before, arc::pktCountOSRouteProgramFailMissingTAP), 1u);
  CreateTunTap("172.16.50.1");
  EXPECT_FALSE(osRouteProgram("10.0.0.0/33", true));
  EXPECT_EQ(Delta(before, arc::pktCountOSRouteProgramSkippedCIDRFail), 1u);
  EXPECT_FALSE(osRouteProgram("10.0.0.0/8", false));
  EXPECT_EQ(Delta(before, arc::pktCountOSRouteDelFail), 1u);
  EXPECT_TRUE(osRouteProgram("10.0.0.0/8", true));
  EXPECT_EQ(underlayMap.Get("10.0.0.0/8")->IpdstStr, "10.0.0.0/8");
  EXPECT_TRUE(osRouteProgram("10.0.0.0/8", false));
  EXPECT_EQ(underlayMap.Get("10.0.0.0/8"), nullptr);
}

TEST_F(TunTest, ReaderFeedsEthernetInputUntilDeleted) {
  StartBarrier wg;
  StartReader(wg);
  CreateTunTap("172.16.50.1");
  int fd = 3;  // the fake's first device
  ASSERT_TRUE(tun.WaitReads(fd, 1));

  auto before = CounterSnapshot();
  auto pkt = Ipv4Packet("172.16.50.1", "10.1.2.3", kProtoTcp, 40000, 443, 200);
  tun.Inject(fd, pkt);
  PacketPtr got = receiveToSelf(kEthernetInput, wg);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Len(), pkt.size());
  EXPECT_EQ(std::vector<uint8_t>(got->Data(), got->Data() + got->Len()), pkt);
  EXPECT_EQ(got->Offset(), kHeadroom);
  EXPECT_TRUE(got->goPkt.HasTcp());
  EXPECT_GE(Delta(before, arc::pktCountTunTap), 1u);

  DeleteTunTap();
  // The deletion waits a while for the reader to let go, not for ever: on a busy machine
  // the device may close just after it.
  EXPECT_TRUE(Eventually([&] { return tun.Closed(fd); })) << "the reader let go of the device";
  uint64_t reads = cntrValue(arc::pktCountTunTap);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cntrValue(arc::pktCountTunTap), reads) << "no reads while the interface is down";

  // The reader picks up the next interface.
  CreateTunTap("172.16.50.1");
  ASSERT_TRUE(tun.WaitReads(4, 1));
  tun.Inject(4, pkt);
  EXPECT_NE(receiveToSelf(kEthernetInput, wg), nullptr);
}

// A device of several queues: every queue has its reader, the packets of each queue reach
// "ethernetInput" in the order the queue gave them, and deleting the interface ends the reads
// of all queues and closes every descriptor.
TEST_F(TunTest, EveryQueueIsReadInOrderUntilDeleted) {
  constexpr int kQueues = 3, kPerQueue = 40;
  SetTunReaderQueues(kQueues);
  tun.SetQueues(kQueues);
  StartBarrier wg;
  StartReader(wg);
  CreateTunTap("172.16.50.1");
  auto dev = OsTunDevice();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->Queues(), kQueues);
  dev.reset();
  for (int q = 0; q < kQueues; ++q) ASSERT_TRUE(tun.WaitReads(3 + q, 1)) << "queue " << q << " has no reader";

  // Queue q carries the flow of source port 1000 q; the packets of a flow number themselves in
  // their destination port.
  for (int i = 0; i < kPerQueue; ++i) {
    for (int q = 0; q < kQueues; ++q) {
      tun.Inject(3 + q, Ipv4Packet("172.16.50.1", "10.1.2.3", kProtoUdp, static_cast<uint16_t>(1000 * q),
                                   static_cast<uint16_t>(i), 20));
    }
  }
  std::vector<int> next(kQueues, 0);
  for (int got = 0; got < kQueues * kPerQueue; ++got) {
    PacketPtr p = receiveToSelf(kEthernetInput, wg);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->goPkt.HasUdp());
    const int q = p->goPkt.SrcPort() / 1000;
    ASSERT_LT(q, kQueues);
    EXPECT_EQ(p->goPkt.DstPort(), next[q]) << "queue " << q << " out of order";
    next[q] = p->goPkt.DstPort() + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kQueues, kPerQueue));

  DeleteTunTap();
  for (int q = 0; q < kQueues; ++q) EXPECT_TRUE(tun.Closed(3 + q)) << "queue " << q;
  std::vector<int> reads;
  for (int q = 0; q < kQueues; ++q) reads.push_back(tun.Reads(3 + q));
  std::this_thread::sleep_for(100ms);
  for (int q = 0; q < kQueues; ++q) EXPECT_EQ(tun.Reads(3 + q), reads[q]) << "queue " << q << " still read";
}

// An interface deleted behind the agent's back fails every read at once: the reader backs
// off instead of spinning (and logging) at full speed, and takes the next interface.
TEST_F(TunTest, VanishedDeviceIsNotReadInAHotLoop) {
  std::atomic<int> readErrors{0};
  util::log::InstallSink([&](std::string_view line) {
    if (line.find("Error in packet read") != std::string_view::npos) ++readErrors;
  });
  StartBarrier wg;
  StartReader(wg);
  CreateTunTap("172.16.50.1");
  const int fd = 3;
  ASSERT_TRUE(tun.WaitReads(fd, 1));
  const auto vanished = std::chrono::steady_clock::now();
  tun.Vanish(fd);
  std::this_thread::sleep_for(600ms);
  // Backing off from 1 ms and doubling up to 1 s: about ten reads in the first second and one
  // a second after that (a busy machine may wake the test late), not hundreds of thousands.
  const int reads = tun.Reads(fd);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - vanished);
  EXPECT_LE(reads, 20 + waited.count()) << "in " << waited.count() << " s";
  // Yet it keeps trying.
  EXPECT_TRUE(Eventually([&] { return tun.Reads(fd) >= 3; }));
  EXPECT_LE(readErrors.load(), 5);
  util::log::InstallSink(nullptr);

  DeleteTunTap();
  EXPECT_TRUE(Eventually([&] { return tun.Closed(fd); }));
  CreateTunTap("172.16.50.1");
  ASSERT_TRUE(tun.WaitReads(4, 1));
  auto pkt = Ipv4Packet("172.16.50.1", "10.1.2.3", kProtoTcp, 40000, 443, 200);
  tun.Inject(4, pkt);
  EXPECT_NE(receiveToSelf(kEthernetInput, wg), nullptr);
}

// An interface deleted under a session is made again with its address and overlay routes,
// and the reader moves to it; one that cannot be made again is reported lost after a few
// tries and tried again now and then. A look-up that gets no answer (the process out of
// descriptors) is no sign that the interface is gone.
TEST_F(TunTest, VanishedInterfaceIsMadeAgain) {
  EXPECT_EQ(TunCheck(), TunHealth::kNone);
  StartBarrier wg;
  StartReader(wg);
  CreateTunTap("172.16.50.1");
  ASSERT_TRUE(OverlayProgram("10.20.0.0/16", 7, false).first);
  EXPECT_EQ(TunCheck(), TunHealth::kUp);
  ASSERT_TRUE(tun.WaitReads(3, 1));
  auto before = CounterSnapshot();

  tun.FailLookup(true);
  for (int i = 0; i < kTunRecreateTries + 1; ++i) EXPECT_EQ(TunCheck(), TunHealth::kUnchecked) << i;
  tun.FailLookup(false);
  EXPECT_FALSE(tun.Closed(3));
  EXPECT_EQ(tun.Opened(), 1);
  EXPECT_EQ(TunCheck(), TunHealth::kUp);
  EXPECT_EQ(tun.Table(), (std::map<std::string, std::string>{{"10.20.0.0/16", "utun3"}}));

  tun.Vanish(3);
  EXPECT_EQ(TunCheck(), TunHealth::kRecreated);
  EXPECT_TRUE(Eventually([&] { return tun.Closed(3); }));
  EXPECT_EQ(tun.Table(), (std::map<std::string, std::string>{{"10.20.0.0/16", "utun4"}}));
  EXPECT_EQ(tun.Configured().back(), "utun4 172.16.50.1 1300");
  EXPECT_EQ(TunIntfName.Get(), "utun4");
  EXPECT_EQ(CeaInfo.State(), kStateReady);
  EXPECT_EQ(Delta(before, arc::pktCountTunTapRecreated), 1u);
  EXPECT_EQ(TunCheck(), TunHealth::kUp);
  ASSERT_TRUE(tun.WaitReads(4, 1));
  tun.Inject(4, Ipv4Packet("172.16.50.1", "10.20.1.2", kProtoTcp, 40000, 443, 200));
  EXPECT_NE(receiveToSelf(kEthernetInput, wg), nullptr);

  tun.Vanish(4);
  tun.FailOpen(true);
  EXPECT_EQ(TunCheck(), TunHealth::kRetrying);
  EXPECT_EQ(TunCheck(), TunHealth::kRetrying);
  EXPECT_EQ(TunCheck(), TunHealth::kLost);
  for (int i = 1; i < kTunLostRetryEvery; ++i) EXPECT_EQ(TunCheck(), TunHealth::kLost) << i;
  EXPECT_EQ(Delta(before, arc::pktCountTunTapRecreateFailed), static_cast<uint64_t>(kTunRecreateTries));
  EXPECT_FALSE(OsTun());
  // Given up, it is tried again every kTunLostRetryEvery checks, until it can be made.
  EXPECT_EQ(TunCheck(), TunHealth::kLost);
  EXPECT_EQ(Delta(before, arc::pktCountTunTapRecreateFailed), static_cast<uint64_t>(kTunRecreateTries) + 1);
  tun.FailOpen(false);
  for (int i = 1; i < kTunLostRetryEvery; ++i) EXPECT_EQ(TunCheck(), TunHealth::kLost) << i;
  EXPECT_EQ(TunCheck(), TunHealth::kRecreated);
  EXPECT_EQ(tun.Table(), (std::map<std::string, std::string>{{"10.20.0.0/16", "utun5"}}));
  EXPECT_EQ(TunCheck(), TunHealth::kUp);
  // The next session's interface starts afresh.
  DeleteTunTap();
  CreateTunTap("172.16.50.1");
  EXPECT_EQ(TunCheck(), TunHealth::kUp);
  OverlayRemove("10.20.0.0/16");
  DeleteTunTap();
  EXPECT_EQ(TunCheck(), TunHealth::kNone);
}

// An interface set down or stripped of its address (and so of its routes) is configured
// again with its overlay routes; one that cannot be is reported lost after a few tries and
// tried again now and then.
TEST_F(TunTest, InterfaceDownOrWithoutItsAddressIsConfiguredAgain) {
  CreateTunTap("172.16.50.1");
  ASSERT_TRUE(OverlayProgram("10.20.0.0/16", 7, false).first);
  ASSERT_TRUE(OverlayProgram("10.30.0.0/16", 7, false).first);
  const std::map<std::string, std::string> routes = {{"10.20.0.0/16", "utun3"}, {"10.30.0.0/16", "utun3"}};
  EXPECT_EQ(TunCheck(), TunHealth::kUp);
  EXPECT_EQ(tun.Table(), routes);

  tun.Unconfigure("utun3");
  EXPECT_EQ(TunCheck(), TunHealth::kRestored);
  EXPECT_EQ(tun.Configured().back(), "utun3 172.16.50.1 1300");
  EXPECT_EQ(tun.Table(), routes);
  EXPECT_FALSE(tun.Closed(3)) << "the device itself stays";
  EXPECT_EQ(TunCheck(), TunHealth::kUp);

  tun.Unconfigure("utun3");
  tun.FailConfigure(true);
  for (int i = 1; i < kTunRecreateTries; ++i) EXPECT_EQ(TunCheck(), TunHealth::kRetrying) << i;
  EXPECT_EQ(TunCheck(), TunHealth::kLost);
  const size_t tries = tun.Configured().size();
  tun.FailConfigure(false);
  for (int i = 1; i < kTunLostRetryEvery; ++i) EXPECT_EQ(TunCheck(), TunHealth::kLost) << i;
  EXPECT_EQ(tun.Configured().size(), tries) << "no attempt for a while after giving up";
  EXPECT_EQ(TunCheck(), TunHealth::kRestored);
  EXPECT_EQ(tun.Table(), routes);
  EXPECT_EQ(TunCheck(), TunHealth::kUp);
  // The next session's interface starts afresh.
  DeleteTunTap();
  CreateTunTap("172.16.50.1");
  EXPECT_EQ(TunCheck(), TunHealth::kUp);
  OverlayRemove("10.20.0.0/16");
  OverlayRemove("10.30.0.0/16");
  DeleteTunTap();
}

// The whole pipeline built as at start-up: a packet from the TUN crosses every stage up to
// the tunnel stage, which finds no tunnel for it.
TEST_F(TunTest, PacketCrossesTheStages) {
  InitPacketArcs();
  EXPECT_EQ(dplaneArcsSetup.load(), 1);
  OverlayProgram("10.0.0.0/8", 77, false);
  CreateTunTap("172.16.50.1");
  ASSERT_TRUE(tun.WaitReads(3, 1));
  auto before = CounterSnapshot();
  tun.Inject(3, Ipv4Packet("172.16.50.1", "10.1.2.3", kProtoUdp, 40000, 53, 10));
  EXPECT_TRUE(Eventually([&] { return Delta(before, arc::pktCountCovxlanInput) == 1; }));
  EXPECT_EQ(Delta(before, arc::pktCountEthernetInput), 1u);
  EXPECT_EQ(Delta(before, arc::pktCountNewFlowCreated), 1u);
  EXPECT_EQ(Delta(before, arc::pktCountOverlayInput), 1u);
  OverlayRemoveAll();
}

}  // namespace
}  // namespace dplane
