// The send stages keep a tunnel's lookup for a train only: what changes between trains (a key
// installed, replaced or gone, the tunnel removed) applies to the next one.
#include "dplane/tunnel_stages.h"

#include <gtest/gtest.h>

#include "dplane/flow_testutil.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_fakes.h"
#include "util/fake_oshooks.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using testing::Bytes;

class TunnelStagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets.Install();
    os.Install();
    EncrDisable = false;
  }
  void TearDown() override {
    StopPacketArcs();
    EXPECT_TRUE(CleanupDplaneAll());
    EncrDisable = false;
  }
  // One packet, queued on its own (a train of one).
  void Send(int32_t idx) {
    PacketPtr p = testing::MakePacket(testing::Ipv4Packet("10.0.0.1", "192.168.1.5", kProtoUdp, 1, 2, 2));
    p->corvaneMeta.encrTunnelIndex = idx;
    ASSERT_TRUE(transferToNode(kCovxlanEncapInput, std::move(p)));
  }

  testing::FakeSockets sockets;
  util::FakeOsHooks os;
  StartBarrier wg;
};

TEST_F(TunnelStagesTest, EachTrainSeesTheKeyOfItsTime) {
  ASSERT_TRUE(TunnelProgram(6, "10.0.0.6", 6080, true, false, "", false, 0).first);
  const int h = sockets.HandleFor("10.0.0.6:6080");
  ASSERT_TRUE(util::testing::WaitUntil([] { return FindTunnel(6) && FindTunnel(6)->operState.dialSent; }));
  testing::StartTunnelStages(wg);

  struct Step {
    int32_t keyVersion;  // 0: the key stays as it is
    uint32_t spi;        // what the datagram carries
    size_t len;          // clear 100 bytes, encrypted 116
  };
  const Step steps[] = {{0, 0, 100}, {3, 3, 116}, {0, 3, 116}, {4, 4, 116}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].keyVersion) {
      ASSERT_TRUE(KeyParamProgram(testing::TestKey(6, false, steps[i].keyVersion)));
    }
    Send(6);
    auto sent = sockets.WaitSent(h, i + 1);
    ASSERT_EQ(sent.size(), i + 1) << "step " << i;
    EXPECT_EQ(ReadSpi(sent[i].data()), steps[i].spi) << "step " << i;
    EXPECT_EQ(sent[i].size(), steps[i].len) << "step " << i;
  }

  // Idle stages hold nothing of a tunnel: removed, its socket closes while they run.
  ASSERT_TRUE(TunnelRemove(6));
  EXPECT_TRUE(util::testing::WaitUntil([&] { return sockets.Open() == 0; })) << sockets.Open();
}

// Trains queued back to back are sealed while the one before is sent: every datagram still
// leaves once, in the order it was numbered, and the last train goes out although nothing
// follows it.
TEST_F(TunnelStagesTest, TrainsLeaveInTheirOrder) {
  ASSERT_TRUE(TunnelProgram(6, "10.0.0.6", 6080, true, false, "", false, 0).first);
  const int h = sockets.HandleFor("10.0.0.6:6080");
  ASSERT_TRUE(util::testing::WaitUntil([] { return FindTunnel(6) && FindTunnel(6)->operState.dialSent; }));
  ASSERT_TRUE(KeyParamProgram(testing::TestKey(6, false, 3)));
  testing::StartTunnelStages(wg);

  constexpr size_t kPackets = 500;
  for (size_t i = 0; i < kPackets; ++i) Send(6);
  auto sent = sockets.WaitSent(h, kPackets);
  ASSERT_EQ(sent.size(), kPackets);
  for (size_t i = 0; i < kPackets; ++i) {
    const uint8_t* d = sent[i].data();
    const uint32_t seq = (uint32_t{d[kSeqOffset]} << 24) | (uint32_t{d[kSeqOffset + 1]} << 16) |
                         (uint32_t{d[kSeqOffset + 2]} << 8) | d[kSeqOffset + 3];
    ASSERT_EQ(seq, i + 1) << "datagram " << i;
    EXPECT_EQ(sent[i].size(), 116u) << "datagram " << i;
  }
}

}  // namespace
}  // namespace dplane
