// Builders of DNS messages and of the frames that carry them, for the tests and the
// benchmark of the malware DNS detection (header only, no capture library).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dplane::dnstest {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// "a.b.c" as labels; a label may hold any byte, so {"evil", "example."} carries a dot.
inline std::vector<std::string> Labels(std::string_view name) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    out.emplace_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

inline void PutName(Bytes& b, const std::vector<std::string>& labels) {
  for (const auto& l : labels) {
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
}

struct Dns {
  uint16_t id = 0x4242;
  bool reply = true;
  uint8_t rcode = 0;
  std::vector<std::vector<std::string>> questions;
  int answers = 1;  // A records for the first question's name, 192.0.2.1, .2, ...
};

// A DNS message; answers point back at the first question's name (compression).
inline Bytes BuildDns(const Dns& d) {
  Bytes b;
  Put16(b, d.id);
  b.push_back(static_cast<uint8_t>((d.reply ? 0x80 : 0) | 0x01));  // QR, RD
  b.push_back(static_cast<uint8_t>((d.reply ? 0x80 : 0) | (d.rcode & 0x0F)));
  Put16(b, static_cast<uint16_t>(d.questions.size()));
  Put16(b, static_cast<uint16_t>(d.answers));
  Put16(b, 0);
  Put16(b, 0);
  for (const auto& q : d.questions) {
    PutName(b, q);
    Put16(b, 1);
    Put16(b, 1);
  }
  for (int i = 0; i < d.answers; ++i) {
    Put16(b, 0xC00C);
    Put16(b, 1);
    Put16(b, 1);
    Put16(b, 0);
    Put16(b, 60);
    Put16(b, 4);
    b.insert(b.end(), {192, 0, 2, static_cast<uint8_t>(i + 1)});
  }
  return b;
}

inline Bytes Reply(std::string_view name, uint8_t rcode = 0, int answers = 1) {
  Dns d;
  d.questions = {Labels(name)};
  d.rcode = rcode;
  d.answers = answers;
  return BuildDns(d);
}

// How Frame carries a DNS message.
struct Carrier {
  bool ipv6 = false;
  // A TCP segment from port 53 carrying the message after its two-byte length, in place of UDP.
  bool tcp = false;
  // IPv4: the flags and fragment offset field (0x4000 don't fragment, 0x2000 more fragments,
  // offset in 8-byte units below). IPv6: when not 0, a fragment header with this offset and
  // M field (1: more fragments).
  uint16_t fragment = 0;
};

// An Ethernet frame with IPv4 (or IPv6) and UDP (or TCP) from port 53 around payload.
inline Bytes Frame(const Bytes& payload, const Carrier& c) {
  Bytes f = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  Put16(f, c.ipv6 ? 0x86DD : 0x0800);
  const uint16_t transportLen = static_cast<uint16_t>((c.tcp ? 20 + 2 : 8) + payload.size());
  const uint8_t proto = c.tcp ? 6 : 17;
  if (c.ipv6) {
    const bool fragHeader = c.fragment != 0;
    f.insert(f.end(), {0x60, 0, 0, 0});
    Put16(f, static_cast<uint16_t>(transportLen + (fragHeader ? 8 : 0)));
    f.push_back(fragHeader ? 44 : proto);
    f.push_back(64);
    Bytes src = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
    Bytes dst = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    f.insert(f.end(), src.begin(), src.end());
    f.insert(f.end(), dst.begin(), dst.end());
    if (fragHeader) {
      f.insert(f.end(), {proto, 0});
      Put16(f, c.fragment);
      f.insert(f.end(), {0, 0, 0x12, 0x34});
    }
  } else {
    f.insert(f.end(), {0x45, 0});
    Put16(f, static_cast<uint16_t>(20 + transportLen));
    f.insert(f.end(), {0, 1});
    Put16(f, c.fragment);
    f.insert(f.end(), {64, proto, 0, 0, 198, 51, 100, 53, 198, 51, 100, 2});
    // Header checksum, so the kernel and capture tools take the frame as sent.
    uint32_t sum = 0;
    for (size_t i = 14; i < 34; i += 2) sum += static_cast<uint32_t>(f[i] << 8 | f[i + 1]);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    f[24] = static_cast<uint8_t>(~sum >> 8);
    f[25] = static_cast<uint8_t>(~sum);
  }
  Put16(f, 53);
  Put16(f, 40000);
  if (c.tcp) {
    f.insert(f.end(), {0, 0, 0, 1, 0, 0, 0, 1});  // sequence and acknowledgement numbers
    f.insert(f.end(), {0x50, 0x18});              // 20-byte header; PSH, ACK
    Put16(f, 65535);
    Put16(f, 0);  // checksum: not checked by the receivers here
    Put16(f, 0);
    Put16(f, static_cast<uint16_t>(payload.size()));
  } else {
    Put16(f, transportLen);
    Put16(f, 0);  // no UDP checksum (allowed over IPv4; receivers here do not check)
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline Bytes Frame(const Bytes& payload, bool ipv6 = false) { return Frame(payload, Carrier{.ipv6 = ipv6}); }

}  // namespace dplane::dnstest
