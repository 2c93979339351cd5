#include "dplane/keys.h"

// The HMAC is computed with the low-level SHA-1 calls: the inner and outer hash states of a
// key are prepared once, and a packet's MAC then starts from copies of them. EVP_MAC would
// re-derive or copy its digest contexts through the provider layer for every packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

namespace dplane {

// SHA-1 states after the key block XOR ipad and XOR opad. Read-only once made, so any number
// of threads compute MACs from one without a lock.
struct tunnelKey::MacAlgo {
  SHA_CTX inner;
  SHA_CTX outer;
  ~MacAlgo() { OPENSSL_cleanse(this, sizeof *this); }
};

// A lane's cipher contexts are keyed once and never re-initialised: CBC carries the last
// ciphertext block of one call into the next as its IV (encChain, decChain). A frame's own
// IV is folded into its first block instead (see EncryptCbc and DecryptCbc). Aligned to a
// cache line so that lanes used by different threads do not share one.
struct alignas(64) tunnelKey::Lane {
  std::mutex mu;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  uint8_t encChain[kAesBlock] = {};  // the IV the encryptor applies next
  uint8_t decChain[kAesBlock] = {};  // the IV the decryptor applies next
  ~Lane() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

namespace {

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HexDecode(const std::string& hex, uint8_t* out, size_t outLen) {
  if (hex.size() != outLen * 2) return false;
  for (size_t i = 0; i < outLen; ++i) {
    int hi = HexNibble(hex[2 * i]), lo = HexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

KeyRef tunnelKey::Make(int32_t keyId, int32_t keyVersion, std::string encrKey, std::string authKey, int32_t encrAlgo,
                       int32_t authAlgo) {
  std::shared_ptr<tunnelKey> k(new tunnelKey());
  k->keyId = keyId;
  k->keyVersion = keyVersion;
  k->encrKey = std::move(encrKey);
  k->authKey = std::move(authKey);
  k->encrAlgo = encrAlgo;
  k->authAlgo = authAlgo;
  k->encrMasked_.Set(k->encrKey);
  k->authMasked_.Set(k->authKey);

  k->lanes_ = std::make_unique<Lane[]>(kCryptoLanes);
  uint8_t raw[20];
  if (HexDecode(k->encrKey, raw, 16)) {
    static const uint8_t kZeroIv[kAesBlock] = {};
    bool ok = true;
    for (int i = 0; i < kCryptoLanes && ok; ++i) {
      Lane& l = k->lanes_[i];
      l.enc = EVP_CIPHER_CTX_new();
      l.dec = EVP_CIPHER_CTX_new();
      ok = l.enc && l.dec && EVP_EncryptInit_ex(l.enc, EVP_aes_128_cbc(), nullptr, raw, kZeroIv) == 1 &&
           EVP_DecryptInit_ex(l.dec, EVP_aes_128_cbc(), nullptr, raw, kZeroIv) == 1;
      if (ok) {
        EVP_CIPHER_CTX_set_padding(l.enc, 0);
        EVP_CIPHER_CTX_set_padding(l.dec, 0);
      }
    }
    k->hasCipher_ = ok;
  }
  if (HexDecode(k->authKey, raw, 20)) {
    // HMAC: the 20-byte key padded with zeros to SHA-1's 64-byte block.
    constexpr size_t kBlock = 64;
    uint8_t pad[kBlock];
    auto algo = std::make_unique<MacAlgo>();
    for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<uint8_t>((i < sizeof raw ? raw[i] : 0) ^ 0x36);
    bool ok = SHA1_Init(&algo->inner) == 1 && SHA1_Update(&algo->inner, pad, kBlock) == 1;
    for (size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<uint8_t>((i < sizeof raw ? raw[i] : 0) ^ 0x5c);
    ok = ok && SHA1_Init(&algo->outer) == 1 && SHA1_Update(&algo->outer, pad, kBlock) == 1;
    OPENSSL_cleanse(pad, sizeof pad);
    k->hasMac_ = ok;
    if (ok) k->macAlgo_ = std::move(algo);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return k;
}

tunnelKey::~tunnelKey() = default;

tunnelKey::Lane& tunnelKey::LaneFor(int lane) const {
  return lanes_[lane >= 0 && lane < kCryptoLanes ? lane : 0];
}

namespace {

// Puts a context whose chaining state is unknown (a call failed half-way) back on a known IV.
void Resync(EVP_CIPHER_CTX* ctx, bool encrypt, uint8_t chain[kAesBlock]) {
  std::memset(chain, 0, kAesBlock);
  if (encrypt) {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, chain);
  } else {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, chain);
  }
}

}  // namespace

bool tunnelKey::EncryptCbc(uint8_t* data, size_t len, const uint8_t* iv, int lane) const {
  if (!hasCipher_ || len % kAesBlock != 0) return false;
  if (len == 0) return true;
  Lane& l = LaneFor(lane);
  std::lock_guard<std::mutex> g(l.mu);
  // CBC's first block is E(P0 ^ IV); the context applies its chain instead of IV, so the
  // first block goes in as P0 ^ IV ^ chain.
  for (size_t i = 0; i < kAesBlock; ++i) data[i] ^= static_cast<uint8_t>(iv[i] ^ l.encChain[i]);
  int outl = 0;
  if (EVP_EncryptUpdate(l.enc, data, &outl, data, static_cast<int>(len)) != 1 || static_cast<size_t>(outl) != len) {
    Resync(l.enc, true, l.encChain);
    return false;
  }
  std::memcpy(l.encChain, data + len - kAesBlock, kAesBlock);
  return true;
}

bool tunnelKey::DecryptCbc(uint8_t* data, size_t len, const uint8_t* iv, int lane) const {
  if (!hasCipher_ || len % kAesBlock != 0) return false;
  if (len == 0) return true;
  Lane& l = LaneFor(lane);
  std::lock_guard<std::mutex> g(l.mu);
  // The context XORs its chain into the first block where the frame's IV belongs; the fix
  // is the XOR of the two. The IV may lie in data, which the decryption overwrites.
  uint8_t fix[kAesBlock], next[kAesBlock];
  for (size_t i = 0; i < kAesBlock; ++i) fix[i] = static_cast<uint8_t>(iv[i] ^ l.decChain[i]);
  std::memcpy(next, data + len - kAesBlock, kAesBlock);
  int outl = 0;
  if (EVP_DecryptUpdate(l.dec, data, &outl, data, static_cast<int>(len)) != 1) {
    Resync(l.dec, false, l.decChain);
    return false;
  }
  if (static_cast<size_t>(outl) != len) {
    // A decryptor that held the last block back: Final gives it, and ends the chain.
    int fin = 0;
    const bool ok = EVP_DecryptFinal_ex(l.dec, data + outl, &fin) == 1 && static_cast<size_t>(outl + fin) == len;
    Resync(l.dec, false, l.decChain);
    if (!ok) return false;
  } else {
    std::memcpy(l.decChain, next, kAesBlock);
  }
  for (size_t i = 0; i < kAesBlock; ++i) data[i] ^= fix[i];
  return true;
}

bool tunnelKey::Icv(const uint8_t* data, size_t len, uint8_t out[kIcvLen], int) const {
  if (!hasMac_) return false;
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA_CTX c = macAlgo_->inner;
  bool ok = SHA1_Update(&c, data, len) == 1 && SHA1_Final(digest, &c) == 1;
  c = macAlgo_->outer;
  ok = ok && SHA1_Update(&c, digest, sizeof digest) == 1 && SHA1_Final(digest, &c) == 1;
  if (ok) std::memcpy(out, digest, kIcvLen);
  OPENSSL_cleanse(&c, sizeof c);
  return ok;
}

bool tunnelKey::ValidIcv(const uint8_t* data, size_t len, const uint8_t* icv, size_t icvLen, int lane) const {
  uint8_t want[kIcvLen];
  if (icvLen != kIcvLen || !Icv(data, len, want, lane)) return false;
  return CRYPTO_memcmp(want, icv, kIcvLen) == 0;
}

}  // namespace dplane
