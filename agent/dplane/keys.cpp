#include "dplane/keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace dplane {

struct tunnelKey::MacAlgo {
  EVP_MAC* mac = nullptr;
  ~MacAlgo() { EVP_MAC_free(mac); }
};

struct tunnelKey::Lane {
  std::mutex mu;
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  ~Lane() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MAC_CTX_free(mac);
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

  k->lanes_ = std::make_unique<Lane[]>(kCryptoLanes);
  uint8_t raw[20];
  if (HexDecode(k->encrKey, raw, 16)) {
    bool ok = true;
    for (int i = 0; i < kCryptoLanes && ok; ++i) {
      Lane& l = k->lanes_[i];
      l.enc = EVP_CIPHER_CTX_new();
      l.dec = EVP_CIPHER_CTX_new();
      ok = l.enc && l.dec && EVP_EncryptInit_ex(l.enc, EVP_aes_128_cbc(), nullptr, raw, nullptr) == 1 &&
           EVP_DecryptInit_ex(l.dec, EVP_aes_128_cbc(), nullptr, raw, nullptr) == 1;
      if (ok) {
        EVP_CIPHER_CTX_set_padding(l.enc, 0);
        EVP_CIPHER_CTX_set_padding(l.dec, 0);
      }
    }
    k->hasCipher_ = ok;
  }
  if (HexDecode(k->authKey, raw, 20)) {
    auto algo = std::make_unique<MacAlgo>();
    algo->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    bool ok = algo->mac != nullptr;
    for (int i = 0; i < kCryptoLanes && ok; ++i) {
      Lane& l = k->lanes_[i];
      l.mac = EVP_MAC_CTX_new(algo->mac);
      ok = l.mac && EVP_MAC_init(l.mac, raw, 20, params) == 1;
    }
    k->hasMac_ = ok;
    k->macAlgo_ = std::move(algo);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return k;
}

tunnelKey::~tunnelKey() = default;

tunnelKey::Lane& tunnelKey::LaneFor(int lane) const {
  return lanes_[lane >= 0 && lane < kCryptoLanes ? lane : 0];
}

bool tunnelKey::EncryptCbc(uint8_t* data, size_t len, const uint8_t* iv, int lane) const {
  if (!hasCipher_ || len % kAesBlock != 0) return false;
  Lane& l = LaneFor(lane);
  std::lock_guard<std::mutex> g(l.mu);
  int outl = 0;
  // Re-initialising with only an IV keeps the expanded key.
  return EVP_EncryptInit_ex(l.enc, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(l.enc, data, &outl, data, static_cast<int>(len)) == 1 && static_cast<size_t>(outl) == len;
}

bool tunnelKey::DecryptCbc(uint8_t* data, size_t len, const uint8_t* iv, int lane) const {
  if (!hasCipher_ || len % kAesBlock != 0) return false;
  Lane& l = LaneFor(lane);
  std::lock_guard<std::mutex> g(l.mu);
  int outl = 0, fin = 0;
  if (EVP_DecryptInit_ex(l.dec, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(l.dec, data, &outl, data, static_cast<int>(len)) != 1)
    return false;
  // Without padding, the decryptor holds back the last block until Final.
  if (EVP_DecryptFinal_ex(l.dec, data + outl, &fin) != 1) return false;
  return static_cast<size_t>(outl + fin) == len;
}

bool tunnelKey::Icv(const uint8_t* data, size_t len, uint8_t out[kIcvLen], int lane) const {
  if (!hasMac_) return false;
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t outl = 0;
  {
    Lane& l = LaneFor(lane);
    std::lock_guard<std::mutex> g(l.mu);
    // A null key re-initialises with the key set at creation.
    if (EVP_MAC_init(l.mac, nullptr, 0, nullptr) != 1 || EVP_MAC_update(l.mac, data, len) != 1 ||
        EVP_MAC_final(l.mac, full, &outl, sizeof full) != 1 || outl < kIcvLen)
      return false;
  }
  for (size_t i = 0; i < kIcvLen; ++i) out[i] = full[i];
  return true;
}

bool tunnelKey::ValidIcv(const uint8_t* data, size_t len, const uint8_t* icv, size_t icvLen, int lane) const {
  uint8_t want[kIcvLen];
  if (icvLen != kIcvLen || !Icv(data, len, want, lane)) return false;
  return CRYPTO_memcmp(want, icv, kIcvLen) == 0;
}

}  // namespace dplane
