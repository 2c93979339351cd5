/*
 * Checks the frame code against stored test vectors. Clear and encrypted frames must be built byte
 * for byte as stored and decode back to their inner packets, and keepalives must be built and
 * recognised. Further tests pin the padding rule, rejection of a key with no cipher, and a table
 * mapping each kind of received datagram to its decode result. Decoding works on the vectors' own
 * copies, because DecodeFrame rewrites encrypted frames in place.
 */
#include "dplane/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dplane/testdata/vectors.h"

namespace dplane {
namespace {

// The encryption and authentication keys come from the first "key" vector, paired with AES-CBC-128
// and SHA1-96, so the stored encrypted frames can be reproduced.
KeyRef VectorKey() {
  auto k = testdata::Load("key").at(0);
  return tunnelKey::Make(1, 7, k.f.at("encr"), k.f.at("auth"), IPSEC_CRYPTO_ALG_AES_CBC_128, IPSEC_INTEG_ALG_SHA1_96);
}

TEST(FrameVectors, ClearFramesEncodeAndDecode) {
  auto vs = testdata::Load("clear");
  ASSERT_GE(vs.size(), 6u);
  for (const auto& v : vs) {
    SCOPED_TRACE(v.name);
    auto inner = v.Bytes("inner"), wire = v.Bytes("wire");
    std::vector<uint8_t> buf(kTunnelHeaderLen + inner.size());
    HeaderFields f;
    f.flowHash = static_cast<uint16_t>(v.Num("flow", 16));
    f.nodeId = static_cast<uint16_t>(v.Num("node", 16));
    WriteTunnelHeader(buf.data(), f);
    std::memcpy(buf.data() + kTunnelHeaderLen, inner.data(), inner.size());
    EXPECT_EQ(buf, wire);

    // With no receive key, a clear frame is accepted even though refuseClear is set.
    RxResult r = DecodeFrame(wire.data(), static_cast<long>(wire.size()), nullptr, true);
    ASSERT_EQ(r.kind, RxKind::Data);
    EXPECT_FALSE(r.drop);
    EXPECT_EQ(r.rxBytes, wire.size());
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + r.innerOffset, wire.begin() + r.innerOffset + r.innerLen), inner);
  }
}

TEST(FrameVectors, EncryptedFramesEncodeAndDecode) {
  KeyRef key = VectorKey();
  auto vs = testdata::Load("enc");
  ASSERT_GE(vs.size(), 6u);
  for (const auto& v : vs) {
    SCOPED_TRACE(v.name);
    auto inner = v.Bytes("inner"), wire = v.Bytes("wire"), iv = v.Bytes("iv");
    size_t L = kTunnelHeaderLen + inner.size();
    EXPECT_EQ(PadLength(L), v.Num("pad"));
    // Filling the buffer with 0xEE makes any byte that EncryptFrame fails to write differ from the
    // expected wire.
    std::vector<uint8_t> buf(EncryptedLength(L), 0xEE);
    HeaderFields f;
    f.flowHash = static_cast<uint16_t>(v.Num("flow", 16));
    f.nodeId = static_cast<uint16_t>(v.Num("node", 16));
    f.spi = static_cast<uint32_t>(v.Num("spi"));
    f.seq = static_cast<uint32_t>(v.Num("seq"));
    f.iv = iv.data();
    WriteTunnelHeader(buf.data(), f);
    std::memcpy(buf.data() + kTunnelHeaderLen, inner.data(), inner.size());
    // The header is saved before encryption, because bytes 40..69 of it are encrypted in place.
    const std::vector<uint8_t> header(buf.begin(), buf.begin() + kTunnelHeaderLen);
    size_t n = 0;
    ASSERT_EQ(EncryptFrame(buf.data(), L, *key, &n), EncryptResult::Ok);
    ASSERT_EQ(n, wire.size());
    EXPECT_EQ(buf, wire);

    // Decoding decrypts this copy of the wire in place, so the checks below read plaintext from
    // it.
    RxResult r = DecodeFrame(wire.data(), static_cast<long>(wire.size()), key.get(), true);
    ASSERT_EQ(r.kind, RxKind::Data);
    EXPECT_TRUE(r.encrypted);
    EXPECT_EQ(r.rxBytes, wire.size() - 36);
    ASSERT_GE(r.innerLen, inner.size());
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + r.innerOffset, wire.begin() + r.innerOffset + inner.size()), inner);
    // Padding, pad length and next header stay behind the inner packet.
    EXPECT_EQ(r.innerLen, inner.size() + PadLength(L) + 2);
    std::vector<uint8_t> trailer;
    for (size_t i = 1; i <= PadLength(L); ++i) trailer.push_back(static_cast<uint8_t>(i));
    trailer.insert(trailer.end(), {static_cast<uint8_t>(PadLength(L)), 0});
    // The trailer lies between the end of the clear frame and the ICV: 1..p, then p, then 0.
    EXPECT_EQ(std::vector<uint8_t>(wire.begin() + static_cast<long>(L), wire.begin() + static_cast<long>(n - kIcvLen)),
              trailer);
    // The header comes back whole, the fields behind the IV included.
    EXPECT_EQ(HexString(wire.data(), kTunnelHeaderLen), HexString(header.data(), kTunnelHeaderLen));
  }
}

TEST(FrameVectors, KeepAlive) {
  for (const auto& v : testdata::Load("ka")) {
    SCOPED_TRACE(v.name);
    uint8_t out[kKeepAliveLen];
    BuildKeepAlive(static_cast<uint16_t>(v.Num("node", 16)), out);
    auto wire = v.Bytes("wire");
    EXPECT_EQ(std::vector<uint8_t>(out, out + kKeepAliveLen), wire);
    RxResult r = DecodeFrame(wire.data(), static_cast<long>(wire.size()), nullptr, true);
    EXPECT_EQ(r.kind, RxKind::KeepAlive);
    EXPECT_TRUE(r.isKa);
    EXPECT_TRUE(r.drop);
    EXPECT_FALSE(r.procError);
  }
}

TEST(FrameEncrypt, PaddingRule) {
  // L = 100: P = 2, N = 116; L - 7 multiple of 16: P = 15; L - 7 = 15 mod 16: P = 0.
  struct Case {
    size_t L, pad, total;
  } cases[] = {{100, 2, 116}, {103, 15, 132}, {118, 0, 132}, {70, 0, 84}, {1400, 14, 1428}};
  for (const auto& c : cases) {
    EXPECT_EQ(PadLength(c.L), c.pad) << c.L;
    EXPECT_EQ(EncryptedLength(c.L), c.total) << c.L;
    // Whatever L is, the part from byte 40 up to the ICV must be whole AES blocks.
    EXPECT_EQ((EncryptedLength(c.L) - kIcvLen - kEncryptedOffset) % 16, 0u) << c.L;
  }
}

TEST(FrameEncrypt, UnusableKeyFails) {
  // The test relies on this key having no cipher.
  KeyRef bad = tunnelKey::Make(1, 1, std::string(32, 'z'), std::string(40, '0'), 1, 2);
  EXPECT_FALSE(bad->HasCipher());
  std::vector<uint8_t> buf(EncryptedLength(100));
  WriteTunnelHeader(buf.data(), HeaderFields{.spi = 1});
  size_t n = 0;
  // L = 100 gives four whole blocks, so EncryptFrame passes the alignment check and stops at the
  // cipher check.
  EXPECT_EQ(EncryptFrame(buf.data(), 100, *bad, &n), EncryptResult::CipherFailure);
}

// One table of receive cases: what each datagram decodes to.
TEST(FrameDecode, ReceiveCases) {
  KeyRef key = VectorKey();
  // authOnly lacks the encryption part and noAuth lacks the authentication part, which separates
  // MissingDecrKey from MissingAuthKey.
  KeyRef authOnly = tunnelKey::Make(1, 7, "", testdata::Load("key")[0].f.at("auth"), 1, 2);
  KeyRef noAuth = tunnelKey::Make(1, 7, testdata::Load("key")[0].f.at("encr"), "", 1, 2);
  auto enc = testdata::Load("enc")[0].Bytes("wire");
  auto clear = testdata::Load("clear")[0].Bytes("wire");
  auto badIcv = enc;
  badIcv.at(badIcv.size() - 1) ^= 1;
  auto tampered = enc;
  tampered[50] ^= 0x80;  // inside the encrypted part
  // 69 bytes is one short of the header, so the frame is Malformed.
  auto headerOnly = std::vector<uint8_t>(clear.begin(), clear.begin() + 69);
  // 81 bytes is one short of kMinEncryptedFrame, so the frame is Malformed before any ICV check.
  auto shortEnc = std::vector<uint8_t>(enc.begin(), enc.begin() + 81);
  // Authentic but misaligned: an ICV computed over a length that is not whole blocks.
  std::vector<uint8_t> misaligned(enc.begin(), enc.begin() + 90);
  // The ICV is recomputed over bytes 16..77 and written at 78..89, so the frame authenticates. Its
  // guard length is 54, which is not whole blocks, so decryption fails with Unaligned.
  key->Icv(misaligned.data() + kSpiOffset, misaligned.size() - kSpiOffset - kIcvLen, misaligned.data() + 78);
  std::vector<uint8_t> notFrame = {0x01, 0x02, 0x03, 0x04};
  // A keepalive from node 0x1234, low byte first.
  std::vector<uint8_t> ka = {0x00, 0xA5, 0x34, 0x12, 0, 0, 0, 0};

  struct Case {
    const char* name;
    std::vector<uint8_t> dgram;
    const tunnelKey* key;
    bool refuseClear;
    RxKind kind;
    bool procError, drop, isKa;
    CipherError cipher = CipherError::None;
  } cases[] = {
      {"keepalive", ka, key.get(), true, RxKind::KeepAlive, false, true, true},
      {"empty", {}, key.get(), true, RxKind::BadSize, true, true, false},
      {"not a frame", notFrame, key.get(), true, RxKind::NotTunnelFrame, false, true, false},
      {"short data frame", headerOnly, nullptr, true, RxKind::Malformed, true, true, false},
      {"short encrypted frame", shortEnc, key.get(), true, RxKind::Malformed, true, true, false},
      {"bad ICV", badIcv, key.get(), true, RxKind::AuthFailure, false, true, false},
      {"tampered ciphertext", tampered, key.get(), true, RxKind::AuthFailure, false, true, false},
      {"authentic misaligned", misaligned, key.get(), true, RxKind::DecryptFailure, false, true, false,
       CipherError::Unaligned},
      {"encrypted without receive key", enc, nullptr, true, RxKind::MissingAuthKey, false, true, false},
      {"encrypted, key without auth part", enc, noAuth.get(), true, RxKind::MissingAuthKey, false, true, false},
      {"encrypted, key without encr part", enc, authOnly.get(), true, RxKind::MissingDecrKey, false, true, false},
      {"clear without receive key", clear, nullptr, true, RxKind::Data, false, false, false},
      {"clear with receive key", clear, key.get(), true, RxKind::ClearRefused, false, true, false},
      {"clear with receive key, encryption off", clear, key.get(), false, RxKind::Data, false, false, false},
      {"good encrypted", enc, key.get(), true, RxKind::Data, false, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RxResult r = DecodeFrame(c.dgram.data(), static_cast<long>(c.dgram.size()), c.key, c.refuseClear);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.procError, c.procError);
    EXPECT_EQ(r.drop, c.drop);
    EXPECT_EQ(r.isKa, c.isKa);
    EXPECT_EQ(r.cipherError, c.cipher);
  }
}

}  // namespace
}  // namespace dplane
