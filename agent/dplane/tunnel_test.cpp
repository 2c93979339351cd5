// Tunnels, keys and the two send stages over fake sockets and fake OS hooks.
#include "dplane/tunnel.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <string>
#include <thread>

#include "dplane/binding.h"
#include "dplane/cea_info.h"
#include "dplane/redirect.h"
#include "dplane/testdata/vectors.h"
#include "dplane/tun.h"
#include "dplane/tun_fakes.h"
#include "dplane/tunnel_fakes.h"
#include "dplane/tunnel_stages.h"
#include "util/fake_oshooks.h"
#include "util/log.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::TestKey;
const std::string& kEncr = testing::kTestEncrKey;
const std::string& kAuth = testing::kTestAuthKey;

// An IPv4/UDP packet src -> dst with n payload bytes.
Bytes UdpPacket(Ip4 src, Ip4 dst, size_t n) {
  Bytes p(28 + n, 0);
  p[0] = 0x45;
  StoreBe16(p.data() + 2, static_cast<uint16_t>(p.size()));
  p[8] = 64;
  p[9] = kProtoUdp;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
  }
  StoreBe16(p.data() + 20, 40000);
  StoreBe16(p.data() + 22, 53);
  StoreBe16(p.data() + 24, static_cast<uint16_t>(8 + n));
  for (size_t i = 0; i < n; ++i) p[28 + i] = static_cast<uint8_t>(i);
  return p;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets.Install();
    os.Install();
    EncrDisable = false;
    SaaSredirectionEnabled = false;
  }
  void TearDown() override {
    StopStages();
    SetTunnelFdLimit(0);
    EXPECT_TRUE(CleanupDplaneAll());
    RedirectSaaSTraffic(0, 0);
    EXPECT_EQ(remTeps.Size(), 0u);
    EXPECT_EQ(sockets.Open(), 0) << "a removed tunnel left its socket open";
    EncrDisable = false;
    SaaSredirectionEnabled = false;
  }

  // Registers the two tunnel-side stages only.
  void StartStages() {
    testing::StartTunnelStages(wg);
    staged = true;
  }
  void StopStages() {
    if (staged) StopPacketArcs();
    staged = false;
  }
  void Send(int32_t idx, const Bytes& inner) {
    PacketPtr p = NewPacket();
    ASSERT_TRUE(p->Assign(inner.data(), inner.size()));
    p->corvaneMeta.encrTunnelIndex = idx;
    ASSERT_TRUE(transferToNode(kCovxlanEncapInput, std::move(p)));
  }
  int Connected(int32_t idx, const std::string& remote) {
    int h = sockets.HandleFor(remote);
    util::testing::WaitUntil([&] {
      TepRef t = FindTunnel(idx);
      return t && t->operState.dialSent;
    });
    return h;
  }

  testing::FakeSockets sockets;
  util::FakeOsHooks os;
  StartBarrier wg;
  bool staged = false;
};

TEST_F(TunnelTest, ProgramResults) {
  struct Case {
    const char* name;
    int32_t idx;
    std::string ip;
    uint16_t port;
    std::pair<bool, bool> want;
  } cases[] = {
      {"new", 7, "10.0.0.7", 6080, {true, false}},
      {"same again", 7, "10.0.0.7", 6080, {false, true}},
      {"other port", 7, "10.0.0.7", 7000, {false, false}},
      {"not an address", 8, "edge.example", 6080, {false, false}},
      {"index 65535", 65535, "10.0.0.9", 6080, {false, false}},
      {"index 65534", 65534, "10.0.0.10", 6080, {true, false}},
      {"index -1", -1, "10.0.0.11", 6080, {true, false}},
      {"IPv6 endpoint", 20, "2001:db8::1", 6080, {false, false}},
      {"IPv6 endpoint again", 20, "2001:db8::1", 6080, {false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TunnelProgram(c.idx, c.ip, c.port, true, false, "edge-" + std::to_string(c.idx), false, 0), c.want)
        << c.name;
  }
  EXPECT_EQ(FindTunnel(7)->remotePort, 6080);
  EXPECT_FALSE(FindTunnel(8));
  // The description is recorded even for a refused programming.
  EXPECT_EQ(TunnelIdxDescriptionMap.Get(65535).value_or(""), "edge-65535");
  EXPECT_EQ(os.Routes(), (std::set<std::string>{"10.0.0.7", "10.0.0.10", "10.0.0.11"}));
}

// The bound counts tunnels with a socket of their own; a binding tunnel riding a data
// tunnel's socket still fits when the table is full.
TEST_F(TunnelTest, TableBoundCountsSocketOwners) {
  const auto ep = [](size_t i) { return "10.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); };
  for (size_t i = 1; i <= kMaxTunnels; ++i)
    ASSERT_TRUE(TunnelProgram(static_cast<int32_t>(i), ep(i), 6080, true, false, "", false, 0).first) << i;
  const int32_t next = static_cast<int32_t>(kMaxTunnels) + 1;
  EXPECT_EQ(TunnelProgram(next, ep(next), 6080, true, false, "", false, 0), std::make_pair(false, false));
  EXPECT_EQ(TunnelProgram(next, "192.0.2.9", 3478, false, true, "", false, 0), std::make_pair(false, false));
  EXPECT_FALSE(FindTunnel(next));
  EXPECT_EQ(os.Routes().count(ep(next)), 0u);
  EXPECT_EQ(TunnelProgram(next + 1, ep(1), 3478, false, true, "", false, 1), std::make_pair(true, false));
  EXPECT_EQ(remTeps.Size(), kMaxTunnels + 1);
}

// Each tunnel with a socket of its own takes one descriptor from what the descriptor limit
// leaves beside the rest of the agent, and never more than the table's bound.
TEST(TunnelBound, FollowsTheDescriptorLimit) {
  const struct {
    uint64_t limit;
    size_t bound;
  } cases[] = {
      {0, kMaxTunnels},  // no limit
      {1, 0},
      {kFdReserve, 0},
      {kFdReserve + 1, 1},
      {160, 160 - kFdReserve},
      {kFdReserve + kMaxTunnels - 1, kMaxTunnels - 1},
      {kFdReserve + kMaxTunnels, kMaxTunnels},
      {1024, kMaxTunnels},
      {UINT64_MAX, kMaxTunnels},
  };
  static_assert(160 - kFdReserve < kMaxTunnels);
  for (const auto& c : cases) EXPECT_EQ(TunnelBoundFor(c.limit), c.bound) << c.limit;
}

// Under a descriptor limit with room for fewer tunnels than the bound, those beyond the room
// are refused as tunnels beyond the bound are; a binding tunnel riding a data tunnel's socket
// takes no descriptor and still fits, and a removal makes room again.
TEST_F(TunnelTest, DescriptorLimitBoundsTheTable) {
  SetTunnelFdLimit(kFdReserve + 2);
  const auto refused = std::make_pair(false, false), made = std::make_pair(true, false);
  EXPECT_EQ(TunnelProgram(1, "10.8.0.1", 6080, true, false, "", false, 0), made);
  EXPECT_EQ(TunnelProgram(2, "10.8.0.2", 6080, true, false, "", false, 0), made);
  EXPECT_EQ(TunnelProgram(3, "10.8.0.3", 6080, true, false, "", false, 0), refused);
  EXPECT_EQ(TunnelProgram(9000, "192.0.2.9", 3478, false, true, "", false, 0), refused);
  EXPECT_EQ(TunnelProgram(9001, "192.0.2.9", 3478, false, true, "", false, 1), made);
  EXPECT_FALSE(FindTunnel(3));
  EXPECT_EQ(os.Routes().count("10.8.0.3"), 0u);
  ASSERT_TRUE(TunnelRemove(2));
  EXPECT_EQ(TunnelProgram(3, "10.8.0.3", 6080, true, false, "", false, 0), made);
}

TEST_F(TunnelTest, RemoveStopsDialerClosesSocketAndRoute) {
  sockets.FailDial(true);
  // Tunnel 3's dialer fails after start and then pauses for kDialRetry: a removal that waited
  // out the pause would end no earlier than kDialRetry after start.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(TunnelProgram(3, "10.0.0.3", 6080, true, false, "e3", false, 0), std::make_pair(true, false));
  ASSERT_EQ(TunnelProgram(4, "10.0.0.4", 6080, true, false, "e4", false, 0), std::make_pair(true, false));
  util::testing::WaitUntil([&] { return sockets.Dials() >= 2; });
  // A dialer that keeps failing ends at removal without waiting out its pause.
  EXPECT_TRUE(TunnelRemove(3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDialRetry);
  EXPECT_FALSE(TunnelIdxDescriptionMap.Get(3));
  EXPECT_EQ(os.Routes(), (std::set<std::string>{"10.0.0.4"}));
  EXPECT_FALSE(TunnelRemove(3));

  sockets.FailDial(false);
  int h = Connected(4, "10.0.0.4:6080");
  ASSERT_GE(h, 0);
  // The reader is blocked in Recv; removal wakes it, joins it and frees the socket.
  EXPECT_TRUE(TunnelRemove(4));
  EXPECT_TRUE(sockets.Shut(h));
  EXPECT_TRUE(sockets.Closed(h));
  EXPECT_TRUE(os.Routes().empty());
}

TEST_F(TunnelTest, KeysValidateWholeBeforeInstalling) {
  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "", false, 0).first);
  ASSERT_TRUE(KeyParamProgram(TestKey(5, false, 3)));
  struct Case {
    const char* name;
    KeyParams k;
  } bad[] = {
      {"auth algo",
       [] {
         auto k = TestKey(5, false, 4);
         k.AuthAlgo = 1;
         return k;
       }()},
      {"encr algo",
       [] {
         auto k = TestKey(5, false, 4);
         k.EncrAlgo = 2;
         return k;
       }()},
      {"auth key 39", TestKey(5, false, 4, kEncr, kAuth.substr(1))},
      {"encr key 31", TestKey(5, false, 4, kEncr.substr(1), std::string(40, 'b'))},
      {"encr key 33", TestKey(5, false, 4, kEncr + "0", kAuth)},
      {"encr key 32 not hex", TestKey(5, false, 4, "000102030405060708090a0b0c0d0e0g", kAuth)},
      {"encr key 32 with a blank", TestKey(5, false, 4, "00010203040506070809 a0b0c0d0e0f", kAuth)},
      {"encr key 32 with a sign", TestKey(5, false, 4, "+00102030405060708090a0b0c0d0e0f", kAuth)},
      {"encr key 32 bytes of text", TestKey(5, false, 4, std::string(32, 'k'), kAuth)},
      {"encr key 32 with NUL", TestKey(5, false, 4, "0001020304050607" + std::string(1, '\0') + "8090a0b0c0d0e0f", kAuth)},
      {"auth key 40 not hex", TestKey(5, false, 4, kEncr, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2bx")},
      {"auth key 40 with 0x", TestKey(5, false, 4, kEncr, "0xa1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3")},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(KeyParamProgram(c.k)) << c.name;
    KeyRef k = FindTunnel(5)->Key(kEgress);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->keyVersion, 3) << c.name;
    EXPECT_EQ(k->authKey, kAuth) << c.name;
    EXPECT_EQ(k->encrKey, kEncr) << c.name;
    EXPECT_TRUE(k->HasCipher() && k->HasMac()) << c.name;
  }
  EXPECT_FALSE(FindTunnel(5)->Key(kIngress));
  // Upper-case hexadecimal is a key like any other.
  std::string upper = kEncr;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(KeyParamProgram(TestKey(5, false, 8, upper, kAuth)));
  EXPECT_EQ(FindTunnel(5)->Key(kEgress)->keyVersion, 8);
}

TEST_F(TunnelTest, CachedKeysApplyAndAreDroppedAtCleanup) {
  EXPECT_FALSE(KeyParamProgram(TestKey(9, true, 2)));
  EXPECT_FALSE(KeyParamProgram(TestKey(9, false, 5)));
  ASSERT_TRUE(TunnelProgram(9, "10.0.0.9", 6080, true, false, "", false, 0).first);
  TunnelProgramCachedKey(9);
  EXPECT_EQ(FindTunnel(9)->Key(kIngress)->keyVersion, 2);
  EXPECT_EQ(FindTunnel(9)->Key(kEgress)->keyVersion, 5);
  // A cached key is applied once: a newer key programmed directly stays through later calls.
  EXPECT_EQ(remIngressKeys.Size(), 0u);
  EXPECT_EQ(remEgressKeys.Size(), 0u);
  ASSERT_TRUE(KeyParamProgram(TestKey(9, false, 6)));
  TunnelProgramCachedKey(9);
  EXPECT_EQ(FindTunnel(9)->Key(kEgress)->keyVersion, 6);
  EXPECT_EQ(FindTunnel(9)->Key(kIngress)->keyVersion, 2);

  // The cache is bounded, and emptied by the clean-up.
  for (int32_t i = 0; i < static_cast<int32_t>(kMaxCachedKeys) + 10; ++i) KeyParamProgram(TestKey(20000 + i, true, 1));
  EXPECT_EQ(remIngressKeys.Size(), kMaxCachedKeys);
  EXPECT_TRUE(CleanupDplaneAll());
  EXPECT_EQ(remIngressKeys.Size(), 0u);
  EXPECT_EQ(remEgressKeys.Size(), 0u);
}

TEST_F(TunnelTest, Views) {
  for (int32_t i : {12, 3, 7})
    ASSERT_TRUE(TunnelProgram(i, "10.0.1." + std::to_string(i), 6080, true, false, "h", i == 7, 0).first);
  ASSERT_TRUE(TunnelProgram(9000, "10.0.2.1", 6080, false, true, "", false, 0).first);
  ASSERT_TRUE(KeyParamProgram(TestKey(3, true, 2)));
  auto list = TunnelInfoList();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].TunnelInst, 3);
  EXPECT_EQ(list[1].TunnelInst, 7);
  EXPECT_EQ(list[2].TunnelInst, 12);
  EXPECT_EQ(list[0].Key[0].Version, 2);
  EXPECT_EQ(list[0].Key[0].EncrKey, kEncr);
  EXPECT_TRUE(list[1].IsProximity);
  auto tls = TlsInfoList();
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0].TunnelInst, 9000);
  EXPECT_EQ(TunnelInfoFetchForTunnelIdx(42).TunnelInst, kNoTunnel);
  EXPECT_EQ(TunnelInfoFetchForTunnelIdx(42).TunnelDst, "");
  EXPECT_EQ(TunnelInfoFetchForTunnelIdx(9000).TunnelDst, "10.0.2.1");
  TunnelInfoFetch();
  EXPECT_EQ(TunnelInfo.Get().size(), 3u);
  TlsInfoFetch();
  EXPECT_EQ(TunnelInfo.Get().size(), 1u);
}

TEST_F(TunnelTest, TlsChildSharesParentSocket) {
  ASSERT_TRUE(TunnelProgram(12, "10.0.0.12", 6080, true, false, "", false, 0).first);
  int h = Connected(12, "10.0.0.12:6080");
  ASSERT_TRUE(TunnelProgram(9003, "10.0.0.12", 6080, false, true, "", false, 12).first);
  util::testing::WaitUntil([&] { return FindTunnel(9003)->operState.dialSent.load(); });
  EXPECT_EQ(FindTunnel(9003)->Conn().get(), FindTunnel(12)->Conn().get());
  EXPECT_EQ(sockets.Dials(), 1);
  EXPECT_TRUE(SymNatTunnelRemove(12));
  EXPECT_FALSE(FindTunnel(9003));
  EXPECT_FALSE(sockets.Shut(h)) << "the child must leave its parent's socket open";
  EXPECT_FALSE(SymNatTunnelRemove(12));
}

TEST_F(TunnelTest, SendPathEncryptsNumbersAndFallsBackToClear) {
  CeaInfo.SetINodeId(0x1234);
  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "", false, 0).first);
  ASSERT_TRUE(TunnelProgram(6, "10.0.0.6", 6080, true, false, "", false, 0).first);
  ASSERT_TRUE(KeyParamProgram(TestKey(5, false, 7)));
  int h5 = Connected(5, "10.0.0.5:6080"), h6 = Connected(6, "10.0.0.6:6080");
  StartStages();
  Bytes inner = UdpPacket(0x0A000001, 0xC0A80105, 2);  // 30 bytes: L = 100
  uint64_t missKey = cntrValue(arc::pktCountTunnelMissEncrKey);
  Send(5, inner);
  Send(5, inner);
  Send(6, inner);  // no egress key: clear
  auto sent5 = sockets.WaitSent(h5, 2);
  auto sent6 = sockets.WaitSent(h6, 1);
  ASSERT_EQ(sent5.size(), 2u);
  ASSERT_EQ(sent6.size(), 1u);
  EXPECT_EQ(cntrValue(arc::pktCountTunnelMissEncrKey), missKey + 1);

  KeyRef rx = tunnelKey::Make(1, 7, kEncr, kAuth, 1, 2);
  for (size_t i = 0; i < 2; ++i) {
    Bytes d = sent5[i];
    ASSERT_EQ(d.size(), 116u);
    EXPECT_EQ(ReadSpi(d.data()), 7u);
    EXPECT_EQ(d[23], i + 1) << "sequence numbers start at 1 and follow each other";
    EXPECT_EQ(d[8], 0xF1);  // low 16 bits of the flow hash of 10.0.0.1 / 192.168.1.5
    EXPECT_EQ(d[9], 0xEC);
    EXPECT_EQ(d[10], 0x12);
    EXPECT_EQ(d[11], 0x34);
    RxResult r = DecodeFrame(d.data(), static_cast<long>(d.size()), rx.get(), true);
    ASSERT_EQ(r.kind, RxKind::Data);
    EXPECT_EQ(Bytes(d.begin() + 70, d.begin() + 100), inner);
  }
  EXPECT_NE(Bytes(sent5[0].begin() + 24, sent5[0].begin() + 40), Bytes(sent5[1].begin() + 24, sent5[1].begin() + 40));
  EXPECT_EQ(FindTunnel(5)->seqnum.load(), 2u);
  // Counted once the socket has taken the datagrams, after the fake has them.
  EXPECT_TRUE(util::testing::WaitUntil([] { return FindTunnel(5)->pktTx.load() == 2u; })) << FindTunnel(5)->pktTx.load();

  Bytes c = sent6[0];
  ASSERT_EQ(c.size(), 100u);
  EXPECT_EQ(ReadSpi(c.data()), 0u);
  EXPECT_EQ(Bytes(c.begin() + 16, c.begin() + 40), Bytes(24, 0));

  // Encryption switched off globally: clear datagrams even with a key.
  EncrDisable = true;
  Send(5, inner);
  auto sent = sockets.WaitSent(h5, 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].size(), 100u);
  EXPECT_EQ(ReadSpi(sent[2].data()), 0u);
  EXPECT_EQ(Bytes(sent[2].begin() + 16, sent[2].begin() + 40), Bytes(24, 0));
}

TEST_F(TunnelTest, SendPathDropsAndSpecialPackets) {
  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "", false, 0).first);
  ASSERT_TRUE(TunnelProgram(9000, "10.0.0.8", 6080, false, true, "", false, 0).first);
  ASSERT_TRUE(KeyParamProgram(TestKey(5, false, 7)));
  int h5 = Connected(5, "10.0.0.5:6080"), h9 = Connected(9000, "10.0.0.8:6080");
  StartStages();
  CeaInfo.SetINodeId(0x1234);

  uint64_t mcast = cntrValue(arc::pktIgnoredMultiCastPacket);
  Send(5, UdpPacket(0x0A000001, 0xE0000001, 4));  // 224.0.0.1
  Send(5, UdpPacket(0x0A000001, 0x0A0000FF, 4));  // x.x.x.255

  // Invalid tunnel with encryption on: dropped by the encapsulation stage.
  uint64_t inv = cntrValue(arc::pktCountCovxlanDropInvalidTunnel), in11 = cntrValue(arc::pktCountTunnelInput);
  Send(kNoTunnel, UdpPacket(0x0A000001, 0x0A000002, 4));

  // A keepalive leaves as the bare 8-byte payload although the tunnel has a key.
  PacketPtr ka = NewPacket();
  Bytes kaFrame = UdpPacket(0xAC103264, 0x0A000005, 1);
  ASSERT_TRUE(ka->Assign(kaFrame.data(), kaFrame.size()));
  ka->corvaneMeta.encrTunnelIndex = 5;
  ka->corvaneMeta.isKeepAlive = true;
  ASSERT_TRUE(transferToNode(kCovxlanEncapInput, std::move(ka)));
  auto sent = sockets.WaitSent(h5, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Bytes{0x00, 0xA5, 0x34, 0x12, 0, 0, 0, 0}));
  EXPECT_EQ(cntrValue(arc::pktIgnoredMultiCastPacket), mcast + 2);
  EXPECT_EQ(cntrValue(arc::pktCountCovxlanDropInvalidTunnel), inv + 1);

  // TLS tunnel: only the UDP payload leaves, straight into "tunnelInput".
  PacketPtr b = NewPacket();
  Bytes bind = UdpPacket(0xAC103264, 0x0A000008, 5);
  ASSERT_TRUE(b->Assign(bind.data(), bind.size()));
  b->corvaneMeta.encrTunnelIndex = 9000;
  ASSERT_TRUE(transferToNode(kTunnelInput, std::move(b)));
  auto tls = sockets.WaitSent(h9, 1);
  ASSERT_EQ(tls.size(), 1u);
  EXPECT_EQ(tls[0], (Bytes{0, 1, 2, 3, 4}));

  // With encryption off, the invalid tunnel passes encapsulation and is dropped silently
  // by the send stage after counting.
  EncrDisable = true;
  Send(kNoTunnel, UdpPacket(0x0A000001, 0x0A000002, 4));
  util::testing::WaitUntil([&] { return cntrValue(arc::pktCountTunnelInput) >= in11 + 3; });
  EXPECT_EQ(cntrValue(arc::pktCountTunnelInput), in11 + 3);  // the keepalive, the TLS request and this one
  EXPECT_EQ(cntrValue(arc::pktCountCovxlanDropInvalidTunnel), inv + 1);
}

TEST_F(TunnelTest, ReaderCountsKeepalivesAndRefusesClearOnEncryptedTunnel) {
  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "", false, 0).first);
  int h = Connected(5, "10.0.0.5:6080");
  TepRef t = FindTunnel(5);
  auto clear = testdata::Load("clear")[0].Bytes("wire");
  auto waitFor = [](auto pred) { return util::testing::WaitUntil(pred); };
  uint64_t fail = cntrValue(arc::pktCountTunnelDecodeFailure);
  uint64_t noTun = cntrValue(arc::pktCountTunTapWriteFailureMissingTun);
  sockets.Deliver(h, {0x00, 0xA5, 0x01, 0x00, 0, 0, 0, 0});
  EXPECT_TRUE(waitFor([&] { return t->kaRx.load() == 1; }));
  // The reader stores the time just after the count.
  EXPECT_TRUE(waitFor([&] { return t->kaRxTime.load() != 0; }));
  // Clear frame without receive keys: accepted (no TUN here, so it stops there).
  sockets.Deliver(h, clear);
  EXPECT_TRUE(waitFor([&] { return cntrValue(arc::pktCountTunTapWriteFailureMissingTun) == noTun + 1; }));
  EXPECT_EQ(cntrValue(arc::pktCountTunnelDecodeFailure), fail);
  // With a receive key the same clear frame is a decode failure.
  ASSERT_TRUE(KeyParamProgram(TestKey(5, true, 2)));
  sockets.Deliver(h, clear);
  EXPECT_TRUE(waitFor([&] { return cntrValue(arc::pktCountTunnelDecodeFailure) == fail + 1; }));
  EXPECT_EQ(t->pktRx.load(), 3u);
}

// Lines the log receives while a test runs (the sink sees every line that is written).
class LogLines {
 public:
  LogLines() {
    util::log::InstallSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { util::log::InstallSink(nullptr); }
  size_t Count(std::string_view text) {
    std::lock_guard<std::mutex> l(mu_);
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

template <typename F>
bool WaitUntil(F pred) {
  return util::testing::WaitUntil(pred);
}

// Only a well-formed IPv4 packet reaches the TUN, and a datagram of the full 2000 bytes is
// read whole. The frames are clear ones on a tunnel without keys: what the check sees is the
// same after decryption.
TEST_F(TunnelTest, ReaderWritesOnlyWellFormedIpv4PacketsToTheTun) {
  testing::FakeTun tun;
  tun.Install();
  CeaInfo.SetState(kStateRegistered);
  CreateTunTap("172.16.50.1");
  const int fd = 3;  // the fake's first device
  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, false, false, "", false, 0).first);
  int h = Connected(5, "10.0.0.5:6080");
  const Bytes wire = testdata::Load("clear")[0].Bytes("wire");
  const Bytes header(wire.begin(), wire.begin() + kTunnelHeaderLen);

  auto inner = [](size_t len, uint8_t verIhl, uint16_t total) {
    Bytes p = UdpPacket(0x0A000001, 0xC0A80105, len >= 28 ? len - 28 : 0);
    p.resize(len);
    if (len > 0) p[0] = verIhl;
    if (len >= 4) StoreBe16(p.data() + 2, total);
    return p;
  };
  struct Case {
    const char* name;
    Bytes packet;
    bool written;
  } cases[] = {
      {"ipv4", inner(40, 0x45, 40), true},
      {"padding after the packet", inner(48, 0x45, 40), true},
      {"fills the 2000-byte datagram", inner(kTunnelRecvBuffer - kTunnelHeaderLen, 0x45, 1930), true},
      {"ipv6", inner(60, 0x60, 20), false},
      {"19 bytes", inner(19, 0x45, 19), false},
      {"empty", Bytes{}, false},
      {"header length 4 words", inner(40, 0x44, 40), false},
      {"header longer than the packet", inner(40, 0x4F, 40), false},
      {"total length beyond the bytes", inner(40, 0x45, 41), false},
      {"total length inside the header", inner(40, 0x46, 20), false},
  };
  uint64_t failures = cntrValue(arc::pktCountTunnelDecodeFailure);
  size_t wantWritten = 0, wantDropped = 0;
  for (const auto& c : cases) {
    Bytes frame = header;
    frame.insert(frame.end(), c.packet.begin(), c.packet.end());
    sockets.Deliver(h, frame);
    (c.written ? wantWritten : wantDropped)++;
    EXPECT_TRUE(WaitUntil([&] {
      return tun.Written(fd).size() == wantWritten &&
             cntrValue(arc::pktCountTunnelDecodeFailure) == failures + wantDropped;
    })) << c.name;
    if (c.written) {
      uint16_t total = LoadBe16(c.packet.data() + 2);
      EXPECT_EQ(tun.Written(fd).back(), Bytes(c.packet.begin(), c.packet.begin() + total)) << c.name;
    }
  }
  DeleteTunTap();
}

// Frames that pass the MAC but fail decryption can come at any rate: each is counted, a
// few are logged.
TEST_F(TunnelTest, DecryptFailuresAreCountedEveryTimeAndLoggedAFewTimes) {
  ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "", false, 0).first);
  int h = Connected(5, "10.0.0.5:6080");
  ASSERT_TRUE(KeyParamProgram(TestKey(5, true, 2)));
  KeyRef key = FindTunnel(5)->Key(kIngress);
  // Authenticated, but the encrypted part is not a whole number of blocks.
  Bytes frame = testdata::Load("clear")[0].Bytes("wire");
  frame.resize(kMinEncryptedFrame + 5);
  frame[kSpiOffset + 3] = 7;
  const size_t icvAt = frame.size() - kIcvLen;
  ASSERT_TRUE(key->Icv(frame.data() + kSpiOffset, icvAt - kSpiOffset, frame.data() + icvAt));

  LogLines log;
  const uint64_t before = cntrValue(arc::pktCountTunnelCipherAlignFailure);
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) sockets.Deliver(h, frame);
  EXPECT_TRUE(WaitUntil([&] { return cntrValue(arc::pktCountTunnelCipherAlignFailure) == before + kFrames; }));
  // At most the limiter's burst (none at all when an earlier run of this test used it up).
  EXPECT_LE(log.Count("Ciphertext is not 16 byte aligned"), 5u);
}

}  // namespace
}  // namespace dplane
