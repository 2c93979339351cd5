// TCP segmentation and receive coalescing for a TUN device opened with a virtio-net header
// (IFF_VNET_HDR) and checksum/TSO offload. Pure functions over bytes: no system calls.
//
// Outbound, the kernel hands the TUN reader one TCP "super-packet" of up to 64 KB with a
// header that says how to cut it (segment payload size) and that its checksum is only
// partial; SegmentTcp4 cuts it into ordinary packets with complete checksums. Inbound,
// PlanCoalesce groups consecutive in-order TCP segments of one flow so that each group is
// written to the TUN once, as one super-packet the kernel treats as already received.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace platform {

// struct virtio_net_hdr (without the mergeable-buffer count): host byte order.
struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
inline constexpr size_t kVnetHdrLen = 10;
inline constexpr uint8_t kVnetFlagNeedsCsum = 1;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTcpV4 = 1;
inline constexpr uint8_t kVnetGsoUdpL4 = 5;  // UDP segmentation (kernel 6.2 on)
inline constexpr uint8_t kVnetGsoEcn = 0x80;

// Largest IPv4 packet, and so the largest super-packet either way.
inline constexpr size_t kMaxSuperPacket = 65535;

VnetHdr ParseVnetHdr(const uint8_t* p);
void WriteVnetHdr(const VnetHdr& h, uint8_t* p);

// Internet checksum helpers. Sum16 adds the bytes as big-endian 16-bit words to `initial`
// (unfolded); Fold16 folds a sum to 16 bits (not complemented).
uint32_t Sum16(const uint8_t* p, size_t n, uint32_t initial = 0);
uint16_t Fold16(uint32_t sum);
// Sum of the IPv4 pseudo header (addresses taken from the IPv4 header at ip).
uint32_t PseudoHeaderSum(const uint8_t* ip, uint8_t proto, size_t l4len);
// Recomputes the IPv4 header checksum in place.
void SetIp4Checksum(uint8_t* ip);

// Finishes the checksum the kernel left partial (flags carry kVnetFlagNeedsCsum): sums the
// bytes from csumStart to the end, starting from the partial value stored at
// csumStart + csumOffset, and stores the result there. False when the offsets lie outside
// the packet (the packet is then left alone).
bool CompleteChecksum(uint8_t* pkt, size_t n, const VnetHdr& h);

// Cuts the IPv4/TCP super-packet pkt (n bytes; its IPv4 total length must be n) into
// segments of at most mss payload bytes. For each segment, out(len) gives room for len
// bytes (null stops the work). Each segment gets the IP and TCP headers with its own total
// length, IP id (the first's + i), sequence number and full checksums; FIN and PSH stay only
// on the last segment and CWR only on the first. Returns the number of segments written, or
// -1 when the packet is not a TCP/IPv4 packet that can be cut (fragment, bad lengths,
// mss 0) or out() refused room.
int SegmentTcp4(const uint8_t* pkt, size_t n, size_t mss, const std::function<uint8_t*(size_t)>& out);

// One TUN write: the members are indexes into the packets given to PlanCoalesce, in order.
// A single member is written as it is; several are written as one super-packet: the first
// member's bytes with PatchCoalescedHead applied, then the TCP payload of each other member.
struct CoalescedWrite {
  std::vector<uint32_t> members;
  size_t totalLen = 0;     // IPv4 total length of the written packet
  size_t headerLen = 0;    // IP + TCP (or UDP) header length of the members
  uint16_t segSize = 0;    // payload of the first member
  bool push = false;       // the last member carries PSH
  bool udp = false;        // UDP datagrams, written as one UDP super-packet
};

// Groups the packets (whole IPv4 packets, decoded as received) into TUN writes. A TCP segment
// joins the open group of its flow only when it directly follows it in sequence, has the
// same acknowledgement, window, IP header fields (TOS, TTL, DF) and TCP options, carries
// only ACK (or ACK and PSH), holds payload no larger than the first's and the group's last
// segment was not short and not pushed; IP options, fragments, SYN, RST, FIN, URG and
// out-of-order or repeated segments are never coalesced (and close their flow's group).
// Writes come in the order of their first member, so each flow keeps its order.
// With udp (a device whose kernel takes UDP super-packets, TunOpenOffload), consecutive UDP
// datagrams of one flow (addresses and ports) join likewise when their IP ids follow each
// other, they carry a UDP checksum that is right, their payloads are of the first's size (the
// last may be shorter, and closes the group) and TOS, DF and TTL are the same; the kernel cuts
// the super-packet back into exactly these datagrams.
void PlanCoalesce(const uint8_t* const* pkts, const size_t* lens, size_t count, std::vector<CoalescedWrite>* out,
                  bool udp = false);

// Turns the first member's header bytes (head, at least w.headerLen bytes) into the header of
// the coalesced packet: total length, IP checksum, PSH (TCP) or the UDP length, and the TCP
// or UDP checksum field set to the pseudo-header sum the kernel expects of a partial
// checksum. Fills *h with the GSO header.
void PatchCoalescedHead(const CoalescedWrite& w, uint8_t* head, VnetHdr* h);

}  // namespace platform
