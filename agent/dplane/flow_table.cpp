/*
 * Counts IPv4 conversations in a fixed array of slots, each found through a direction-independent
 * 16-byte key. FlowTable keeps four things in step: entry data, keys, a bit list of slots in use,
 * and a linear-probing index from key hash to slot number. FlowAccount runs once per packet under
 * the table mutex and either updates the slot it finds or claims the lowest free one. A single
 * ager thread wakes every kFlowTimeoutSeconds, or at once on stop, and calls CleanupOldFlows.
 * FetchFlowAll copies the used slots under the lock, then sorts and formats them outside it and
 * publishes the rows.
 */
#include "dplane/flow_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "dplane/counters.h"
#include "dplane/log_limit.h"
#include "util/log.h"

namespace dplane {

SharedView<FlowTableEntry> FlowEntriesRest;

namespace {

FlowTime SystemNow() { return std::chrono::system_clock::now(); }
// Tests swap in a clock by replacing only this function pointer, so relaxed loads and stores are
// enough; SetFlowClock(nullptr) falls back to SystemNow.
std::atomic<FlowClockFn> g_clock{&SystemNow};
FlowTime Now() { return g_clock.load(std::memory_order_relaxed)(); }

// No slot number can equal kEmpty, and the index is at most half full, so every probe loop below
// reaches an empty cell and ends.
constexpr uint16_t kEmpty = 0xFFFF;
constexpr size_t kIndexSize = 32768;  // power of two, at least twice the slots
static_assert(kFlowTableSize < kEmpty && kIndexSize >= 2 * kFlowTableSize);
// Rounds up to whole words, e.g. 100 slots give 2 words, and LowestFree masks off the last word's
// 28 unused high bits.
constexpr size_t kWords = (kFlowTableSize + 63) / 64;

// The table. Allocated once; slots keep their old fields until reused.
struct FlowTable {
  std::mutex mu;
  std::array<flowTableEntry, kFlowTableSize> ceaFlows;
  std::array<FlowKey, kFlowTableSize> keys;
  std::array<uint64_t, kWords> flowBlist{};  // bit n set while slot n is in use
  std::array<uint16_t, kIndexSize> index;    // open addressing, linear probing
  size_t used = 0;

  FlowTable() { index.fill(kEmpty); }

  // Mixes both 8-byte halves, then keeps the top 15 bits of the product, which is exactly the
  // range 0..32767 of kIndexSize.
  static size_t Home(const FlowKey& k) {
    uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    uint64_t h = (a ^ (b * 0x9E3779B97F4A7C15ull)) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h >> 49) & (kIndexSize - 1);
  }
  // Walks the probe run from the key's home cell; an empty cell ends the run, so the key is absent
  // and the result is -1.
  int Find(const FlowKey& k) const {
    for (size_t i = Home(k);; i = (i + 1) & (kIndexSize - 1)) {
      uint16_t s = index[i];
      if (s == kEmpty) return -1;
      if (keys[s] == k) return s;
    }
  }
  // Hashes keys[slot], so the caller must store the key first; no duplicate check is made, so
  // callers run Find beforehand.
  void IndexInsert(uint16_t slot) {
    size_t i = Home(keys[slot]);
    while (index[i] != kEmpty) i = (i + 1) & (kIndexSize - 1);
    index[i] = slot;
  }
  bool IndexErase(const FlowKey& k) {
    size_t i = Home(k);
    for (;; i = (i + 1) & (kIndexSize - 1)) {
      if (index[i] == kEmpty) return false;
      if (keys[index[i]] == k) break;
    }
    // Backward-shift deletion keeps every probe run unbroken without tombstones.
    for (size_t j = i;;) {
      j = (j + 1) & (kIndexSize - 1);
      if (index[j] == kEmpty) break;
      size_t h = Home(keys[index[j]]);
      // The entry at j may stay only if its home h lies cyclically in (i, j]. For example, with
      // i=5 and j=7, h=6 stays, while h=4 moves into the hole at 5.
      bool between = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
      if (between) continue;
      index[i] = index[j];
      i = j;
    }
    index[i] = kEmpty;
    return true;
  }
  // Returns the lowest free slot number, so freed slots are reused lowest-first; -1 means every
  // slot is in use.
  int LowestFree() const {
    for (size_t w = 0; w < kWords; ++w) {
      uint64_t freeBits = ~flowBlist[w];
      if (w == kWords - 1 && kFlowTableSize % 64) freeBits &= (uint64_t(1) << (kFlowTableSize % 64)) - 1;
      if (freeBits) return static_cast<int>(w * 64 + std::countr_zero(freeBits));
    }
    return -1;
  }
  void SetBit(size_t n) { flowBlist[n / 64] |= uint64_t(1) << (n % 64); }
  void ClearBit(size_t n) { flowBlist[n / 64] &= ~(uint64_t(1) << (n % 64)); }
  bool Bit(size_t n) const { return (flowBlist[n / 64] >> (n % 64)) & 1; }

  // Entry and key arrays keep stale data; FlowAccount resets an entry when it claims the slot.
  void Reset() {
    flowBlist.fill(0);
    index.fill(kEmpty);
    used = 0;
  }
};

FlowTable& Table() {
  static FlowTable* t = new FlowTable();  // lives as long as the process, like the threads using it
  return *t;
}

// The ager's wake-up, so the pipeline's stop does not wait out the 90 s.
std::mutex g_agerMu;
std::condition_variable g_agerCv;

// Rounds half away from zero: 1.4 s gives 1, 1.5 s gives 2, -1.5 s gives -2.
int64_t RoundedSeconds(FlowTime::duration d) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  constexpr int64_t kSec = 1000000000, kHalf = kSec / 2;
  return ns >= 0 ? (ns + kHalf) / kSec : -((-ns + kHalf) / kSec);
}

// Packets flagged flowTableUpdateOnly count as inbound; all others count as outbound.
void CountPacket(flowTableEntry& e, const corvanePacket& pkt) {
  uint64_t bytes = pkt.goPkt.TotalLength();
  if (pkt.corvaneMeta.flowTableUpdateOnly) {
    e.inPktCount++;
    e.inOctetCount += bytes;
  } else {
    e.outPktCount++;
    e.outOctetCount += bytes;
  }
}

}  // namespace

// Fields are written big-endian into a zeroed array, so bytes 13-15 stay zero, and sorting the
// keys orders flows by lower address first.
FlowKey MakeFlowKey(const fiveTuple& t) {
  FlowKey k{};
  StoreBe16(k.data(), static_cast<uint16_t>(t.srcAddr >> 16));
  StoreBe16(k.data() + 2, static_cast<uint16_t>(t.srcAddr));
  StoreBe16(k.data() + 4, static_cast<uint16_t>(t.dstAddr >> 16));
  StoreBe16(k.data() + 6, static_cast<uint16_t>(t.dstAddr));
  k[8] = t.protocol;
  StoreBe16(k.data() + 9, t.srcPort);
  StoreBe16(k.data() + 11, t.dstPort);
  return k;
}

namespace {
// Puts the smaller address first and swaps the ports with it, so both directions of a conversation
// yield one tuple; protocols other than TCP and UDP get ports 0.
fiveTuple TupleOf(const PacketView& v) {
  fiveTuple t;
  t.protocol = v.Protocol();
  Ip4 s = v.Src(), d = v.Dst();
  uint16_t sp = 0, dp = 0;
  if (v.HasTcp() || v.HasUdp()) {
    sp = v.SrcPort();
    dp = v.DstPort();
  }
  if (s <= d) {
    t.srcAddr = s, t.dstAddr = d, t.srcPort = sp, t.dstPort = dp;
  } else {
    t.srcAddr = d, t.dstAddr = s, t.srcPort = dp, t.dstPort = sp;
  }
  return t;
}
}  // namespace

FlowKey MakeFlowKey(const PacketView& pkt) { return MakeFlowKey(TupleOf(pkt)); }

void SetFlowClock(FlowClockFn fn) { g_clock.store(fn ? fn : &SystemNow, std::memory_order_relaxed); }

// Accounting copies are never forwarded, so every path after the setup check returns !copy. Later
// fragments are skipped because they carry no transport header to take ports from.
bool FlowAccount(corvanePacket& pkt) {
  if (dplaneArcsSetup.load(std::memory_order_acquire) != 1) {
    cntrIncrement(arc::pktDroppedArcNotSetup);
    return false;
  }
  cntrIncrement(arc::pktCountFlowTableInput);
  bool copy = pkt.corvaneMeta.flowTableUpdateOnly;
  if (copy) cntrIncrement(arc::pktCountIncomingFlow);
  const PacketView& v = pkt.goPkt;
  if (!v.HasNetwork()) return !copy;
  if (v.FragmentOffset() != 0) {
    cntrIncrement(arc::pktCountIPFragments);
    return !copy;
  }
  fiveTuple t = TupleOf(v);
  FlowKey key = MakeFlowKey(t);
  FlowTime now = Now();
  FlowTable& ft = Table();
  std::lock_guard<std::mutex> l(ft.mu);
  int n = ft.Find(key);
  if (n >= 0) {
    flowTableEntry& e = ft.ceaFlows[n];
    CountPacket(e, pkt);
    e.lastEpoch = now;
    e.flowid = n;
    cntrIncrement(arc::pktCountExistingFlowIDHIT);
    pkt.corvaneMeta.flowid = static_cast<uint64_t>(n);
    return !copy;
  }
  n = ft.LowestFree();
  if (n < 0) {
    // One limiter for all calls; Admit returns nonzero when a line may be logged, carrying how
    // many were held back.
    static LogLimiter limit;
    if (uint64_t n = limit.Admit()) LOG_ERROR("Flow bit list full", Suppressed(n));
    cntrIncrement(arc::pktCountNoFreeFlowEntries);
    pkt.corvaneMeta.flowid = kNoFlow;
    return !copy;
  }
  flowTableEntry& e = ft.ceaFlows[n];
  // Clears counters and state left from the slot's previous flow.
  e = flowTableEntry();
  e.flowid = n;
  e.startEpoch = e.lastEpoch = now;
  e.tuple = t;
  CountPacket(e, pkt);
  ft.SetBit(n);
  ft.keys[n] = key;
  ft.IndexInsert(static_cast<uint16_t>(n));
  ft.used++;
  cntrIncrement(arc::pktCountNewFlowCreated);
  pkt.corvaneMeta.flowid = static_cast<uint64_t>(n);
  return !copy;
}

size_t FlowCount() {
  FlowTable& ft = Table();
  std::lock_guard<std::mutex> l(ft.mu);
  return ft.used;
}

// Keeps a flow whose rounded idle time equals the limit. With 90, 90.4 s rounds to 90 and is kept,
// while 90.5 s rounds to 91 and is deleted. If IndexErase fails, the slot stays in use and only
// the failure counter moves.
void CleanupOldFlows(int64_t olderthanSeconds) {
  FlowTime now = Now();
  FlowTable& ft = Table();
  std::lock_guard<std::mutex> l(ft.mu);
  for (size_t n = 0; n < kFlowTableSize; ++n) {
    if (!ft.Bit(n)) continue;
    const flowTableEntry& e = ft.ceaFlows[n];
    int64_t idle = RoundedSeconds(now - e.lastEpoch);
    if (olderthanSeconds != 0 && idle <= olderthanSeconds) continue;
    if (ft.IndexErase(MakeFlowKey(e.tuple))) {
      ft.ClearBit(n);
      ft.used--;
      cntrIncrement(arc::pktCountFlowEntryTimedOut);
    } else {
      cntrIncrement(arc::pktCountFlowCleanupFail);
    }
  }
}

std::string FormatFlowTime(FlowTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Hour 0 shows as 12 AM and hour 13 as 1 PM.
  int h12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  return std::to_string(tm.tm_mday) + "/" + std::to_string(tm.tm_mon + 1) + " " + std::to_string(h12) + ":" +
         std::to_string(tm.tm_min) + ":" + std::to_string(tm.tm_sec) + (tm.tm_hour < 12 ? " AM" : " PM");
}

std::vector<FlowTableEntry> FetchFlowAll(const std::string& ipaddr) {
  struct Row {
    FlowKey key;
    flowTableEntry e;
  };
  std::vector<Row> rows;
  FlowTime now = Now();
  {
    FlowTable& ft = Table();
    std::lock_guard<std::mutex> l(ft.mu);
    rows.reserve(ft.used);
    for (size_t n = 0; n < kFlowTableSize; ++n) {
      if (ft.Bit(n)) rows.push_back({ft.keys[n], ft.ceaFlows[n]});
    }
  }
  // Key order: the order an ordered index of the keys would enumerate.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.key < b.key; });
  std::vector<FlowTableEntry> out;
  for (const Row& r : rows) {
    const fiveTuple& t = r.e.tuple;
    std::string src = Ip4ToString(t.srcAddr), dst = Ip4ToString(t.dstAddr);
    if (!ipaddr.empty() && ipaddr != src && ipaddr != dst) continue;
    FlowTableEntry v;
    v.SrcCidr = std::move(src);
    v.DstCidr = std::move(dst);
    v.Protocol = t.protocol;
    v.SrcPort = t.srcPort;
    v.DstPort = t.dstPort;
    v.InPackets = r.e.inPktCount;
    v.OutPackets = r.e.outPktCount;
    v.CreationTime = FormatFlowTime(r.e.startEpoch);
    v.LastActiveTime = FormatFlowTime(r.e.lastEpoch);
    int64_t idle = RoundedSeconds(now - r.e.lastEpoch);
    // If the clock stepped back, idle time would be negative; it is clamped to 0.
    v.LastActiveSeconds = idle > 0 ? static_cast<uint64_t>(idle) : 0;
    v.FlowID = r.e.flowid;
    out.push_back(std::move(v));
  }
  FlowEntriesRest.Set(out);
  return out;
}

void flowInput(StartBarrier& wg) {
  // Runs until receiveToSelf returns null.
  while (PacketPtr pkt = receiveToSelf(kFlowInput, wg)) {
    if (FlowAccount(*pkt)) transferToNode(kOverlayInput, std::move(pkt));
  }
}

// One per process: wakes every 90 s and ages the table while the pipeline is set up.
void flowCleaner() {
  // The mutex is held across the wait so that a stop notification sent under it cannot slip in
  // between the predicate check and the sleep. It is released around the clean-up so that the stop
  // callback is not blocked.
  std::unique_lock<std::mutex> l(g_agerMu);
  while (!ArcsStopping()) {
    g_agerCv.wait_for(l, std::chrono::seconds(kFlowTimeoutSeconds), [] { return ArcsStopping(); });
    if (ArcsStopping()) break;
    // Skips aging while the pipeline is not set up, then waits another full period.
    if (dplaneArcsSetup.load(std::memory_order_acquire) != 1) continue;
    l.unlock();
    CleanupOldFlows(kFlowTimeoutSeconds);
    l.lock();
  }
}

void initflowArc(StartBarrier& wg) {
  registerNode(kFlowInput);
  setupArc(kFlowInput, flowInput, wg);
  {
    FlowTable& ft = Table();
    std::lock_guard<std::mutex> l(ft.mu);
    // Drops all flows from an earlier setup before the stage and the ager use the table.
    ft.Reset();
  }
  // The second callable runs on stop; it wakes the ager so it sees ArcsStopping at once instead of
  // sleeping out the period.
  AddArcThread(std::thread(flowCleaner), [] {
    std::lock_guard<std::mutex> l(g_agerMu);
    g_agerCv.notify_all();
  });
}

}  // namespace dplane
