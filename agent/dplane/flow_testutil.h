// Test packets built with the packet library, and a snapshot of the packet counters.
#pragma once

#include <tins/tins.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dplane/counters.h"
#include "dplane/packet.h"

namespace dplane::testing {

using Bytes = std::vector<uint8_t>;

// Tins::IP, TCP and UDP take the destination first, so the arguments are swapped here. The payload
// is filled with 0xAB. ICMP gets an echo request and ignores the ports. Any other protocol number
// is only written into the IP header, in front of the raw payload.
inline Bytes Ipv4Packet(const std::string& src, const std::string& dst, uint8_t proto, uint16_t sport = 0,
                        uint16_t dport = 0, size_t payload = 0) {
  Tins::IP ip(dst, src);
  Tins::RawPDU body(Bytes(payload, 0xAB));
  if (proto == kProtoTcp) {
    Tins::TCP tcp(dport, sport);
    return (ip / tcp / body).serialize();
  }
  if (proto == kProtoUdp) {
    Tins::UDP udp(dport, sport);
    return (ip / udp / body).serialize();
  }
  if (proto == kProtoIcmp) {
    Tins::ICMP icmp(Tins::ICMP::ECHO_REQUEST);
    return (ip / icmp / body).serialize();
  }
  ip.protocol(proto);
  return (ip / body).serialize();
}

inline PacketPtr MakePacket(const Bytes& b, bool accountingCopy = false) {
  PacketPtr p = NewPacket();
  p->Assign(b.data(), b.size());
  // With accountingCopy set, the flow stage counts the packet and then keeps it, as the flow table
  // tests expect.
  p->corvaneMeta.flowTableUpdateOnly = accountingCopy;
  return p;
}

// Reads every arc counter once. A test takes the snapshot before its packets, so Delta then shows
// only their effect.
inline std::array<uint64_t, kNumArcCounters> CounterSnapshot() {
  std::array<uint64_t, kNumArcCounters> s{};
  for (size_t i = 0; i < kNumArcCounters; ++i) s[i] = ArcCounters[i].PktCnt.load();
  return s;
}

inline uint64_t Delta(const std::array<uint64_t, kNumArcCounters>& before, arc::Counter c) {
  // The difference is taken against the same index that CounterSnapshot used for this counter.
  return cntrValue(c) - before[static_cast<size_t>(c)];
}

}  // namespace dplane::testing
