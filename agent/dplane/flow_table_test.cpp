// The flow table: key, both directions in one entry, a full table, fragments, the ager's
// 90 s boundary on an injected clock, the view, and the stage's hand-over.
#include "dplane/flow_table.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "dplane/flow_testutil.h"

namespace dplane {
namespace {

using namespace std::chrono_literals;
using testing::CounterSnapshot;
using testing::Delta;
using testing::Ipv4Packet;
using testing::MakePacket;

// Checks the flow accounting path against a fake clock that the fixture installs in place of the
// real one, so ageing can be stepped exactly. Each test starts from an empty table with the arcs
// marked as set up, feeds packets through Account or the flow stage, and reads the result back
// through the counters, FlowCount and the FetchFlowAll view. The fake time lives in one atomic
// shared by all tests and by the stage thread. TearDown empties the table and restores the real
// clock before stopping the arcs, so a later test never sees stale entries or a frozen time.
std::atomic<int64_t> g_fakeNs{0};
FlowTime FakeNow() { return FlowTime(std::chrono::nanoseconds(g_fakeNs.load())); }
void Advance(std::chrono::nanoseconds d) { g_fakeNs += d.count(); }

class FlowTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clock starts at a fixed non-zero instant, so every test sees the same timestamps
    // and none of them is zero.
    g_fakeNs = std::chrono::nanoseconds(1'800'000'000s).count();
    SetFlowClock(&FakeNow);
    // FlowAccount drops every packet while this is not 1, as NotSetUpDropsEverything shows, so it
    // must be set before any packet is accounted.
    dplaneArcsSetup = 1;
    // An age limit of 0 is used throughout to empty the table, so each test starts without entries
    // left by another.
    CleanupOldFlows(0);
  }
  void TearDown() override {
    CleanupOldFlows(0);
    SetFlowClock(nullptr);
    dplaneArcsSetup = 0;
    // Stops the stages that StageForwardsOnlyOutboundPackets starts; the other tests start none.
    StopPacketArcs();
  }
  // Accounts one packet; returns whether it goes on and its flowid.
  std::pair<bool, uint64_t> Account(const testing::Bytes& b, bool copy = false) {
    PacketPtr p = MakePacket(b, copy);
    bool on = FlowAccount(*p);
    // The flowid is read after FlowAccount has filled it in, and it is kNoFlow when no slot could
    // be taken.
    return {on, p->corvaneMeta.flowid};
  }
};

TEST_F(FlowTableTest, KeyIsTheSameInBothDirections) {
  PacketPtr q = MakePacket(Ipv4Packet("192.168.1.5", "10.0.0.1", kProtoUdp, 53, 40000));
  PacketPtr r = MakePacket(Ipv4Packet("10.0.0.1", "192.168.1.5", kProtoUdp, 40000, 53));
  FlowKey want = {10, 0, 0, 1, 192, 168, 1, 5, 17, 0x9C, 0x40, 0x00, 0x35, 0, 0, 0};
  EXPECT_EQ(MakeFlowKey(q->goPkt), want);
  EXPECT_EQ(MakeFlowKey(r->goPkt), want);

  PacketPtr icmp = MakePacket(Ipv4Packet("10.0.0.2", "10.0.0.1", kProtoIcmp));
  FlowKey k = MakeFlowKey(icmp->goPkt);
  EXPECT_EQ(k[8], kProtoIcmp);
  EXPECT_EQ(k[0], 10);
  EXPECT_EQ(k[3], 1);  // lower address first
  // ICMP has no ports, so everything after the protocol byte stays zero.
  for (int i = 9; i < 16; ++i) EXPECT_EQ(k[i], 0) << i;
}

TEST_F(FlowTableTest, ReplyCountsInTheSameEntry) {
  auto before = CounterSnapshot();
  auto out = Account(Ipv4Packet("10.0.0.5", "10.9.9.9", kProtoTcp, 50000, 443, 100));
  // The reply is sent as an accounting copy. It must land in the same entry as the outbound packet
  // and end in the flow stage instead of going on.
  auto in = Account(Ipv4Packet("10.9.9.9", "10.0.0.5", kProtoTcp, 443, 50000), /*copy=*/true);
  EXPECT_TRUE(out.first);
  EXPECT_FALSE(in.first) << "accounting copies end in the flow stage";
  EXPECT_EQ(out.second, in.second);
  auto rows = FetchFlowAll("");
  ASSERT_EQ(rows.size(), 1u);
  // The row keeps the addresses and ports of the packet that created the entry, not those of the
  // reply.
  EXPECT_EQ(rows[0].SrcCidr, "10.0.0.5");
  EXPECT_EQ(rows[0].DstCidr, "10.9.9.9");
  EXPECT_EQ(rows[0].SrcPort, 50000);
  EXPECT_EQ(rows[0].DstPort, 443);
  EXPECT_EQ(rows[0].Protocol, kProtoTcp);
  EXPECT_EQ(rows[0].OutPackets, 1u);
  EXPECT_EQ(rows[0].InPackets, 1u);
  EXPECT_FALSE(rows[0].FlowComplete);
  EXPECT_EQ(FlowEntriesRest.Get().size(), 1u);
  // Both packets enter the table, but only the copy counts as incoming, and only the first packet
  // creates an entry; the reply is an ID hit.
  EXPECT_EQ(Delta(before, arc::pktCountFlowTableInput), 2u);
  EXPECT_EQ(Delta(before, arc::pktCountIncomingFlow), 1u);
  EXPECT_EQ(Delta(before, arc::pktCountNewFlowCreated), 1u);
  EXPECT_EQ(Delta(before, arc::pktCountExistingFlowIDHIT), 1u);
}

TEST_F(FlowTableTest, FullTableStillPassesPackets) {
  for (size_t i = 0; i < kFlowTableSize; ++i) {
    // Source port 1 + i gives each flow a distinct key, so flow i takes slot i.
    auto r = Account(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoUdp, static_cast<uint16_t>(1 + i), 53));
    ASSERT_EQ(r.second, i) << "the lowest free slot is taken";
  }
  EXPECT_EQ(FlowCount(), kFlowTableSize);
  auto before = CounterSnapshot();
  // A new key in a full table gets no slot and still passes, with flowid kNoFlow and a counter for
  // the shortage.
  auto r = Account(Ipv4Packet("10.0.0.1", "10.0.0.3", kProtoUdp, 1, 53));
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, kNoFlow);
  EXPECT_EQ(Delta(before, arc::pktCountNoFreeFlowEntries), 1u);
  EXPECT_EQ(Delta(before, arc::pktCountNewFlowCreated), 0u);
  // An existing flow is still found and counted.
  EXPECT_EQ(Account(Ipv4Packet("10.0.0.2", "10.0.0.1", kProtoUdp, 53, 100)).second, 99u);

  // Freeing slots makes the lowest one available again.
  Advance(100s);
  // Source port 7001 is the key of slot 7000. Accounting it after the 100 s jump refreshes only
  // that entry, so the 90 s clean-up removes every other one.
  Account(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoUdp, 1 + 7000, 53));  // keeps slot 7000 busy
  CleanupOldFlows(90);
  EXPECT_EQ(FlowCount(), 1u);
  // Slot 0 is free again and is the lowest, so the next new flow takes it.
  EXPECT_EQ(Account(Ipv4Packet("10.0.0.1", "10.0.0.3", kProtoUdp, 1, 53)).second, 0u);
}

TEST_F(FlowTableTest, LaterFragmentsSkipTheTable) {
  Tins::IP ip("10.0.0.2", "10.0.0.1");
  // A non-zero fragment offset (185 × 8 = 1480 bytes) marks a later fragment that carries no
  // transport header. Such a packet passes and is counted as a fragment, but it makes no entry.
  ip.fragment_offset(185);
  ip.protocol(kProtoUdp);
  ip /= Tins::RawPDU(testing::Bytes(40, 1));
  auto before = CounterSnapshot();
  auto r = Account(ip.serialize());
  EXPECT_TRUE(r.first);
  EXPECT_EQ(Delta(before, arc::pktCountIPFragments), 1u);
  EXPECT_EQ(FlowCount(), 0u);
}

TEST_F(FlowTableTest, NotSetUpDropsEverything) {
  // Cleared after SetUp on purpose; TearDown resets it in any case.
  dplaneArcsSetup = 0;
  auto before = CounterSnapshot();
  EXPECT_FALSE(Account(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoTcp, 1, 2)).first);
  EXPECT_EQ(Delta(before, arc::pktDroppedArcNotSetup), 1u);
  EXPECT_EQ(Delta(before, arc::pktCountFlowTableInput), 0u);
  EXPECT_EQ(FlowCount(), 0u);
}

// The cases pin the cut between 90 499 ms and 90 500 ms. An entry idle up to 90.499 s survives a
// clean-up at kFlowTimeoutSeconds, and from 90.5 s on it is removed and counted as timed out.
TEST_F(FlowTableTest, AgerBoundaryAtNinetySeconds) {
  struct Case {
    std::chrono::milliseconds idle;
    bool survives;
  } cases[] = {{0ms, true},       {90'000ms, true},  {90'400ms, true},    {90'499ms, true},
               {90'500ms, false}, {90'600ms, false}, {3'600'000ms, false}};
  for (const Case& c : cases) {
    // Each case starts from an empty table, so the single new entry is the only one the clean-up
    // can see.
    CleanupOldFlows(0);
    Account(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoTcp, 1, 2));
    Advance(c.idle);
    auto before = CounterSnapshot();
    CleanupOldFlows(kFlowTimeoutSeconds);
    EXPECT_EQ(FlowCount(), c.survives ? 1u : 0u) << c.idle.count() << " ms";
    EXPECT_EQ(Delta(before, arc::pktCountFlowEntryTimedOut), c.survives ? 0u : 1u);
  }
  // A packet refreshes the entry.
  CleanupOldFlows(0);
  Account(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoTcp, 1, 2));
  Advance(80s);
  // The reply arrives 80 s after the first packet. Because it refreshes the entry, at 160 s the
  // entry has been idle only 80 s and survives.
  Account(Ipv4Packet("10.0.0.2", "10.0.0.1", kProtoTcp, 2, 1), true);
  Advance(80s);
  CleanupOldFlows(kFlowTimeoutSeconds);
  EXPECT_EQ(FlowCount(), 1u);
  auto rows = FetchFlowAll("");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].LastActiveSeconds, 80u);
}

TEST_F(FlowTableTest, ViewFilterAndTimeLayout) {
  Account(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoTcp, 1, 2));
  Account(Ipv4Packet("10.0.0.3", "10.0.0.1", kProtoUdp, 3, 4));
  Account(Ipv4Packet("10.0.0.4", "10.0.0.5", kProtoUdp, 5, 6));
  EXPECT_EQ(FetchFlowAll("").size(), 3u);
  EXPECT_EQ(FetchFlowAll("10.0.0.1").size(), 2u);
  EXPECT_EQ(FetchFlowAll("10.0.0.5").size(), 1u);
  EXPECT_EQ(FetchFlowAll("10.0.0.9").size(), 0u);

  auto at = [](int mon, int day, int h, int m, int s) {
    std::tm tm{};
    // tm_year counts from 1900; the year does not show up in the formatted text.
    tm.tm_year = 126, tm.tm_mon = mon - 1, tm.tm_mday = day, tm.tm_hour = h, tm.tm_min = m, tm.tm_sec = s;
    // -1 lets mktime decide on daylight saving, so the local hour stays as written.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  // The format is day/month, then the hour on a 12-hour clock, then minutes and seconds with no
  // leading zeros, then AM or PM. Hour 0 is shown as 12 AM and hour 12 as 12 PM.
  EXPECT_EQ(FormatFlowTime(at(3, 7, 9, 5, 0)), "7/3 9:5:0 AM");
  EXPECT_EQ(FormatFlowTime(at(12, 31, 0, 0, 9)), "31/12 12:0:9 AM");
  EXPECT_EQ(FormatFlowTime(at(1, 1, 12, 30, 0)), "1/1 12:30:0 PM");
  EXPECT_EQ(FormatFlowTime(at(6, 15, 23, 59, 59)), "15/6 11:59:59 PM");
}

TEST_F(FlowTableTest, StageForwardsOnlyOutboundPackets) {
  StartBarrier wg;
  wg.Reset(1);
  initflowArc(wg);
  // The overlay input must be registered and set up so that the flow stage has somewhere to
  // forward to.
  registerNode(kOverlayInput);
  setupArc(kOverlayInput, nullptr, wg);
  // The inbound accounting copy is queued first. It must be counted but never forwarded.
  transferToNode(kFlowInput, MakePacket(Ipv4Packet("10.9.9.9", "10.0.0.5", kProtoTcp, 443, 1), true));
  transferToNode(kFlowInput, MakePacket(Ipv4Packet("10.0.0.5", "10.9.9.9", kProtoTcp, 1, 443)));
  PacketPtr p = receiveToSelf(kOverlayInput, wg);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->corvaneMeta.flowTableUpdateOnly);
  // Only the outbound packet arrives, and nothing else is queued behind it.
  EXPECT_EQ(StageQueue(kOverlayInput)->Size(), 0u);
  // InPackets being 1 shows that the copy reached the table before the stage dropped it.
  EXPECT_EQ(FetchFlowAll("")[0].InPackets, 1u);
}

// Counting while the ager, the clean-up and the view run (checked under TSan).
TEST_F(FlowTableTest, ConcurrentCountingCleanupAndView) {
  std::atomic<bool> stop{false};
  std::thread stage([&] {
    // Port i % 500 limits the keys to 500 distinct flows, even after i wraps at 65536.
    for (uint16_t i = 0; !stop; ++i) Account(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoUdp, i % 500, 53));
  });
  for (int i = 0; i < 200; ++i) {
    FetchFlowAll(i % 2 ? "" : "10.0.0.2");
    // Ageing at 90 and emptying at 0 alternate while the view reads, so every path that touches
    // the table overlaps the counting thread.
    CleanupOldFlows(i % 3 ? 90 : 0);
  }
  stop = true;
  stage.join();
  // The table can never hold more than the 500 keys the stage thread produces.
  EXPECT_LE(FlowCount(), 500u);
}

}  // namespace
}  // namespace dplane
