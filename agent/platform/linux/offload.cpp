#include "platform/linux/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace platform {

namespace {

constexpr uint8_t kTcp = 6, kUdp = 17;
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
// Members of one coalesced write at most (a 64 KB packet of 1 KB segments).
constexpr size_t kMaxMembers = 64;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The fields of a TCP/IPv4 packet that coalescing looks at; valid only when ok.
struct TcpView {
  bool ok = false;
  size_t ihl = 0, doff = 0, payload = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

TcpView ViewTcp4(const uint8_t* p, size_t n) {
  TcpView v;
  if (n < 40 || (p[0] >> 4) != 4 || p[9] != kTcp) return v;
  v.ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  if (v.ihl < 20 || Be16(p + 2) != n || n < v.ihl + 20) return v;
  if ((Be16(p + 6) & 0x3FFF) != 0) return v;  // a fragment (offset or more-fragments)
  v.doff = static_cast<size_t>(p[v.ihl + 12] >> 4) * 4;
  if (v.doff < 20 || v.ihl + v.doff > n) return v;
  v.payload = n - v.ihl - v.doff;
  v.seq = Be32(p + v.ihl + 4);
  v.flags = p[v.ihl + 13];
  v.ok = true;
  return v;
}

bool ChecksumsValid(const uint8_t* p, size_t n, size_t ihl, uint8_t proto = kTcp) {
  if (Fold16(Sum16(p, ihl)) != 0xFFFF) return false;
  return Fold16(Sum16(p + ihl, n - ihl, PseudoHeaderSum(p, proto, n - ihl))) == 0xFFFF;
}

// A UDP/IPv4 datagram without IP options that may join a UDP super-packet: not a fragment,
// lengths that agree, and a UDP checksum that is there (not 0) and right, since the kernel
// will trust the one it computes. Returns the payload length, or -1.
long UdpCandidate(const uint8_t* p, size_t n) {
  if (n < 28 || p[0] != 0x45 || p[9] != kUdp || Be16(p + 2) != n) return -1;
  if ((Be16(p + 6) & 0x3FFF) != 0) return -1;
  if (Be16(p + 24) != n - 20 || Be16(p + 26) == 0) return -1;
  if (!ChecksumsValid(p, n, 20, kUdp)) return -1;
  return static_cast<long>(n - 28);
}

}  // namespace

VnetHdr ParseVnetHdr(const uint8_t* p) {
  // The TUN device speaks the legacy (native, here little-endian) layout unless told
  // otherwise, and the agent never tells it otherwise.
  VnetHdr h;
  h.flags = p[0];
  h.gsoType = p[1];
  h.hdrLen = Le16(p + 2);
  h.gsoSize = Le16(p + 4);
  h.csumStart = Le16(p + 6);
  h.csumOffset = Le16(p + 8);
  return h;
}

void WriteVnetHdr(const VnetHdr& h, uint8_t* p) {
  p[0] = h.flags;
  p[1] = h.gsoType;
  PutLe16(p + 2, h.hdrLen);
  PutLe16(p + 4, h.gsoSize);
  PutLe16(p + 6, h.csumStart);
  PutLe16(p + 8, h.csumOffset);
}

uint32_t Sum16(const uint8_t* p, size_t n, uint32_t initial) {
  // The one's complement sum does not depend on byte order (RFC 1071): add native words
  // eight bytes at a time and swap the folded result once. Four sums side by side over 32
  // bytes keep the additions independent of each other; none of them can overflow (each
  // step adds less than 2^33, a packet is at most 2^16 bytes).
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  while (n >= 32) {
    uint64_t v[4];
    std::memcpy(v, p, sizeof v);
    a0 += (v[0] & 0xFFFFFFFFu) + (v[0] >> 32);
    a1 += (v[1] & 0xFFFFFFFFu) + (v[1] >> 32);
    a2 += (v[2] & 0xFFFFFFFFu) + (v[2] >> 32);
    a3 += (v[3] & 0xFFFFFFFFu) + (v[3] >> 32);
    p += 32;
    n -= 32;
  }
  uint64_t acc = a0 + a1 + a2 + a3;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    acc += (v & 0xFFFFFFFFu) + (v >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    acc += v;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    acc += v;
    p += 2;
    n -= 2;
  }
  if constexpr (std::endian::native == std::endian::little) {
    if (n) acc += p[0];
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    uint16_t s = static_cast<uint16_t>(acc);
    s = static_cast<uint16_t>((s >> 8) | (s << 8));
    return initial + s;
  } else {
    if (n) acc += uint32_t(p[0]) << 8;
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return initial + static_cast<uint32_t>(acc);
  }
}

uint16_t Fold16(uint32_t sum) {
  uint64_t s = sum;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint32_t PseudoHeaderSum(const uint8_t* ip, uint8_t proto, size_t l4len) {
  return Sum16(ip + 12, 8) + proto + static_cast<uint32_t>(l4len);
}

void SetIp4Checksum(uint8_t* ip) {
  const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
  ip[10] = ip[11] = 0;
  PutBe16(ip + 10, static_cast<uint16_t>(~Fold16(Sum16(ip, ihl))));
}

bool CompleteChecksum(uint8_t* pkt, size_t n, const VnetHdr& h) {
  const size_t start = h.csumStart, at = size_t{h.csumStart} + h.csumOffset;
  if (start >= n || at + 2 > n) return false;
  // The field holds the partial sum (the pseudo header); it is part of the summed range.
  PutBe16(pkt + at, static_cast<uint16_t>(~Fold16(Sum16(pkt + start, n - start))));
  return true;
}

int SegmentTcp4(const uint8_t* pkt, size_t n, size_t mss, const std::function<uint8_t*(size_t)>& out) {
  TcpView v = ViewTcp4(pkt, n);
  if (!v.ok || mss == 0) return -1;
  const size_t hl = v.ihl + v.doff;
  const size_t count = v.payload == 0 ? 1 : (v.payload + mss - 1) / mss;
  const uint16_t id0 = Be16(pkt + 4);
  for (size_t i = 0, off = 0; i < count; ++i, off += mss) {
    const size_t plen = std::min(mss, v.payload - off);
    const size_t len = hl + plen;
    uint8_t* d = out(len);
    if (d == nullptr) return -1;
    std::memcpy(d, pkt, hl);
    std::memcpy(d + hl, pkt + hl + off, plen);
    PutBe16(d + 2, static_cast<uint16_t>(len));
    PutBe16(d + 4, static_cast<uint16_t>(id0 + i));
    SetIp4Checksum(d);
    uint8_t* tcp = d + v.ihl;
    PutBe32(tcp + 4, v.seq + static_cast<uint32_t>(off));
    uint8_t f = v.flags;
    if (i + 1 != count) f &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i != 0) f &= static_cast<uint8_t>(~kCwr);
    tcp[13] = f;
    tcp[16] = tcp[17] = 0;
    const size_t l4 = v.doff + plen;
    PutBe16(tcp + 16, static_cast<uint16_t>(~Fold16(Sum16(tcp, l4, PseudoHeaderSum(d, kTcp, l4)))));
  }
  return static_cast<int>(count);
}

void PlanCoalesce(const uint8_t* const* pkts, const size_t* lens, size_t count, std::vector<CoalescedWrite>* out,
                  bool udp) {
  out->clear();
  // The open group of each flow seen in this batch, as an index into *out.
  struct Open {
    const uint8_t* first;  // the group's first packet
    size_t write;
    uint32_t nextSeq;  // TCP: the next sequence number; UDP: the next IP id
    bool ended;  // a short or pushed segment closed it
  };
  struct FlowSlot {
    uint8_t key[13];  // addresses, ports and protocol
    bool open;
    Open g;
  };
  std::vector<FlowSlot> flows;
  flows.reserve(16);
  auto findFlow = [&](const uint8_t* p, size_t ihl) -> FlowSlot* {
    uint8_t key[13];
    std::memcpy(key, p + 12, 8);
    std::memcpy(key + 8, p + ihl, 4);
    key[12] = p[9];
    for (FlowSlot& f : flows) {
      if (std::memcmp(f.key, key, sizeof key) == 0) return &f;
    }
    FlowSlot f{};
    std::memcpy(f.key, key, sizeof key);
    flows.push_back(f);
    return &flows.back();
  };
  auto single = [&](uint32_t i) {
    CoalescedWrite w;
    w.members.push_back(i);
    w.totalLen = lens[i];
    out->push_back(std::move(w));
  };

  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = pkts[i];
    const size_t n = lens[i];
    if (udp && n >= 28 && p[9] == kUdp) {
      const long payload = UdpCandidate(p, n);
      if (payload < 0) {
        if (p[0] == 0x45) findFlow(p, 20)->open = false;  // nothing of its flow joins across it
        single(i);
        continue;
      }
      FlowSlot* f = findFlow(p, 20);
      if (f->open) {
        Open& g = f->g;
        CoalescedWrite& w = (*out)[g.write];
        const uint8_t* q = g.first;
        // The next IP id, same TOS, DF and TTL.
        const bool fits = !g.ended && static_cast<size_t>(payload) <= w.segSize && payload > 0 &&
                          w.members.size() < kMaxMembers && w.totalLen + static_cast<size_t>(payload) <= kMaxSuperPacket &&
                          Be16(p + 4) == static_cast<uint16_t>(g.nextSeq) && p[1] == q[1] &&
                          (p[6] & 0x40) == (q[6] & 0x40) && p[8] == q[8];
        if (fits) {
          w.members.push_back(i);
          w.totalLen += static_cast<size_t>(payload);
          g.nextSeq = static_cast<uint16_t>(g.nextSeq + 1);
          g.ended = static_cast<size_t>(payload) < w.segSize;
          continue;
        }
      }
      CoalescedWrite w;
      w.members.push_back(i);
      w.totalLen = n;
      w.headerLen = 28;
      w.segSize = static_cast<uint16_t>(payload);
      w.udp = true;
      f->open = payload > 0;
      f->g = Open{p, out->size(), static_cast<uint16_t>(Be16(p + 4) + 1), false};
      out->push_back(std::move(w));
      continue;
    }
    TcpView v = ViewTcp4(p, n);
    if (!v.ok) {
      single(i);
      continue;
    }
    FlowSlot* f = findFlow(p, v.ihl);
    const bool candidate = v.ihl == 20 && (v.flags == kAck || v.flags == (kAck | kPsh)) && v.payload > 0 &&
                           ChecksumsValid(p, n, v.ihl);
    if (!candidate) {
      f->open = false;
      single(i);
      continue;
    }
    if (f->open) {
      Open& g = f->g;
      CoalescedWrite& w = (*out)[g.write];
      const uint8_t* q = g.first;
      // Same TOS, DF, TTL; same acknowledgement, header length, flags byte aside, window
      // and options.
      const bool fits = !g.ended && v.seq == g.nextSeq && v.payload <= w.segSize && w.headerLen == 20 + v.doff &&
                        w.members.size() < kMaxMembers && w.totalLen + v.payload <= kMaxSuperPacket &&
                        p[1] == q[1] && (p[6] & 0x40) == (q[6] & 0x40) && p[8] == q[8] &&
                        std::memcmp(p + 28, q + 28, 4) == 0 && p[32] == q[32] &&
                        std::memcmp(p + 34, q + 34, 2) == 0 && std::memcmp(p + 40, q + 40, v.doff - 20) == 0;
      if (fits) {
        w.members.push_back(i);
        w.totalLen += v.payload;
        g.nextSeq += static_cast<uint32_t>(v.payload);
        if (v.flags & kPsh) w.push = true;
        g.ended = w.push || v.payload < w.segSize;
        continue;
      }
      if (v.seq != g.nextSeq) {
        // Out of order or repeated: alone, and nothing of this flow joins the group after it.
        f->open = false;
        single(i);
        continue;
      }
    }
    CoalescedWrite w;
    w.members.push_back(i);
    w.totalLen = n;
    w.headerLen = v.ihl + v.doff;
    w.segSize = static_cast<uint16_t>(v.payload);
    w.push = (v.flags & kPsh) != 0;
    f->open = true;
    f->g = Open{p, out->size(), v.seq + static_cast<uint32_t>(v.payload), w.push};
    out->push_back(std::move(w));
  }
}

void PatchCoalescedHead(const CoalescedWrite& w, uint8_t* head, VnetHdr* h) {
  *h = VnetHdr{};
  if (w.members.size() < 2) return;
  const size_t ihl = static_cast<size_t>(head[0] & 0x0F) * 4;
  PutBe16(head + 2, static_cast<uint16_t>(w.totalLen));
  SetIp4Checksum(head);
  uint8_t* l4 = head + ihl;
  const size_t l4len = w.totalLen - ihl;
  // A partial checksum: the pseudo-header sum, not complemented; the kernel trusts the
  // payload (each member's checksum was checked before it joined).
  if (w.udp) {
    PutBe16(l4 + 4, static_cast<uint16_t>(l4len));
    PutBe16(l4 + 6, Fold16(PseudoHeaderSum(head, kUdp, l4len)));
  } else {
    if (w.push) l4[13] |= kPsh;
    PutBe16(l4 + 16, Fold16(PseudoHeaderSum(head, kTcp, l4len)));
  }
  h->flags = kVnetFlagNeedsCsum;
  h->gsoType = w.udp ? kVnetGsoUdpL4 : kVnetGsoTcpV4;
  h->hdrLen = static_cast<uint16_t>(w.headerLen);
  h->gsoSize = w.segSize;
  h->csumStart = static_cast<uint16_t>(ihl);
  h->csumOffset = w.udp ? 6 : 16;
}

}  // namespace platform
