// Tunnel keepalive: one thread (owned by the pipeline, started by initTunnelArc) that queues
// one keepalive per data tunnel into "covxlanEncapInput" every TunnelKeepaliveIntvl seconds.
// "tunnelInput" sends the 8-byte payload (00 A5, node id little-endian, 4 zeros) in place of
// the frame built here.
#pragma once

#include <atomic>
#include <cstdint>

#include "dplane/packet.h"

namespace dplane {

// Seconds between two cycles, read anew before every wait; below 1 it counts as 1.
extern std::atomic<int64_t> TunnelKeepaliveIntvl;
// 1 suppresses the cycles (each suppressed cycle is counted); any other value lets them run.
extern std::atomic<int64_t> DisableTunnelKeepalive;

// Starts the keepalive thread and hands it to the pipeline (which stops and joins it).
void StartTunnelKeepAlive();
// One cycle over all data tunnels.
void tunnelSendKeepAlive();
// The keepalive packet record of one tunnel (ipdst: the tunnel's IPv4 endpoint).
PacketPtr tunnelFrameKeepAlive(int32_t tunnelIdx, Ip4 ipdst);

// The wait the keepalive and binding-request threads use between cycles.
int64_t ClampInterval(int64_t seconds);

}  // namespace dplane
