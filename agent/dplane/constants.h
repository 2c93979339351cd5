// Caps and fixed numbers of the data plane, in one place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dplane {

// Pipeline.
inline constexpr size_t kQueueSize = 10;  // packets a stage queue holds; the 11th producer blocks
inline constexpr int kNumStages = 6;      // start barrier count: every stage registers once
inline constexpr size_t kTrainMax = 32;   // records one hand-over carries at most

// Packet buffers. Every buffer has the same size and room in front of the packet for the
// tunnel header, so that "covxlanEncapInput" and "tunnelInput" build and encrypt the
// datagram in place, and room behind it for the ESP-style padding and integrity value.
inline constexpr size_t kTunnelHeaderLen = 70;      // VXLAN-style header incl. the 14-byte Ethernet part
inline constexpr size_t kEthernetPartLen = 14;      // last 14 bytes of the tunnel header
inline constexpr size_t kEspTrailerMax = 15 + 2 + 12;  // padding, pad length, next header, ICV
inline constexpr size_t kHeadroom = 128;            // >= kTunnelHeaderLen; data starts cache-line aligned
inline constexpr size_t kTunReadSize = 1500;        // one TUN read
inline constexpr size_t kTunnelRecvBuffer = 2000;  // largest datagram a tunnel reader takes
// Whole buffer: headroom + packet + trailer, and room for a whole received datagram read
// so that its inner packet lands at kHeadroom.
inline constexpr size_t kBufferSize = 2112;
static_assert(kHeadroom >= kTunnelHeaderLen);
static_assert(kHeadroom + kTunReadSize + kEspTrailerMax <= kBufferSize);
static_assert(kHeadroom - kTunnelHeaderLen + kTunnelRecvBuffer <= kBufferSize);
// A TCP super-packet read from a TUN with segmentation offload (up to a whole IPv4 packet of
// 64 KB) lives in a buffer of this size of its own, only while it travels.
inline constexpr size_t kLargeBufferSize = kHeadroom + 65535 + kEspTrailerMax;
// Packet records made at start (each ~2 KB, resident once made); the pool grows on demand in
// steps of a quarter of this, so an idle agent does not hold buffers for peak traffic.
inline constexpr size_t kPacketPoolInitial = 256;
// Idle records the pool keeps at most: records made on demand beyond this go back to the
// system when released, so the buffers of tunnels that are gone (each reader holds a batch)
// or of a burst do not stay resident for good.
inline constexpr size_t kPacketPoolKeepFree = 1024;

// Threads that seal or open the frames of one batch together (the batch's owner is one of
// them); every key keeps this many copies of its cipher and MAC contexts.
inline constexpr int kCryptoLanes = 8;

// TUN interface.
inline constexpr int kTunMtu = 1300;
inline constexpr uint8_t kTunInstance = 1;

// Flow table.
inline constexpr size_t kFlowTableSize = 16364;  // 16364, not 16384: the slot count operators know from the views
inline constexpr int kFlowTimeoutSeconds = 90;   // ager period and idle limit
inline constexpr uint32_t kNoFlow = 65535;

// Tunnels and overlay routes.
inline constexpr int32_t kNoTunnel = 65535;          // "no tunnel" in lookups and views; indexes >= this are refused
// Tunnels with a socket of their own (data tunnels, binding tunnels without a parent): each
// costs a descriptor and a reader thread. A real configuration carries tens; the bound keeps
// a runaway one inside the descriptor and thread budget. Binding tunnels that ride a data
// tunnel's socket come at most one per data tunnel, and the table as a whole holds twice this.
inline constexpr size_t kMaxTunnels = 128;
// Descriptors: a tunnel with a socket of its own holds one (the socket) for as long as it
// exists. The tunnels share the process's descriptor limit with the rest of the agent, which
// holds some forty of its own (standard streams, lock and log files, listeners, wake-ups, the
// capture, the TUN's queues) and opens more as it works: connections of the local services
// (four each), the shell's, the cloud requests (up to four each), a netlink socket per route
// or address change, pipes of the commands it runs, clamd, files it reads. So many are kept
// back from tunnels; the bound is the smaller of kMaxTunnels and what the limit leaves.
inline constexpr size_t kFdsPerTunnel = 1;
inline constexpr size_t kFdReserve = 96;
inline constexpr int32_t kInternetRouteBit = 0x40000000;  // set in an overlay value for an internet route
inline constexpr int32_t kTunnelIdxMask = 0x3FFFFFFF;
inline constexpr uint32_t flowHashConfig = 0x43;     // source, destination, symmetric

// Counters.
inline constexpr size_t kNumArcCounters = 75;

}  // namespace dplane
