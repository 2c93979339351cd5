#include "dplane/tunnel.h"

#include <sys/resource.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "dplane/binding.h"
#include "dplane/counters.h"
#include "dplane/crypto_lanes.h"
#include "dplane/flow_table.h"
#include "dplane/frame.h"
#include "dplane/log_limit.h"
#include "dplane/overlay.h"
#include "dplane/pipeline.h"
#include "dplane/redirect.h"
#include "dplane/tun.h"
#include "dplane/tunnel_stages.h"
#include "platform/linux/offload.h"
#include "util/log.h"
#include "util/messages.h"

namespace dplane {

SharedView<CovxlanTun> TunnelInfo;

namespace {

// Serialises programming and removal of tunnels, so a check and the change it leads to
// cannot interleave with another caller's (the tunnel table itself is safe on its own).
std::mutex& ProgramMu() {
  static std::mutex* m = new std::mutex();
  return *m;
}

bool Tracing() { return debugMode.load(std::memory_order_relaxed); }

// Waits up to d unless the tunnel is being removed; true when it is.
// Datagrams one receive call takes at most; also the most TCP segments one TUN write joins.
constexpr size_t kRecvBatch = 64;

bool PauseOrStop(remoteTep& t, std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> l(t.threadMu);
  return t.stopCv.wait_for(l, d, [&] { return t.stopping; });
}

bool Stopping(remoteTep& t) {
  std::lock_guard<std::mutex> l(t.threadMu);
  return t.stopping;
}

// Decodes one received datagram (n bytes at buf, inside pkt's buffer) with the tunnel's
// ingress key `in`, on crypto lane `lane`; the record comes back holding the inner packet,
// or empty when the datagram was dropped.
PacketPtr DecodeReceived(remoteTep& t, PacketPtr pkt, uint8_t* buf, long n, const tunnelKey* in, int lane) {
  constexpr size_t kAt = kHeadroom - kTunnelHeaderLen;
  RxResult r = tunnelHeaderDecode(buf, n, t, in, lane);
  if (r.procError || r.drop) {
    if (!r.isKa) {
      LOG_DEBUG("Tunnel decode failed err: ", r.procError ? "true" : "false", " drop: ", r.drop ? "true" : "false");
      cntrIncrement(arc::pktCountTunnelDecodeFailure);
    }
    return nullptr;
  }
  pkt->SetData(kAt + r.innerOffset, r.innerLen);
  // Only a well-formed IPv4 packet goes to the host's stack; a frame that passed the MAC
  // can still carry anything.
  if (CheckInnerIpv4(pkt->Data(), pkt->Len()) != InnerCheck::Ok) {
    if (Tracing()) LOG_DEBUG("TunnelIdx ", t.index, " dropped a malformed inner packet");
    cntrIncrement(arc::pktCountTunnelDecodeFailure);
    return nullptr;
  }
  // Trims the extent to the inner packet's own total length: the ESP padding behind it
  // stays out of the TUN.
  pkt->Decode();
  return pkt;
}

// Writes the inner packets of one receive batch to the TUN and hands each record on for the
// flow accounting. On a device with offloads, consecutive in-order TCP segments of one flow
// go in as one super-packet (one write, one pass through the host's stack), and so do
// consecutive UDP datagrams of one flow where the kernel takes UDP super-packets; everything
// else goes as it is, behind an empty virtio-net header.
void DeliverBatch(remoteTep& t, PacketPtr* pkts, size_t count) {
  if (count == 0) return;
  std::shared_ptr<TunDevice> tun = OsTunDevice();
  if (!tun) {
    cntrAdd(arc::pktCountTunTapWriteFailureMissingTun, count);
    return;
  }
  static LogLimiter limit;
  auto failed = [&](const std::string& werr, size_t members) {
    if (uint64_t n = limit.Admit()) LOG_ERROR("TunnelIdx ", t.index, " has a write failure. err: ", werr, Suppressed(n));
    cntrAdd(arc::pktCountTapWriteFailure, members);
  };
  if (!tun->Vnet()) {
    for (size_t i = 0; i < count; ++i) {
      std::string werr;
      if (tun->Write(pkts[i]->Data(), pkts[i]->Len(), &werr) < 0) failed(werr, 1);
    }
  } else {
    // Per reader thread: reused from batch to batch.
    static thread_local std::vector<platform::CoalescedWrite> plan;
    const uint8_t* ps[kRecvBatch];
    size_t ns[kRecvBatch];
    for (size_t i = 0; i < count; ++i) {
      ps[i] = pkts[i]->Data();
      ns[i] = pkts[i]->Len();
    }
    platform::PlanCoalesce(ps, ns, count, &plan, tun->UdpGso());
    for (const platform::CoalescedWrite& w : plan) {
      uint8_t vh[platform::kVnetHdrLen] = {};
      uint8_t head[120];  // IP and TCP headers without IP options: at most 20 + 60
      iovec iov[kRecvBatch + 2];
      int k = 0;
      iov[k++] = {vh, sizeof vh};
      corvanePacket& first = *pkts[w.members[0]];
      if (w.members.size() == 1) {
        iov[k++] = {first.Data(), first.Len()};
      } else {
        // The record keeps its own header for the flow accounting; the write gets a patched copy.
        std::memcpy(head, first.Data(), w.headerLen);
        platform::VnetHdr h;
        platform::PatchCoalescedHead(w, head, &h);
        platform::WriteVnetHdr(h, vh);
        iov[k++] = {head, w.headerLen};
        for (uint32_t m : w.members) {
          corvanePacket& p = *pkts[m];
          iov[k++] = {p.Data() + w.headerLen, p.Len() - w.headerLen};
        }
      }
      std::string werr;
      if (tun->WriteVec(iov, k, &werr) >= 0) continue;
      if (!w.udp || w.members.size() == 1) {
        failed(werr, w.members.size());
        continue;
      }
      // A kernel that refuses UDP super-packets after all: the datagrams go one by one, from
      // now on always.
      tun->NoUdpGso();
      std::memset(vh, 0, sizeof vh);
      for (uint32_t m : w.members) {
        iovec one[2] = {{vh, sizeof vh}, {pkts[m]->Data(), pkts[m]->Len()}};
        if (tun->WriteVec(one, 2, &werr) < 0) failed(werr, 1);
      }
    }
  }
  cntrAdd(arc::pktCountTunnelTunTapWrite, count);
  // The same records, now only for the flow accounting, handed over in trains.
  for (size_t i = 0; i < count; ++i) pkts[i]->corvaneMeta.flowTableUpdateOnly = true;
  for (size_t i = 0; i < count;) {
    const size_t end = std::min(count, i + kTrainMax);
    for (size_t j = end - 1; j > i; --j) pkts[j - 1]->next = std::move(pkts[j]);
    transferToNode(kFlowInput, std::move(pkts[i]));
    i = end;
  }
}

// One receive batch of a reader: the records the datagrams are read into, and once opened,
// the records that carry an inner packet (null where a datagram was dropped).
struct RxBatch {
  PacketPtr pkts[kRecvBatch];
  PacketPtr opened[kRecvBatch];
  uint8_t* bufs[kRecvBatch] = {};
  size_t lens[kRecvBatch] = {};
  size_t count = 0;
  remoteTep* tep = nullptr;
  KeyRef in;  // the ingress key the batch is opened with
  LaneBatch lanes;

  // Fresh records where the last batch used them; bufs point where a datagram is read to.
  void Refill() {
    // The datagram is read so that its inner packet lands at the standard packet offset.
    constexpr size_t kAt = kHeadroom - kTunnelHeaderLen;
    for (size_t i = 0; i < kRecvBatch; ++i) {
      if (!pkts[i]) pkts[i] = NewPacket();
      bufs[i] = pkts[i]->Raw() + kAt;
    }
  }
  static void Open(void* ctx, size_t i, int lane) {
    RxBatch& b = *static_cast<RxBatch*>(ctx);
    b.opened[i] = DecodeReceived(*b.tep, std::move(b.pkts[i]), b.bufs[i], static_cast<long>(b.lens[i]), b.in.get(), lane);
  }
  // Delivers the opened records in their order.
  void Deliver() {
    PacketPtr ready[kRecvBatch];
    size_t nready = 0;
    for (size_t i = 0; i < count; ++i) {
      if (opened[i]) ready[nready++] = std::move(opened[i]);
    }
    count = 0;
    in.reset();
    DeliverBatch(*tep, ready, nready);
  }
};

// Reads datagrams in batches. A batch is checked and decrypted on the crypto lanes while the
// reader takes the datagrams that arrived meanwhile; once it is open, the new batch goes to the
// lanes and the reader delivers the open one, whole and in order, before it reads again. When
// nothing more has arrived, it finishes and delivers the batch in hand before it waits for the
// socket. So batches reach the TUN in the order they were read, each in its own order.
void reader(TepRef t, std::shared_ptr<UdpConn> conn) {
  const std::string localStr = ":" + std::to_string(CEA_LOCAL_PORT);
  constexpr size_t cap = kTunnelRecvBuffer;  // the buffer holds it whole behind kAt (constants.h)
  RxBatch batches[2];
  for (RxBatch& b : batches) b.tep = t.get();
  RxBatch* opening = nullptr;  // the batch on the lanes, if any
  size_t cur = 0;
  auto deliverOpening = [&] {
    if (!opening) return;
    opening->lanes.Finish();
    opening->Deliver();
    opening = nullptr;
  };
  for (;;) {
    RxBatch& b = batches[cur];
    b.Refill();
    std::string err;
    long got;
    if (opening) {
      got = conn->TryRecvMany(b.bufs, cap, b.lens, kRecvBatch, &err);
      if (got == 0) {
        deliverOpening();
        continue;
      }
    } else {
      got = conn->RecvMany(b.bufs, cap, b.lens, kRecvBatch, &err);
    }
    if (got < 0) {
      deliverOpening();
      cntrIncrement(arc::pktCountTunnelReadFailure);
      if (conn->Closed()) {
        LOG_DEBUG("TunnelIdx ", t->index, " connection closed. err:", err);
        return;
      }
      if (Tracing()) LOG_DEBUG("TunnelIdx ", t->index, " remoteConn read err: ", err);
      continue;
    }
    // A zero-length read on a closed socket ends the reader after what came before it.
    size_t upto = static_cast<size_t>(got), bytes = 0;
    bool closing = false;
    for (size_t i = 0; i < upto; ++i) {
      const long n = static_cast<long>(b.lens[i]);
      if (Tracing()) {
        LOG_DEBUG("Recieved pkt for TunnelIdx:", t->index, " total bytes read: ", n, "\n", localStr, "->",
                  t->remotedialstr);
      }
      if (n == 0 && conn->Closed()) {
        upto = i;
        closing = true;
        break;
      }
      // Only encrypted frames are worth sharing out (first byte 0x08, SPI not 0).
      const uint8_t* p = b.bufs[i];
      if (n >= static_cast<long>(kMinEncryptedFrame) && p[0] == kVxlanFlags && ReadSpi(p) != 0) bytes += b.lens[i];
    }
    RxBatch* last = opening;
    if (last) last->lanes.Finish();
    b.count = upto;
    b.in = t->Key(kIngress);
    b.lanes.Start(upto, bytes ? LanesFor(upto, bytes) : 0, RxBatch::Open, &b);
    opening = &b;
    cur ^= 1;
    if (last) last->Deliver();
    if (!b.lanes.Shared()) deliverOpening();
    if (closing) {
      deliverOpening();
      cntrIncrement(arc::pktCountTunnelReadFailure);
      LOG_DEBUG("TunnelIdx ", t->index, " connection closed. err:", err);
      return;
    }
  }
}

void dialer(TepRef t) {
  const std::string localStr = ":" + std::to_string(CEA_LOCAL_PORT);
  for (;;) {
    auto cur = remTeps.Get(t->index);
    if (!cur || *cur != t || Stopping(*t)) return;
    std::shared_ptr<UdpConn> conn;
    if (t->isTls && t->parentTunnelID > 0) {
      if (auto parent = remTeps.Get(t->parentTunnelID); parent && *parent) conn = (*parent)->Conn();
      if (!conn) {
        LOG_INFO("TLS: Could not get parent TunnelConnection for parentTunnelId: ", t->parentTunnelID);
        if (PauseOrStop(*t, kDialRetry)) return;
        continue;
      }
    } else {
      std::string err;
      int h = SocketOps().Dial(t->ipdstStr, t->remotePort, CEA_LOCAL_PORT, &err);
      if (h < 0) {
        LOG_ERROR("UDP dialer failed between endpoints ", localStr, "->", t->remotedialstr, " with error ", err);
        if (PauseOrStop(*t, kDialRetry)) return;
        continue;
      }
      conn = std::make_shared<UdpConn>(h);
    }
    LOG_INFO("UDP dialer succeeded between endpoints ", localStr, "->", t->remotedialstr, "!!!!");
    std::lock_guard<std::mutex> l(t->threadMu);
    if (t->stopping) {
      // Removed while dialling: the socket goes with this thread.
      if (!t->isTls || t->parentTunnelID <= 0) conn->Shutdown();
      return;
    }
    t->operState.SetConn(conn);
    t->operState.dialSent.store(true, std::memory_order_release);
    if (t->isTls) {
      LOG_DEBUG("Not expecting a packet from TLS tunnel idx ", t->index);
      return;
    }
    t->reader = std::thread([t, conn] {
      NameThisThread("tunnelRx" + std::to_string(t->index));
      try {
        reader(t, conn);
      } catch (const std::exception& e) {
        LOG_ERRORF("%s() - Recovered from Panic %v", "reader", e.what());
        LOG_INFO("Execution resumed.");
      }
    });
    return;
  }
}

// Wakes and joins a removed tunnel's threads; closes its socket unless it is a parent's.
void StopTunnelThreads(remoteTep& t) {
  std::thread d, r;
  {
    std::lock_guard<std::mutex> l(t.threadMu);
    t.stopping = true;
    d = std::move(t.dialer);
  }
  t.stopCv.notify_all();
  bool ownsSocket = !(t.isTls && t.parentTunnelID > 0);
  if (ownsSocket) {
    if (auto c = t.Conn()) c->Shutdown();
  }
  if (d.joinable() && d.get_id() != std::this_thread::get_id()) d.join();
  {
    std::lock_guard<std::mutex> l(t.threadMu);
    r = std::move(t.reader);
  }
  if (r.joinable() && r.get_id() != std::this_thread::get_id()) r.join();
  // The handle itself is freed when the last holder (a send in progress) lets go.
  t.operState.SetConn(nullptr);
}

// A tunnel the table does not take: an error line and a user message, a few per window.
void Refuse(int32_t tunnelIdx, const std::string& why) {
  static LogLimiter limit;
  if (uint64_t n = limit.Admit()) {
    LOG_ERROR("Tunnel Idx ", tunnelIdx, " refused: ", why, Suppressed(n));
    util::InsertMessage("Tunnel " + std::to_string(tunnelIdx) + " refused: " + why + Suppressed(n));
  }
}

std::atomic<uint64_t> g_fdLimit{0};

// Why a tunnel beyond the bound is refused: the bound, and the descriptor limit when that
// is what sets it.
std::string BoundText() {
  const uint64_t limit = g_fdLimit.load(std::memory_order_relaxed);
  const size_t bound = TunnelBoundFor(limit);
  std::string why = "the agent holds at most " + std::to_string(bound) + " tunnels";
  if (bound < kMaxTunnels) why += " under its descriptor limit of " + std::to_string(limit);
  return why;
}

// True when the table has room for one more tunnel (ownSocket: one with a socket of its own).
bool TableHasRoom(bool ownSocket) {
  size_t owners = 0, all = 0;
  for (const auto& entry : remTeps.Snapshot()) {
    const TepRef& t = entry.second;
    ++all;
    if (t && !(t->isTls && t->parentTunnelID > 0)) ++owners;
  }
  if (all >= 2 * kMaxTunnels) return false;
  return !ownSocket || owners < TunnelBoundFor(g_fdLimit.load(std::memory_order_relaxed));
}

bool SameEndpoint(const remoteTep& t, const IpAddr16& ip, uint16_t port) {
  return t.ipdst == ip && t.remotePort == port;
}

bool TunnelRemoveLocked(int32_t tunnelIdx) {
  LOG_INFO("Tunnel Remove called with Idx: ", tunnelIdx);
  TepRef t = FindTunnel(tunnelIdx);
  if (!t) {
    LOG_ERROR("Illegal tunnel Idx: ", tunnelIdx, "for delete");
    return false;
  }
  RedirectTunnelRemoved(tunnelIdx, t->isClosestCASEdge.load());
  if (t->isTls && t->parentTunnelID > 0) {
    LOG_INFO("Removed STUN Client: ", t->ipdstStr);
    if (auto c = StunClient()) c->RemoveTlSClient(t->ipdstStr);
    StopTunnelThreads(*t);
  } else {
    StopTunnelThreads(*t);
    ProgramTunnelOsRoute(t->remotedialstr.substr(0, t->remotedialstr.find(':')), false);
  }
  remTeps.Erase(tunnelIdx);
  TunnelIdxDescriptionMap.Erase(tunnelIdx);
  return true;
}

// Validates a key fully before anything is installed: a refused key changes nothing.
bool tunnelKeyProgram(remoteTep& t, const KeyParams& k) {
  if (k.AuthAlgo != IPSEC_INTEG_ALG_SHA1_96) {
    LOG_ERROR("Only IPSEC_INTEG_ALG_SHA1_96 is supported for authentication");
    return false;
  }
  if (k.AuthKey.size() != kAuthKeyHexLen) {
    LOG_ERROR("Invalid Keylength for IPSEC_INTEG_ALG_SHA1_96 authentication algorithm");
    return false;
  }
  if (k.EncrAlgo != IPSEC_CRYPTO_ALG_AES_CBC_128) {
    LOG_ERROR("Only IPSEC_CRYPTO_ALG_AES_CBC_128 is supported for encryption");
    return false;
  }
  if (k.EncrKey.size() != kEncrKeyHexLen) {
    LOG_ERROR("Invalid Keylength for IPSEC_CRYPTO_ALG_AES_CBC_128 encryption algorithm");
    return false;
  }
  // Right length is not enough: a key that does not decode would leave the tunnel with no
  // cipher, and every packet after it would go nowhere.
  KeyRef made = tunnelKey::Make(k.KeyId, k.KeyVersion, k.EncrKey, k.AuthKey, k.EncrAlgo, k.AuthAlgo);
  if (!made->HasCipher()) {
    LOG_ERROR("Invalid key for IPSEC_CRYPTO_ALG_AES_CBC_128 encryption algorithm: not hexadecimal");
    return false;
  }
  if (!made->HasMac()) {
    LOG_ERROR("Invalid key for IPSEC_INTEG_ALG_SHA1_96 authentication algorithm: not hexadecimal");
    return false;
  }
  t.keys[k.IsIngress ? kIngress : kEgress].Set(std::move(made));
  return true;
}

CovxlanKey KeyView(const KeyRef& k) {
  CovxlanKey v;
  if (!k) return v;
  v.KeyId = k->keyId;
  v.Version = k->keyVersion;
  v.EncrAlgorithm = k->encrAlgo;
  v.EncrKey = k->encrKey;
  v.AuthAlgorithm = k->authAlgo;
  v.AuthKey = k->authKey;
  return v;
}

TimePoint FromNanos(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

// The fields every view shows.
CovxlanTun BaseView(const remoteTep& t) {
  CovxlanTun v;
  v.TunnelInst = t.index;
  v.TunnelDst = t.ipdstStr;
  v.Encr = t.encrypt;
  v.SeqNum = t.seqnum.load(std::memory_order_relaxed);
  v.PktTx = t.pktTx.load(std::memory_order_relaxed);
  v.PktRx = t.pktRx.load(std::memory_order_relaxed);
  v.PktTxBytes = t.pktTxBytes.load(std::memory_order_relaxed);
  v.PktRxBytes = t.pktRxBytes.load(std::memory_order_relaxed);
  return v;
}

}  // namespace

size_t TunnelBoundFor(uint64_t fdLimit) {
  if (fdLimit == 0) return kMaxTunnels;
  if (fdLimit <= kFdReserve) return 0;
  return static_cast<size_t>(std::min<uint64_t>((fdLimit - kFdReserve) / kFdsPerTunnel, kMaxTunnels));
}

void SetTunnelFdLimit(uint64_t fdLimit) {
  g_fdLimit.store(fdLimit, std::memory_order_relaxed);
  const size_t bound = TunnelBoundFor(fdLimit);
  if (bound < kMaxTunnels) {
    LOG_WARN("Descriptor limit ", fdLimit, ": the agent holds at most ", bound, " tunnels");
  }
}

uint64_t SoftFdLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(r.rlim_cur);
}

TepRef FindTunnel(int32_t tunnelIdx) {
  auto t = remTeps.Get(tunnelIdx);
  return t ? *t : nullptr;
}

std::pair<bool, bool> TunnelProgram(int32_t tunnelIdx, const std::string& rlTep, uint16_t rlPort, bool encrypt,
                                    bool isTls, const std::string& remoteHostName, bool isClosestCASEdge,
                                    int32_t dataTunnelID) {
  LOG_DEBUG("Entered TunnelProgram");
  if (!remoteHostName.empty()) TunnelIdxDescriptionMap.Set(tunnelIdx, remoteHostName);
  auto ip = ParseIpAddr(rlTep);
  LOG_DEBUG("ipIn is ", rlTep);
  if (tunnelIdx >= kNoTunnel) {
    Refuse(tunnelIdx, "index out of range");
    return {false, false};
  }
  if (!ip) return {false, false};
  auto local = ParseIpAddr(CEA_LOCAL_IP);
  LOG_DEBUG("localTep is ", CEA_LOCAL_IP, "CEA_LOCAL_IP is set to ", CEA_LOCAL_IP);
  if (!local) {
    LOG_ERROR("Bailing out since localTep is nil");
    return {false, false};
  }

  std::lock_guard<std::mutex> l(ProgramMu());
  if (TepRef old = FindTunnel(tunnelIdx)) {
    if (SameEndpoint(*old, *ip, rlPort) && old->isClosestCASEdge.load() == isClosestCASEdge) {
      LOG_INFO("Duplicate tunnel programming, ignoring");
      return {false, true};
    }
    if (old->isClosestCASEdge.load() != isClosestCASEdge) {
      LOG_INFO("Tunnel is being marked as ClosestCASEdge ");
      programClosestCASEdge(tunnelIdx, isClosestCASEdge);
      old->isClosestCASEdge.store(isClosestCASEdge);
    }
    return {false, false};
  }
  if (!TableHasRoom(!(isTls && dataTunnelID > 0))) {
    Refuse(tunnelIdx, BoundText());
    return {false, false};
  }

  LOG_INFO("Creating TEP entry for ", rlTep);
  auto t = std::make_shared<remoteTep>();
  t->index = tunnelIdx;
  t->ipdst = *ip;
  Ip4 v4 = 0;
  t->ipdstIsV4 = ParseIp4(rlTep, &v4);
  t->ipdst4 = v4;
  t->ipdstStr = rlTep;
  t->remotePort = rlPort;
  t->ipsrcStr = CEA_LOCAL_IP;
  t->localPort = CEA_LOCAL_PORT;
  t->remotedialstr = rlTep + ":" + std::to_string(rlPort);
  t->encrypt = encrypt;
  t->isTls = isTls;
  t->parentTunnelID = (isTls && dataTunnelID > 0) ? dataTunnelID : 0;
  t->remoteHostName = remoteHostName;
  t->isClosestCASEdge.store(isClosestCASEdge);
  remTeps.Set(tunnelIdx, t);

  // Only IPv4 endpoints can be dialled (an IPv6 text followed by ":port" is no UDP address).
  if (!t->ipdstIsV4) {
    LOG_ERROR("Resolving remote address failed with err: ", "address ", t->remotedialstr, ": too many colons");
    return {false, false};
  }
  if (!(isTls && dataTunnelID != 0)) {
    ProgramTunnelOsRoute(rlTep, true);
    programClosestCASEdge(tunnelIdx, isClosestCASEdge);
  }
  std::lock_guard<std::mutex> tl(t->threadMu);
  t->dialer = std::thread([t] {
    try {
      dialer(t);
    } catch (const std::exception& e) {
      LOG_ERRORF("%s() - Recovered from Panic %v", "dialer", e.what());
      LOG_INFO("Execution resumed.");
    }
  });
  return {true, false};
}

bool TunnelRemove(int32_t tunnelIdx) {
  std::lock_guard<std::mutex> l(ProgramMu());
  return TunnelRemoveLocked(tunnelIdx);
}

bool SymNatTunnelRemove(int32_t tunnelIdx) {
  std::lock_guard<std::mutex> l(ProgramMu());
  for (auto& [idx, t] : remTeps.Snapshot()) {
    if (t && t->isTls && t->parentTunnelID == tunnelIdx) return TunnelRemoveLocked(idx);
  }
  return false;
}

bool CleanupDplaneAll() {
  LOG_INFO("Deleting all tls and vxlan tunnels and overlays");
  // A session can hold some hundred thousand routes: of the lines each removal writes the
  // first few reach the log, then one line per kind with the count, as for their programming.
  util::log::BurstScope burst;
  OverlayRemoveAll();
  {
    std::lock_guard<std::mutex> l(ProgramMu());
    for (auto& [idx, t] : remTeps.Snapshot()) {
      if (!TunnelRemoveLocked(idx)) {
        LOG_ERROR("Failure to remove tunnel with Idx: ", idx);
        return false;
      }
    }
  }
  // Keys cached for tunnels of this session must not be applied to a later session's.
  remIngressKeys.Clear();
  remEgressKeys.Clear();
  CleanupOldFlows(0);
  UnpinCloudHostRoutes();
  return true;
}

bool KeyParamProgram(const KeyParams& key) {
  TepRef t = FindTunnel(key.TunnelIdx);
  if (!t) {
    LOG_ERROR("Key message received before tunnel message for Idx", key.TunnelIdx);
    cntrIncrement(arc::pktCountKeysBeforeTunnel);
    auto& cache = key.IsIngress ? remIngressKeys : remEgressKeys;
    if (!cache.SetBounded(key.TunnelIdx, key, kMaxCachedKeys)) {
      LOG_ERROR("Key cache full, key for tunnel Idx", key.TunnelIdx, " dropped");
    }
    return false;
  }
  return tunnelKeyProgram(*t, key);
}

void TunnelProgramCachedKey(int32_t tunnelID) {
  TepRef t = FindTunnel(tunnelID);
  if (!t) return;
  // A cached key is applied once and dropped: applying it again later would replace a key
  // programmed directly after it.
  if (auto k = remIngressKeys.Take(tunnelID)) {
    KeyParams p = *k;
    p.IsIngress = true;
    tunnelKeyProgram(*t, p);
  }
  if (auto k = remEgressKeys.Take(tunnelID)) {
    KeyParams p = *k;
    p.IsIngress = false;
    tunnelKeyProgram(*t, p);
  }
}

std::vector<CovxlanTun> TunnelInfoList() {
  std::vector<CovxlanTun> out;
  for (auto& [idx, t] : remTeps.Snapshot()) {
    if (!t || idx >= kNoTunnel || t->isTls) continue;
    LOG_DEBUG("Read remTeps for tunnel ", idx, " ", t->ipdstStr);
    CovxlanTun v = BaseView(*t);
    v.Key[0] = KeyView(t->Key(kIngress));
    v.Key[1] = KeyView(t->Key(kEgress));
    v.KaTx = t->kaTx.load(std::memory_order_relaxed);
    v.KaRx = t->kaRx.load(std::memory_order_relaxed);
    v.KaTxTime = FromNanos(t->kaTxTime.load(std::memory_order_relaxed));
    v.KaRxTime = FromNanos(t->kaRxTime.load(std::memory_order_relaxed));
    v.RemoteHostName = t->remoteHostName;
    v.IsProximity = t->isClosestCASEdge.load();
    if (v.IsProximity) LOG_DEBUGF("TunnelIndex:%d  isProximity:%t", idx, v.IsProximity);
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), TunnelSorter());
  return out;
}

std::vector<CovxlanTun> TlsInfoList() {
  std::vector<CovxlanTun> out;
  for (auto& [idx, t] : remTeps.Snapshot()) {
    if (!t || idx >= kNoTunnel || !t->isTls) continue;
    out.push_back(BaseView(*t));
  }
  return out;
}

void TunnelInfoFetch() { TunnelInfo.Set(TunnelInfoList()); }
void TlsInfoFetch() { TunnelInfo.Set(TlsInfoList()); }

CovxlanTun TunnelInfoFetchForTunnelIdx(int tunnelIdx) {
  CovxlanTun v;
  v.TunnelInst = kNoTunnel;
  TepRef t = FindTunnel(static_cast<int32_t>(tunnelIdx));
  if (!t) return v;
  LOG_DEBUG("Read remTeps for tunnelIdx ", tunnelIdx);
  v = BaseView(*t);
  v.KaTx = t->kaTx.load(std::memory_order_relaxed);
  v.KaRx = t->kaRx.load(std::memory_order_relaxed);
  return v;
}

}  // namespace dplane
