// The tunnel frame on the wire: the 70-byte header, the ESP-style trailer (padding, pad
// length, next header, 12-byte ICV), the 8-byte keepalive, and the receive-side decode.
// These functions work on caller-owned buffers and touch no shared state: the send stage
// and the tunnel readers wrap them with the counters and the tunnel record.
//
// Data frame:    [0..15 clear][16..39 SPI, seq, IV: clear, authenticated][40..N-13 encrypted][N-12..N-1 ICV]
// Clear frame:   the same 70-byte header with SPI, seq and IV zero, then the inner packet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dplane/constants.h"
#include "dplane/keys.h"

namespace dplane {

inline constexpr size_t kEthHeaderOffset = 56;  // the 14-byte Ethernet part of the header
inline constexpr size_t kSpiOffset = 16;
inline constexpr size_t kSeqOffset = 20;
inline constexpr size_t kIvOffset = 24;
inline constexpr size_t kEncryptedOffset = 40;
inline constexpr size_t kMinEncryptedFrame = 82;  // header and the 12-byte ICV
inline constexpr size_t kMaxTrailer = 15 + 2 + kIcvLen;
inline constexpr size_t kKeepAliveLen = 8;
inline constexpr uint8_t kVxlanFlags = 0x08;
inline constexpr uint8_t kKeepAliveMark = 0xA5;

// The tunnel header record: the 70 wire bytes, built by "covxlanEncapInput" in the
// packet's headroom right in front of the inner packet.
struct covxlanExtHdr {
  uint8_t bytes[kTunnelHeaderLen];
};

struct HeaderFields {
  uint16_t flowHash = 0;  // low 16 bits of the flow hash
  uint16_t nodeId = 0;
  uint32_t spi = 0;
  uint32_t seq = 0;
  const uint8_t* iv = nullptr;  // 16 bytes; null writes zeros
  bool keepAlive = false;       // marks the reserved byte 1 with 0xA5 and leaves the Ethernet part zero
};

// Writes the 70 header bytes at h.
void WriteTunnelHeader(uint8_t* h, const HeaderFields& f);

// Padding bytes for a clear frame of L bytes: 15 - ((L - 7) mod 16).
inline size_t PadLength(size_t L) { return 15 - ((L - 7) % 16); }
// Length of the encrypted frame made from a clear frame of L bytes.
inline size_t EncryptedLength(size_t L) { return L + PadLength(L) + 2 + kIcvLen; }

inline uint32_t ReadSpi(const uint8_t* h) {
  return uint32_t{h[kSpiOffset]} << 24 | uint32_t{h[kSpiOffset + 1]} << 16 | uint32_t{h[kSpiOffset + 2]} << 8 |
         uint32_t{h[kSpiOffset + 3]};
}
inline void WriteSeq(uint8_t* h, uint32_t seq) {
  h[kSeqOffset] = static_cast<uint8_t>(seq >> 24);
  h[kSeqOffset + 1] = static_cast<uint8_t>(seq >> 16);
  h[kSeqOffset + 2] = static_cast<uint8_t>(seq >> 8);
  h[kSeqOffset + 3] = static_cast<uint8_t>(seq);
}

enum class EncryptResult { Ok, Unaligned, CipherFailure, TooShort, MacFailure };

// Pads the clear frame of L bytes in buf (which must hold EncryptedLength(L) bytes),
// encrypts bytes 40 onwards in place with the IV at bytes 24..39 and appends the ICV.
// On Ok *outLen is the frame's length. lane: the key's contexts to use (keys.h).
EncryptResult EncryptFrame(uint8_t* buf, size_t L, const tunnelKey& key, size_t* outLen, int lane = 0);

// The 8-byte keepalive: 00 A5, the node id least significant byte first, four zeros.
void BuildKeepAlive(uint16_t nodeId, uint8_t out[kKeepAliveLen]);

enum class RxKind {
  Data,            // inner packet at innerOffset
  KeepAlive,       // 00 A5 ...
  BadSize,         // nothing read
  NotTunnelFrame,  // neither a data frame nor a keepalive
  Malformed,       // too short for its kind
  ClearRefused,    // SPI 0 on a tunnel that holds receive keys
  MissingAuthKey,
  MissingDecrKey,
  AuthFailure,
  DecryptFailure,
};
enum class CipherError { None, Unaligned, KeyError, TooShort };

struct RxResult {
  RxKind kind = RxKind::BadSize;
  bool procError = false;
  bool drop = true;
  bool isKa = false;
  bool encrypted = false;
  CipherError cipherError = CipherError::None;
  size_t rxBytes = 0;      // what the tunnel's byte count grows by
  size_t innerOffset = 0;  // the inner IPv4 packet
  size_t innerLen = 0;     // up to the end of the decrypted area (its own total length may be shorter)
};

// Decodes one received datagram of len bytes in place. ingress is the tunnel's receive key
// (null when none). With refuseClear, a frame with SPI 0 is refused while a receive key is
// installed: otherwise anyone able to spoof the edge's address could bypass encryption.
// lane: the key's contexts to use (keys.h).
RxResult DecodeFrame(uint8_t* buf, long len, const tunnelKey* ingress, bool refuseClear, int lane = 0);

enum class InnerCheck { Ok, NotIpv4, TooShort, BadHeaderLength, BadTotalLength };

// Checks the inner packet of a received frame before it goes to the TUN: version 4, at least
// 20 bytes, a header length of at least 5 words within the packet, and a total length that
// covers the header and lies within the len bytes received (padding may follow it).
InnerCheck CheckInnerIpv4(const uint8_t* p, size_t len);

// Lower-case hexadecimal text of n bytes (packet dumps in debug lines).
std::string HexString(const uint8_t* p, size_t n);

}  // namespace dplane
