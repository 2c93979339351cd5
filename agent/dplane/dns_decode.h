// Decoding of captured frames down to the DNS message they carry: link layer (Ethernet
// with VLAN tags, Linux cooked capture v1/v2, raw IP), IPv4, IPv6 with its extension
// headers, TCP, UDP and DNS. Plain functions over bytes, no capture library: the capture
// thread, the tests and the fuzzer call the same code. The records are reused from packet
// to packet so that the capture path rarely allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dplane {

// Link types as the capture library numbers them.
inline constexpr int kLinkEthernet = 1;      // DLT_EN10MB
inline constexpr int kLinkRaw = 12;          // DLT_RAW (Linux value)
inline constexpr int kLinkRawAlt = 101;      // LINKTYPE_RAW
inline constexpr int kLinkLinuxSll = 113;    // DLT_LINUX_SLL
inline constexpr int kLinkLinuxSll2 = 276;   // DLT_LINUX_SLL2

inline constexpr size_t kDnsMaxNameLen = 255;  // wire form, RFC 1035 2.3.4
inline constexpr int kDnsMaxPointers = 64;     // compression pointers followed in one name

struct DnsQuestion {
  std::string name;  // labels joined by ".", no trailing dot; "" for the root
  uint16_t qtype = 0;
  uint16_t qclass = 0;
};

struct DnsMessage {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;
  uint8_t rcode = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  size_t numQuestions = 0;               // valid entries of questions
  std::vector<DnsQuestion> questions;    // grows, never shrinks
  std::vector<std::string> answerAddrs;  // addresses of the A and AAAA answers
  std::string scratch, addr;             // working space of the decoder
};

struct DecodedPacket {
  bool hasIP = false;
  std::string srcIP, dstIP;  // of the innermost IP header seen
  bool hasDns = false;       // a DNS header was decoded (questions may be partial, see error)
  DnsMessage dns;
  std::string error;  // empty when every layer decoded
  void Reset();
};

// Decodes one DNS message (UDP payload). Questions and answers decoded before a fault are
// kept; the result is false with err set on the first fault.
bool DecodeDns(const uint8_t* p, size_t n, DnsMessage& out, std::string& err);

// Decodes one captured frame of the given link type into out (reset first). Returns false
// when a layer failed to decode (out.error says why); the layers before it stay in out.
bool DecodePacket(int linkType, const uint8_t* data, size_t len, DecodedPacket& out);

// The response code's name ("NoError", "NXDomain", ...; "Unknown" beyond the list).
std::string_view DnsRcodeName(uint8_t rcode);

}  // namespace dplane
