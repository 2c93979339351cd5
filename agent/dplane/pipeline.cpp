#include "dplane/pipeline.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"

namespace dplane {

StartBarrier wgInitArc;
std::atomic<int> dplaneArcsSetup{0};
std::atomic<bool> debugMode{false};

namespace {

// The stage registry. Lookups on the packet path read a small fixed table without a lock:
// a slot's name is written before the slot count is published, and a queue pointer is
// swapped atomically. Queues live until StopPacketArcs, so a pointer read once stays valid.
constexpr size_t kMaxStages = 16;
constexpr size_t kMaxName = 32;

struct Slot {
  char name[kMaxName] = {};
  size_t len = 0;
  std::atomic<PacketQueue*> queue{nullptr};
};

struct Registry {
  std::mutex mu;  // registration and stop
  Slot slots[kMaxStages];
  std::atomic<size_t> count{0};
  bool pktInfraInited = false;  // plugins and channels exist
  std::vector<std::string> plugins;
  std::deque<std::unique_ptr<PacketQueue>> queues;
  struct Owned {
    std::thread t;
    std::function<void()> wake;
  };
  std::vector<Owned> threads;
  std::atomic<bool> stopping{false};
};

void MarkStageThread();

Registry& Reg() {
  static Registry* r = new Registry();  // outlives every thread that may still look a name up
  return *r;
}

Slot* FindSlot(std::string_view name) {
  Registry& r = Reg();
  size_t n = r.count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    Slot& s = r.slots[i];
    if (s.len == name.size() && std::memcmp(s.name, name.data(), s.len) == 0) return &s;
  }
  return nullptr;
}

Slot* FindOrAddSlotLocked(std::string_view name) {
  if (Slot* s = FindSlot(name)) return s;
  Registry& r = Reg();
  size_t n = r.count.load(std::memory_order_relaxed);
  if (n >= kMaxStages || name.size() >= kMaxName) {
    LOG_ERROR("Cannot register stage ", std::string(name));
    return nullptr;
  }
  Slot& s = r.slots[n];
  std::memcpy(s.name, name.data(), name.size());
  s.len = name.size();
  s.queue.store(nullptr, std::memory_order_relaxed);
  r.count.store(n + 1, std::memory_order_release);
  return &s;
}

}  // namespace

void registerNode(std::string_view nodeName) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  if (!r.pktInfraInited) {
    r.plugins.clear();
    r.pktInfraInited = true;
  }
  r.plugins.emplace_back(nodeName);
  FindOrAddSlotLocked(nodeName);
}

void setupArc(std::string_view nodeName, StageFunc fn, StartBarrier& wg) {
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> l(r.mu);
    Slot* s = FindOrAddSlotLocked(nodeName);
    if (s == nullptr) return;
    r.queues.push_back(std::make_unique<PacketQueue>());
    PacketQueue* old = s->queue.exchange(r.queues.back().get(), std::memory_order_acq_rel);
    // A replaced queue refuses new packets and lets its consumer drain and go.
    if (old) old->Close();
  }
  if (fn) {
    std::thread t([fn = std::move(fn), &wg, name = std::string(nodeName)] {
      NameThisThread(name);
      MarkStageThread();
      try {
        fn(wg);
      } catch (const std::exception& e) {
        LOG_ERRORF("%s() - Recovered from Panic %v", name, e.what());
        LOG_INFO("Execution resumed.");
      }
    });
    AddArcThread(std::move(t), nullptr);
    wg.CountDown();
  }
}

PacketQueue* StageQueue(std::string_view nodeName) {
  Slot* s = FindSlot(nodeName);
  return s ? s->queue.load(std::memory_order_acquire) : nullptr;
}

namespace {

// Per stage thread: the rest of the train taken last, and the trains being built for the
// next stages. Only its own thread touches it.
struct StageTrains {
  bool stageThread = false;  // started by setupArc
  bool isStage = false;      // ... and takes its input through receiveToSelf
  PacketPtr in;
  uint64_t taken = 0;  // queue entries taken
  struct Out {
    PacketQueue* q = nullptr;
    PacketPtr head;
    corvanePacket* tail = nullptr;
    size_t n = 0;
  };
  static constexpr size_t kMaxOuts = 4;
  Out outs[kMaxOuts];

  void Flush(Out& o) {
    if (o.head) o.q->Push(o.head);  // on refusal (stopping) the train goes back to the pool here
    o = Out{};
  }
  void FlushAll() {
    for (Out& o : outs) {
      if (o.q) Flush(o);
    }
  }
  bool Add(PacketQueue* q, PacketPtr pkt) {
    Out* slot = nullptr;
    for (Out& o : outs) {
      if (o.q == q) {
        slot = &o;
        break;
      }
      if (!o.q && !slot) slot = &o;
    }
    if (slot == nullptr) {  // more next stages than slots: make room
      Flush(outs[0]);
      slot = &outs[0];
    }
    if (!slot->q) slot->q = q;
    corvanePacket* last = pkt.get();
    size_t added = 1;
    while (last->next) {
      last = last->next.get();
      ++added;
    }
    if (slot->tail) {
      slot->tail->next = std::move(pkt);
    } else {
      slot->head = std::move(pkt);
    }
    slot->tail = last;
    slot->n += added;
    if (slot->n >= kTrainMax) Flush(*slot);
    return true;
  }
  // The first record of a train taken off a queue; the rest waits in `in`.
  PacketPtr Take(PacketPtr train) {
    ++taken;
    if (train) in = std::move(train->next);
    return train;
  }
  PacketPtr Next() {
    PacketPtr p = std::move(in);
    if (p) in = std::move(p->next);
    return p;
  }
};

thread_local StageTrains t_trains;

// Stage threads that take input through receiveToSelf build trains; every other thread (the
// TUN reader, producers, tests) hands over at once.
void MarkStageThread() { t_trains.stageThread = true; }

}  // namespace

PacketPtr receiveToSelf(std::string_view nodeName, StartBarrier& wg) {
  wg.Wait();
  StageTrains& st = t_trains;
  st.isStage = st.stageThread;
  if (PacketPtr p = st.Next()) return p;
  PacketQueue* q = StageQueue(nodeName);
  if (q == nullptr) {
    st.FlushAll();
    return nullptr;
  }
  // More input at hand: keep building the outgoing trains.
  if (auto v = q->TryPop()) return st.Take(std::move(*v));
  // About to wait: what was held back goes on first.
  st.FlushAll();
  auto v = q->Pop();
  return v ? st.Take(std::move(*v)) : nullptr;
}

PacketPtr pollToSelf(std::string_view nodeName) {
  StageTrains& st = t_trains;
  if (PacketPtr p = st.Next()) return p;
  PacketQueue* q = StageQueue(nodeName);
  if (q == nullptr) return nullptr;
  auto v = q->TryPop();
  return v ? st.Take(std::move(*v)) : nullptr;
}

uint64_t TrainsTakenHere() { return t_trains.taken; }

bool InputAtHand(std::string_view nodeName) {
  if (t_trains.in) return true;
  PacketQueue* q = StageQueue(nodeName);
  return q != nullptr && q->Size() != 0;
}

bool transferToNode(std::string_view nodeName, PacketPtr pkt) {
  PacketQueue* q = StageQueue(nodeName);
  if (q == nullptr || !pkt) return false;
  StageTrains& st = t_trains;
  if (st.isStage && !q->Closed()) return st.Add(q, std::move(pkt));
  return q->Push(pkt);  // on refusal pkt goes back to the pool here
}

void NameThisThread(std::string_view name) {
  // The kernel keeps 15 characters; top -H and perf show them.
  char buf[16];
  const size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = 0;
  pthread_setname_np(pthread_self(), buf);
}

void AddArcThread(std::thread t, std::function<void()> wake) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> l(r.mu);
  r.threads.push_back({std::move(t), std::move(wake)});
}

bool ArcsStopping() { return Reg().stopping.load(std::memory_order_acquire); }

void StopPacketArcs() {
  Registry& r = Reg();
  std::vector<Registry::Owned> threads;
  {
    std::lock_guard<std::mutex> l(r.mu);
    r.stopping.store(true, std::memory_order_release);
    size_t n = r.count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
      if (PacketQueue* q = r.slots[i].queue.load(std::memory_order_acquire)) q->Close();
    }
    threads.swap(r.threads);
  }
  // Releases stage threads still waiting for a barrier that never completed.
  for (int i = wgInitArc.Count(); i > 0; --i) wgInitArc.CountDown();
  for (auto& o : threads) {
    if (o.wake) o.wake();
  }
  for (auto& o : threads) {
    if (o.t.joinable()) o.t.join();
  }
  std::lock_guard<std::mutex> l(r.mu);
  size_t n = r.count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) r.slots[i].queue.store(nullptr, std::memory_order_release);
  r.count.store(0, std::memory_order_release);
  r.queues.clear();
  r.plugins.clear();
  r.pktInfraInited = false;
  dplaneArcsSetup.store(0, std::memory_order_release);
  r.stopping.store(false, std::memory_order_release);
}

void PacketTraceEnable(bool tracePackets) { debugMode.store(tracePackets, std::memory_order_relaxed); }

void InitPacketArcs() {
  wgInitArc.Reset(kNumStages);
  initCounters();
  initPackProcArc(wgInitArc);
  initflowArc(wgInitArc);
  initOverlayArc(wgInitArc);
  initCovxlanArc(wgInitArc);
  initTunnelArc(wgInitArc);
  initDeviceArc(wgInitArc);
  dplaneArcsSetup.store(1, std::memory_order_release);
}

void initPackProcArc(StartBarrier& wg) {
  registerNode(kEthernetInput);
  setupArc(kEthernetInput, ceaEthernetInput, wg);
}

void ceaEthernetInput(StartBarrier& wg) {
  while (PacketPtr pkt = receiveToSelf(kEthernetInput, wg)) {
    cntrAdd(arc::pktCountEthernetInput, pkt->Segments());  // a super-packet counts each segment
    if (!pkt->goPkt.HasNetwork()) {
      cntrIncrement(arc::pktNotIPPacket);
      continue;
    }
    if (debugMode.load(std::memory_order_relaxed)) {
      LOG_DEBUG("Packet header  in EthernetInput: ", Ip4ToString(pkt->goPkt.Src()), " ", Ip4ToString(pkt->goPkt.Dst()));
    }
    transferToNode(kFlowInput, std::move(pkt));
  }
}

uint32_t ip4ComputeFlowHash(uint32_t ipSrc, uint32_t ipDst, uint32_t ipProto, uint32_t ipSrcPort, uint32_t ipDstPort,
                            uint32_t cfg) {
  uint32_t s = (cfg & 0x01) ? ipSrc : 0;
  uint32_t d = (cfg & 0x02) ? ipDst : 0;
  uint32_t a = (cfg & 0x20) ? d : s;
  uint32_t b = (cfg & 0x20) ? s : d;
  uint32_t sp = 0, dp = 0;
  if ((ipProto == 6 || ipProto == 17) && (cfg & 0x08)) {
    sp = ipSrcPort;
    dp = ipDstPort;
  }
  uint32_t hi, lo;
  if (cfg & 0x40) {
    if (b < a) std::swap(a, b);
    hi = sp > dp ? sp : dp;
    lo = sp > dp ? dp : sp;
  } else {
    hi = dp;
    lo = sp;
  }
  if (cfg & 0x04) b ^= ipProto;
  uint32_t c = (cfg & 0x20) ? (hi | (lo << 16)) : (lo | (hi << 16));
  hashV3Mix32(a, b, c);
  hashV3Finalize32(a, b, c);
  return c;
}

}  // namespace dplane
