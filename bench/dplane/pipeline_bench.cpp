// Packets per second through the five processing stages ("ethernetInput" to
// "tunnelInput") into a counting socket, for 64-byte and 1400-byte packets, handed in one at a
// time and in trains (as the TUN reader hands over packets that are already waiting), inner
// packets per second of TCP super-packets (as a TUN with segmentation offload reads them),
// and the median latency of one packet at low load. The pipeline is the one the agent builds; one tunnel
// without encryption carries everything, over a socket that only counts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "dplane/counters.h"
#include "dplane/overlay.h"
#include "dplane/packet.h"
#include "dplane/pipeline.h"
#include "dplane/tunnel.h"
#include "dplane/tunnel_socket.h"
#include "util/fake_oshooks.h"
#include "util/log.h"

namespace {

using namespace dplane;

std::atomic<uint64_t> g_sent{0};
std::atomic<uint64_t> g_sentBytes{0};

// Builds the pipeline once, with one tunnel (index 1) and a default overlay route to it.
void SetUpOnce() {
  static bool done = [] {
    util::log::SetLevel(util::LogLevel::Fatal);
    static util::FakeOsHooks os;
    os.SetDefaultGateway("192.0.2.1");
    os.Install();
    TunnelSocketOps o;
    // Never destroyed: the tunnel reader still waits on them when the process exits.
    static std::mutex& mu = *new std::mutex;
    static std::condition_variable& cv = *new std::condition_variable;
    static bool shut = false;
    o.Dial = [](const std::string&, uint16_t, uint16_t, std::string*) { return 7; };
    o.Send = [](int, const uint8_t*, size_t n, std::string*) -> long {
      g_sentBytes.fetch_add(n, std::memory_order_relaxed);
      g_sent.fetch_add(1, std::memory_order_release);
      return static_cast<long>(n);
    };
    o.Recv = [](int, uint8_t*, size_t, std::string*) -> long {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [] { return shut; });
      return 0;
    };
    o.Shutdown = [](int) {
      std::lock_guard<std::mutex> l(mu);
      shut = true;
      cv.notify_all();
    };
    o.Close = [](int) {};
    SetTunnelSocketOps(o);
    InitPacketArcs();
    auto made = TunnelProgram(1, "198.51.100.1", 6080, false, false, "", false, 0);
    OverlayProgram("0.0.0.0/0", 1, false);
    auto up = [] {
      TepRef t = FindTunnel(1);
      return t && t->operState.dialSent.load() && t->operState.Conn();
    };
    for (int i = 0; i < 5000 && !up(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!up()) {
      std::fprintf(stderr, "tunnel did not come up (program result %d)\n", made.first);
      std::exit(1);
    }
    return true;
  }();
  (void)done;
}

// An IPv4/UDP packet of total length n from 172.16.50.1 to 10.0.x.y (one of 250 flows).
std::vector<uint8_t> Template(size_t n) {
  std::vector<uint8_t> p(n, 0);
  p[0] = 0x45;
  StoreBe16(&p[2], static_cast<uint16_t>(n));
  p[8] = 64;
  p[9] = kProtoUdp;
  uint8_t src[4] = {172, 16, 50, 1}, dst[4] = {10, 0, 0, 1};
  std::copy(src, src + 4, &p[12]);
  std::copy(dst, dst + 4, &p[16]);
  StoreBe16(&p[20], 40000);
  StoreBe16(&p[22], 53);
  StoreBe16(&p[24], static_cast<uint16_t>(n - 20));
  return p;
}

PacketPtr Make(std::vector<uint8_t>& tmpl, uint32_t i) {
  tmpl[19] = static_cast<uint8_t>(1 + i % 250);  // 250 flows, none to a broadcast address
  PacketPtr pkt = NewPacket();
  std::memcpy(pkt->Raw() + kHeadroom, tmpl.data(), tmpl.size());
  pkt->SetData(kHeadroom, tmpl.size());
  pkt->Decode();
  return pkt;
}

void Inject(std::vector<uint8_t>& tmpl, uint32_t i) { transferToNode(kEthernetInput, Make(tmpl, i)); }

// Waits for the sink; a packet lost on the way ends the run with the counters that moved.
void WaitSent(uint64_t target) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_sent.load(std::memory_order_acquire) < target) {
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() > limit) {
      for (const ArcCounter& c : ArcCounters) {
        if (c.PktCnt.load())
          std::fprintf(stderr, "%s=%llu\n", std::string(c.CntrName).c_str(),
                       static_cast<unsigned long long>(c.PktCnt.load()));
      }
      std::fprintf(stderr, "packets lost on the way to the sink\n");
      std::exit(1);
    }
  }
}

void BM_PipelineThroughput(benchmark::State& state) {
  SetUpOnce();
  auto tmpl = Template(static_cast<size_t>(state.range(0)));
  constexpr int kBatch = 10000;
  size_t poolBefore = PacketPoolAllocated();
  uint32_t i = 0;
  for (auto _ : state) {
    uint64_t target = g_sent.load() + kBatch;
    for (int k = 0; k < kBatch; ++k) Inject(tmpl, i++);
    WaitSent(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pool_records_added"] = static_cast<double>(PacketPoolAllocated() - poolBefore);
}
BENCHMARK(BM_PipelineThroughput)->Arg(64)->Arg(1400)->UseRealTime()->MinTime(2.0);

// The same with the packets handed to "ethernetInput" in trains of kTrainMax.
void BM_PipelineThroughputTrains(benchmark::State& state) {
  SetUpOnce();
  auto tmpl = Template(static_cast<size_t>(state.range(0)));
  constexpr int kBatch = 10016;  // a whole number of trains
  uint32_t i = 0;
  for (auto _ : state) {
    uint64_t target = g_sent.load() + kBatch;
    for (int k = 0; k < kBatch; k += static_cast<int>(kTrainMax)) {
      PacketPtr head = Make(tmpl, i++);
      corvanePacket* tail = head.get();
      for (size_t j = 1; j < kTrainMax; ++j) {
        tail->next = Make(tmpl, i++);
        tail = tail->next.get();
      }
      transferToNode(kEthernetInput, std::move(head));
    }
    WaitSent(target);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_PipelineThroughputTrains)->Arg(64)->Arg(1400)->UseRealTime()->MinTime(2.0);

// TCP super-packets of 64 KB with a segment size of 1260 (a TUN of MTU 1300): inner packets
// per second, each one a datagram on the socket.
void BM_PipelineSuperPackets(benchmark::State& state) {
  SetUpOnce();
  constexpr int kSegs = 51;  // 51 * 1260 + 40 header bytes: the largest that fits 64 KB
  constexpr size_t kPayload = kSegs * 1260;
  std::vector<uint8_t> sup(40 + kPayload, 0);
  sup[0] = 0x45;
  StoreBe16(&sup[2], static_cast<uint16_t>(sup.size()));
  sup[8] = 64;
  sup[9] = kProtoTcp;
  const uint8_t src[] = {172, 16, 50, 1}, dst[] = {10, 0, 0, 1};
  std::copy(src, src + 4, &sup[12]);
  std::copy(dst, dst + 4, &sup[16]);
  StoreBe16(&sup[20], 40000);
  StoreBe16(&sup[22], 5201);
  sup[32] = 0x50;
  sup[33] = 0x10;
  constexpr int kSupers = 200;
  for (auto _ : state) {
    uint64_t target = g_sent.load() + kSupers * kSegs;
    for (int k = 0; k < kSupers; ++k) {
      PacketPtr pkt = NewPacket();
      pkt->AttachLarge(std::make_unique<uint8_t[]>(kLargeBufferSize), kLargeBufferSize);
      std::memcpy(pkt->Raw() + kHeadroom, sup.data(), sup.size());
      pkt->SetData(kHeadroom, sup.size());
      pkt->gsoSize = 1260;
      pkt->Decode();
      transferToNode(kEthernetInput, std::move(pkt));
    }
    WaitSent(target);
  }
  state.SetItemsProcessed(state.iterations() * kSupers * kSegs);
  state.SetBytesProcessed(state.iterations() * kSupers * static_cast<int64_t>(kPayload));
}
BENCHMARK(BM_PipelineSuperPackets)->UseRealTime()->MinTime(2.0);

void BM_PipelineLatency(benchmark::State& state) {
  SetUpOnce();
  auto tmpl = Template(64);
  std::vector<double> us;
  uint32_t i = 0;
  for (auto _ : state) {
    uint64_t target = g_sent.load() + 1;
    auto t0 = std::chrono::steady_clock::now();
    Inject(tmpl, i++);
    WaitSent(target);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us.empty() ? 0 : us[us.size() / 2];
  state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
}
BENCHMARK(BM_PipelineLatency)->UseRealTime()->Iterations(5000);

}  // namespace
