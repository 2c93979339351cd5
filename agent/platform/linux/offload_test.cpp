/*
 * Tests for the TUN offload helpers: the checksum sum, cutting TCP super-packets, finishing
 * partial checksums, the virtio-net header layout, and the coalescing planner for TCP and UDP. The
 * packet builders Make and MakeUdp fill in checksums with RefSum and RefPseudo, which work byte by
 * byte and share no code with the functions under test. Coalescing tests rebuild each planned
 * write the way the TUN writer would: patched head plus member payloads. They then cut it back,
 * with SegmentTcp4 for TCP and CutUdp for UDP, and require every original member byte for byte, so
 * a wrong header, length or checksum shows up as a mismatch.
 */
#include "platform/linux/offload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

using Bytes = std::vector<uint8_t>;

// Bits of the TCP flags byte, which is byte 13 of the TCP header (byte 33 of a packet without IP
// options, as the segment checks read it).
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, CWR = 0x80;

// The checksum as the RFC writes it: big-endian 16-bit words, carries folded at the end.
// Deliberately unlike the word-at-a-time code under test.
uint16_t RefSum(const Bytes& b, size_t from, size_t to, uint32_t sum = 0) {
  // An odd range pads its last byte with a zero low byte, e.g. bytes 12 34 56 sum to 0x1234 +
  // 0x5600 = 0x6834.
  for (size_t i = from; i < to; i += 2) sum += (uint32_t(b[i]) << 8) | (i + 1 < to ? b[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // Folded but not complemented, so a header summed together with its own correct checksum gives
  // 0xFFFF, the test IpChecksumOk and L4ChecksumOk use.
  return static_cast<uint16_t>(sum);
}
// IHL counts 32-bit words: first byte 0x45 gives 5 * 4 = 20.
size_t Ihl(const Bytes& p) { return (p[0] & 0x0F) * 4u; }
bool IpChecksumOk(const Bytes& p) { return RefSum(p, 0, Ihl(p)) == 0xFFFF; }
// Adds the source and destination addresses (bytes 12 to 19), the protocol and the layer-4 length,
// unfolded. The length is the vector size minus the IP header, so p must hold exactly one packet
// with no trailing bytes.
uint32_t RefPseudo(const Bytes& p, uint8_t proto) {
  uint32_t s = 0;
  for (int i = 12; i < 20; i += 2) s += (uint32_t(p[i]) << 8) | p[i + 1];
  return s + proto + static_cast<uint32_t>(p.size() - Ihl(p));
}
// Takes the protocol from byte 9, so the same check serves TCP (6) and UDP (17).
bool L4ChecksumOk(const Bytes& p) { return RefSum(p, Ihl(p), p.size(), RefPseudo(p, p[9])) == 0xFFFF; }

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Parameters of one test segment; the defaults give a 140-byte packet: 20 IP header, 20 TCP
// header, 100 payload bytes.
struct Tcp {
  uint32_t src = 0x0A000001, dst = 0x0A630001;
  uint16_t sport = 40000, dport = 5201;
  uint32_t seq = 1000, ack = 77;
  uint8_t flags = ACK;
  uint16_t id = 0x1234;
  uint16_t window = 500;
  size_t payload = 100;
  Bytes options;     // TCP options (multiple of 4)
  Bytes ipOptions;   // IP options (multiple of 4)
  bool badTcpSum = false;
  uint8_t payloadSeed = 0;  // payload byte k is (seed + k) & 0xFF, counting k from seq 0
};

// A TCP/IPv4 packet with correct checksums (unless badTcpSum).
Bytes Make(const Tcp& t) {
  // Both lengths are stored in 4-byte units below, so option vectors that are not a multiple of 4
  // would produce headers whose length fields disagree with the bytes.
  const size_t ihl = 20 + t.ipOptions.size(), doff = 20 + t.options.size();
  Bytes p(ihl + doff + t.payload, 0);
  p[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = static_cast<uint8_t>(t.id >> 8);
  p[5] = static_cast<uint8_t>(t.id);
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(t.src >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(t.dst >> (24 - 8 * i));
  }
  std::copy(t.ipOptions.begin(), t.ipOptions.end(), p.begin() + 20);
  uint8_t* th = p.data() + ihl;
  th[0] = static_cast<uint8_t>(t.sport >> 8);
  th[1] = static_cast<uint8_t>(t.sport);
  th[2] = static_cast<uint8_t>(t.dport >> 8);
  th[3] = static_cast<uint8_t>(t.dport);
  for (int i = 0; i < 4; ++i) {
    th[4 + i] = static_cast<uint8_t>(t.seq >> (24 - 8 * i));
    th[8 + i] = static_cast<uint8_t>(t.ack >> (24 - 8 * i));
  }
  th[12] = static_cast<uint8_t>((doff / 4) << 4);
  th[13] = t.flags;
  th[14] = static_cast<uint8_t>(t.window >> 8);
  th[15] = static_cast<uint8_t>(t.window);
  std::copy(t.options.begin(), t.options.end(), th + 20);
  // The payload byte is tied to its sequence number, so segments built at consecutive seq values
  // hold one continuous stream. A retransmission is then identical, and joined payloads match what
  // a single super-packet would carry. E.g. seq 1000, k 0 gives 1000 & 0xFF = 0xE8.
  for (size_t k = 0; k < t.payload; ++k) th[doff + k] = static_cast<uint8_t>(t.payloadSeed + t.seq + k);
  // Bytes 10 and 11 are still zero here, as the checksum must be computed over a zero field; the
  // TCP checksum field is likewise still zero for the sum below.
  uint16_t ip = static_cast<uint16_t>(~RefSum(p, 0, ihl));
  p[10] = static_cast<uint8_t>(ip >> 8);
  p[11] = static_cast<uint8_t>(ip);
  uint16_t tc = static_cast<uint16_t>(~RefSum(p, ihl, p.size(), RefPseudo(p, 6)));
  // Flipping one bit in each byte keeps the packet well formed but makes its TCP checksum fail to
  // verify.
  if (t.badTcpSum) tc ^= 0x0101;
  th[16] = static_cast<uint8_t>(tc >> 8);
  th[17] = static_cast<uint8_t>(tc);
  return p;
}

// Twelve option bytes: the data offset becomes 32 bytes and a segment header 20 + 32 = 52 bytes,
// the hdrLen used in the VnetHdr test.
const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};

// Each out() call appends a zero-filled vector of the asked size and hands back its buffer; *rc
// gets SegmentTcp4's result while segs keeps whatever was written, even on failure.
std::vector<Bytes> Segment(const Bytes& super, size_t mss, int* rc) {
  std::vector<Bytes> segs;
  *rc = SegmentTcp4(super.data(), super.size(), mss, [&](size_t n) {
    segs.emplace_back(n);
    return segs.back().data();
  });
  return segs;
}

// The sum of big-endian 16-bit words, one at a time, as RFC 1071 defines it.
uint32_t ReferenceSum16(const uint8_t* p, size_t n, uint32_t initial) {
  // A 64-bit accumulator cannot overflow at these lengths; initial is added after the fold, so the
  // result is only comparable after Fold16.
  uint64_t acc = 0;
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) acc += uint32_t(p[n - 1]) << 8;
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return initial + static_cast<uint32_t>(acc);
}

// Every length up to a few blocks of the wide loop, at every alignment, and a whole 64 KB
// of 0xFF (the largest carries), agree with the word-by-word sum once folded.
TEST(Sum16, AgreesWithTheWordByWordSumAtEveryLengthAndAlignment) {
  // Deterministic pseudo-random bytes from a linear congruential step; 70000 bytes leave room for
  // offset 3 plus 65535.
  Bytes data(70000);
  uint32_t x = 12345;
  for (auto& b : data) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  // Offsets 0 to 7 start the data at every position within an 8-byte word.
  for (size_t off = 0; off < 8; ++off) {
    for (size_t n = 0; n <= 200; ++n) {
      ASSERT_EQ(Fold16(Sum16(data.data() + off, n, 0x1234)), Fold16(ReferenceSum16(data.data() + off, n, 0x1234)))
          << "offset " << off << " length " << n;
    }
  }
  for (size_t n : {1400u, 1499u, 9001u, 65535u}) {
    EXPECT_EQ(Fold16(Sum16(data.data() + 3, n)), Fold16(ReferenceSum16(data.data() + 3, n, 0))) << n;
  }
  // All 0xFF bytes with initial 0xFFFF give the largest carries; 65536 bytes is one past what a
  // 16-bit length can say.
  Bytes ones(65536, 0xFF);
  for (size_t n : {32u, 65535u, 65536u}) {
    EXPECT_EQ(Fold16(Sum16(ones.data(), n, 0xFFFF)), Fold16(ReferenceSum16(ones.data(), n, 0xFFFF))) << n;
  }
}

TEST(SegmentTcp4, CutsAtMssWithHeadersIdsAndChecksumsRight) {
  struct {
    const char* what;
    size_t payload, mss;
    uint8_t flags;
    Bytes options;
    size_t segments, lastPayload;
  } cases[] = {
      {"pure ack stays one packet", 0, 1260, ACK, {}, 1, 0},
      {"exactly one segment", 1260, 1260, ACK | PSH, {}, 1, 1260},
      {"one byte over the MSS", 1261, 1260, ACK | PSH, {}, 2, 1},
      {"whole segments", 3 * 1248, 1248, ACK | PSH, kTimestamps, 3, 1248},
      {"last short", 3 * 1248 - 5, 1248, ACK | PSH | FIN, kTimestamps, 3, 1243},
      {"CWR only on the first", 2500, 1000, ACK | CWR | PSH, {}, 3, 500},
      {"largest super-packet", 65535 - 40, 1260, ACK | PSH, {}, 52, 1235},
  };
  // Worked case: "largest super-packet" holds 65535 - 40 = 65495 payload bytes; 51 segments of
  // 1260 take 64260, leaving 1235 for the 52nd.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tcp t;
    t.payload = c.payload;
    t.flags = c.flags;
    t.options = c.options;
    t.seq = 0xFFFFF000;  // the sequence number wraps inside the larger cases
    Bytes super = Make(t);
    // The kernel hands the checksum partial; the cut must not rely on it.
    super[20 + 16] = 0xAB;
    int rc = 0;
    std::vector<Bytes> segs = Segment(super, c.mss, &rc);
    ASSERT_EQ(rc, static_cast<int>(c.segments));
    ASSERT_EQ(segs.size(), c.segments);
    // IP 20 + TCP 20 + options (0 or 12 here), so 40 or 52.
    const size_t hl = 40 + c.options.size();
    Bytes joined;
    for (size_t i = 0; i < segs.size(); ++i) {
      const Bytes& s = segs[i];
      SCOPED_TRACE("segment " + std::to_string(i));
      const bool last = i + 1 == segs.size();
      // Offsets: 2 total length, 4 IP id, 24 sequence (20 + 4), 28 acknowledgement, 33 flags; the
      // uint32_t cast makes the expected sequence wrap like the real one.
      EXPECT_EQ(Be16(&s[2]), s.size());
      EXPECT_EQ(s.size() - hl, last ? c.lastPayload : c.mss);
      EXPECT_EQ(Be16(&s[4]), static_cast<uint16_t>(t.id + i));
      EXPECT_EQ(Be32(&s[24]), static_cast<uint32_t>(t.seq + i * c.mss));
      EXPECT_EQ(Be32(&s[28]), t.ack);
      uint8_t want = c.flags;
      // E.g. "last short" with ACK|PSH|FIN: the first two segments expect only ACK, the third all
      // three.
      if (!last) want &= static_cast<uint8_t>(~(PSH | FIN));
      if (i != 0) want &= static_cast<uint8_t>(~CWR);
      EXPECT_EQ(s[33], want);
      // Option bytes 40 up to hl must be copied unchanged into every segment.
      EXPECT_TRUE(std::equal(s.begin() + 40, s.begin() + static_cast<long>(hl), super.begin() + 40)) << "options";
      EXPECT_TRUE(IpChecksumOk(s));
      EXPECT_TRUE(L4ChecksumOk(s));
      joined.insert(joined.end(), s.begin() + static_cast<long>(hl), s.end());
    }
    // Concatenated payloads equal the original payload, so nothing is lost, duplicated or
    // reordered.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), super.begin() + static_cast<long>(hl)));
    EXPECT_EQ(joined.size(), c.payload);
  }
}

TEST(SegmentTcp4, RefusesWhatItCannotCut) {
  Tcp t;
  t.payload = 3000;
  Bytes good = Make(t);
  // Each case breaks one thing: protocol byte 9 set to UDP, the more-fragments bit set, one byte
  // fewer than the total length, a data offset of 15 words (60 bytes from byte 20) in a 60-byte
  // packet, or 30 bytes that cannot hold both headers.
  struct {
    const char* what;
    Bytes pkt;
    size_t mss;
  } cases[] = {
      {"mss 0", good, 0},
      {"UDP", [&] { Bytes b = good; b[9] = 17; return b; }(), 1000},
      {"fragment", [&] { Bytes b = good; b[6] |= 0x20; return b; }(), 1000},
      {"total length past the bytes", [&] { Bytes b = good; b.pop_back(); return b; }(), 1000},
      {"TCP header past the end", [&] { Bytes b = good; b[32] = 0xF0; b.resize(60); b[2] = 0; b[3] = 60; return b; }(), 1000},
      {"too short", Bytes(good.begin(), good.begin() + 30), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = 0;
    Segment(c.pkt, c.mss, &rc);
    EXPECT_EQ(rc, -1);
  }
  // 3000 payload bytes at mss 1000 need three calls; the second returns null, and the result must
  // be -1 even though the first segment was already written.
  int calls = 0;
  static uint8_t room[2000];
  EXPECT_EQ(SegmentTcp4(good.data(), good.size(), 1000, [&](size_t) { return ++calls == 2 ? nullptr : room; }), -1);
}

TEST(CompleteChecksum, FinishesPartialTcpAndUdpAndRefusesBadOffsets) {
  Tcp t;
  t.payload = 333;  // odd
  Bytes tcp = Make(t);
  // What the kernel leaves: the folded pseudo-header sum in the field.
  uint16_t partial = RefSum({}, 0, 0, RefPseudo(tcp, 6));
  tcp[36] = static_cast<uint8_t>(partial >> 8);
  tcp[37] = static_cast<uint8_t>(partial);
  VnetHdr h;
  h.flags = kVnetFlagNeedsCsum;
  // The sum starts after the 20-byte IP header; the field lies 16 bytes into TCP, 6 bytes into UDP
  // below.
  h.csumStart = 20;
  h.csumOffset = 16;
  ASSERT_TRUE(CompleteChecksum(tcp.data(), tcp.size(), h));
  EXPECT_TRUE(L4ChecksumOk(tcp));

  // The UDP datagram is derived from the TCP packet: protocol set to 17 and truncated to 20 + 8 +
  // 31 = 59 bytes. Its IP total length becomes 59 and the UDP length at bytes 24-25 becomes 39,
  // while the ports at 20-23 stay. 31 keeps the length odd.
  Bytes udp = Make(t);
  udp[9] = 17;
  udp.resize(20 + 8 + 31);
  udp[2] = 0;
  udp[3] = static_cast<uint8_t>(udp.size());
  udp[24] = 0;
  udp[25] = 8 + 31;
  partial = RefSum({}, 0, 0, RefPseudo(udp, 17));
  udp[26] = static_cast<uint8_t>(partial >> 8);
  udp[27] = static_cast<uint8_t>(partial);
  h.csumOffset = 6;
  ASSERT_TRUE(CompleteChecksum(udp.data(), udp.size(), h));
  EXPECT_TRUE(L4ChecksumOk(udp));

  Bytes before = udp;
  // A 2-byte field at the last byte would run one byte past the end; offset 0xFFFF lies far
  // outside. Both must fail and leave the bytes untouched.
  h.csumStart = static_cast<uint16_t>(udp.size() - 1);
  h.csumOffset = 0;
  EXPECT_FALSE(CompleteChecksum(udp.data(), udp.size(), h));
  h.csumStart = 20;
  h.csumOffset = 0xFFFF;
  EXPECT_FALSE(CompleteChecksum(udp.data(), udp.size(), h));
  EXPECT_EQ(udp, before);
}

TEST(VnetHdr, RoundTripsInTheDeviceLayout) {
  VnetHdr h{kVnetFlagNeedsCsum, kVnetGsoTcpV4, 52, 1248, 20, 16};
  uint8_t b[kVnetHdrLen];
  WriteVnetHdr(h, b);
  // Multi-byte fields appear low byte first: gsoSize 1248 = 0x04E0 is stored E0 04.
  const uint8_t want[] = {1, 1, 52, 0, 0xE0, 0x04, 20, 0, 16, 0};
  EXPECT_TRUE(std::equal(b, b + kVnetHdrLen, want));
  VnetHdr g = ParseVnetHdr(b);
  EXPECT_EQ(g.gsoSize, 1248);
  EXPECT_EQ(g.hdrLen, 52);
  EXPECT_EQ(g.csumOffset, 16);
}

// Builds what would be written for w (head patched + payloads) and checks it: the partial
// checksum and GSO header are what the kernel expects, and cutting it again gives back the
// original members byte for byte.
void CheckWrite(const std::vector<Bytes>& pkts, const CoalescedWrite& w) {
  // A single member is written unchanged, so only its total length is checked.
  if (w.members.size() == 1) {
    EXPECT_EQ(w.totalLen, pkts[w.members[0]].size());
    return;
  }
  // The first member is kept whole (header and payload); later members add only the bytes after
  // headerLen.
  Bytes out = pkts[w.members[0]];
  VnetHdr h;
  PatchCoalescedHead(w, out.data(), &h);
  for (size_t k = 1; k < w.members.size(); ++k) {
    const Bytes& m = pkts[w.members[k]];
    out.insert(out.end(), m.begin() + static_cast<long>(w.headerLen), m.end());
  }
  ASSERT_EQ(out.size(), w.totalLen);
  EXPECT_EQ(Be16(&out[2]), out.size());
  EXPECT_TRUE(IpChecksumOk(out));
  // Bytes 36-37 are the TCP checksum (20 + 16), valid because groups never hold packets with IP
  // options.
  EXPECT_EQ(Be16(&out[36]), RefSum({}, 0, 0, RefPseudo(out, 6))) << "partial checksum = pseudo-header sum";
  EXPECT_EQ(h.flags, kVnetFlagNeedsCsum);
  EXPECT_EQ(h.gsoType, kVnetGsoTcpV4);
  EXPECT_EQ(h.gsoSize, pkts[w.members[0]].size() - w.headerLen);
  EXPECT_EQ(h.hdrLen, w.headerLen);
  EXPECT_EQ(h.csumStart, 20);
  EXPECT_EQ(h.csumOffset, 16);
  int rc = 0;
  // SegmentTcp4 recomputes checksums and gives segment i the first IP id + i. Equality therefore
  // also requires that the members' own IP ids were consecutive, as the seg builder makes them.
  std::vector<Bytes> again = Segment(out, h.gsoSize, &rc);
  ASSERT_EQ(again.size(), w.members.size());
  for (size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k], pkts[w.members[k]]) << "member " << k;
}

// Payload of a full segment in the coalescing tables.
constexpr size_t M = 1200;

using Groups = std::vector<std::vector<uint32_t>>;
// One case of a coalescing table: the packets (as their builder's parameters) and the
// members of each write the plan should make.
template <typename P>
struct PlanCase {
  const char* what;
  std::vector<P> pkts;
  Groups want;
};
// Adapts byte vectors to the pointer and length arrays PlanCoalesce takes.
std::vector<CoalescedWrite> Plan(const std::vector<Bytes>& pkts, bool udp = false) {
  std::vector<const uint8_t*> ps;
  std::vector<size_t> ns;
  for (const Bytes& b : pkts) {
    ps.push_back(b.data());
    ns.push_back(b.size());
  }
  std::vector<CoalescedWrite> plan;
  PlanCoalesce(ps.data(), ns.data(), ps.size(), &plan, udp);
  return plan;
}
Groups MembersOf(const std::vector<CoalescedWrite>& plan) {
  Groups got;
  for (const CoalescedWrite& w : plan) got.push_back(w.members);
  return got;
}

TEST(PlanCoalesce, GroupsInOrderSegmentsOfOneFlowOnly) {
  // Segment k of a flow: seq 1000 + k * M, IP id 0x1234 + k.
  auto seg = [](int k, size_t payload = M, uint8_t flags = ACK) {
    Tcp t;
    t.seq = 1000 + static_cast<uint32_t>(k) * M;
    t.id = static_cast<uint16_t>(0x1234 + k);
    t.payload = payload;
    t.flags = flags;
    t.options = kTimestamps;
    return t;
  };
  // Another source port makes a separate flow; another seed makes its bytes differ, so a payload
  // placed in the wrong flow fails the byte comparison.
  auto flowB = [](Tcp t) {
    t.sport = 40001;
    t.payloadSeed = 99;
    return t;
  };
  // Traces: in "nothing joins after a short one" the third segment's seq 1000 + 1200 + 10 follows
  // directly, yet opens a new group because the previous one was short. In "larger than the first"
  // seq 1600 = 1000 + 600 follows, but 1200 bytes exceed 600. In "retransmission" the repeated
  // segment stands alone and closes the group, so seg(2) starts a new one.
  const PlanCase<Tcp> cases[] = {
      {"in order, then short", {seg(0), seg(1), seg(2), seg(3, 10)}, {{0, 1, 2, 3}}},
      {"nothing joins after a short one", {seg(0), seg(1, 10), [&] { Tcp t = seg(1, M); t.seq += 10; return t; }()},
       {{0, 1}, {2}}},
      {"PSH closes the group", {seg(0), seg(1, M, ACK | PSH), seg(2), seg(3)}, {{0, 1}, {2, 3}}},
      {"SYN and RST never coalesced", {seg(0, M, SYN | ACK), seg(1, M, RST | ACK), seg(2), seg(3)}, {{0}, {1}, {2, 3}}},
      {"FIN alone", {seg(0), seg(1), seg(2, M, FIN | ACK)}, {{0, 1}, {2}}},
      {"pure ACK alone and closes the group", {seg(0), seg(1, 0), seg(1), seg(2)}, {{0}, {1}, {2, 3}}},
      {"out of order", {seg(0), seg(2), seg(1), seg(2)}, {{0}, {1}, {2, 3}}},
      {"retransmission", {seg(0), seg(1), seg(1), seg(2)}, {{0, 1}, {2}, {3}}},
      {"two flows interleaved", {seg(0), flowB(seg(0)), seg(1), flowB(seg(1)), seg(2), flowB(seg(2, 7))},
       {{0, 2, 4}, {1, 3, 5}}},
      {"IP options", [&] { std::vector<Tcp> v{seg(0), seg(1)}; for (Tcp& t : v) t.ipOptions = {1, 1, 1, 0}; return v; }(),
       {{0}, {1}}},
      {"different acknowledgement", {seg(0), [&] { Tcp t = seg(1); t.ack += 1; return t; }()}, {{0}, {1}}},
      {"different window", {seg(0), [&] { Tcp t = seg(1); t.window += 1; return t; }()}, {{0}, {1}}},
      {"different options", {seg(0), [&] { Tcp t = seg(1); t.options[7] = 6; return t; }()}, {{0}, {1}}},
      {"bad TCP checksum", {seg(0), [&] { Tcp t = seg(1); t.badTcpSum = true; return t; }(), seg(2)},
       {{0}, {1}, {2}}},
      {"larger than the first", {seg(0, 600), [&] { Tcp t = seg(0, M); t.seq = 1600; return t; }()}, {{0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> pkts;
    for (const Tcp& t : c.pkts) pkts.push_back(Make(t));
    std::vector<CoalescedWrite> plan = Plan(pkts);
    EXPECT_EQ(MembersOf(plan), c.want);
    // Each write is checked by rebuilding it and cutting it back.
    for (const CoalescedWrite& w : plan) CheckWrite(pkts, w);
  }
}

// The UDP packet is the TCP one relabelled; junk claims a 20-byte IPv4 header in 4 bytes. Neither
// is TCP that can be coalesced, and neither stops a from joining b.
TEST(PlanCoalesce, NonTcpAndRunawayInputStayUnmerged) {
  Tcp t;
  t.payload = 1000;
  Bytes a = Make(t);
  Bytes udp = a;
  udp[9] = 17;
  Bytes junk = {0x45, 0, 0, 3};
  t.seq += 1000;
  t.id++;
  Bytes b = Make(t);
  const uint8_t* ps[] = {a.data(), udp.data(), junk.data(), b.data()};
  size_t ns[] = {a.size(), udp.size(), junk.size(), b.size()};
  std::vector<CoalescedWrite> plan;
  PlanCoalesce(ps, ns, 4, &plan);
  // Writes are ordered by their first member, so the group {0, 3} comes first.
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].members, (std::vector<uint32_t>{0, 3}));
  EXPECT_EQ(plan[1].members, (std::vector<uint32_t>{1}));
  EXPECT_EQ(plan[2].members, (std::vector<uint32_t>{2}));

  // A long in-order run is cut at 64 KB.
  std::vector<Bytes> run;
  // 1440-byte packets: 40 + 46 * 1400 = 64440 fits 65535 while 47 would not, so 60 segments become
  // 46 and 14. The count of two writes holds only if PlanCoalesce replaces what plan held from the
  // first call.
  Tcp r;
  r.payload = 1400;
  for (int k = 0; k < 60; ++k) {
    run.push_back(Make(r));
    r.seq += 1400;
    r.id++;
  }
  std::vector<const uint8_t*> rp;
  std::vector<size_t> rn;
  for (const Bytes& x : run) {
    rp.push_back(x.data());
    rn.push_back(x.size());
  }
  PlanCoalesce(rp.data(), rn.data(), rp.size(), &plan);
  size_t members = 0;
  for (const CoalescedWrite& w : plan) {
    EXPECT_LE(w.totalLen, kMaxSuperPacket);
    members += w.members.size();
    CheckWrite(run, w);
  }
  EXPECT_EQ(members, 60u);
  EXPECT_EQ(plan.size(), 2u);
}

// Parameters of one test datagram between fixed addresses; seed varies the payload per flow.
struct Udp {
  uint16_t sport = 40000, dport = 5201;
  uint16_t id = 0x2000;
  size_t payload = 64;
  uint8_t tos = 0, ttl = 64;
  bool noChecksum = false, badChecksum = false, moreFragments = false;
  uint8_t seed = 0;
};

// A UDP/IPv4 datagram with correct checksums (unless told otherwise).
Bytes MakeUdp(const Udp& u) {
  // 20 IP header bytes plus 8 UDP header bytes.
  Bytes p(28 + u.payload, 0);
  p[0] = 0x45;
  p[1] = u.tos;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[4] = static_cast<uint8_t>(u.id >> 8);
  p[5] = static_cast<uint8_t>(u.id);
  // Either the more-fragments bit or DF, never both.
  p[6] = u.moreFragments ? 0x20 : 0x40;
  p[8] = u.ttl;
  p[9] = 17;
  const uint8_t addrs[] = {10, 0, 0, 1, 10, 99, 0, 1};
  std::copy(addrs, addrs + 8, p.begin() + 12);
  p[20] = static_cast<uint8_t>(u.sport >> 8);
  p[21] = static_cast<uint8_t>(u.sport);
  p[22] = static_cast<uint8_t>(u.dport >> 8);
  p[23] = static_cast<uint8_t>(u.dport);
  p[24] = static_cast<uint8_t>((8 + u.payload) >> 8);
  p[25] = static_cast<uint8_t>(8 + u.payload);
  // Payload bytes depend on the IP id, so each datagram of a train differs from its neighbours.
  for (size_t k = 0; k < u.payload; ++k) p[28 + k] = static_cast<uint8_t>(u.seed + u.id + k);
  uint16_t ip = static_cast<uint16_t>(~RefSum(p, 0, 20));
  p[10] = static_cast<uint8_t>(ip >> 8);
  p[11] = static_cast<uint8_t>(ip);
  uint16_t uc = static_cast<uint16_t>(~RefSum(p, 20, p.size(), RefPseudo(p, 17)));
  // A UDP checksum field of 0 means no checksum, so a computed 0 is stored as 0xFFFF; noChecksum
  // then writes the real 0.
  if (uc == 0) uc = 0xFFFF;
  if (u.badChecksum) uc ^= 0x0101;
  if (u.noChecksum) uc = 0;
  p[26] = static_cast<uint8_t>(uc >> 8);
  p[27] = static_cast<uint8_t>(uc);
  return p;
}

// Cuts a UDP super-packet as the kernel does on delivery: payload pieces of gsoSize behind a
// copy of the header with its own total length, IP id (the first's + i), UDP length and full
// checksums, the UDP checksum worked out from the partial one left in the field.
std::vector<Bytes> CutUdp(const Bytes& super, size_t gsoSize) {
  std::vector<Bytes> out;
  const uint16_t id0 = Be16(&super[4]);
  // Pieces of gsoSize start after the 28 header bytes, the last shorter if needed: 28 + 3 * 64 +
  // 10 bytes at gsoSize 64 give 64, 64, 64, 10.
  for (size_t off = 28, i = 0; off < super.size(); off += gsoSize, ++i) {
    const size_t plen = std::min(gsoSize, super.size() - off);
    Bytes d(super.begin(), super.begin() + 28);
    d.insert(d.end(), super.begin() + static_cast<long>(off), super.begin() + static_cast<long>(off + plen));
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    d[4] = static_cast<uint8_t>((id0 + i) >> 8);
    d[5] = static_cast<uint8_t>(id0 + i);
    // Checksum fields are zeroed before each sum is taken.
    d[10] = d[11] = 0;
    const uint16_t ip = static_cast<uint16_t>(~RefSum(d, 0, 20));
    d[10] = static_cast<uint8_t>(ip >> 8);
    d[11] = static_cast<uint8_t>(ip);
    d[24] = static_cast<uint8_t>((8 + plen) >> 8);
    d[25] = static_cast<uint8_t>(8 + plen);
    d[26] = d[27] = 0;
    uint16_t uc = static_cast<uint16_t>(~RefSum(d, 20, d.size(), RefPseudo(d, 17)));
    if (uc == 0) uc = 0xFFFF;
    d[26] = static_cast<uint8_t>(uc >> 8);
    d[27] = static_cast<uint8_t>(uc);
    out.push_back(std::move(d));
  }
  return out;
}

TEST(PlanCoalesce, UdpDatagramsOfOneFlowJoinOnlyWhereTheKernelCutsThemBackExactly) {
  auto dg = [](int k, size_t payload = 64) {
    Udp u;
    u.id = static_cast<uint16_t>(0x2000 + k);
    u.payload = payload;
    return u;
  };
  // Builds datagram k and applies one change to it.
  auto with = [&](int k, auto change) {
    Udp u = dg(k);
    change(u);
    return u;
  };
  auto flowB = [](Udp u) {
    u.sport = 40001;
    u.seed = 7;
    return u;
  };
  // "IP ids that do not follow" uses ids 0x2000, 0x2002, 0x2003: only the last two are
  // consecutive. Empty datagrams carry nothing to cut by, so each stays alone.
  const PlanCase<Udp> cases[] = {
      {"a train, the last shorter", {dg(0), dg(1), dg(2), dg(3, 10)}, {{0, 1, 2, 3}}},
      {"nothing joins after a shorter one", {dg(0), dg(1, 10), dg(2)}, {{0, 1}, {2}}},
      {"larger than the first", {dg(0, 32), dg(1, 64)}, {{0}, {1}}},
      {"IP ids that do not follow", {dg(0), dg(2), dg(3)}, {{0}, {1, 2}}},
      {"two flows interleaved", {dg(0), flowB(dg(0)), dg(1), flowB(dg(1))}, {{0, 2}, {1, 3}}},
      {"no checksum: alone, and closes its flow", {dg(0), with(1, [](Udp& u) { u.noChecksum = true; }), dg(2)},
       {{0}, {1}, {2}}},
      {"bad checksum", {dg(0), with(1, [](Udp& u) { u.badChecksum = true; }), dg(2)}, {{0}, {1}, {2}}},
      {"fragment", {dg(0), with(1, [](Udp& u) { u.moreFragments = true; })}, {{0}, {1}}},
      {"other TOS", {dg(0), with(1, [](Udp& u) { u.tos = 0x10; })}, {{0}, {1}}},
      {"other TTL", {dg(0), with(1, [](Udp& u) { u.ttl = 3; })}, {{0}, {1}}},
      {"empty datagrams stay alone", {dg(0, 0), dg(1, 0)}, {{0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> pkts;
    for (const Udp& u : c.pkts) pkts.push_back(MakeUdp(u));
    // Without the udp flag the plan has one write per datagram.
    EXPECT_EQ(Plan(pkts).size(), pkts.size()) << "without the kernel's support every datagram goes alone";
    std::vector<CoalescedWrite> plan = Plan(pkts, true);
    EXPECT_EQ(MembersOf(plan), c.want);
    for (const CoalescedWrite& w : plan) {
      if (w.members.size() == 1) continue;
      Bytes out = pkts[w.members[0]];
      VnetHdr h;
      PatchCoalescedHead(w, out.data(), &h);
      for (size_t k = 1; k < w.members.size(); ++k) {
        const Bytes& m = pkts[w.members[k]];
        out.insert(out.end(), m.begin() + 28, m.end());
      }
      ASSERT_EQ(out.size(), w.totalLen);
      EXPECT_EQ(Be16(&out[2]), out.size());
      // The UDP length is the IP total length minus the 20-byte IP header.
      EXPECT_EQ(Be16(&out[24]), out.size() - 20);
      EXPECT_TRUE(IpChecksumOk(out));
      EXPECT_EQ(Be16(&out[26]), RefSum({}, 0, 0, RefPseudo(out, 17))) << "partial checksum = pseudo-header sum";
      EXPECT_EQ(h.flags, kVnetFlagNeedsCsum);
      EXPECT_EQ(h.gsoType, kVnetGsoUdpL4);
      // IP 20 + UDP 8; the checksum field sits 6 bytes into UDP.
      EXPECT_EQ(h.hdrLen, 28);
      EXPECT_EQ(h.gsoSize, pkts[w.members[0]].size() - 28);
      EXPECT_EQ(h.csumStart, 20);
      EXPECT_EQ(h.csumOffset, 6);
      std::vector<Bytes> again = CutUdp(out, h.gsoSize);
      ASSERT_EQ(again.size(), w.members.size());
      for (size_t k = 0; k < again.size(); ++k) EXPECT_EQ(again[k], pkts[w.members[k]]) << "member " << k;
    }
  }
}

}  // namespace
}  // namespace platform
