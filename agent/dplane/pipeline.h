// The packet pipeline: named stages, each one thread fed by its own queue of kQueueSize
// packets with blocking hand-over.
//
// Outbound, in stage order (one thread per stage, started by InitPacketArcs):
//   1. "deviceInput"       ceaDeviceInput      tun.cpp       reads the TUN device (its queue is never fed)
//   2. "ethernetInput"     ceaEthernetInput    pipeline.cpp  needs a network layer
//   3. "flowInput"         flowInput           flow_table.cpp  counts the flow; also fed by the tunnel
//                                                              readers' accounting copies, which end here
//   4. "overlayInput"      overlayInput        overlay.cpp   longest-prefix lookup picks the tunnel
//   5. "covxlanEncapInput" covxlanEncapInput   frame code    builds the tunnel header; also fed by keepalives
//   6. "tunnelInput"       tunnelInput         frame code    numbers, encrypts, writes the UDP datagram;
//                                                            also fed by the binding-request client
// Inbound: one reader thread per tunnel socket decodes and writes the inner packet to the TUN
// and hands a copy to "flowInput".
//
// Every hand-over goes through transferToNode; the record then belongs to the receiving
// stage alone. A stage thread's hand-overs travel in trains: what it passes on while more
// input is at hand is held back (up to kTrainMax records per next stage) and queued as one
// entry when it runs out of input or the train is full, so a busy pipeline pays one queue
// operation and at most one wake-up per train, and a single packet at low load goes on at
// once. Besides the stage threads the pipeline owns the flow ager, the tunnel keepalive
// thread and the helpers of the crypto lanes, which encrypt and decrypt the frames of one
// batch in parallel for "tunnelInput" and the tunnel readers (crypto_lanes.h)
// (AddArcThread); StopPacketArcs stops and joins all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "dplane/constants.h"
#include "dplane/counters.h"
#include "dplane/packet.h"
#include "dplane/queue.h"

namespace dplane {

inline constexpr std::string_view kDeviceInput = "deviceInput";
inline constexpr std::string_view kEthernetInput = "ethernetInput";
inline constexpr std::string_view kFlowInput = "flowInput";
inline constexpr std::string_view kOverlayInput = "overlayInput";
inline constexpr std::string_view kCovxlanEncapInput = "covxlanEncapInput";
inline constexpr std::string_view kTunnelInput = "tunnelInput";

// The start barrier: a countdown that stage threads wait on before their first take.
class StartBarrier {
 public:
  void Reset(int n) { count_.store(n, std::memory_order_release); }
  void CountDown() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) <= 1) count_.notify_all();
  }
  // Returns at once when the count is zero or below.
  void Wait() {
    for (int c = count_.load(std::memory_order_acquire); c > 0; c = count_.load(std::memory_order_acquire)) {
      count_.wait(c, std::memory_order_acquire);
    }
  }
  int Count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> count_{0};
};

// A view list that a fetch rebuilds whole and readers copy (flow, route, underlay views).
template <typename T>
class SharedView {
 public:
  std::vector<T> Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return v_;
  }
  void Set(std::vector<T> v) {
    std::lock_guard<std::mutex> l(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::vector<T> v_;
};

using PacketQueue = BoundedQueue<PacketPtr, kQueueSize>;
using StageFunc = std::function<void(StartBarrier& wg)>;

extern StartBarrier wgInitArc;            // set to kNumStages before the first registration
extern std::atomic<int> dplaneArcsSetup;  // 1 once InitPacketArcs has registered every stage
extern std::atomic<bool> debugMode;       // per-packet debug lines

// Builds the pipeline: counters, the six stages with their threads and queues, the flow
// ager and the tunnel keepalive thread. The first call of the agent's entry point.
void InitPacketArcs();
// Closes every queue, wakes and joins every thread the pipeline owns, and forgets the
// registrations, so InitPacketArcs may run again (tests, orderly exit). Producers outside
// the pipeline (tunnel readers, binding-request client) must be stopped first.
void StopPacketArcs();
// True while StopPacketArcs runs; loops of pipeline-owned threads end when they see it.
bool ArcsStopping();

// Records the stage name.
void registerNode(std::string_view nodeName);
// Creates the stage's queue under nodeName (replacing an earlier one); with fn, starts it on
// a new thread owned by the pipeline and counts wg down by one.
void setupArc(std::string_view nodeName, StageFunc fn, StartBarrier& wg);
// Waits for the start barrier, then takes the next packet of nodeName's queue, blocking while
// it is empty. Null for an unregistered name and once the pipeline is stopping.
PacketPtr receiveToSelf(std::string_view nodeName, StartBarrier& wg);
// Puts pkt on nodeName's queue, blocking while it holds kQueueSize packets. An unregistered
// name (or a stopping pipeline) drops the packet silently; returns whether it was queued.
// From a stage thread the packet joins that stage's train for nodeName (see above) and true
// means accepted. pkt may be a train (pkt->next) that a producer built.
bool transferToNode(std::string_view nodeName, PacketPtr pkt);
// Like receiveToSelf without waiting: the next packet already at hand, or null.
PacketPtr pollToSelf(std::string_view nodeName);
// How many queue entries (trains) receiveToSelf and pollToSelf have taken on this thread so
// far. A stage may keep what it looked up for a packet (a tunnel, its key) for the rest of
// the packet's train and look it up again when this moves: the packets of a train were
// queued together. It lets go of it when no input is at hand (InputAtHand), so that an idle
// stage holds nothing that was removed meanwhile (a tunnel's socket).
uint64_t TrainsTakenHere();
// Whether the calling stage thread has a further packet of nodeName at hand: the rest of its
// train or an entry on its queue.
bool InputAtHand(std::string_view nodeName);
// The queue registered under nodeName, or null.
PacketQueue* StageQueue(std::string_view nodeName);

// Hands a thread to the pipeline, which joins it in StopPacketArcs after calling wake (which
// must make the thread return promptly once ArcsStopping() is true).
void AddArcThread(std::thread t, std::function<void()> wake);

// Gives the calling thread a name (its first 15 characters) that the system's tools show.
void NameThisThread(std::string_view name);

// Switches packet tracing.
void PacketTraceEnable(bool tracePackets);

// Registration steps of InitPacketArcs, in order; each registers one stage with
// registerNode + setupArc and creates the state its Part owns.
void initPackProcArc(StartBarrier& wg);  // "ethernetInput"
void initflowArc(StartBarrier& wg);      // "flowInput", flow table, ager (flow_table.cpp)
void initOverlayArc(StartBarrier& wg);   // "overlayInput", overlay trees (overlay.cpp)
void initCovxlanArc(StartBarrier& wg);   // "covxlanEncapInput" (frame code)
void initTunnelArc(StartBarrier& wg);    // tunnel tables, "tunnelInput", keepalive thread (tunnel code)
void initDeviceArc(StartBarrier& wg);    // TUN state, "deviceInput" (tun.cpp)

// Stage threads of this file.
void ceaEthernetInput(StartBarrier& wg);

// The flow hash (lookup3 mix and final over the address pair, protocol and ports as the
// configuration bits select). Addresses enter with their first octet as the least
// significant byte; ports as numbers.
// clang-format off
inline uint32_t hash32RotateLeft(uint32_t x, uint32_t i) { return (x << i) | (x >> (32 - i)); }
inline void hashV3Mix32(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= c; a ^= hash32RotateLeft(c, 4); c += b;
  b -= a; b ^= hash32RotateLeft(a, 6); a += c;
  c -= b; c ^= hash32RotateLeft(b, 8); b += a;
  a -= c; a ^= hash32RotateLeft(c, 16); c += b;
  b -= a; b ^= hash32RotateLeft(a, 19); a += c;
  c -= b; c ^= hash32RotateLeft(b, 4); b += a;
}
inline void hashV3Finalize32(uint32_t& a, uint32_t& b, uint32_t& c) {
  c ^= b; c -= hash32RotateLeft(b, 14);
  a ^= c; a -= hash32RotateLeft(c, 11);
  b ^= a; b -= hash32RotateLeft(a, 25);
  c ^= b; c -= hash32RotateLeft(b, 16);
  a ^= c; a -= hash32RotateLeft(c, 4);
  b ^= a; b -= hash32RotateLeft(a, 14);
  c ^= b; c -= hash32RotateLeft(b, 24);
}
// clang-format on
uint32_t ip4ComputeFlowHash(uint32_t ipSrc, uint32_t ipDst, uint32_t ipProto, uint32_t ipSrcPort, uint32_t ipDstPort,
                            uint32_t computeFlowHashConfig);
// The input form of an address for ip4ComputeFlowHash (first octet least significant).
inline uint32_t FlowHashAddr(Ip4 a) { return __builtin_bswap32(a); }

}  // namespace dplane
