// cea_test_edge: a cloud edge for tests and benchmarks. It terminates the agent's tunnels on
// UDP port 6080: checks the ICV and decrypts data frames, writes the inner packets to its own
// TUN device, encapsulates (and encrypts) what its TUN returns, sends keepalives and records
// every binding request it receives (one hex line each) in a file.
//
//   cea_test_edge --tun NAME [--port 6080] [--rx-encr HEX --rx-auth HEX] [--tx-encr HEX
//                 --tx-auth HEX --spi N] [--ka-ms 1000] [--node N] [--bind-log FILE]
//
// rx keys decrypt what the agent sends (the agent's egress keys); tx keys encrypt what the
// edge sends (the agent's ingress keys); without tx keys the edge sends clear frames. The
// agent's address is learnt from the first datagram. One thread per direction, one for
// keepalives; both directions work in batches, whose frames are encrypted or decrypted on
// the crypto lanes as the agent's are. The TUN carries a virtio-net header where the
// kernel allows it, so received TCP segments (and, from kernel 6.2 on, UDP datagrams) of one
// flow go into it as one write, as the agent's own readers do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dplane/crypto_lanes.h"
#include "dplane/frame.h"
#include "dplane/keys.h"
#include "dplane/tunnel_socket.h"
#include "platform/linux/offload.h"
#include "platform/linux/tun.h"

using namespace dplane;

namespace {

std::map<std::string, std::string> g_args;
int g_tun = -1, g_sock = -1;
bool g_vnet = false;  // every TUN read and write carries a virtio-net header, with checksum and TSO offload
bool g_udpGso = false;  // the kernel takes UDP super-packets written to the TUN
std::atomic<bool> g_havePeer{false};
sockaddr_in g_peer{};
std::mutex g_peerMu;
std::atomic<uint64_t> g_rxData{0}, g_rxKa{0}, g_rxBind{0}, g_rxBad{0}, g_txData{0};
// Encrypted frames whose sequence number is not above the highest seen before: frames that
// arrived out of the order the agent numbered them in (or twice).
std::atomic<uint64_t> g_rxReorder{0};

std::string Arg(const std::string& k, const std::string& def = "") {
  auto it = g_args.find(k);
  return it == g_args.end() ? def : it->second;
}

int OpenTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  g_vnet = true;
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    g_vnet = false;
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
      close(fd);
      return -1;
    }
  }
  // Offloads are a bonus: without them the header is still there, only never set.
  if (g_vnet) {
    ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
    g_udpGso = platform::TunProbeUdpGso(fd, TUN_F_CSUM | TUN_F_TSO4);
  }
  return fd;
}

sockaddr_in Peer() {
  std::lock_guard<std::mutex> l(g_peerMu);
  return g_peer;
}

bool IsBindRequest(const uint8_t* p, size_t n) {
  return n >= 20 && p[0] == 0 && p[1] == 1 && p[4] == 0x21 && p[5] == 0x12 && p[6] == 0x94 && p[7] == 0x42;
}

// One batch of received datagrams and what opening each gave.
struct RxSet {
  static constexpr int kBatch = 32;
  uint8_t bufs[kBatch][2048];
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  sockaddr_in from[kBatch];
  RxResult results[kBatch];
  int n = 0;
  const tunnelKey* key = nullptr;
  LaneBatch lanes;

  void Prepare() {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
  }
  static void Open(void* ctx, size_t i, int lane) {
    RxSet& s = *static_cast<RxSet*>(ctx);
    uint8_t* p = s.bufs[i];
    const size_t len = s.msgs[i].msg_len;
    s.results[i] = IsBindRequest(p, len) ? RxResult{} : DecodeFrame(p, static_cast<long>(len), s.key, false, lane);
  }
};

// Writes the inner packets of an opened batch to the TUN, in received order; counts the rest.
void DeliverSet(RxSet& s, FILE* bindLog, uint32_t& highSeq) {
  constexpr int kBatch = RxSet::kBatch;
  static std::vector<platform::CoalescedWrite> plan;
  const uint8_t* inner[kBatch];
  size_t innerLen[kBatch];
  int ready = 0;
  for (int i = 0; i < s.n; ++i) {
    uint8_t* p = s.bufs[i];
    size_t len = s.msgs[i].msg_len;
    if (!g_havePeer.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> l(g_peerMu);
      g_peer = s.from[i];
      g_havePeer.store(true, std::memory_order_release);
    }
    if (IsBindRequest(p, len)) {
      g_rxBind.fetch_add(1);
      if (bindLog) {
        std::fprintf(bindLog, "%s\n", HexString(p, len).c_str());
        std::fflush(bindLog);
      }
      continue;
    }
    const RxResult& r = s.results[i];
    if (r.kind == RxKind::Data && r.encrypted) {
      const uint32_t seq = uint32_t{p[kSeqOffset]} << 24 | uint32_t{p[kSeqOffset + 1]} << 16 |
                           uint32_t{p[kSeqOffset + 2]} << 8 | p[kSeqOffset + 3];
      if (seq <= highSeq) g_rxReorder.fetch_add(1, std::memory_order_relaxed);
      highSeq = std::max(highSeq, seq);
    }
    if (r.kind == RxKind::KeepAlive) {
      g_rxKa.fetch_add(1);
      continue;
    }
    if (r.kind != RxKind::Data || r.innerLen < 20) {
      g_rxBad.fetch_add(1);
      continue;
    }
    const uint8_t* in = p + r.innerOffset;
    size_t total = static_cast<size_t>(in[2]) << 8 | in[3];
    if (total > r.innerLen) {
      g_rxBad.fetch_add(1);
      continue;
    }
    inner[ready] = p + r.innerOffset;
    innerLen[ready++] = total;
  }
  s.n = 0;
  if (!g_vnet) {
    for (int i = 0; i < ready; ++i) {
      if (write(g_tun, inner[i], innerLen[i]) > 0) g_rxData.fetch_add(1);
    }
    return;
  }
  platform::PlanCoalesce(inner, innerLen, static_cast<size_t>(ready), &plan, g_udpGso);
  static uint8_t vh[kBatch][platform::kVnetHdrLen];
  static uint8_t head[kBatch][128];
  static iovec wv[kBatch][kBatch + 2];
  size_t nw = 0;
  for (const platform::CoalescedWrite& w : plan) {
    std::memset(vh[nw], 0, sizeof vh[nw]);
    int k = 0;
    wv[nw][k++] = {vh[nw], sizeof vh[nw]};
    if (w.members.size() == 1) {
      wv[nw][k++] = {const_cast<uint8_t*>(inner[w.members[0]]), innerLen[w.members[0]]};
    } else {
      std::memcpy(head[nw], inner[w.members[0]], w.headerLen);
      platform::VnetHdr h;
      platform::PatchCoalescedHead(w, head[nw], &h);
      platform::WriteVnetHdr(h, vh[nw]);
      wv[nw][k++] = {head[nw], w.headerLen};
      for (uint32_t m : w.members) {
        wv[nw][k++] = {const_cast<uint8_t*>(inner[m]) + w.headerLen, innerLen[m] - w.headerLen};
      }
    }
    if (writev(g_tun, wv[nw], k) > 0) g_rxData.fetch_add(w.members.size());
    ++nw;
  }
}

// Receives in batches and opens each on the crypto lanes while it takes the datagrams that
// arrived meanwhile; then the new batch goes to the lanes and the open one to the TUN, as the
// agent's tunnel readers do. Batches reach the TUN in received order.
void RxLoop(KeyRef rxKey, FILE* bindLog) {
  pthread_setname_np(pthread_self(), "edgeRx");
  static RxSet sets[2];
  RxSet* opening = nullptr;
  int cur = 0;
  uint32_t highSeq = 0;
  auto deliverOpening = [&] {
    if (!opening) return;
    opening->lanes.Finish();
    DeliverSet(*opening, bindLog, highSeq);
    opening = nullptr;
  };
  for (;;) {
    RxSet& s = sets[cur];
    s.Prepare();
    int n = recvmmsg(g_sock, s.msgs, RxSet::kBatch, opening ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (opening && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        deliverOpening();
        continue;
      }
      return;
    }
    size_t rxBytes = 0;
    for (int i = 0; i < n; ++i) rxBytes += s.msgs[i].msg_len;
    RxSet* last = opening;
    if (last) last->lanes.Finish();
    s.n = n;
    s.key = rxKey.get();
    s.lanes.Start(static_cast<size_t>(n), rxKey ? LanesFor(static_cast<size_t>(n), rxBytes) : 0, RxSet::Open, &s);
    opening = &s;
    cur ^= 1;
    if (last) DeliverSet(*last, bindLog, highSeq);
    if (!s.lanes.Shared()) deliverOpening();
  }
}

// One burst read from the TUN: frames numbered in read order, sealed on the crypto lanes.
struct TxSet {
  // Room for a few packets or one TCP super-packet cut into segments.
  static constexpr int kBatch = 80;
  uint8_t bufs[kBatch][2048];
  size_t inner[kBatch];  // inner packet lengths as read
  size_t lens[kBatch];   // frame lengths
  bool sealed[kBatch];
  int n = 0;
  const tunnelKey* key = nullptr;
  LaneBatch lanes;

  static void Seal(void* ctx, size_t i, int lane) {
    TxSet& s = *static_cast<TxSet*>(ctx);
    size_t len = 0;
    s.sealed[i] = EncryptFrame(s.bufs[i], s.lens[i], *s.key, &len, lane) == EncryptResult::Ok;
    s.lens[i] = len;
  }
};

// Sends the sealed frames of a burst in order with as few calls as possible: a run of frames of
// one length (the last may be shorter) leaves as one message that the kernel cuts up (UDP
// segmentation), as the agent sends.
void SendSet(TxSet& s, const sockaddr_in& peer) {
  constexpr int kBatch = TxSet::kBatch;
  static bool gso = true;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  int counts[kBatch];
  alignas(cmsghdr) static char ctrl[kBatch][kUdpSegmentCtrlLen];
  sockaddr_in to = peer;
  int nv = 0, out = 0;
  const int n = s.n;
  s.n = 0;
  for (int i = 0; i < n;) {
    if (!s.sealed[i]) {
      ++i;
      continue;
    }
    const size_t seg = s.lens[i];
    int first = nv;
    size_t bytes = 0;
    while (i < n && s.sealed[i] && (nv == first || (gso && s.lens[i] <= seg && s.lens[i - 1] == seg)) &&
           bytes + s.lens[i] <= 60000) {
      iov[nv++] = {s.bufs[i], s.lens[i]};
      bytes += s.lens[i];
      ++i;
    }
    mmsghdr& m = msgs[out];
    m = {};
    m.msg_hdr.msg_iov = &iov[first];
    m.msg_hdr.msg_iovlen = static_cast<size_t>(nv - first);
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
    counts[out] = nv - first;
    if (nv - first > 1) SetUdpSegment(m.msg_hdr, ctrl[out], static_cast<uint16_t>(seg));
    ++out;
  }
  for (int done = 0; done < out;) {
    int r = sendmmsg(g_sock, msgs + done, static_cast<unsigned>(out - done), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if ((errno == EIO || errno == EINVAL) && gso) gso = false;  // sent one by one from the next burst on
      break;
    }
    for (int k = done; k < done + r; ++k) g_txData.fetch_add(static_cast<uint64_t>(counts[k]));
    done += r;
  }
}

// Reads what the TUN returns, a burst at a time: after a blocking wait for the first packet
// it takes those already queued, numbers them and hands them to the crypto lanes; while they
// are sealed it reads the next burst, then sends the sealed one. Bursts leave in read order.
void TxLoop(KeyRef txKey, uint32_t spi, uint16_t node) {
  pthread_setname_np(pthread_self(), "edgeTx");
  constexpr int kBatch = TxSet::kBatch;
  constexpr int kSegRoom = 56;  // segments of the largest super-packet at the smallest MSS used
  static TxSet sets[2];
  static uint8_t super[platform::kVnetHdrLen + platform::kMaxSuperPacket];
  uint8_t ivs[16 * 256];
  size_t ivUsed = sizeof ivs;
  uint32_t seq = 0;
  TxSet* sealing = nullptr;  // the burst on the lanes, if any
  sockaddr_in sealingPeer{};
  int cur = 0;
  auto sendSealing = [&] {
    if (!sealing) return;
    sealing->lanes.Finish();
    SendSet(*sealing, sealingPeer);
    sealing = nullptr;
  };
  for (;;) {
    TxSet& s = sets[cur];
    int n = 0;
    while (n + kSegRoom <= kBatch) {
      long r = g_vnet ? read(g_tun, super, sizeof super) : read(g_tun, s.bufs[n] + kTunnelHeaderLen, 1500);
      if (r > 0 && !g_vnet) {
        s.inner[n++] = static_cast<size_t>(r);
        continue;
      }
      if (r > static_cast<long>(platform::kVnetHdrLen)) {
        const platform::VnetHdr h = platform::ParseVnetHdr(super);
        uint8_t* pkt = super + platform::kVnetHdrLen;
        const size_t len = static_cast<size_t>(r) - platform::kVnetHdrLen;
        if (h.gsoType != platform::kVnetGsoNone) {
          platform::SegmentTcp4(pkt, len, h.gsoSize, [&](size_t segLen) -> uint8_t* {
            if (segLen > 1500 || n >= kBatch) return nullptr;
            s.inner[n] = segLen;
            return s.bufs[n++] + kTunnelHeaderLen;
          });
        } else if (len <= 1500) {
          if (h.flags & platform::kVnetFlagNeedsCsum) platform::CompleteChecksum(pkt, len, h);
          std::memcpy(s.bufs[n] + kTunnelHeaderLen, pkt, len);
          s.inner[n++] = len;
        }
        continue;
      }
      if (r >= 0) continue;  // nothing behind the header
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (n > 0) break;
        if (sealing) {
          sendSealing();
          continue;
        }
        pollfd p{g_tun, POLLIN, 0};
        poll(&p, 1, -1);
        continue;
      }
      return;
    }
    if (!g_havePeer.load(std::memory_order_acquire)) continue;
    // Numbered in order here, encrypted on the crypto lanes, sent in the same order.
    size_t txBytes = 0;
    for (int i = 0; i < n; ++i) {
      HeaderFields f;
      f.nodeId = node;
      if (txKey) {
        if (ivUsed == sizeof ivs) {
          RAND_bytes(ivs, sizeof ivs);
          ivUsed = 0;
        }
        f.spi = spi;
        f.seq = ++seq;
        f.iv = ivs + ivUsed;
        ivUsed += 16;
      }
      WriteTunnelHeader(s.bufs[i], f);
      s.lens[i] = kTunnelHeaderLen + s.inner[i];
      txBytes += s.lens[i];
      s.sealed[i] = true;
    }
    TxSet* last = sealing;
    const sockaddr_in lastPeer = sealingPeer;
    if (last) last->lanes.Finish();
    s.n = n;
    s.key = txKey.get();
    if (txKey) s.lanes.Start(static_cast<size_t>(n), LanesFor(static_cast<size_t>(n), txBytes), TxSet::Seal, &s);
    sealing = &s;
    sealingPeer = Peer();
    cur ^= 1;
    if (last) SendSet(*last, lastPeer);
    if (!s.lanes.Shared()) sendSealing();
  }
}

void KaLoop(int ms, uint16_t node) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    if (!g_havePeer.load(std::memory_order_acquire)) continue;
    uint8_t ka[kKeepAliveLen];
    BuildKeepAlive(node, ka);
    sockaddr_in peer = Peer();
    sendto(g_sock, ka, sizeof ka, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  }
}

KeyRef MakeKey(const std::string& encr, const std::string& auth, int32_t version) {
  if (encr.empty() || auth.empty()) return nullptr;
  return tunnelKey::Make(1, version, encr, auth, IPSEC_CRYPTO_ALG_AES_CBC_128, IPSEC_INTEG_ALG_SHA1_96);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) g_args[std::string(argv[i]).substr(2)] = argv[i + 1];
  signal(SIGPIPE, SIG_IGN);
  g_tun = OpenTun(Arg("tun", "edge0"));
  if (g_tun < 0) {
    std::perror("tun");
    return 1;
  }
  fcntl(g_tun, F_SETFL, fcntl(g_tun, F_GETFL) | O_NONBLOCK);
  g_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1, big = 8 << 20;
  setsockopt(g_sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(g_sock, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(g_sock, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(std::stoi(Arg("port", "6080"))));
  if (bind(g_sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    std::perror("bind");
    return 1;
  }
  uint32_t spi = static_cast<uint32_t>(std::stoul(Arg("spi", "1")));
  uint16_t node = static_cast<uint16_t>(std::stoul(Arg("node", "7")));
  KeyRef rx = MakeKey(Arg("rx-encr"), Arg("rx-auth"), 1);
  KeyRef tx = MakeKey(Arg("tx-encr"), Arg("tx-auth"), static_cast<int32_t>(spi));
  FILE* bindLog = Arg("bind-log").empty() ? nullptr : std::fopen(Arg("bind-log").c_str(), "a");
  // Helpers that encrypt and decrypt the frames of a batch alongside the two loops.
  StartCryptoLanes(DefaultCryptoHelpers());
  std::printf("edge ready\n");
  std::fflush(stdout);
  std::thread(RxLoop, rx, bindLog).detach();
  std::thread(TxLoop, tx, spi, node).detach();
  int kaMs = std::stoi(Arg("ka-ms", "1000"));
  if (kaMs > 0) std::thread(KaLoop, kaMs, node).detach();
  // Statistics once a second on standard error until killed.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fprintf(stderr, "rxData=%llu rxKa=%llu rxBind=%llu rxBad=%llu txData=%llu rxReorder=%llu\n",
                 (unsigned long long)g_rxData.load(), (unsigned long long)g_rxKa.load(),
                 (unsigned long long)g_rxBind.load(), (unsigned long long)g_rxBad.load(),
                 (unsigned long long)g_txData.load(), (unsigned long long)g_rxReorder.load());
  }
}
