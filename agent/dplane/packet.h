// The packet record that travels from stage to stage, its pooled buffer and the
// zero-copy view of its IPv4, TCP and UDP headers.
//
// Buffer layout (kBufferSize bytes, one per record, reused through the pool):
//
//   | headroom (kHeadroom) | packet (Len bytes) ............ | tailroom |
//   ^ Raw()                ^ Data() = Raw() + Offset()
//
// Producers put the bare IPv4 packet at Offset() == kHeadroom. "covxlanEncapInput" and
// "tunnelInput" prepend the 70-byte tunnel header in the headroom and append the ESP-style
// trailer in the tailroom, so the datagram is built and encrypted without a copy.
// A tunnel reader may read a datagram at kHeadroom - kTunnelHeaderLen so that its inner
// packet lands at kHeadroom.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "dplane/constants.h"

namespace dplane {

// An IPv4 address as a number whose most significant byte is the first octet.
using Ip4 = uint32_t;

// Dotted text of an address ("10.0.0.1").
std::string Ip4ToString(Ip4 a);
// Parses dotted-quad text strictly (four decimal octets, no leading junk or trailing text).
bool ParseIp4(std::string_view text, Ip4* out);

inline Ip4 LoadIp4(const uint8_t* p) {
  return (Ip4(p[0]) << 24) | (Ip4(p[1]) << 16) | (Ip4(p[2]) << 8) | Ip4(p[3]);
}
inline uint16_t LoadBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void StoreBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline constexpr uint8_t kProtoIcmp = 1;
inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

// The decoded packet (`goPkt`): a view of the headers inside the packet's own buffer.
// Decode() takes IPv4 as the first layer. The network layer is present only when the
// bytes hold a whole IPv4 header of version 4 whose total length fits in what was read;
// the packet's extent is then its total length (bytes behind it are ignored). The TCP or
// UDP layer is present on a first fragment that holds the whole transport header.
class PacketView {
 public:
  // Decodes `len` bytes at `data` (which must stay valid while the view is used).
  void Decode(const uint8_t* data, size_t len);
  void Clear() { *this = PacketView(); }

  bool HasNetwork() const { return ip_ != nullptr; }
  // Network flow (only with HasNetwork()).
  Ip4 Src() const { return LoadIp4(ip_ + 12); }
  Ip4 Dst() const { return LoadIp4(ip_ + 16); }
  const uint8_t* SrcBytes() const { return ip_ + 12; }
  const uint8_t* DstBytes() const { return ip_ + 16; }
  uint8_t Protocol() const { return ip_[9]; }
  uint16_t TotalLength() const { return LoadBe16(ip_ + 2); }
  size_t HeaderLength() const { return static_cast<size_t>(ip_[0] & 0x0F) * 4; }
  uint16_t FragmentOffset() const { return LoadBe16(ip_ + 6) & 0x1FFF; }
  bool MoreFragments() const { return (ip_[6] & 0x20) != 0; }
  const uint8_t* Ip() const { return ip_; }

  bool HasTcp() const { return l4kind_ == kProtoTcp; }
  bool HasUdp() const { return l4kind_ == kProtoUdp; }
  // Transport ports (0 without a TCP or UDP layer).
  uint16_t SrcPort() const { return l4_ ? LoadBe16(l4_) : 0; }
  uint16_t DstPort() const { return l4_ ? LoadBe16(l4_ + 2) : 0; }
  const uint8_t* L4() const { return l4_; }
  // UDP payload (only with HasUdp()): the bytes after the 8-byte header up to the end of
  // the IPv4 packet.
  const uint8_t* UdpPayload() const { return l4_ + 8; }
  size_t UdpPayloadLen() const { return static_cast<size_t>(ip_ + TotalLength() - (l4_ + 8)); }

 private:
  const uint8_t* ip_ = nullptr;
  const uint8_t* l4_ = nullptr;
  uint8_t l4kind_ = 0;
};

// Five-tuple; the key part of a flow entry.
struct fiveTuple {
  uint8_t protocol = 0;
  Ip4 srcAddr = 0;
  Ip4 dstAddr = 0;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  uint64_t hash = 0;
};

// Per-packet working data.
struct packetMeta {
  int64_t srcPgi = 0;
  int64_t dstPgi = 0;
  uint32_t contractId = 0;
  uint32_t saIdx = 0;
  int32_t encrTunnelIndex = 0;  // chosen by "overlayInput" (kNoTunnel on a miss) or by the producer
  uint32_t vxlan = 0;
  uint32_t flowHash = 0;
  uint32_t nextNode = 0;
  std::array<uint32_t, 10> rsvd{};
  bool trace = false;
  bool isKeepAlive = false;
  bool encrEnable = false;
  fiveTuple tuple;
  uint64_t flowid = 0;               // flow-table slot, set by "flowInput"
  bool flowTableUpdateOnly = false;  // accounting copy of a received packet: counted, passed nowhere
};

// The tunnel header record; its layout belongs to the frame code.
struct covxlanExtHdr;

class PacketPool;

// Buffers of kLargeBufferSize bytes for super-packets. A few given back are kept for the
// next: a stream of super-packets would otherwise allocate and free 64 KB each time, and the
// allocator hands such pages back to the system and faults them in again, 16 per buffer.
std::unique_ptr<uint8_t[]> NewLargeBuffer();
// Keeps buf (cap bytes) for NewLargeBuffer, or frees it when enough are kept or it is of
// another size.
void RecycleLargeBuffer(std::unique_ptr<uint8_t[]> buf, size_t cap);
// Buffers kept for reuse right now.
size_t LargeBuffersKept();

struct corvanePacket;

struct PacketReleaser {
  void operator()(corvanePacket* p) const noexcept;
};
// Sole owner of a packet record; destroying it returns the record to the pool.
using PacketPtr = std::unique_ptr<corvanePacket, PacketReleaser>;

// The packet record. One buffer per record; records come from the pool (NewPacket) and go
// back to it when their PacketPtr is destroyed, so steady-state traffic allocates nothing.
struct corvanePacket {
  packetMeta corvaneMeta;
  // The tunnel header, absent (null) until "covxlanEncapInput" builds it; it points into
  // this record's headroom.
  covxlanExtHdr* vxh = nullptr;
  PacketView goPkt;

  // The records handed over together with this one (a train, in order); the pipeline's
  // hand-over takes it apart again, so a stage sees one record at a time.
  PacketPtr next;

  // Segment payload size of a TCP super-packet read from a TUN with segmentation offload
  // (its bytes then live in a large buffer of their own); 0 for an ordinary packet.
  uint16_t gsoSize = 0;

  uint8_t* Raw() { return base_; }
  const uint8_t* Raw() const { return base_; }
  uint8_t* Data() { return base_ + off_; }
  const uint8_t* Data() const { return base_ + off_; }
  size_t Offset() const { return off_; }
  size_t Len() const { return len_; }
  size_t Headroom() const { return off_; }
  size_t Capacity() const { return cap_; }
  size_t Tailroom() const { return cap_ - off_ - len_; }
  // Inner packets this record stands for: the segments of a super-packet, else 1.
  size_t Segments() const;
  // Moves the record's bytes into buf (cap bytes, a super-packet's room); the record frees
  // it when it goes back to the pool.
  void AttachLarge(std::unique_ptr<uint8_t[]> buf, size_t cap) {
    large_ = std::move(buf);
    base_ = large_.get();
    cap_ = cap;
  }
  void ReleaseLarge() {
    if (!large_) return;
    RecycleLargeBuffer(std::move(large_), cap_);
    base_ = buf_.data();
    cap_ = kBufferSize;
  }

  // Sets the packet's extent inside the buffer (off + len <= kBufferSize).
  void SetData(size_t off, size_t len) {
    off_ = static_cast<uint32_t>(off);
    len_ = static_cast<uint32_t>(len);
  }
  // Grows the packet by n bytes in front (n <= Headroom()); returns the new start.
  uint8_t* Prepend(size_t n) {
    off_ = static_cast<uint32_t>(off_ - n);
    len_ = static_cast<uint32_t>(len_ + n);
    return Data();
  }
  // Grows the packet by n bytes at the end (n <= Tailroom()); returns the first new byte.
  uint8_t* Append(size_t n) {
    uint8_t* p = Data() + len_;
    len_ = static_cast<uint32_t>(len_ + n);
    return p;
  }
  // Copies bytes in as the packet at the standard offset and decodes them.
  // Returns false (and leaves the packet empty) when they do not fit.
  bool Assign(const uint8_t* data, size_t len);
  // Decodes the current data as an IPv4 packet into goPkt and, when it has a network
  // layer, trims the extent to the IPv4 total length.
  void Decode();
  // Back to a fresh record: zero metadata, no header, empty data at kHeadroom.
  void Reset();

 private:
  friend class PacketPool;
  alignas(64) std::array<uint8_t, kBufferSize> buf_;
  std::unique_ptr<uint8_t[]> large_;
  uint8_t* base_ = buf_.data();
  size_t cap_ = kBufferSize;
  uint32_t off_ = kHeadroom;
  uint32_t len_ = 0;
};

// A fresh record (Reset) from the process-wide pool; never null (the pool grows when empty).
PacketPtr NewPacket();

// Records made by the pool so far and records currently free in it (tests, benchmarks).
size_t PacketPoolAllocated();
size_t PacketPoolFree();

}  // namespace dplane
