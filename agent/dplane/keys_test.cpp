// A key's prepared contexts against the textbook construction: AES-128-CBC keyed and given
// the frame's IV afresh for every frame, and a one-shot HMAC-SHA1. The prepared contexts
// carry state from frame to frame (the CBC chain of each lane), so the frames go through
// them in runs, on lanes in turn, and from several threads at once.
#include "dplane/keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "dplane/frame.h"

namespace dplane {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kEncr[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                               0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr uint8_t kAuth[20] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
                               0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23};

KeyRef PreparedKey() {
  static_assert(sizeof kEncr * 2 == kEncrKeyHexLen && sizeof kAuth * 2 == kAuthKeyHexLen);
  return tunnelKey::Make(1, 7, HexString(kEncr, sizeof kEncr), HexString(kAuth, sizeof kAuth),
                         IPSEC_CRYPTO_ALG_AES_CBC_128, IPSEC_INTEG_ALG_SHA1_96);
}

// The clear frame of an inner packet of n bytes, numbered seq, with an IV made from seq.
Bytes ClearFrame(size_t n, uint32_t seq) {
  Bytes f(EncryptedLength(kTunnelHeaderLen + n), 0xEE);
  uint8_t iv[16];
  for (int k = 0; k < 16; ++k) iv[k] = static_cast<uint8_t>(seq * 31 + k * 7);
  HeaderFields h;
  h.spi = 9;
  h.seq = seq;
  h.iv = iv;
  WriteTunnelHeader(f.data(), h);
  for (size_t i = 0; i < n; ++i) f[kTunnelHeaderLen + i] = static_cast<uint8_t>(i * 13 + seq);
  return f;
}

// The clear frame with its padding, pad length and next header: what opening must give back.
Bytes Padded(Bytes f, size_t n) {
  const size_t L = kTunnelHeaderLen + n, p = PadLength(L);
  for (size_t i = 1; i <= p; ++i) f[L + i - 1] = static_cast<uint8_t>(i);
  f[L + p] = static_cast<uint8_t>(p);
  f[L + p + 1] = 0;
  return f;
}

// What the frame must be on the wire, made without the key's prepared contexts.
Bytes Reference(const Bytes& clear, size_t n) {
  const size_t end = kTunnelHeaderLen + n + PadLength(kTunnelHeaderLen + n) + 2;
  Bytes f = Padded(clear, n);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int outl = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_cbc(), nullptr, kEncr, f.data() + kIvOffset), 1);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EXPECT_EQ(EVP_EncryptUpdate(c, f.data() + kEncryptedOffset, &outl, f.data() + kEncryptedOffset,
                              static_cast<int>(end - kEncryptedOffset)),
            1);
  EXPECT_EQ(static_cast<size_t>(outl), end - kEncryptedOffset);
  EVP_CIPHER_CTX_free(c);
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned macLen = 0;
  HMAC(EVP_sha1(), kAuth, sizeof kAuth, f.data() + kSpiOffset, end - kSpiOffset, mac, &macLen);
  EXPECT_EQ(macLen, 20u);
  std::memcpy(f.data() + end, mac, kIcvLen);
  return f;
}

// Inner sizes around the AES block and SHA-1 block edges, up to the largest a TUN read gives.
const size_t kSizes[] = {0, 1, 15, 16, 17, 63, 64, 65, 1400, kTunReadSize};

// Seals and opens every size several times over on the lanes named in turn; each frame must
// equal the reference, and open (on another lane) to its own clear frame: the whole of it,
// the header fields behind the IV included, which the receive path does not look at.
void SealAndOpenRuns(const tunnelKey& key, const std::vector<int>& lanes, uint32_t seqBase, int rounds) {
  uint32_t seq = seqBase;
  size_t turn = 0;
  for (int round = 0; round < rounds; ++round) {
    for (size_t n : kSizes) {
      SCOPED_TRACE(::testing::Message() << "inner size " << n << ", round " << round);
      ++seq;
      const Bytes clear = ClearFrame(n, seq);
      const Bytes want = Reference(clear, n);
      Bytes f = clear;
      size_t len = 0;
      const int sealLane = lanes[turn++ % lanes.size()];
      ASSERT_EQ(EncryptFrame(f.data(), kTunnelHeaderLen + n, key, &len, sealLane), EncryptResult::Ok);
      ASSERT_EQ(len, want.size());
      ASSERT_EQ(f, want) << "sealed on lane " << sealLane;
      const int openLane = lanes[turn++ % lanes.size()];
      RxResult r = DecodeFrame(f.data(), static_cast<long>(len), &key, true, openLane);
      ASSERT_EQ(r.kind, RxKind::Data) << "opened on lane " << openLane;
      ASSERT_EQ(r.innerOffset, kTunnelHeaderLen);
      ASSERT_EQ(r.innerOffset + r.innerLen, len - kIcvLen);
      const Bytes padded = Padded(clear, n);
      const auto opened = static_cast<long>(len - kIcvLen);
      const auto firstWrong = std::mismatch(f.begin(), f.begin() + opened, padded.begin()).first - f.begin();
      ASSERT_EQ(firstWrong, opened) << "opened on lane " << openLane << ": the first wrong byte";
    }
  }
}

TEST(TunnelKeyTest, SealedFramesEqualTheOneShotConstructionAndOpenOnAnyLane) {
  KeyRef key = PreparedKey();
  ASSERT_TRUE(key->HasCipher() && key->HasMac());
  // One lane throughout, lanes in turn, and lane numbers outside the range (lane 0 then).
  SealAndOpenRuns(*key, {0}, 0, 3);
  SealAndOpenRuns(*key, {1, 7, 3, 1, 0, 7}, 1000, 3);
  SealAndOpenRuns(*key, {-1, kCryptoLanes, 0}, 2000, 2);
}

TEST(TunnelKeyTest, RefusedCallsLeaveTheLaneInStep) {
  KeyRef key = PreparedKey();
  uint8_t block[33] = {};
  const uint8_t iv[16] = {};
  // Lengths that are no multiple of the block are refused before the contexts see them.
  EXPECT_FALSE(key->EncryptCbc(block, 33, iv, 2));
  EXPECT_FALSE(key->DecryptCbc(block, 17, iv, 2));
  // A frame that fails its ICV is not decrypted at all.
  Bytes f = ClearFrame(100, 1);
  size_t len = 0;
  ASSERT_EQ(EncryptFrame(f.data(), kTunnelHeaderLen + 100, *key, &len, 2), EncryptResult::Ok);
  f[len - 1] ^= 1;
  EXPECT_EQ(DecodeFrame(f.data(), static_cast<long>(len), key.get(), true, 2).kind, RxKind::AuthFailure);
  // A zero-length call changes nothing.
  EXPECT_TRUE(key->EncryptCbc(block, 0, iv, 2));
  EXPECT_TRUE(key->DecryptCbc(block, 0, iv, 2));
  SealAndOpenRuns(*key, {2}, 50, 2);
}

TEST(TunnelKeyTest, ThreadsOnTheirOwnLanesAndOnASharedLaneStayCorrect) {
  KeyRef key = PreparedKey();
  // Threads 0-3 each on a lane of their own, 4 and 5 both on lane 5.
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&key, t] {
      const int lane = t < 4 ? t : 5;
      SealAndOpenRuns(*key, {lane}, static_cast<uint32_t>(t) * 100000, 20);
    });
  }
  for (auto& th : threads) th.join();
}

TEST(TunnelKeyTest, IcvIsTheTruncatedHmac) {
  KeyRef key = PreparedKey();
  for (size_t n : {size_t{0}, size_t{1}, size_t{55}, size_t{56}, size_t{64}, size_t{119}, size_t{2000}}) {
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    uint8_t want[EVP_MAX_MD_SIZE];
    unsigned wantLen = 0;
    HMAC(EVP_sha1(), kAuth, sizeof kAuth, data.data(), n, want, &wantLen);
    uint8_t got[kIcvLen];
    ASSERT_TRUE(key->Icv(data.data(), n, got));
    EXPECT_EQ(Bytes(got, got + kIcvLen), Bytes(want, want + kIcvLen)) << n;
    EXPECT_TRUE(key->ValidIcv(data.data(), n, want, kIcvLen));
    want[kIcvLen - 1] ^= 0x80;
    EXPECT_FALSE(key->ValidIcv(data.data(), n, want, kIcvLen));
  }
}

}  // namespace
}  // namespace dplane
