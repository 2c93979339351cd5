// The keepalive cycle and thread, and the binding-request client.
#include "dplane/keepalive.h"

#include <gtest/gtest.h>

#include <thread>

#include "dplane/binding.h"
#include "dplane/counters.h"
#include "dplane/pipeline.h"
#include "dplane/testdata/vectors.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_fakes.h"
#include "util/fake_oshooks.h"
#include "util/testutil.h"

namespace dplane {
namespace {

// Fixture for the keepalive and binding-client tests. It installs fake sockets and OS hooks and
// starts the tunnel stages without threads, so whatever the code under test queues stays at its
// stage until Drain pops it. TearDown stops the binding client and the arcs and puts back every
// global a test changes, so switches and intervals do not carry over into the next test.
class KeepaliveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets.Install();
    os.Install();
    // Stage queues without threads: what is handed over stays there for the test to see.
    testing::StartTunnelStages(wg, false);
  }
  void TearDown() override {
    StopStunClient();
    StopPacketArcs();
    CleanupDplaneAll();
    TlsAddr = "0.0.0.0";
    DisableTunnelKeepalive = 0;
    DisableStunKeepalive = 0;
    TunnelKeepaliveIntvl = 10;
    StunKeepaliveIntvl = 10;
  }
  // Pops, without blocking, everything queued at the stage. Since no stage thread consumes it,
  // this is exactly what the code under test handed over.
  std::vector<PacketPtr> Drain(std::string_view stage) {
    std::vector<PacketPtr> out;
    while (auto p = StageQueue(stage)->TryPop()) out.push_back(std::move(*p));
    return out;
  }
  testing::FakeSockets sockets;
  util::FakeOsHooks os;
  StartBarrier wg;
};

// Tunnels 1 to 3 are programmed as data tunnels, and tunnel 9000 with the other flag set. One
// keepalive cycle must queue one packet for each data tunnel and none for 9000.
TEST_F(KeepaliveTest, CycleCoversDataTunnelsOnly) {
  for (int32_t i : {1, 2, 3})
    ASSERT_TRUE(TunnelProgram(i, "10.0.0." + std::to_string(i), 6080, true, false, "", false, 0).first);
  ASSERT_TRUE(TunnelProgram(9000, "10.0.0.9", 6080, false, true, "", false, 0).first);
  tunnelSendKeepAlive();
  auto pkts = Drain(kCovxlanEncapInput);
  ASSERT_EQ(pkts.size(), 3u);
  for (auto& p : pkts) {
    EXPECT_TRUE(p->corvaneMeta.isKeepAlive);
    ASSERT_TRUE(p->goPkt.HasUdp());
    EXPECT_EQ(Ip4ToString(p->goPkt.Src()), CEA_LOCAL_IP);
    // The destination is 10.0.0.N for tunnel N. For example, tunnel 2 gives 0x0A000000 + 2, which
    // is 10.0.0.2.
    EXPECT_EQ(p->goPkt.Dst(), 0x0A000000u + static_cast<uint32_t>(p->corvaneMeta.encrTunnelIndex));
    EXPECT_EQ(p->goPkt.SrcPort(), 6080);
    EXPECT_EQ(p->Len(), 29u);
  }
  // kaTx counts keepalives sent per tunnel: one cycle gives 1 for each data tunnel and leaves 9000
  // at 0.
  for (int32_t i : {1, 2, 3}) EXPECT_EQ(FindTunnel(i)->kaTx.load(), 1u);
  EXPECT_EQ(FindTunnel(9000)->kaTx.load(), 0u);
}

TEST_F(KeepaliveTest, SwitchAndIntervalFloor) {
  // An interval of 0 is raised to 1 s; with the switch at 1 each cycle is counted, not sent.
  EXPECT_EQ(ClampInterval(0), 1);
  EXPECT_EQ(ClampInterval(-5), 1);
  EXPECT_EQ(ClampInterval(30), 30);
  ASSERT_TRUE(TunnelProgram(1, "10.0.0.1", 6080, true, false, "", false, 0).first);
  TunnelKeepaliveIntvl = 0;
  DisableTunnelKeepalive = 1;
  // The loop runs on its own thread, so the test polls until the failed-send counter moves. It
  // then checks that exactly one cycle was counted and that nothing was sent.
  uint64_t before = cntrValue(arc::pktCountTunnelFailedKeepAliveSend);
  StartTunnelKeepAlive();
  util::testing::WaitUntil([&] { return cntrValue(arc::pktCountTunnelFailedKeepAliveSend) != before; });
  EXPECT_EQ(cntrValue(arc::pktCountTunnelFailedKeepAliveSend), before + 1);
  EXPECT_EQ(FindTunnel(1)->kaTx.load(), 0u);
  // The value 2 does not suppress them.
  DisableTunnelKeepalive = 2;
  // No restart is needed: the running loop reads the switch on a later cycle, at most about one
  // floored interval of 1 s away.
  util::testing::WaitUntil([] { return FindTunnel(1)->kaTx.load() != 0; });
  EXPECT_GE(FindTunnel(1)->kaTx.load(), 1u);
}

TEST(BindingRequest, MatchesVectors) {
  for (const auto& v : testdata::Load("bind")) {
    SCOPED_TRACE(v.name);
    Client c;
    auto name = v.Bytes("cluster");
    c.clusterName.assign(name.begin(), name.end());
    c.nodeId = static_cast<uint32_t>(v.Num("node"));
    c.sourceIp = v.f.at("src");
    packet m = c.frameBindRequestMsg();
    // The vector's counter replaces the transaction ID, so the framed bytes are fixed and can be
    // compared with the recorded wire bytes.
    m.transID = TransactionField(static_cast<uint32_t>(v.Num("counter")));
    EXPECT_EQ(m.bytes(), v.Bytes("wire"));
  }
  // Decimal digits packed as nibbles: 10 is 0x10, not 0x0A.
  EXPECT_EQ(TransactionField(10).back(), 0x10);
  // Higher digit pairs move toward the front: the 12 of 1234 lands in byte 14.
  EXPECT_EQ(TransactionField(1234)[14], 0x12);
}

TEST_F(KeepaliveTest, BindingClientTunnelsListsAndRequests) {
  TlsAddr = "10.0.0.3";
  // With the switch at 1, the client's own cycle sends nothing, so the six requests drained below
  // come only from the two explicit sendBindRequests calls.
  DisableStunKeepalive = 1;
  StartStunClient("10.0.0.1,10.0.0.2", "abc", 7, "192.168.1.20");
  StartStunClient("10.0.0.4", "x", 8, "192.168.1.20");  // already running: ignored
  std::shared_ptr<Client> c;
  // The client starts asynchronously, so the test waits until StunClient publishes it.
  util::testing::WaitUntil([&] { return (c = StunClient()) != nullptr; });
  ASSERT_TRUE(c);
  EXPECT_TRUE(StunClientRunning());
  EXPECT_EQ(c->ServerIpList(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // The client makes one TLS tunnel per server, in list order, numbered from 9000.
  EXPECT_EQ(c->TunnelIdxList(), (std::vector<int32_t>{9000, 9001, 9002}));
  for (int32_t i : {9000, 9001, 9002}) EXPECT_TRUE(FindTunnel(i) && FindTunnel(i)->isTls);

  // A data tunnel to a configured server gets no second TLS tunnel; another one does.
  ASSERT_TRUE(TunnelProgram(12, "10.0.0.12", 6080, true, false, "", false, 0).first);
  EXPECT_FALSE(c->ProgramTlSTunnel("10.0.0.1", 12));
  EXPECT_TRUE(c->ProgramTlSTunnel("10.0.0.12", 12));
  EXPECT_EQ(FindTunnel(9003)->parentTunnelID, 12);
  EXPECT_TRUE(SymNatTunnelRemove(12));
  EXPECT_EQ(c->TunnelIdxList(), (std::vector<int32_t>{9000, 9001, 9002}));

  // One cycle: one request per server, in order, with per-server transaction counters.
  c->sendBindRequests();
  c->sendBindRequests();
  auto reqs = Drain(kTunnelInput);
  ASSERT_EQ(reqs.size(), 6u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    ASSERT_TRUE(reqs[i]->goPkt.HasUdp());
    // Requests 0 to 5 cycle over 9000, 9001 and 9002 twice: i % 3 maps request 4 to 9001.
    EXPECT_EQ(reqs[i]->corvaneMeta.encrTunnelIndex, 9000 + static_cast<int32_t>(i % 3));
    const uint8_t* m = reqs[i]->goPkt.UdpPayload();
    EXPECT_EQ(reqs[i]->goPkt.UdpPayloadLen(), 48u);
    // Byte 19 is the last byte of the transaction counter: it is 1 for each server's first request
    // and 2 for its second. Byte 39 carries the 7 passed as the third argument.
    EXPECT_EQ(m[19], i < 3 ? 0x01 : 0x02);
    EXPECT_EQ(m[39], 7);
  }

  // Stop returns without waiting out the 10 s interval.
  auto start = std::chrono::steady_clock::now();
  // Stop must wake the client's loop: waiting out its 10 s interval would fail the 5 s bound.
  StopStunClient();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(StunClientRunning());
}

TEST_F(KeepaliveTest, BindingClientRefusesMissingArguments) {
  StartStunClient("0.0.0.0", "c", 1, "10.0.0.1");
  StartStunClient("10.0.0.1", "c", 1, "");
  EXPECT_FALSE(StunClientRunning());
}

}  // namespace
}  // namespace dplane
