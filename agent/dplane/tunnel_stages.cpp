#include "dplane/tunnel_stages.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>
#include <memory>
#include <optional>

#include "dplane/cea_info.h"
#include "dplane/counters.h"
#include "dplane/crypto_lanes.h"
#include "dplane/keepalive.h"
#include "dplane/log_limit.h"
#include "dplane/tunnel.h"
#include "platform/linux/offload.h"
#include "util/log.h"

namespace dplane {

namespace {

bool Tracing() { return debugMode.load(std::memory_order_relaxed); }

// A tunnel as a stage looked it up: the record, its socket and its egress key. Taking them
// costs a lock each, so a stage looks them up once per train (all its packets were queued
// together) and again when the train or the tunnel index changes.
class TunnelLookup {
 public:
  void For(int32_t idx) {
    const uint64_t train = TrainsTakenHere();
    if (valid_ && train == train_ && idx == idx_) return;
    valid_ = true;
    train_ = train;
    idx_ = idx;
    t = FindTunnel(idx);
    conn = t ? t->Conn() : nullptr;
    egress = t ? t->Key(kEgress) : nullptr;
  }
  // Lets go of the tunnel, before the stage waits for input.
  void Clear() { *this = TunnelLookup(); }

  TepRef t;
  std::shared_ptr<UdpConn> conn;
  KeyRef egress;

 private:
  bool valid_ = false;
  uint64_t train_ = 0;
  int32_t idx_ = 0;
};

}  // namespace

void initCovxlanArc(StartBarrier& wg) {
  std::puts("init covxlan");
  registerNode(kCovxlanEncapInput);
  setupArc(kCovxlanEncapInput, covxlanEncapInput, wg);
}

void initTunnelArc(StartBarrier& wg) {
  std::puts("init tunnel");
  // The tunnel tables exist from load on (tunnel_tables.cpp) and stay for the process.
  // Tunnels take from the descriptor limit in force (the entry point has raised the soft
  // limit as far as it goes by now).
  SetTunnelFdLimit(SoftFdLimit());
  registerNode(kTunnelInput);
  setupArc(kTunnelInput, tunnelInput, wg);
  // Helpers that encrypt and decrypt with "tunnelInput" and the tunnel readers.
  StartCryptoLanes(DefaultCryptoHelpers());
  StartTunnelKeepAlive();
}

void covxlanEncapInput(StartBarrier& wg) {
  TunnelLookup tl;
  while (PacketPtr pkt = receiveToSelf(kCovxlanEncapInput, wg)) {
    cntrAdd(arc::pktCountCovxlanInput, pkt->Segments());
    const PacketView& v = pkt->goPkt;
    const bool ka = pkt->corvaneMeta.isKeepAlive;
    HeaderFields f;
    f.keepAlive = ka;
    Ip4 src = 0, dst = 0;
    uint32_t proto = 0, sp = 0, dp = 0;
    if (v.HasNetwork()) {
      src = v.Src();
      dst = v.Dst();
      proto = v.Protocol();
      if (proto == kProtoTcp || proto == kProtoUdp) {
        sp = v.SrcPort();
        dp = v.DstPort();
      }
    }
    uint32_t hash = ip4ComputeFlowHash(FlowHashAddr(src), FlowHashAddr(dst), proto, sp, dp, flowHashConfig);
    if (Tracing()) {
      LOG_DEBUG("Hash Compute: ipsrc4->", src, " ipdst4->", dst, " srcPort->", sp, " dstPort->", dp, " ipProto->",
                proto, " flowHash->", hash);
    }
    f.flowHash = static_cast<uint16_t>(hash);
    f.nodeId = CeaInfo.INodeId();
    if (!EncrDisable.load(std::memory_order_relaxed) && !ka) {
      tl.For(pkt->corvaneMeta.encrTunnelIndex);
      if (!tl.t) {
        if (Tracing()) {
          if (v.HasNetwork()) {
            LOG_DEBUG("Invalid tunnel index ", pkt->corvaneMeta.encrTunnelIndex, " to dst_ip ", Ip4ToString(dst));
          } else {
            LOG_DEBUG("Invalid tunnel index ", pkt->corvaneMeta.encrTunnelIndex, "non-IP packet\n");
          }
        }
        cntrIncrement(arc::pktCountCovxlanDropInvalidTunnel);
        continue;
      }
      f.spi = tl.egress ? static_cast<uint32_t>(tl.egress->keyVersion) : 0;
      if (f.spi == 0) cntrIncrement(arc::pktCountTunnelMissEncrKey);
    }
    // The header goes into the headroom right in front of the inner packet; "tunnelInput"
    // makes it part of the datagram.
    uint8_t* h = pkt->Data() - kTunnelHeaderLen;
    WriteTunnelHeader(h, f);
    pkt->vxh = reinterpret_cast<covxlanExtHdr*>(h);
    transferToNode(kTunnelInput, std::move(pkt));
    if (!InputAtHand(kCovxlanEncapInput)) tl.Clear();
  }
}

bool TunnelWrite(remoteTep& t, const UdpConn& conn, const uint8_t* p, size_t n) {
  std::string err;
  if (conn.Send(p, n, &err) < 0) {
    LOG_DEBUG("write error: ", err);
    cntrIncrement(arc::pktCountTunnelInputWriteFailure);
    return false;
  }
  t.pktTx.fetch_add(1, std::memory_order_relaxed);
  t.pktTxBytes.fetch_add(n, std::memory_order_relaxed);
  return true;
}

EncryptError corvaneEncrypt(uint8_t* buf, size_t L, const remoteTep* t, size_t* outLen) {
  if (t == nullptr) return EncryptError::NoTunnel;
  KeyRef k = t->Key(kEgress);
  return corvaneEncryptWith(buf, L, k.get(), outLen, 0);
}

EncryptError corvaneEncryptWith(uint8_t* buf, size_t L, const tunnelKey* k, size_t* outLen, int lane) {
  if (k == nullptr) {
    cntrIncrement(arc::pktCountTunnelEncryptFailure);
    return EncryptError::Failure;
  }
  switch (EncryptFrame(buf, L, *k, outLen, lane)) {
    case EncryptResult::Ok:
      cntrIncrement(arc::pktCountTunnelEncryptSuccess);
      return EncryptError::None;
    case EncryptResult::Unaligned:
      cntrIncrement(arc::pktCountTunnelEncryptPlainTextUnalignedDrop);
      break;
    case EncryptResult::CipherFailure:
      cntrIncrement(arc::pktCountTunnelEncryptFailure);
      break;
    case EncryptResult::TooShort:
      cntrIncrement(arc::pktCountTunnelPlainTextTooShort);
      break;
    case EncryptResult::MacFailure:
      // The data was encrypted; only the authentication key is unusable.
      cntrIncrement(arc::pktCountTunnelEncryptSuccess);
      break;
  }
  return EncryptError::Failure;
}

namespace {

// Fresh random IVs, drawn from the generator a block at a time: one draw per datagram costs
// more than the encryption of a small one. Used by the "tunnelInput" thread only.
class IvSource {
 public:
  bool Next(uint8_t out[16]) {
    if (used_ == sizeof buf_) {
      if (RAND_bytes(buf_, sizeof buf_) != 1) return false;
      used_ = 0;
    }
    std::memcpy(out, buf_ + used_, 16);
    OPENSSL_cleanse(buf_ + used_, 16);
    used_ += 16;
    return true;
  }

 private:
  uint8_t buf_[16 * 64] = {};
  size_t used_ = sizeof buf_;
};

// Datagrams of one tunnel socket ready to go out, sent together with one system call. The
// datagrams to encrypt are numbered already (in the order they were added) and are
// encrypted together on the crypto lanes before the send; those whose encryption fails
// are left out, the others leave in their order. A train sealed while more input is at hand
// may wait, sealed, until the next train's sealing has started, and is sent while the lanes
// work on that one (Flush(true)); Flush(false) sends everything held at once. The records
// stay here until they are sent, so the frames they hold remain valid.
class SendBatch {
 public:
  // Room for the segments of a 64 KB super-packet and what the queue holds besides.
  static constexpr size_t kMax = 64;

  SendBatch() : cur_(&trains_[0]), sealed_(&trains_[1]) {}

  // Seals what is held first when the datagram is for another socket or the batch is full.
  // With a key, the L clear bytes at p are encrypted before they leave.
  void Add(PacketPtr pkt, const TepRef& t, const std::shared_ptr<UdpConn>& conn, uint8_t* p, size_t L, KeyRef key) {
    if (cur_->n > 0 && (cur_->conn != conn || cur_->n == kMax)) Flush(true);
    if (cur_->n == 0) cur_->conn = conn;
    Item& it = cur_->items[cur_->n];
    it.pkt = std::move(pkt);
    it.tep = t;
    it.encrypted = key != nullptr;
    it.key = std::move(key);
    it.frame = p;
    it.len = L;
    it.failed = false;
    ++cur_->n;
  }

  // Seals the train being built; meanwhile the train sealed before goes out. With `keep`,
  // a train sealed on several lanes stays held for the next call; else it is sent at once.
  void Flush(bool keep = false) {
    Train* t = cur_;
    if (t->n > 0) StartSeal(*t);
    // Only a train the helpers work on is worth holding back; a small one (acknowledgements)
    // goes out at once.
    const bool shared = lanes_.Shared();
    if (sealed_->n > 0) Send(*sealed_);
    lanes_.Finish();
    if (t->n == 0) return;
    if (keep && shared) {
      std::swap(cur_, sealed_);
    } else {
      Send(*t);
    }
  }

 private:
  struct Item {
    PacketPtr pkt;
    TepRef tep;
    KeyRef key;  // egress key to encrypt with; null for a clear datagram
    bool encrypted = false;
    bool failed = false;
    uint8_t* frame = nullptr;
    size_t len = 0;  // clear length until sealed, then the datagram's length
  };
  struct Train {
    Item items[kMax];
    size_t n = 0;
    std::shared_ptr<UdpConn> conn;
  };

  void Send(Train& tr) {
    const uint8_t* ps[kMax];
    size_t ns[kMax];
    Item* sentItems[kMax];
    size_t m = 0;
    for (size_t j = 0; j < tr.n; ++j) {
      if (tr.items[j].failed) continue;
      ps[m] = tr.items[j].frame;
      ns[m] = tr.items[j].len;
      sentItems[m++] = &tr.items[j];
    }
    size_t i = 0;
    while (i < m) {
      std::string err;
      const size_t sent = tr.conn->SendMany(ps + i, ns + i, m - i, &err);
      for (size_t j = i; j < i + sent; ++j) {
        sentItems[j]->tep->pktTx.fetch_add(1, std::memory_order_relaxed);
        sentItems[j]->tep->pktTxBytes.fetch_add(ns[j], std::memory_order_relaxed);
        cntrIncrement(sentItems[j]->encrypted ? arc::pktCountTunnelInputEncryptedTx
                                              : arc::pktCountTunnelInputUnencryptedTx);
      }
      i += sent;
      if (i < m) {  // this one failed; the others still get their chance
        LOG_DEBUG("write error: ", err);
        cntrIncrement(arc::pktCountTunnelInputWriteFailure);
        ++i;
      }
    }
    for (size_t j = 0; j < tr.n; ++j) tr.items[j] = Item{};
    tr.n = 0;
    tr.conn.reset();
  }

  // Starts encrypting every datagram of the train that needs it, several at once when the
  // train is worth it; lanes_.Finish() completes it.
  void StartSeal(Train& tr) {
    size_t count = 0, bytes = 0;
    for (size_t j = 0; j < tr.n; ++j) {
      if (tr.items[j].key) {
        ++count;
        bytes += tr.items[j].len;
      }
    }
    if (count == 0) return;
    sealing_ = &tr;
    ForEachOnLanesStart(lanes_, tr.n, LanesFor(count, bytes), seal_);
  }

  static void SealOne(Train& tr, size_t j, int lane) {
    Item& it = tr.items[j];
    if (!it.key) return;
    size_t out = 0;
    if (corvaneEncryptWith(it.frame, it.len, it.key.get(), &out, lane) != EncryptError::None) {
      cntrIncrement(arc::pktCountTunnelInputEncryptFailure);
      it.failed = true;
      return;
    }
    it.len = out;
  }

  Train trains_[2];
  Train* cur_;     // being built
  Train* sealed_;  // sealed, not sent yet (n == 0: none)
  Train* sealing_ = nullptr;
  std::function<void(size_t, int)> seal_ = [this](size_t j, int lane) { SealOne(*sealing_, j, lane); };
  LaneBatch lanes_;  // declared last: destroyed first, finishing a seal still running
};

void FrameAndAdd(PacketPtr pkt, const TunnelLookup& tl, SendBatch& batch, IvSource& ivs);

// A TCP super-packet from the TUN: cut into segments of its MSS, each a packet of its own
// with a copy of the tunnel header, then framed like any other. The segments of one
// super-packet are of one size (the last may be shorter), so they leave in one system call
// as one segmented send.
void SegmentAndAdd(PacketPtr sup, const TunnelLookup& tl, SendBatch& batch, IvSource& ivs) {
  static thread_local std::vector<PacketPtr> segs;
  segs.clear();
  const uint8_t* hdr = sup->Data() - kTunnelHeaderLen;
  const int rc = platform::SegmentTcp4(sup->Data(), sup->Len(), sup->gsoSize, [&](size_t len) -> uint8_t* {
    if (len > kTunReadSize) return nullptr;
    PacketPtr s = NewPacket();
    s->corvaneMeta = sup->corvaneMeta;
    s->SetData(kHeadroom, len);
    uint8_t* h = s->Data() - kTunnelHeaderLen;
    std::memcpy(h, hdr, kTunnelHeaderLen);
    s->vxh = reinterpret_cast<covxlanExtHdr*>(h);
    segs.push_back(std::move(s));
    return segs.back()->Data();
  });
  if (rc < 0) {
    static LogLimiter limit;
    if (uint64_t n = limit.Admit()) LOG_ERROR("Super-packet could not be segmented, gso size ", sup->gsoSize, Suppressed(n));
    cntrAdd(arc::pktCountTunnelInputSerializeFailure, sup->Segments());
    segs.clear();
    return;
  }
  sup.reset();  // its 64 KB goes before the datagrams do
  for (PacketPtr& s : segs) {
    s->Decode();
    FrameAndAdd(std::move(s), tl, batch, ivs);
  }
  segs.clear();
}

// One packet of "tunnelInput": checks it, numbers and encrypts it, and adds the datagram to
// the batch. Datagrams that are not data frames go out at once, after what the batch holds.
void TunnelOne(PacketPtr pkt, TunnelLookup& tl, SendBatch& batch, IvSource& ivs) {
  const PacketView& v = pkt->goPkt;
  if (!v.HasNetwork()) {
    LOG_DEBUG("Not an IP packet\n");
    cntrIncrement(arc::pktNotIPPacket);
    return;
  }
  const uint8_t* d = v.DstBytes();
  if (d[0] >= 224 || d[3] == 255) {
    cntrIncrement(arc::pktIgnoredMultiCastPacket);
    return;
  }
  const int32_t idx = pkt->corvaneMeta.encrTunnelIndex;
  if (Tracing()) {
    LOG_DEBUG("tunnelInput: ", Ip4ToString(v.Src()), "->", Ip4ToString(v.Dst()), " and outgoing tunnelidx:", idx);
  }
  cntrAdd(arc::pktCountTunnelInput, pkt->Segments());
  tl.For(idx);
  if (!tl.t) return;
  remoteTep* t = tl.t.get();
  if (Tracing()) LOG_DEBUG("tunnelInput: Packet will be sent to CCAS IP ", t->ipdstStr);
  UdpConn* conn = tl.conn.get();
  if (!t->operState.dialSent.load(std::memory_order_acquire) || !conn) {
    LOG_DEBUG("tunnelInput: dialSent is still false ");
    return;
  }

  if (t->isTls) {
    if (!v.HasUdp()) {
      static LogLimiter limit;
      if (uint64_t n = limit.Admit()) LOG_ERROR("Not a UDP pkt in TLS tunnel ", idx, Suppressed(n));
      cntrIncrement(arc::pktCountTunnelInputTLSSerializeError);
      return;
    }
    cntrIncrement(arc::pktCountTunnelInputTLS);
    batch.Flush();
    if (TunnelWrite(*t, *conn, v.UdpPayload(), v.UdpPayloadLen())) {
      cntrIncrement(arc::pktCountTunnelInputTLSTransmitted);
    }
    return;
  }

  if (pkt->corvaneMeta.isKeepAlive) {
    uint8_t ka[kKeepAliveLen];
    BuildKeepAlive(CeaInfo.INodeId(), ka);
    batch.Flush();
    if (TunnelWrite(*t, *conn, ka, sizeof ka)) cntrIncrement(arc::pktCountTunnelInputUnencryptedTx);
    return;
  }

  if (pkt->vxh == nullptr || reinterpret_cast<uint8_t*>(pkt->vxh) + kTunnelHeaderLen != pkt->Data()) {
    static LogLimiter limit;
    if (uint64_t n = limit.Admit()) {
      LOG_ERROR("Hex dump of non-serializable packet: ", HexString(pkt->Data(), std::min<size_t>(pkt->Len(), 2000)),
                Suppressed(n));
    }
    cntrIncrement(arc::pktCountTunnelInputSerializeFailure);
    return;
  }
  if (pkt->gsoSize != 0) {
    SegmentAndAdd(std::move(pkt), tl, batch, ivs);
    return;
  }
  FrameAndAdd(std::move(pkt), tl, batch, ivs);
}

// Numbers one data packet whose tunnel header sits in front of it and adds the datagram to
// the batch, which encrypts it before it leaves. Numbers are given here, in the order the
// packets arrive, and only here: only this thread numbers a tunnel's datagrams.
void FrameAndAdd(PacketPtr pkt, const TunnelLookup& tl, SendBatch& batch, IvSource& ivs) {
  remoteTep* t = tl.t.get();
  uint8_t* frame = pkt->Prepend(kTunnelHeaderLen);
  const size_t L = pkt->Len();
  const uint32_t spi = ReadSpi(frame);
  KeyRef key;
  if (spi != 0) {
    uint32_t seq = t->seqnum.load(std::memory_order_relaxed) + 1;
    t->seqnum.store(seq, std::memory_order_relaxed);
    WriteSeq(frame, seq);
    if (!ivs.Next(frame + kIvOffset) || pkt->Tailroom() < kMaxTrailer) {
      cntrIncrement(arc::pktCountTunnelInputEncryptFailure);
      return;
    }
    key = tl.egress;
    if (!key) {
      cntrIncrement(arc::pktCountTunnelEncryptFailure);
      cntrIncrement(arc::pktCountTunnelInputEncryptFailure);
      return;
    }
  }
  batch.Add(std::move(pkt), tl.t, tl.conn, frame, L, std::move(key));
}

}  // namespace

void tunnelInput(StartBarrier& wg) {
  SendBatch batch;
  IvSource ivs;
  TunnelLookup tl;
  while (PacketPtr pkt = receiveToSelf(kTunnelInput, wg)) {
    TunnelOne(std::move(pkt), tl, batch, ivs);
    // Packets that are already waiting go out with this one, in one system call per socket.
    for (size_t i = 1; i < SendBatch::kMax; ++i) {
      PacketPtr more = pollToSelf(kTunnelInput);
      if (!more) break;
      TunnelOne(std::move(more), tl, batch, ivs);
    }
    // With more input at hand this train is sent while the lanes seal the next one.
    const bool more = InputAtHand(kTunnelInput);
    batch.Flush(more);
    if (!more) tl.Clear();
  }
  batch.Flush();
}

RxResult tunnelHeaderDecode(uint8_t* buf, long totalread, remoteTep& t) {
  KeyRef in = totalread > 0 ? t.Key(kIngress) : nullptr;
  return tunnelHeaderDecode(buf, totalread, t, in.get(), 0);
}

RxResult tunnelHeaderDecode(uint8_t* buf, long totalread, remoteTep& t, const tunnelKey* in, int lane) {
  if (totalread <= 0) {
    LOG_DEBUG("tunnelHeaderDecode: Invalid buffer size:", totalread);
    RxResult r;
    r.procError = true;
    return r;
  }
  const bool refuseClear = !EncrDisable.load(std::memory_order_relaxed);
  RxResult r = DecodeFrame(buf, totalread, in, refuseClear, lane);
  const size_t T = static_cast<size_t>(totalread);
  if (buf[0] == kVxlanFlags) t.pktRx.fetch_add(1, std::memory_order_relaxed);
  switch (r.kind) {
    case RxKind::KeepAlive:
      t.kaRx.fetch_add(1, std::memory_order_relaxed);
      t.pktRx.fetch_add(1, std::memory_order_relaxed);
      t.pktRxBytes.fetch_add(T, std::memory_order_relaxed);
      t.kaRxTime.store(NowNanos(), std::memory_order_relaxed);
      return r;
    case RxKind::NotTunnelFrame:
      if (Tracing()) LOG_DEBUG("Error decoding vxlanHeader");
      return r;
    case RxKind::BadSize:
    case RxKind::Malformed:
      return r;
    case RxKind::ClearRefused:
      if (Tracing()) LOG_DEBUG("Clear frame refused on encrypted tunnelIdx ", t.index);
      return r;
    case RxKind::MissingAuthKey:
      cntrIncrement(arc::pktCountTunnelMissingAuthKey);
      return r;
    case RxKind::MissingDecrKey:
      cntrIncrement(arc::pktCountTunnelMissingDecrKey);
      return r;
    case RxKind::AuthFailure:
      LOG_DEBUG("SHA result is invalid for tunnelIdx ", t.index);
      cntrIncrement(arc::pktCountTunnelDecodeAuthFailure);
      return r;
    case RxKind::Data:
    case RxKind::DecryptFailure:
      break;
  }
  if (!r.encrypted) {
    t.pktRxBytes.fetch_add(r.rxBytes, std::memory_order_relaxed);
    cntrIncrement(arc::pktCountTunnelUnencryptedRx);
    return r;
  }
  cntrIncrement(arc::pktCountTunnelDecodeAuthSuccess);
  // Frames that pass the MAC come from a key holder, but still at any rate.
  static LogLimiter alignLimit, keyLimit, shortLimit;
  switch (r.cipherError) {
    case CipherError::None:
      cntrIncrement(arc::pktCountTunnelCryptoDecoded);
      break;
    case CipherError::Unaligned:
      if (uint64_t n = alignLimit.Admit()) LOG_ERROR("Ciphertext is not 16 byte aligned", Suppressed(n));
      cntrIncrement(arc::pktCountTunnelCipherAlignFailure);
      break;
    case CipherError::KeyError:
      if (uint64_t n = keyLimit.Admit()) LOG_ERROR("Cipher key error ", "invalid key", Suppressed(n));
      cntrIncrement(arc::ptkCountTunnelCipherKeyAllocFailure);
      break;
    case CipherError::TooShort:
      if (uint64_t n = shortLimit.Admit()) LOG_ERROR("ciphertext too short", Suppressed(n));
      cntrIncrement(arc::pktCountTunnelCipherTextTooShort);
      break;
  }
  if (Tracing()) {
    LOG_DEBUG("Tunnel header decoded plaintext: ");
    cntrIncrement(arc::pktCountTunnelDecryptionSuccess);
  }
  if (r.cipherError != CipherError::None) cntrIncrement(arc::pktCountTunnelDecryptionFailure);
  t.pktRxBytes.fetch_add(r.rxBytes, std::memory_order_relaxed);
  return r;
}

}  // namespace dplane
