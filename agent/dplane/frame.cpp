/*
 * Builds and parses the tunnel's wire frames in caller buffers. WriteTunnelHeader lays down the
 * fixed header, and EncryptFrame then pads the clear frame, encrypts it in place and appends the
 * ICV. BuildKeepAlive makes the short keepalive datagram. DecodeFrame sorts a received datagram
 * into one kind, checks the ICV before it decrypts in place, and reports where the inner packet
 * lies. CheckInnerIpv4 vets that inner packet afterwards. The small helpers fix the byte order of
 * each field.
 */
#include "dplane/frame.h"

#include <cstring>

namespace dplane {

namespace {

// Least significant byte first: 20 is written as 14 00 00 00.
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Network order: an SPI of 1 is written as 00 00 00 01.
void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t GetBe32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

constexpr uint8_t kFakeEth[14] = {0x00, 0x01, 0x02, 0x00, 0x01, 0x02, 0x00, 0x01, 0x02, 0x00, 0x01, 0x02, 0x08, 0x00};

}  // namespace

void WriteTunnelHeader(uint8_t* h, const HeaderFields& f) {
  // Zeroing first leaves every reserved byte at 0. With a null IV the IV is zero as well, and for
  // a keepalive the Ethernet part stays zero.
  std::memset(h, 0, kTunnelHeaderLen);
  h[0] = kVxlanFlags;
  if (f.keepAlive) h[1] = kKeepAliveMark;
  // The flow hash is written least significant byte first, while the node id in bytes 10..11 is
  // written most significant byte first.
  h[8] = static_cast<uint8_t>(f.flowHash);
  h[9] = static_cast<uint8_t>(f.flowHash >> 8);
  h[10] = static_cast<uint8_t>(f.nodeId >> 8);
  h[11] = static_cast<uint8_t>(f.nodeId);
  PutLe32(h + 12, 0xA5);
  PutBe32(h + kSpiOffset, f.spi);
  PutBe32(h + kSeqOffset, f.seq);
  if (f.iv) std::memcpy(h + kIvOffset, f.iv, 16);
  PutLe32(h + 40, 20);  // source policy group
  PutLe32(h + 44, 10);  // destination policy group
  if (!f.keepAlive) std::memcpy(h + kEthHeaderOffset, kFakeEth, sizeof kFakeEth);
}

// Example: with L = 100, p = 15 - (93 mod 16) = 2. Bytes 100..101 become 1, 2, byte 102 is the pad
// length 2 and byte 103 is the next header 0, so end = 104. That gives encLen = 64, four blocks,
// and the ICV at 104..115, for *outLen = 116.
EncryptResult EncryptFrame(uint8_t* buf, size_t L, const tunnelKey& key, size_t* outLen, int lane) {
  size_t p = PadLength(L);
  for (size_t i = 1; i <= p; ++i) buf[L + i - 1] = static_cast<uint8_t>(i);
  buf[L + p] = static_cast<uint8_t>(p);
  buf[L + p + 1] = 0;  // next header
  size_t end = L + p + 2;
  size_t encLen = end - kEncryptedOffset;
  // The checks run in order: whole blocks, then a usable cipher, then at least one block. Nothing
  // is encrypted unless all three pass.
  if (encLen % kAesBlock != 0) return EncryptResult::Unaligned;
  if (!key.HasCipher()) return EncryptResult::CipherFailure;
  if (encLen < kAesBlock) return EncryptResult::TooShort;
  if (!key.EncryptCbc(buf + kEncryptedOffset, encLen, buf + kIvOffset, lane)) return EncryptResult::CipherFailure;
  // The ICV is computed after encryption, over the SPI, seq, IV and ciphertext. The clear bytes
  // 0..15 are not covered.
  if (!key.Icv(buf + kSpiOffset, end - kSpiOffset, buf + end, lane)) return EncryptResult::MacFailure;
  *outLen = end + kIcvLen;
  return EncryptResult::Ok;
}

void BuildKeepAlive(uint16_t nodeId, uint8_t out[kKeepAliveLen]) {
  std::memset(out, 0, kKeepAliveLen);
  out[1] = kKeepAliveMark;
  // Here the node id is least significant byte first, the reverse of the header's bytes 10..11.
  // Node 0x1234 gives 00 A5 34 12 00 00 00 00.
  out[2] = static_cast<uint8_t>(nodeId);
  out[3] = static_cast<uint8_t>(nodeId >> 8);
}

RxResult DecodeFrame(uint8_t* buf, long len, const tunnelKey* ingress, bool refuseClear, int lane) {
  RxResult r;
  // A length of zero or less means nothing usable was read.
  if (len <= 0) {
    r.kind = RxKind::BadSize;
    r.procError = true;
    return r;
  }
  size_t T = static_cast<size_t>(len);
  if (buf[0] != kVxlanFlags) {
    // Any datagram whose first byte is not the tunnel flag is a keepalive if its second byte is
    // the mark, and its whole length is counted.
    if (T >= 2 && buf[1] == kKeepAliveMark) {
      r.kind = RxKind::KeepAlive;
      r.isKa = true;
      r.rxBytes = T;
    } else {
      r.kind = RxKind::NotTunnelFrame;
    }
    return r;
  }
  if (T < kTunnelHeaderLen) {
    r.kind = RxKind::Malformed;
    r.procError = true;
    return r;
  }
  uint32_t spi = GetBe32(buf + kSpiOffset);
  // An SPI of 0 marks a clear frame. It is refused only when refuseClear is set and a receive key
  // is present; otherwise the inner packet starts right after the header.
  if (spi == 0) {
    if (refuseClear && ingress != nullptr) {
      r.kind = RxKind::ClearRefused;
      return r;
    }
    r.kind = RxKind::Data;
    r.drop = false;
    r.rxBytes = T;
    r.innerOffset = kTunnelHeaderLen;
    r.innerLen = T - kTunnelHeaderLen;
    return r;
  }
  r.encrypted = true;
  if (ingress == nullptr || ingress->authKey.empty()) {
    r.kind = RxKind::MissingAuthKey;
    return r;
  }
  if (ingress->encrKey.empty()) {
    r.kind = RxKind::MissingDecrKey;
    return r;
  }
  // 82 bytes is the header plus the ICV; anything shorter cannot hold an ICV.
  if (T < kMinEncryptedFrame) {
    r.kind = RxKind::Malformed;
    r.procError = true;
    return r;
  }
  size_t icvAt = T - kIcvLen;
  // The ICV is checked before any decryption. A flipped ciphertext bit therefore shows up as
  // AuthFailure, and unauthenticated bytes are never decrypted.
  if (!ingress->ValidIcv(buf + kSpiOffset, icvAt - kSpiOffset, buf + icvAt, kIcvLen, lane)) {
    r.kind = RxKind::AuthFailure;
    return r;
  }
  size_t encLen = icvAt - kEncryptedOffset;  // T - 52
  // The guards look at the IV and the encrypted part together (T - 36 bytes).
  size_t guardLen = T - 36;
  if (guardLen % kAesBlock != 0) {
    r.cipherError = CipherError::Unaligned;
  } else if (!ingress->HasCipher()) {
    r.cipherError = CipherError::KeyError;
  } else if (guardLen < kAesBlock) {
    r.cipherError = CipherError::TooShort;
  } else if (!ingress->DecryptCbc(buf + kEncryptedOffset, encLen, buf + kIvOffset, lane)) {
    r.cipherError = CipherError::KeyError;
  }
  // rxBytes is set before the failure check, so a frame that fails to decrypt still reports T -
  // 36.
  r.rxBytes = T - 36;
  if (r.cipherError != CipherError::None) {
    r.kind = RxKind::DecryptFailure;
    return r;
  }
  r.kind = RxKind::Data;
  r.drop = false;
  r.innerOffset = kTunnelHeaderLen;
  // The trailer is not removed. innerLen runs from the end of the header to the ICV and includes
  // the padding, pad length and next header, which CheckInnerIpv4 lets trail the packet.
  r.innerLen = icvAt - kTunnelHeaderLen;
  return r;
}

InnerCheck CheckInnerIpv4(const uint8_t* p, size_t len) {
  // A first byte of 0x45 means version 4 and a header length of 5 words, that is 20 bytes.
  if (len < 1 || (p[0] >> 4) != 4) return InnerCheck::NotIpv4;
  if (len < 20) return InnerCheck::TooShort;
  const size_t ihl = size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || ihl > len) return InnerCheck::BadHeaderLength;
  // The total length is big-endian in bytes 2..3.
  const size_t total = size_t{p[2]} << 8 | p[3];
  if (total < ihl || total > len) return InnerCheck::BadTotalLength;
  return InnerCheck::Ok;
}

// Each byte gives two digits, high nibble first: {0x0F, 0xA0} gives "0fa0".
std::string HexString(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  return s;
}

}  // namespace dplane
