/*
 * Turns one captured frame into a DecodedPacket by peeling layers in order: DecodePacket strips
 * the link header, DecodeNetwork or the raw-IP case picks IPv4 or IPv6, those trim the length to
 * what the IP header declares and pass the payload to DecodeTransport, and UDP or TCP traffic on
 * port 53 goes on to DecodeDns. Each step checks bounds before it reads and stops at the first
 * fault through Fail or an err string, leaving the fields of earlier layers filled. DecodeDns
 * reuses the question vector and strings of the caller's record, so repeated calls mostly
 * overwrite rather than allocate.
 */
#include "dplane/dns_decode.h"

#include <arpa/inet.h>

namespace dplane {

namespace {

// Reads a big-endian 16-bit field; every caller checks first that both bytes lie inside the
// buffer.
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr uint16_t kDnsPort = 53;

// Reads the name at off; off moves past the name's bytes where it started (a pointer counts
// two). Loops of pointers end at kDnsMaxPointers, long chains at kDnsMaxNameLen.
bool ReadName(const uint8_t* msg, size_t n, size_t& off, std::string& name, std::string& err) {
  name.clear();
  size_t pos = off;
  bool jumped = false;
  int pointers = 0;
  // wire starts at 1 for the terminating zero byte, and each label adds its length byte and its
  // text, so "a.b" counts 1+2+2 = 5 against kDnsMaxNameLen.
  size_t wire = 1;
  for (;;) {
    if (pos >= n) {
      err = "dns name runs past the end of the message";
      return false;
    }
    uint8_t len = msg[pos];
    // Both top bits set mark a compression pointer whose 14-bit target is the low six bits of this
    // byte followed by the next byte, so 0xC0 0x0C jumps to offset 12.
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= n) {
        err = "dns name pointer truncated";
        return false;
      }
      if (++pointers > kDnsMaxPointers) {
        err = "dns name has too many compression pointers";
        return false;
      }
      // Only the first pointer moves off, because the name's own bytes end there; later jumps read
      // elsewhere in the message.
      if (!jumped) off = pos + 2;
      jumped = true;
      pos = static_cast<size_t>(len & 0x3F) << 8 | msg[pos + 1];
      continue;
    }
    // Top bits 01 or 10 are neither a label length nor a pointer.
    if (len & 0xC0) {
      err = "dns name has an unsupported label type";
      return false;
    }
    if (len == 0) {
      if (!jumped) off = pos + 1;
      return true;
    }
    wire += len + 1u;
    if (wire > kDnsMaxNameLen) {
      err = "dns name longer than 255 bytes";
      return false;
    }
    if (pos + 1 + len > n) {
      err = "dns label runs past the end of the message";
      return false;
    }
    // Dots go only between labels, so the root name stays empty.
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(msg + pos + 1), len);
    pos += 1 + len;
  }
}

// Reads one resource record; the address of an A or AAAA answer goes to addr (else empty).
bool ReadRecord(const uint8_t* msg, size_t n, size_t& off, std::string& scratch, std::string* addr, std::string& err) {
  // The owner name lands in scratch and is discarded; only the advance of off matters.
  if (!ReadName(msg, n, off, scratch, err)) return false;
  // After the name come type, class, TTL and data length, 10 bytes in all, with the length at
  // offset 8.
  if (off + 10 > n) {
    err = "dns record header truncated";
    return false;
  }
  uint16_t type = Be16(msg + off), rdlen = Be16(msg + off + 8);
  off += 10;
  if (off + rdlen > n) {
    err = "dns record data truncated";
    return false;
  }
  // addr is null for the authority and additional sections, whose records are only stepped over.
  if (addr) {
    addr->clear();
    char buf[INET6_ADDRSTRLEN];
    // Only type 1 (A) with 4 bytes and type 28 (AAAA) with 16 bytes yield an address; any other
    // record leaves addr empty.
    if (type == 1 && rdlen == 4 && inet_ntop(AF_INET, msg + off, buf, sizeof buf)) *addr = buf;
    if (type == 28 && rdlen == 16 && inet_ntop(AF_INET6, msg + off, buf, sizeof buf)) *addr = buf;
  }
  off += rdlen;
  return true;
}

// Formats a 4- or 16-byte address; out is left as it was when inet_ntop fails.
bool IPText(int af, const uint8_t* a, std::string& out) {
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(af, a, buf, sizeof buf)) return false;
  out.assign(buf);
  return true;
}

// Stores the reason and returns false, so a decoder can fail with a single return statement.
bool Fail(DecodedPacket& out, const char* why) {
  out.error = why;
  return false;
}

// Other protocols and other ports return true with no DNS, since they are not faults.
bool DecodeTransport(uint8_t proto, const uint8_t* p, size_t n, DecodedPacket& out) {
  if (proto == kProtoUDP) {
    if (n < 8) return Fail(out, "UDP header truncated");
    uint16_t sport = Be16(p), dport = Be16(p + 2), ulen = Be16(p + 4);
    size_t plen = n - 8;
    // The UDP length only shortens the payload: with 100 captured bytes and ulen 50, plen becomes
    // 42; a length below 8 or beyond the capture is ignored.
    if (ulen >= 8 && ulen - 8u < plen) plen = ulen - 8u;
    if (sport != kDnsPort && dport != kDnsPort) return true;
    // hasDns is set before decoding, so it stays true when DecodeDns fails and out.error holds
    // why.
    out.hasDns = true;
    return DecodeDns(p + 8, plen, out.dns, out.error);
  }
  if (proto == kProtoTCP) {
    if (n < 20) return Fail(out, "TCP header truncated");
    // The data offset is the upper nibble of byte 12 in 32-bit words, so 5 gives the minimal 20
    // bytes.
    size_t hl = static_cast<size_t>(p[12] >> 4) * 4;
    if (hl < 20 || hl > n) return Fail(out, "TCP header length invalid");
    uint16_t sport = Be16(p), dport = Be16(p + 2);
    if (sport != kDnsPort && dport != kDnsPort) return true;
    // DNS over TCP: a two-byte length, then one message; segments without a whole message
    // are payload only.
    const uint8_t* d = p + hl;
    size_t dn = n - hl;
    if (dn < 2 || Be16(d) > dn - 2 || Be16(d) == 0) return true;
    out.hasDns = true;
    return DecodeDns(d + 2, Be16(d), out.dns, out.error);
  }
  return true;
}

bool DecodeIPv4(const uint8_t* p, size_t n, DecodedPacket& out) {
  if (n < 20) return Fail(out, "IPv4 header truncated");
  if ((p[0] >> 4) != 4) return Fail(out, "IPv4 version field is not 4");
  // IHL counts 32-bit words: 5 means 20 bytes, and options make it larger.
  size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  size_t total = Be16(p + 2);
  if (ihl < 20 || ihl > n) return Fail(out, "IPv4 header length invalid");
  if (total < ihl) return Fail(out, "IPv4 total length smaller than its header");
  if (total < n) n = total;  // Ethernet padding
  out.hasIP = IPText(AF_INET, p + 12, out.srcIP) && IPText(AF_INET, p + 16, out.dstIP);
  // The first fragment has offset zero and still reaches DecodeTransport.
  if ((Be16(p + 6) & 0x1FFF) != 0) return true;  // a later fragment: no transport header
  return DecodeTransport(p[9], p + ihl, n - ihl, out);
}

bool DecodeIPv6(const uint8_t* p, size_t n, DecodedPacket& out) {
  if (n < 40) return Fail(out, "IPv6 header truncated");
  if ((p[0] >> 4) != 6) return Fail(out, "IPv6 version field is not 6");
  size_t plen = Be16(p + 4);
  // The payload length trims trailing bytes; a capture shorter than it keeps its own n.
  if (40 + plen < n) n = 40 + plen;
  // hasIP is true only when both addresses converted.
  out.hasIP = IPText(AF_INET6, p + 8, out.srcIP) && IPText(AF_INET6, p + 24, out.dstIP);
  uint8_t next = p[6];
  size_t off = 40;
  for (int i = 0; i < 8; ++i) {
    if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
      if (off + 8 > n) return Fail(out, "IPv6 extension header truncated");
      // These headers give their length in 8-byte units not counting the first 8, so a length byte
      // of 0 means 8 bytes and 1 means 16.
      size_t len = (static_cast<size_t>(p[off + 1]) + 1) * 8;
      if (off + len > n) return Fail(out, "IPv6 extension header truncated");
      next = p[off];
      off += len;
      continue;
    }
    if (next == 44) {  // fragment
      if (off + 8 > n) return Fail(out, "IPv6 fragment header truncated");
      // A non-zero fragment offset leaves only the addresses decoded; offset zero steps over the
      // fixed 8-byte header and goes on.
      if ((Be16(p + off + 2) & 0xFFF8) != 0) return true;
      next = p[off];
      off += 8;
      continue;
    }
    return DecodeTransport(next, p + off, n - off, out);
  }
  return Fail(out, "IPv6 extension header chain too long");
}

bool DecodeNetwork(uint16_t ethertype, const uint8_t* p, size_t n, DecodedPacket& out) {
  if (ethertype == kEtherIPv4) return DecodeIPv4(p, n, out);
  if (ethertype == kEtherIPv6) return DecodeIPv6(p, n, out);
  return true;
}

}  // namespace

// Clears what a packet sets but keeps the capacity of the strings and of the questions vector;
// numQuestions tells how many reused entries are valid.
void DecodedPacket::Reset() {
  hasIP = false;
  srcIP.clear();
  dstIP.clear();
  hasDns = false;
  dns.numQuestions = 0;
  dns.answerAddrs.clear();
  error.clear();
}

bool DecodeDns(const uint8_t* p, size_t n, DnsMessage& out, std::string& err) {
  out.numQuestions = 0;
  out.answerAddrs.clear();
  // The record is reused: a cut header must not leave the previous message's counts.
  out.id = 0;
  out.qr = false;
  out.opcode = out.rcode = 0;
  out.qdcount = out.ancount = out.nscount = out.arcount = 0;
  if (n < 12) {
    err = "DNS header truncated";
    return false;
  }
  out.id = Be16(p);
  // QR is the top bit of byte 2, the opcode the four bits below it, and rcode the low nibble of
  // byte 3.
  out.qr = (p[2] & 0x80) != 0;
  out.opcode = (p[2] >> 3) & 0x0F;
  out.rcode = p[3] & 0x0F;
  out.qdcount = Be16(p + 4);
  out.ancount = Be16(p + 6);
  out.nscount = Be16(p + 8);
  out.arcount = Be16(p + 10);
  size_t off = 12;
  for (size_t i = 0; i < out.qdcount; ++i) {
    // The vector only grows; an entry left from an earlier message is overwritten in place.
    if (out.questions.size() <= i) out.questions.emplace_back();
    DnsQuestion& q = out.questions[i];
    if (!ReadName(p, n, off, q.name, err)) return false;
    if (off + 4 > n) {
      err = "DNS question truncated";
      return false;
    }
    q.qtype = Be16(p + off);
    q.qclass = Be16(p + off + 2);
    off += 4;
    // Raised only after a whole question is read, so a fault leaves it at the count of complete
    // questions.
    out.numQuestions = i + 1;
  }
  for (size_t i = 0; i < out.ancount; ++i) {
    if (!ReadRecord(p, n, off, out.scratch, &out.addr, err)) return false;
    if (!out.addr.empty()) out.answerAddrs.push_back(out.addr);
  }
  // Authority and additional records are walked only to check that they fit within n.
  size_t rest = static_cast<size_t>(out.nscount) + out.arcount;
  for (size_t i = 0; i < rest; ++i)
    if (!ReadRecord(p, n, off, out.scratch, nullptr, err)) return false;
  return true;
}

bool DecodePacket(int linkType, const uint8_t* data, size_t len, DecodedPacket& out) {
  // Resetting first means a fault in an early layer leaves hasIP and hasDns false instead of the
  // previous packet's values.
  out.Reset();
  switch (linkType) {
    case kLinkEthernet: {
      if (len < 14) return Fail(out, "Ethernet header truncated");
      size_t off = 12;
      uint16_t type = Be16(data + off);
      // Up to two VLAN tags (802.1Q, 802.1ad).
      for (int i = 0; i < 2 && (type == 0x8100 || type == 0x88A8 || type == 0x9100); ++i) {
        // Each tag is 4 bytes with the next ethertype at its end: with one 802.1Q tag the type is
        // read at offset 16 and the payload starts at 18.
        off += 4;
        if (off + 2 > len) return Fail(out, "VLAN tag truncated");
        type = Be16(data + off);
      }
      off += 2;
      return DecodeNetwork(type, data + off, len - off, out);
    }
    case kLinkLinuxSll:
      if (len < 16) return Fail(out, "Linux cooked header truncated");
      // Cooked v1 has a 16-byte header with the protocol in its last two bytes.
      return DecodeNetwork(Be16(data + 14), data + 16, len - 16, out);
    case kLinkLinuxSll2:
      if (len < 20) return Fail(out, "Linux cooked header truncated");
      // Cooked v2 puts the protocol first in its 20-byte header.
      return DecodeNetwork(Be16(data), data + 20, len - 20, out);
    case kLinkRaw:
    case kLinkRawAlt:
      if (len < 1) return Fail(out, "IP header truncated");
      // Raw captures have no link header, so the version nibble picks the decoder.
      if ((data[0] >> 4) == 4) return DecodeIPv4(data, len, out);
      if ((data[0] >> 4) == 6) return DecodeIPv6(data, len, out);
      return Fail(out, "IP version not 4 or 6");
    default:
      return Fail(out, "link type not supported");
  }
}

std::string_view DnsRcodeName(uint8_t rcode) {
  static constexpr std::string_view kNames[] = {"NoError", "FormErr", "ServFail", "NXDomain",
                                                "NotImp",  "Refused", "YXDomain", "YXRRSet",
                                                "NXRRSet", "NotAuth", "NotZone"};
  // Any code from 11 up falls outside the table and gives "Unknown".
  return rcode < std::size(kNames) ? kNames[rcode] : std::string_view("Unknown");
}

}  // namespace dplane
