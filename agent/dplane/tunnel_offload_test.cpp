// A TCP super-packet (as a TUN with segmentation offload hands it over) through the two
// tunnel-side stages: it leaves as ordinary framed segments, counted one by one.
#include <gtest/gtest.h>

#include <thread>

#include "dplane/counters.h"
#include "dplane/frame.h"
#include "dplane/keys.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_fakes.h"
#include "dplane/tunnel_stages.h"
#include "util/fake_oshooks.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::TestKey;

// RFC 1071 checksum over big-endian words, written independently of the code under test.
uint16_t RefSum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  // Adds the bytes as 16-bit big-endian words; an odd last byte is paired with a zero low byte.
  for (size_t i = 0; i < n; i += 2) sum += (uint32_t(p[i]) << 8) | (i + 1 < n ? p[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The folded sum is returned without the final complement, so a header that carries a correct
  // checksum sums to 0xFFFF.
  return static_cast<uint16_t>(sum);
}
bool ChecksumsOk(const uint8_t* ip, size_t n) {
  // The TCP pseudo-header: protocol 6 plus the TCP length, taking the IP header to be 20 bytes
  // with no options.
  uint32_t pseudo = 6 + static_cast<uint32_t>(n - 20);
  // Adds the source and destination addresses, bytes 12 to 19 of the IP header.
  for (int i = 12; i < 20; i += 2) pseudo += (uint32_t(ip[i]) << 8) | ip[i + 1];
  return RefSum(ip, 20) == 0xFFFF && RefSum(ip + 20, n - 20, pseudo) == 0xFFFF;
}

// A TCP/IPv4 super-packet of `payload` bytes, ACK|PSH, whose TCP checksum is only partial
// (as the kernel leaves it).
Bytes SuperPacket(size_t payload) {
  // 20 bytes of IPv4 header and 20 of TCP header, neither with options, then the payload.
  Bytes p(40 + payload, 0);
  p[0] = 0x45;
  StoreBe16(&p[2], static_cast<uint16_t>(p.size()));
  // IP id 0x0100; the segments are expected to carry 0x0100, 0x0101 and so on.
  StoreBe16(&p[4], 0x0100);
  p[8] = 64;
  p[9] = kProtoTcp;
  const uint8_t src[] = {172, 16, 50, 1}, dst[] = {10, 99, 0, 1};
  std::copy(src, src + 4, &p[12]);
  std::copy(dst, dst + 4, &p[16]);
  StoreBe16(&p[20], 40000);
  StoreBe16(&p[22], 5201);
  p[24] = 0x10;  // sequence 0x10000000
  p[32] = 0x50;
  // Flags 0x18 are ACK and PSH; only the last segment may keep PSH.
  p[33] = 0x18;
  StoreBe16(&p[34], 512);
  StoreBe16(&p[36], 0xBEEF);
  // A payload pattern that is not constant, so the rejoined segments also show any reordering or
  // loss.
  for (size_t i = 0; i < payload; ++i) p[40 + i] = static_cast<uint8_t>(i * 7);
  return p;
}

class TunnelOffloadTest : public ::testing::Test {
 protected:
  // The fakes go in before TunnelProgram because its dialer uses them; the stages start only once
  // the tunnel has dialled, so the first packet finds a connected socket.
  void SetUp() override {
    sockets.Install();
    os.Install();
    EncrDisable = false;
    ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "", false, 0).first);
    ASSERT_TRUE(KeyParamProgram(TestKey(5, false, 7)));
    h = sockets.HandleFor("10.0.0.5:6080");
    util::testing::WaitUntil([] { return FindTunnel(5)->operState.dialSent.load(); });
    testing::StartTunnelStages(wg);
  }
  void TearDown() override {
    StopPacketArcs();
    EXPECT_TRUE(CleanupDplaneAll());
  }
  // Copies the super-packet in after kHeadroom bytes of a large buffer; gsoSize asks for segments
  // of mss payload bytes, and encrTunnelIndex sends them through tunnel 5.
  void SendSuper(const Bytes& sup, uint16_t mss) {
    PacketPtr p = NewPacket();
    p->AttachLarge(std::make_unique<uint8_t[]>(kLargeBufferSize), kLargeBufferSize);
    std::copy(sup.begin(), sup.end(), p->Raw() + kHeadroom);
    p->SetData(kHeadroom, sup.size());
    p->gsoSize = mss;
    p->Decode();
    p->corvaneMeta.encrTunnelIndex = 5;
    ASSERT_TRUE(transferToNode(kCovxlanEncapInput, std::move(p)));
  }

  testing::FakeSockets sockets;
  util::FakeOsHooks os;
  StartBarrier wg;
  int h = -1;
};

TEST_F(TunnelOffloadTest, SuperPacketLeavesAsEncryptedSegmentsCountedOneByOne) {
  const Bytes sup = SuperPacket(3000);
  // Counters are read first and compared as differences, since earlier tests may have moved them.
  const uint64_t covxlan = cntrValue(arc::pktCountCovxlanInput), input = cntrValue(arc::pktCountTunnelInput),
                 tx = cntrValue(arc::pktCountTunnelInputEncryptedTx);
  SendSuper(sup, 1260);
  std::vector<Bytes> sent = sockets.WaitSent(h, 3);
  ASSERT_EQ(sent.size(), 3u);

  // A receive key from the same key material, to decode what tunnel 5 sent under its version-7
  // key.
  KeyRef rx = tunnelKey::Make(1, 7, testing::kTestEncrKey, testing::kTestAuthKey, 1, 2);
  // 3000 payload bytes at an MSS of 1260 give 1260 + 1260 + 480.
  const size_t want[] = {1260, 1260, 480};
  Bytes joined;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    Bytes& d = sent[i];
    EXPECT_EQ(ReadSpi(d.data()), 7u);
    EXPECT_EQ(d[23], i + 1) << "each segment is a datagram of its own number";
    RxResult r = DecodeFrame(d.data(), static_cast<long>(d.size()), rx.get(), true);
    ASSERT_EQ(r.kind, RxKind::Data);
    const uint8_t* ip = d.data() + r.innerOffset;
    const size_t n = LoadBe16(ip + 2);
    ASSERT_EQ(n, 40 + want[i]);
    // The super-packet's checksum was only partial, so valid checksums here show each segment got
    // its own.
    EXPECT_TRUE(ChecksumsOk(ip, n));
    EXPECT_EQ(LoadBe16(ip + 4), 0x0100 + i) << "IP ids follow each other";
    EXPECT_EQ(ip[33], i == 2 ? 0x18 : 0x10) << "PSH only on the last";
    const uint32_t seq = (uint32_t(ip[24]) << 24) | (ip[25] << 16) | (ip[26] << 8) | ip[27];
    // The sequence advances by each earlier segment's payload: 0x10000000, then +1260, then +2520.
    EXPECT_EQ(seq, 0x10000000u + i * 1260);
    joined.insert(joined.end(), ip + 40, ip + n);
  }
  EXPECT_EQ(joined, Bytes(sup.begin() + 40, sup.end()));
  EXPECT_EQ(cntrValue(arc::pktCountCovxlanInput), covxlan + 3);
  EXPECT_EQ(cntrValue(arc::pktCountTunnelInput), input + 3);
  // The send stage counts a datagram after the socket took it: wait for the count.
  util::testing::WaitUntil([&] { return cntrValue(arc::pktCountTunnelInputEncryptedTx) >= tx + 3; });
  EXPECT_EQ(cntrValue(arc::pktCountTunnelInputEncryptedTx), tx + 3);
  EXPECT_EQ(FindTunnel(5)->pktTx.load(), 3u);
}

TEST_F(TunnelOffloadTest, SuperPacketThatCannotBeCutIsCountedAndNothingLeaves) {
  const uint64_t fail = cntrValue(arc::pktCountTunnelInputSerializeFailure);
  // Segments of 1500 payload bytes would not fit one packet buffer.
  SendSuper(SuperPacket(3000), 1500);
  // 3000 bytes at 1500 make two segments, and each one fails and is counted on its own.
  util::testing::WaitUntil([&] { return cntrValue(arc::pktCountTunnelInputSerializeFailure) >= fail + 2; });
  EXPECT_EQ(cntrValue(arc::pktCountTunnelInputSerializeFailure), fail + 2);
  EXPECT_TRUE(sockets.Sent(h).empty());
}

}  // namespace
}  // namespace dplane
