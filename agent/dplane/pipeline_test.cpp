// The stage framework: hand-over, start barrier, unregistered names, the ethernet stage,
// the counters and the flow hash.
#include "dplane/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dplane/counters.h"
#include "dplane/flow_testutil.h"
#include "util/testutil.h"

namespace dplane {
namespace {

using namespace std::chrono_literals;
using testing::CounterSnapshot;
using testing::Delta;
using testing::Ipv4Packet;
using testing::MakePacket;

// Each test gets its own fixture, and TearDown stops the stages that setupArc started, so a stage
// thread or queued packet from one test never reaches the next.
class PipelineTest : public ::testing::Test {
 protected:
  void TearDown() override { StopPacketArcs(); }
  StartBarrier open;  // count 0: takes never wait
};

// The first four cases share one expected value under cfg 0x43, across protocols 6, 17 and 1,
// other ports and both directions, so with that cfg only the unordered address pair decides the
// hash; the fifth case shows that cfg 0x4F gives another value for the same tuple.
TEST(FlowHash, KnownValues) {
  const Ip4 a = 0x0A000001, b = 0xC0A80105;  // 10.0.0.1, 192.168.1.5
  struct Case {
    Ip4 src, dst;
    uint32_t proto, sport, dport, cfg, want;
  } cases[] = {
      {a, b, 6, 1234, 80, 0x43, 0xD124ECF1},  {b, a, 6, 80, 1234, 0x43, 0xD124ECF1},
      {a, b, 17, 5353, 53, 0x43, 0xD124ECF1}, {b, a, 1, 0, 0, 0x43, 0xD124ECF1},
      {a, b, 6, 1234, 80, 0x4F, 0x6BC7103C},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ip4ComputeFlowHash(FlowHashAddr(c.src), FlowHashAddr(c.dst), c.proto, c.sport, c.dport, c.cfg), c.want)
        << std::hex << c.src << "->" << c.dst << " cfg " << c.cfg;
  }
  // With ports in the hash, both directions still agree (symmetric) but other ports do not.
  uint32_t fwd = ip4ComputeFlowHash(FlowHashAddr(a), FlowHashAddr(b), 6, 1234, 80, 0x4F);
  EXPECT_EQ(ip4ComputeFlowHash(FlowHashAddr(b), FlowHashAddr(a), 6, 80, 1234, 0x4F), fwd);
  EXPECT_NE(ip4ComputeFlowHash(FlowHashAddr(a), FlowHashAddr(b), 6, 1235, 80, 0x4F), fwd);
}

// Pins the table size and names at fixed indices, so an entry inserted, removed or moved shows up
// here; the names are compared exactly as spelled in the table.
TEST(Counters, TableNamesAndClear) {
  ASSERT_EQ(ArcCounters.size(), 75u);
  EXPECT_EQ(ArcCounters[0].CntrName, "pktDroppedArcNotSetup");
  EXPECT_EQ(ArcCounters[3].CntrName, "pktIgnopktOverlayLookupSuccess");
  EXPECT_EQ(ArcCounters[27].CntrName, "ptkCountTunnelCipherKeyAllocFailure");
  EXPECT_EQ(ArcCounters[51].CntrName, "pktCountInternetTraffic");
  EXPECT_EQ(ArcCounters[72].CntrName, "pktCountVirusDetected");
  EXPECT_EQ(ArcCounters[74].CntrName, "pktCountTunTapRecreateFailed");
  // Two counters are made non-zero first, so the loop below proves ClearCounters zeroes every
  // entry and not just ones that were already zero.
  cntrIncrement(arc::pktCountTunTap);
  cntrAdd(arc::pktCountIPFragments, 5);
  ClearCounters();
  for (const ArcCounter& c : ArcCounters) EXPECT_EQ(c.PktCnt.load(), 0u) << c.CntrName;
}

// Four threads each add 10000 to one counter; any lost read-modify-write would leave the total
// below 4 × 10000 = 40000.
TEST(Counters, ConcurrentIncrementsAreNotLost) {
  ClearCounters();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([] {
      for (int i = 0; i < 10000; ++i) cntrIncrement(arc::pktCountFlowTableInput);
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(cntrValue(arc::pktCountFlowTableInput), 40000u);
}

// A queue filled to kQueueSize makes the next transferToNode block inside the producer thread, and
// it must stay blocked until the stage takes enough packets.
TEST_F(PipelineTest, EleventhPacketWaitsForTheStage) {
  registerNode("handover");
  setupArc("handover", nullptr, open);
  auto pkt = Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoUdp, 1, 2);
  for (size_t i = 0; i < kQueueSize; ++i) ASSERT_TRUE(transferToNode("handover", MakePacket(pkt)));

  std::atomic<bool> done{false};
  std::thread producer([&] {
    transferToNode("handover", MakePacket(pkt));
    done = true;
  });
  PacketQueue* q = StageQueue("handover");
  // Waits until the producer is asleep on the full queue, not merely started, so that done being
  // false below means blocked and not just not yet scheduled.
  util::testing::WaitUntil([&] { return q->BlockedProducers() != 0; });
  EXPECT_EQ(q->BlockedProducers(), 1);
  EXPECT_FALSE(done);
  EXPECT_EQ(q->Size(), kQueueSize);

  // The blocked producer sleeps until half the queue is free, then goes on.
  const size_t half = (kQueueSize + 1) / 2;
  // Worked through with kQueueSize 10: half is (10 + 1) / 2 = 5, the producer wakes after five
  // takes, and its packet brings the size to 10 - 5 + 1 = 6; with fewer takes the join below would
  // hang.
  for (size_t i = 0; i < half; ++i) ASSERT_NE(receiveToSelf("handover", open), nullptr);
  producer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(q->Size(), kQueueSize - half + 1);
}

// The free count and counter snapshot are taken first, so the checks show the failed hand-over
// moved no counter and returned the record to the pool.
TEST_F(PipelineTest, UnregisteredNameDropsSilently) {
  size_t freeBefore = PacketPoolFree();
  auto before = CounterSnapshot();
  EXPECT_FALSE(transferToNode("noSuchStage", MakePacket(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoTcp, 1, 2))));
  EXPECT_EQ(CounterSnapshot(), before);
  EXPECT_EQ(PacketPoolFree(), freeBefore) << "the dropped record went back to the pool";
  // An unknown name has no queue, so receiveToSelf returns nullptr at once instead of blocking.
  EXPECT_EQ(receiveToSelf("noSuchStage", open), nullptr);
}

TEST_F(PipelineTest, StagesWaitForTheStartBarrier) {
  StartBarrier wg;
  wg.Reset(2);
  std::atomic<int> seen{0};
  registerNode("gated");
  setupArc(
      "gated",
      [&](StartBarrier& b) {
        while (PacketPtr p = receiveToSelf("gated", b)) seen++;
      },
      wg);
  EXPECT_EQ(wg.Count(), 1);
  transferToNode("gated", MakePacket(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoUdp, 1, 2)));
  // Gives the stage time to take the packet if the barrier failed to hold it back.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen, 0) << "a stage took a packet before every stage registered";
  // Bringing the barrier to zero releases the stage, which then takes the packet already waiting.
  wg.CountDown();
  util::testing::WaitUntil([&] { return seen != 0; });
  EXPECT_EQ(seen, 1);
}

TEST_F(PipelineTest, EthernetInputPassesIpv4AndDropsTheRest) {
  StartBarrier wg;
  wg.Reset(1);
  initPackProcArc(wg);
  registerNode(kFlowInput);
  setupArc(kFlowInput, nullptr, wg);

  auto good = Ipv4Packet("10.0.0.1", "192.168.1.5", kProtoTcp, 1234, 80, 20);
  auto truncated = good;
  // Cutting 10 bytes leaves the IPv4 total-length field larger than the bytes present, so the
  // ethernet stage must reject it even though the header looks valid.
  truncated.resize(good.size() - 10);  // total length says more than was read
  testing::Bytes ipv6(40, 0);
  // Version nibble 6 marks an IPv6 header; together with the empty buffer there are three non-IPv4
  // inputs.
  ipv6[0] = 0x60;

  auto before = CounterSnapshot();
  for (const auto& b : {good, truncated, ipv6, testing::Bytes{}}) transferToNode(kEthernetInput, MakePacket(b));
  PacketPtr out = receiveToSelf(kFlowInput, wg);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Len(), good.size());
  EXPECT_EQ(Ip4ToString(out->goPkt.Dst()), "192.168.1.5");
  util::testing::WaitUntil([&] { return Delta(before, arc::pktCountEthernetInput) >= 4; });
  EXPECT_EQ(Delta(before, arc::pktCountEthernetInput), 4u);
  EXPECT_EQ(Delta(before, arc::pktNotIPPacket), 3u);
  // Only the good packet reached kFlowInput; none of the three drops was passed on.
  EXPECT_EQ(StageQueue(kFlowInput)->Size(), 0u);
}

// The warm-up makes sure the pool holds a record before `made` is read. Each loop iteration then
// releases its packet at the end, so one record serves every iteration, and its offset is back at
// kHeadroom each time.
TEST(PacketPool, SteadyTrafficReusesRecords) {
  { PacketPtr warm = NewPacket(); }
  size_t made = PacketPoolAllocated();
  for (int i = 0; i < 10000; ++i) {
    PacketPtr p = NewPacket();
    EXPECT_EQ(p->Offset(), kHeadroom);
  }
  EXPECT_EQ(PacketPoolAllocated(), made);
}

TEST(PacketPool, RecordsOfABurstGoBackOnceReleased) {
  size_t made = PacketPoolAllocated();
  {
    std::vector<PacketPtr> burst;
    // Holding made + 3 × kPacketPoolKeepFree records at once forces the pool to make new ones
    // beyond what it had.
    for (size_t i = 0; i < made + 3 * kPacketPoolKeepFree; ++i) burst.push_back(NewPacket());
    EXPECT_GE(PacketPoolAllocated(), made + 3 * kPacketPoolKeepFree);
  }
  // After the burst is released, the pool keeps at most kPacketPoolKeepFree + kPacketPoolInitial
  // idle records and frees the rest.
  EXPECT_LE(PacketPoolFree(), kPacketPoolKeepFree + kPacketPoolInitial);
  EXPECT_LE(PacketPoolAllocated(), made + kPacketPoolKeepFree);
  // What is kept still serves the next burst of that size without making records.
  size_t kept = PacketPoolAllocated();
  std::vector<PacketPtr> again;
  // A burst of kPacketPoolKeepFree records is served entirely from what was kept, so the allocated
  // count stays at `kept`.
  for (size_t i = 0; i < kPacketPoolKeepFree; ++i) again.push_back(NewPacket());
  EXPECT_EQ(PacketPoolAllocated(), kept);
}

// Records made on one thread and released on another, as the pipeline passes them on: no
// record is handed out twice (each holder's mark stays), and once the threads have ended
// every record is idle again, also those their own caches held.
TEST(PacketPool, RecordsTravellingBetweenThreadsAreHandedOutOnceAndAllComeBack) {
  const size_t inUseBefore = PacketPoolAllocated() - PacketPoolFree();
  constexpr int kProducers = 3, kConsumers = 2, kEach = 20000;
  std::mutex mu;
  std::vector<PacketPtr> passed;
  std::atomic<int> producing{kProducers};
  std::atomic<int> clobbered{0};
  auto mark = [](PacketPtr& p, uint64_t tag) { std::memcpy(p->Raw(), &tag, sizeof tag); };
  auto marked = [](const PacketPtr& p, uint64_t tag) { return std::memcmp(p->Raw(), &tag, sizeof tag) == 0; };
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<PacketPtr> held;  // a few kept for a while, as a stage holds a train
      for (int i = 0; i < kEach; ++i) {
        PacketPtr p = NewPacket();
        // The producer index + 1 goes in the upper 32 bits and the item number in the lower, so
        // every tag is distinct; producer 0, item 5 gives 0x100000005.
        const uint64_t tag = uint64_t(t + 1) << 32 | uint32_t(i);
        mark(p, tag);
        // Every seventh item is held. The list reaches 50 at i = 7 × 49 = 343, and entry k was
        // made at i - 7 × (49 - k), so entry 0 is item 0.
        if (i % 7 == 0) {
          held.push_back(std::move(p));
          if (held.size() == 50) {
            for (size_t k = 0; k < held.size(); ++k) {
              if (!marked(held[k], uint64_t(t + 1) << 32 | uint32_t(i - 7 * (49 - k)))) clobbered++;
            }
            held.clear();
          }
          continue;
        }
        std::lock_guard<std::mutex> l(mu);
        passed.push_back(std::move(p));
      }
      producing--;
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        std::vector<PacketPtr> got;
        {
          std::lock_guard<std::mutex> l(mu);
          got.swap(passed);
        }
        if (got.empty()) {
          // The final check is made under the lock, so a consumer exits only when every producer
          // has finished and nothing is left to take.
          if (producing.load() == 0) {
            std::lock_guard<std::mutex> l(mu);
            if (passed.empty()) return;
            continue;
          }
          std::this_thread::yield();
          continue;
        }
        for (PacketPtr& p : got) {
          uint64_t tag;
          std::memcpy(&tag, p->Raw(), sizeof tag);
          // Hold it a moment under a mark of this thread, then check the mark is still there.
          const uint64_t mine = ~tag;
          mark(p, mine);
          PacketPtr other = NewPacket();
          mark(other, tag);
          if (!marked(p, mine) || !marked(other, tag)) clobbered++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clobbered.load(), 0) << "a record was handed out while another holder still had it";
  // The in-use count returning to its starting value shows that records released on other threads
  // came back to the pool. This includes records held in the caches of threads that have ended.
  EXPECT_EQ(PacketPoolAllocated() - PacketPoolFree(), inUseBefore) << "records of ended threads did not come back";
}

TEST(PacketPool, SuperPacketBuffersAreReusedAndOnlyAFewKept) {
  // A stream of super-packets: each released buffer serves the next one.
  std::unique_ptr<uint8_t[]> b = NewLargeBuffer();
  const uint8_t* first = b.get();
  for (int i = 0; i < 100; ++i) {
    PacketPtr p = NewPacket();
    // The packet takes ownership of the buffer. Releasing the packet returns the buffer to the
    // pool, so the next NewLargeBuffer hands back the same address.
    p->AttachLarge(std::move(b), kLargeBufferSize);
    p.reset();
    b = NewLargeBuffer();
    ASSERT_EQ(b.get(), first) << "round " << i;
  }
  // A burst: what comes back beyond the few kept is freed; a buffer of another size is not kept.
  std::vector<PacketPtr> burst;
  for (int i = 0; i < 40; ++i) {
    burst.push_back(NewPacket());
    burst.back()->AttachLarge(NewLargeBuffer(), kLargeBufferSize);
  }
  burst.clear();
  const size_t kept = LargeBuffersKept();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 16u);
  PacketPtr odd = NewPacket();
  // A 100-byte buffer does not match kLargeBufferSize, so releasing it must leave the kept count
  // unchanged.
  odd->AttachLarge(std::make_unique<uint8_t[]>(100), 100);
  odd.reset();
  EXPECT_EQ(LargeBuffersKept(), kept);
  // Hands the buffer still held from the loop back to the pool.
  RecycleLargeBuffer(std::move(b), kLargeBufferSize);
}

}  // namespace
}  // namespace dplane

namespace dplane {
namespace {

// n records chained in order, the k-th with source port k + 1.
PacketPtr Train(size_t n) {
  PacketPtr head;
  // The train is built from the tail backwards, so the head ends up with port 1; for n = 3 the
  // chain is 1 → 2 → 3, and n = 0 returns a null head.
  for (size_t k = n; k > 0; --k) {
    PacketPtr p = MakePacket(Ipv4Packet("10.0.0.1", "10.0.0.2", kProtoUdp, static_cast<uint16_t>(k), 2));
    p->next = std::move(head);
    head = std::move(p);
  }
  return head;
}

// The relay forwards every record to sink. How sink's queue fills shows whether the relay passed
// packets one at a time or as a train.
TEST_F(PipelineTest, TrainsAreTakenApartInOrderAndBusyStagesPassThemOnTogether) {
  registerNode("relay");
  setupArc(
      "relay",
      [](StartBarrier& b) {
        while (PacketPtr p = receiveToSelf("relay", b)) transferToNode("sink", std::move(p));
      },
      open);
  registerNode("sink");
  setupArc("sink", nullptr, open);

  // A lone packet is not held back for company.
  ASSERT_TRUE(transferToNode("relay", Train(1)));
  PacketPtr lone = receiveToSelf("sink", open);
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(lone->goPkt.SrcPort(), 1);

  // 50 packets at hand: the relay passes them on as one full train and the rest.
  ASSERT_TRUE(transferToNode("relay", Train(50)));
  PacketQueue* sink = StageQueue("sink");
  util::testing::WaitUntil([&] { return sink->Size() >= 2; });
  // Leaves time for a third hand-over to show up before the count of two is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink->Size(), 2u) << "hand-overs for 50 packets";
  for (uint16_t k = 1; k <= 50; ++k) {
    PacketPtr p = receiveToSelf("sink", open);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->goPkt.SrcPort(), k);
    EXPECT_EQ(p->next, nullptr) << "a stage sees one record at a time";
  }
  EXPECT_EQ(sink->Size(), 0u);
}

TEST_F(PipelineTest, DroppedTrainGoesBackToThePoolWhole) {
  PacketPtr t = Train(5);
  size_t freeBefore = PacketPoolFree();
  EXPECT_FALSE(transferToNode("noSuchStage", std::move(t)));
  // Dropping the head of a five-record train returns all five records to the pool, not only the
  // head.
  EXPECT_EQ(PacketPoolFree(), freeBefore + 5);
}

}  // namespace
}  // namespace dplane
