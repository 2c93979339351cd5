/*
 * Runs the tunnel keepalive thread. It sleeps one interval at a time on a condition variable, and
 * each time it wakes it queues one keepalive packet into encapsulation for every data tunnel. It
 * records each tunnel's keepalive count and time. The pipeline owns the thread, and its stop
 * callback notifies the condition variable, so the wait ends early once ArcsStopping reports true.
 * The two atomics are read anew on every cycle.
 */
#include "dplane/keepalive.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dplane/counters.h"
#include "dplane/pipeline.h"
#include "dplane/tunnel_tables.h"
#include "util/log.h"

namespace dplane {

std::atomic<int64_t> TunnelKeepaliveIntvl{10};
std::atomic<int64_t> DisableTunnelKeepalive{0};

// 0 or a negative value becomes 1, so the wait always lasts at least a second.
int64_t ClampInterval(int64_t seconds) { return seconds < 1 ? 1 : seconds; }

namespace {

// Wakes the thread's wait when the pipeline stops.
struct KaWait {
  std::mutex mu;
  std::condition_variable cv;
};
KaWait& Wait() {
  // Allocated once and never destroyed, so the thread and the stop callback share one object that
  // is never torn down under them.
  static KaWait* w = new KaWait();
  return *w;
}

void tunnelKeepAlive() {
  KaWait& w = Wait();
  for (;;) {
    {
      std::unique_lock<std::mutex> l(w.mu);
      auto intvl = std::chrono::seconds(ClampInterval(TunnelKeepaliveIntvl.load(std::memory_order_relaxed)));
      // The predicate returns true only once the pipeline is stopping, which ends the thread. A
      // timeout or a spurious wake with no stop falls through to a cycle.
      if (w.cv.wait_for(l, intvl, [] { return ArcsStopping(); })) return;
    }
    // A disabled or not-yet-set-up data plane still wakes on schedule, but the cycle is only
    // counted as a failed send.
    if (DisableTunnelKeepalive.load(std::memory_order_relaxed) == 1 ||
        dplaneArcsSetup.load(std::memory_order_acquire) != 1) {
      cntrIncrement(arc::pktCountTunnelFailedKeepAliveSend);
      continue;
    }
    tunnelSendKeepAlive();
  }
}

}  // namespace

void StartTunnelKeepAlive() {
  std::thread t([] {
    try {
      tunnelKeepAlive();
    } catch (const std::exception& e) {
      LOG_ERRORF("%s() - Recovered from Panic %v", "tunnelKeepAlive", e.what());
      LOG_INFO("Execution resumed.");
    }
  });
  AddArcThread(std::move(t), [] {
    // Taking the mutex before notifying ensures the stop cannot slip in between the predicate
    // check and the thread going back to sleep.
    std::lock_guard<std::mutex> l(Wait().mu);
    Wait().cv.notify_all();
  });
}

PacketPtr tunnelFrameKeepAlive(int32_t tunnelIdx, Ip4 ipdst) {
  PacketPtr pkt = NewPacket();
  // IPv4 (TTL 255, UDP) + UDP 6080 -> 6080 + one zero byte; checksums left 0.
  uint8_t f[29] = {};
  f[0] = 0x45;
  StoreBe16(f + 2, sizeof f);
  f[8] = 255;
  f[9] = kProtoUdp;
  Ip4 src = 0;
  // If CEA_LOCAL_IP does not parse, the source address stays 0.
  ParseIp4(CEA_LOCAL_IP, &src);
  for (int i = 0; i < 4; ++i) {
    f[12 + i] = static_cast<uint8_t>(src >> (24 - 8 * i));
    f[16 + i] = static_cast<uint8_t>(ipdst >> (24 - 8 * i));
  }
  StoreBe16(f + 20, CEA_LOCAL_PORT);
  StoreBe16(f + 22, CEA_LOCAL_PORT);
  StoreBe16(f + 24, 9);
  pkt->Assign(f, sizeof f);
  // The tunnel index tells encapsulation which tunnel the keepalive belongs to.
  pkt->corvaneMeta.encrTunnelIndex = tunnelIdx;
  pkt->corvaneMeta.isKeepAlive = true;
  return pkt;
}

void tunnelSendKeepAlive() {
  for (auto& [idx, t] : remTeps.Snapshot()) {
    // Empty records and TLS tunnels are skipped. A tunnel without an IPv4 destination is still
    // sent a keepalive, with destination 0.
    if (!t || t->isTls) continue;
    Ip4 dst = 0;
    if (t->ipdstIsV4) dst = t->ipdst4;
    transferToNode(kCovxlanEncapInput, tunnelFrameKeepAlive(idx, dst));
    // kaTx and kaTxTime are updated only after the packet has been queued.
    uint64_t n = t->kaTx.fetch_add(1, std::memory_order_relaxed) + 1;
    t->kaTxTime.store(NowNanos(), std::memory_order_relaxed);
    if (debugMode.load(std::memory_order_relaxed)) LOG_DEBUG("Keepalive sent for ", t->ipdstStr, " kaTx:", n);
  }
}

}  // namespace dplane
