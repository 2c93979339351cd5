// The crypto lanes themselves, and a tunnel's frames sealed and opened on them: sequence
// numbers are given in arrival order and frames leave (and reach the TUN) in that order,
// however the work was shared out.
#include "dplane/crypto_lanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dplane/counters.h"
#include "dplane/frame.h"
#include "dplane/keys.h"
#include "dplane/pipeline.h"
#include "dplane/tun.h"
#include "dplane/tun_fakes.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_fakes.h"
#include "dplane/tunnel_stages.h"
#include "util/fake_oshooks.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using Bytes = std::vector<uint8_t>;

using testing::TestKey;

template <typename F>
bool WaitUntil(F pred) {
  return util::testing::WaitUntil(pred);
}

class CryptoLanesTest : public ::testing::Test {
 protected:
  void SetUp() override { StartCryptoLanes(3); }
  void TearDown() override { StopPacketArcs(); }
};

TEST_F(CryptoLanesTest, EverySlotRunsOnceOnAValidLaneAndHelpersWorkAlongside) {
  ASSERT_EQ(CryptoHelpers(), 3);
  for (size_t n : {1u, 2u, 7u, 64u, 200u}) {
    std::vector<std::atomic<int>> runs(n);
    std::atomic<int> badLane{0};
    auto f = [&](size_t i, int lane) {
      runs[i].fetch_add(1);
      if (lane < 0 || lane > 3) badLane.fetch_add(1);
    };
    ForEachOnLanes(n, 4, f);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << "slot " << i << " of " << n;
    EXPECT_EQ(badLane.load(), 0);
  }
  // Two slots that each wait for the other to start can only finish on two threads at once.
  std::atomic<int> inside{0};
  std::atomic<int> lanesSeen{0};
  auto meet = [&](size_t, int lane) {
    lanesSeen.fetch_or(1 << lane);
    inside.fetch_add(1);
    EXPECT_TRUE(WaitUntil([&] { return inside.load() == 2; })) << "no helper took the second slot";
  };
  ForEachOnLanes(2, 2, meet);
  EXPECT_EQ(__builtin_popcount(lanesSeen.load()), 2);
}

TEST_F(CryptoLanesTest, SeveralOwnersAtOnceAndWorkAfterTheHelpersStopped) {
  // Owners run batches at the same time (the send stage and tunnel readers do).
  std::vector<std::thread> owners;
  std::atomic<int> wrong{0};
  for (int o = 0; o < 4; ++o) {
    owners.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        std::vector<int> slots(33, 0);
        auto f = [&](size_t i, int) { slots[i] += static_cast<int>(i) + 1; };
        ForEachOnLanes(slots.size(), 4, f);
        for (size_t i = 0; i < slots.size(); ++i) wrong += slots[i] != static_cast<int>(i) + 1;
      }
    });
  }
  for (auto& t : owners) t.join();
  EXPECT_EQ(wrong.load(), 0);

  StopPacketArcs();
  EXPECT_EQ(CryptoHelpers(), 0);
  std::vector<int> lanes;
  auto f = [&](size_t, int lane) { lanes.push_back(lane); };
  ForEachOnLanes(5, 4, f);
  EXPECT_EQ(lanes, std::vector<int>(5, 0)) << "without helpers the owner does it all";
}

TEST_F(CryptoLanesTest, AStartedBatchIsWorkedWhileItsOwnerIsAwayAndFinishedOnce) {
  LaneBatch b;
  b.Finish();  // nothing started: returns at once
  for (int round = 0; round < 50; ++round) {
    std::vector<std::atomic<int>> runs(40);
    std::atomic<int> done{0}, ownerSlots{0};
    auto f = [&](size_t i, int lane) {
      runs[i].fetch_add(1);
      if (lane == 0) ownerSlots.fetch_add(1);
      done.fetch_add(1);
    };
    ForEachOnLanesStart(b, runs.size(), 4, f);
    ASSERT_TRUE(b.Shared());
    if (round == 0) {
      // The owner does nothing: the helpers alone get through the batch.
      EXPECT_TRUE(WaitUntil([&] { return done.load() == 40; }));
      EXPECT_EQ(ownerSlots.load(), 0);
    }
    b.Finish();
    EXPECT_FALSE(b.Shared());
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "slot " << i << ", round " << round;
  }
  // A batch worth one lane, and any batch without helpers, waits whole for Finish, on the
  // owner's lane.
  std::vector<int> lanes;
  auto g = [&](size_t, int lane) { lanes.push_back(lane); };
  for (bool helpers : {true, false}) {
    if (!helpers) StopPacketArcs();
    lanes.clear();
    ForEachOnLanesStart(b, 5, helpers ? 1 : 4, g);
    EXPECT_FALSE(b.Shared());
    EXPECT_TRUE(lanes.empty());
    b.Finish();
    EXPECT_EQ(lanes, std::vector<int>(5, 0));
  }
  // A batch left running is finished by the destructor.
  int ran = 0;
  {
    LaneBatch scoped;
    auto h = [&](size_t, int) { ++ran; };
    ForEachOnLanesStart(scoped, 3, 2, h);
  }
  EXPECT_EQ(ran, 3);
}

// A data tunnel with keys both ways over fake sockets and a fake TUN, the two tunnel-side
// stages and three helpers.
class TunnelLanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sockets.Install();
    os.Install();
    tun.Install();
    EncrDisable = false;
    StartCryptoLanes(3);
    testing::StartTunnelStages(wg);
    CreateTunTap("172.16.50.1");
    ASSERT_TRUE(TunnelProgram(5, "10.0.0.5", 6080, true, false, "", false, 0).first);
    for (bool ingress : {true, false}) ASSERT_TRUE(KeyParamProgram(TestKey(5, ingress, 9)));
    h = sockets.HandleFor("10.0.0.5:6080");
    ASSERT_TRUE(WaitUntil([] { return FindTunnel(5)->operState.dialSent.load(); }));
    key = tunnelKey::Make(1, 9, testing::kTestEncrKey, testing::kTestAuthKey, 1, 2);
  }
  void TearDown() override {
    StopPacketArcs();
    EXPECT_TRUE(CleanupDplaneAll());
    DeleteTunTap();
  }

  // An IPv4/UDP packet whose payload (n >= 4 bytes) starts with its number.
  static Bytes Numbered(uint32_t num, size_t n) {
    Bytes p(28 + n, 0);
    p[0] = 0x45;
    StoreBe16(p.data() + 2, static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = kProtoUdp;
    const uint8_t src[] = {172, 16, 50, 1}, dst[] = {10, 99, 0, 1};
    std::copy(src, src + 4, &p[12]);
    std::copy(dst, dst + 4, &p[16]);
    StoreBe16(p.data() + 20, 40000);
    StoreBe16(p.data() + 22, 5201);
    StoreBe16(p.data() + 24, static_cast<uint16_t>(8 + n));
    for (size_t i = 0; i < n; ++i) p[28 + i] = static_cast<uint8_t>(i * 13 + num);
    p[28] = static_cast<uint8_t>(num >> 24);
    p[29] = static_cast<uint8_t>(num >> 16);
    p[30] = static_cast<uint8_t>(num >> 8);
    p[31] = static_cast<uint8_t>(num);
    return p;
  }
  static uint32_t NumberOf(const uint8_t* ip) { return LoadIp4(ip + 28); }
  // The encrypted frame the edge sends with inner packet `inner` as sequence number seq
  // (empty when the encryption failed).
  Bytes Seal(const Bytes& inner, uint32_t seq, uint32_t ivSeed) const {
    Bytes frame(kTunnelHeaderLen + inner.size() + kMaxTrailer);
    HeaderFields f;
    f.spi = 9;
    f.seq = seq;
    uint8_t iv[16];
    for (int k = 0; k < 16; ++k) iv[k] = static_cast<uint8_t>(ivSeed + k);
    f.iv = iv;
    WriteTunnelHeader(frame.data(), f);
    std::copy(inner.begin(), inner.end(), frame.begin() + kTunnelHeaderLen);
    size_t n = 0;
    if (EncryptFrame(frame.data(), kTunnelHeaderLen + inner.size(), *key, &n) != EncryptResult::Ok) return {};
    frame.resize(n);
    return frame;
  }
  // Sizes that vary, so that frames take different times to seal.
  static size_t SizeOf(uint32_t num) { return 4 + (num * 397) % 1200; }

  testing::FakeSockets sockets;
  util::FakeOsHooks os;
  testing::FakeTun tun;
  StartBarrier wg;
  int h = -1;
  KeyRef key;
  static constexpr int kTunFd = 3;  // the fake's first device
};

TEST_F(TunnelLanesTest, SealedInParallelFramesLeaveNumberedInArrivalOrder) {
  const uint64_t sealed = cntrValue(arc::pktCountTunnelEncryptSuccess),
                 tx = cntrValue(arc::pktCountTunnelInputEncryptedTx);
  constexpr uint32_t kTrains = 12, kPerTrain = 64, kTotal = kTrains * kPerTrain;
  // Whole trains at once, so that the send stage works on full batches.
  for (uint32_t tr = 0; tr < kTrains; ++tr) {
    PacketPtr head;
    corvanePacket* tail = nullptr;
    for (uint32_t i = 0; i < kPerTrain; ++i) {
      const uint32_t num = tr * kPerTrain + i;
      const Bytes inner = Numbered(num, SizeOf(num));
      PacketPtr p = NewPacket();
      ASSERT_TRUE(p->Assign(inner.data(), inner.size()));
      p->corvaneMeta.encrTunnelIndex = 5;
      corvanePacket* raw = p.get();
      if (tail) {
        tail->next = std::move(p);
      } else {
        head = std::move(p);
      }
      tail = raw;
    }
    ASSERT_TRUE(transferToNode(kCovxlanEncapInput, std::move(head)));
  }
  std::vector<Bytes> sent = sockets.WaitSent(h, kTotal);
  ASSERT_EQ(sent.size(), kTotal);
  for (uint32_t i = 0; i < kTotal; ++i) {
    Bytes& d = sent[i];
    ASSERT_EQ(LoadIp4(d.data() + kSeqOffset), i + 1) << "the " << i << "th datagram on the wire";
    RxResult r = DecodeFrame(d.data(), static_cast<long>(d.size()), key.get(), true);
    ASSERT_EQ(r.kind, RxKind::Data) << i;
    ASSERT_EQ(NumberOf(d.data() + r.innerOffset), i) << "datagram " << i << " carries another packet";
    ASSERT_EQ(Bytes(d.data() + r.innerOffset, d.data() + r.innerOffset + 28 + SizeOf(i)), Numbered(i, SizeOf(i)));
  }
  EXPECT_EQ(FindTunnel(5)->seqnum.load(), kTotal);
  EXPECT_EQ(cntrValue(arc::pktCountTunnelEncryptSuccess), sealed + kTotal);
  // The send stage counts a datagram after the socket took it.
  EXPECT_TRUE(WaitUntil([&] { return cntrValue(arc::pktCountTunnelInputEncryptedTx) == tx + kTotal; }));
}

TEST_F(TunnelLanesTest, OpenedInParallelPacketsReachTheTunInReceivedOrder) {
  const uint64_t authFail = cntrValue(arc::pktCountTunnelDecodeAuthFailure),
                 decoded = cntrValue(arc::pktCountTunnelCryptoDecoded),
                 written = cntrValue(arc::pktCountTunnelTunTapWrite);
  constexpr uint32_t kBatches = 12, kPerBatch = 64;
  std::vector<uint32_t> want;
  uint32_t seq = 0;
  for (uint32_t b = 0; b < kBatches; ++b) {
    std::vector<Bytes> batch;
    for (uint32_t i = 0; i < kPerBatch; ++i) {
      const uint32_t num = b * kPerBatch + i;
      Bytes frame = Seal(Numbered(num, SizeOf(num)), ++seq, num);
      ASSERT_FALSE(frame.empty());
      const size_t n = frame.size();
      // Every seventh frame is forged: dropped, the others keep their order around it.
      if (num % 7 == 3) {
        frame[n - 1] ^= 1;
      } else {
        want.push_back(num);
      }
      batch.push_back(std::move(frame));
    }
    sockets.DeliverMany(h, std::move(batch));
  }
  const size_t forged = kBatches * kPerBatch - want.size();
  ASSERT_TRUE(WaitUntil([&] { return tun.Written(kTunFd).size() == want.size(); }))
      << tun.Written(kTunFd).size() << " of " << want.size();
  std::vector<Bytes> got = tun.Written(kTunFd);
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(NumberOf(got[i].data()), want[i]) << "the " << i << "th packet written to the TUN";
    ASSERT_EQ(got[i], Numbered(want[i], SizeOf(want[i])));
  }
  EXPECT_TRUE(WaitUntil([&] { return cntrValue(arc::pktCountTunnelDecodeAuthFailure) == authFail + forged; }));
  EXPECT_EQ(cntrValue(arc::pktCountTunnelCryptoDecoded), decoded + want.size());
  EXPECT_TRUE(WaitUntil([&] { return cntrValue(arc::pktCountTunnelTunTapWrite) == written + want.size(); }));
  EXPECT_EQ(FindTunnel(5)->pktRx.load(), kBatches * kPerBatch);
}

// The same tunnel over a TUN with offloads: a train of UDP datagrams of one flow goes into
// the TUN as one UDP super-packet where the kernel takes them, and one by one (from then on)
// where it refuses.
class TunnelUdpOffloadTest : public TunnelLanesTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    tun.SetOffload(true, true, GetParam());
    TunnelLanesTest::SetUp();
  }
  // Datagram num of a flow: 64 payload bytes, IP id num, both checksums right.
  static Bytes Datagram(uint32_t num) {
    Bytes p = Numbered(num, 64);
    StoreBe16(p.data() + 4, static_cast<uint16_t>(num));
    auto sum = [](const uint8_t* b, size_t n, uint32_t s) {
      for (size_t i = 0; i < n; i += 2) s += (uint32_t(b[i]) << 8) | (i + 1 < n ? b[i + 1] : 0);
      while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
      return static_cast<uint16_t>(s);
    };
    StoreBe16(p.data() + 10, static_cast<uint16_t>(~sum(p.data(), 20, 0)));
    const uint32_t pseudo = sum(p.data() + 12, 8, 0) + kProtoUdp + static_cast<uint32_t>(p.size() - 20);
    StoreBe16(p.data() + 26, static_cast<uint16_t>(~sum(p.data() + 20, p.size() - 20, pseudo)));
    return p;
  }
  void Deliver(uint32_t from, uint32_t count) {
    std::vector<Bytes> batch;
    for (uint32_t num = from; num < from + count; ++num) {
      batch.push_back(Seal(Datagram(num), num + 1, num));
      ASSERT_FALSE(batch.back().empty());
    }
    sockets.DeliverMany(h, std::move(batch));
  }
};

TEST_P(TunnelUdpOffloadTest, ATrainOfOneFlowIsOneWriteWhereTheKernelTakesIt) {
  const bool refuse = GetParam();
  const uint64_t written = cntrValue(arc::pktCountTunnelTunTapWrite), failed = cntrValue(arc::pktCountTapWriteFailure);
  constexpr uint32_t kTrain = 16;
  Deliver(0, kTrain);
  ASSERT_TRUE(WaitUntil([&] { return cntrValue(arc::pktCountTunnelTunTapWrite) == written + kTrain; }));
  Deliver(kTrain, kTrain);
  ASSERT_TRUE(WaitUntil([&] { return cntrValue(arc::pktCountTunnelTunTapWrite) == written + 2 * kTrain; }));
  std::vector<Bytes> got = tun.Written(kTunFd);
  constexpr size_t kVnet = 10;
  if (!refuse) {
    // One write per train: the header, then the first datagram whole, then the payloads.
    ASSERT_EQ(got.size(), 2u);
    for (uint32_t t = 0; t < 2; ++t) {
      const Bytes& w = got[t];
      EXPECT_EQ(w[1], 5) << "UDP segmentation";
      EXPECT_EQ(w[4] | (w[5] << 8), 64) << "segment size";
      Bytes first = Datagram(t * kTrain);
      ASSERT_EQ(w.size(), kVnet + first.size() + (kTrain - 1) * 64);
      EXPECT_EQ(LoadBe16(&w[kVnet + 2]), w.size() - kVnet);
      for (uint32_t k = 0; k < kTrain; ++k) {
        const Bytes d = Datagram(t * kTrain + k);
        EXPECT_TRUE(std::equal(d.begin() + 28, d.end(), w.begin() + static_cast<long>(kVnet + 28 + 64 * k)))
            << "payload of datagram " << k;
      }
    }
    EXPECT_EQ(tun.Refused(), 0);
  } else {
    // The refused super-packet, then every datagram alone, in order, the next train too.
    EXPECT_EQ(tun.Refused(), 1);
    ASSERT_EQ(got.size(), 2 * kTrain);
    for (uint32_t k = 0; k < 2 * kTrain; ++k) {
      const Bytes d = Datagram(k);
      ASSERT_EQ(got[k].size(), kVnet + d.size());
      EXPECT_EQ(got[k][1], 0);
      EXPECT_TRUE(std::equal(d.begin(), d.end(), got[k].begin() + kVnet)) << "datagram " << k;
    }
  }
  EXPECT_EQ(cntrValue(arc::pktCountTapWriteFailure), failed);
}

INSTANTIATE_TEST_SUITE_P(KernelTakesOrRefuses, TunnelUdpOffloadTest, ::testing::Bool());

}  // namespace
}  // namespace dplane
