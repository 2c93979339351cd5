#include "dplane/keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace dplane {

struct tunnelKey::Cipher {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Cipher() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

struct tunnelKey::Mac {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;
  ~Mac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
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

  uint8_t raw[20];
  if (HexDecode(k->encrKey, raw, 16)) {
    auto c = std::make_unique<Cipher>();
    c->enc = EVP_CIPHER_CTX_new();
    c->dec = EVP_CIPHER_CTX_new();
    if (c->enc && c->dec && EVP_EncryptInit_ex(c->enc, EVP_aes_128_cbc(), nullptr, raw, nullptr) == 1 &&
        EVP_DecryptInit_ex(c->dec, EVP_aes_128_cbc(), nullptr, raw, nullptr) == 1) {
      EVP_CIPHER_CTX_set_padding(c->enc, 0);
      EVP_CIPHER_CTX_set_padding(c->dec, 0);
      k->cipher_ = std::move(c);
    }
  }
  if (HexDecode(k->authKey, raw, 20)) {
    auto m = std::make_unique<Mac>();
    m->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m->mac) m->ctx = EVP_MAC_CTX_new(m->mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    if (m->ctx && EVP_MAC_init(m->ctx, raw, 20, params) == 1) k->mac_ = std::move(m);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return k;
}

tunnelKey::~tunnelKey() = default;

bool tunnelKey::EncryptCbc(uint8_t* data, size_t len, const uint8_t* iv) const {
  if (!cipher_ || len % kAesBlock != 0) return false;
  std::lock_guard<std::mutex> g(cipherMu_);
  int outl = 0;
  // Re-initialising with only an IV keeps the expanded key.
  return EVP_EncryptInit_ex(cipher_->enc, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(cipher_->enc, data, &outl, data, static_cast<int>(len)) == 1 &&
         static_cast<size_t>(outl) == len;
}

bool tunnelKey::DecryptCbc(uint8_t* data, size_t len, const uint8_t* iv) const {
  if (!cipher_ || len % kAesBlock != 0) return false;
  std::lock_guard<std::mutex> g(cipherMu_);
  int outl = 0, fin = 0;
  if (EVP_DecryptInit_ex(cipher_->dec, nullptr, nullptr, nullptr, iv) != 1 ||
      EVP_DecryptUpdate(cipher_->dec, data, &outl, data, static_cast<int>(len)) != 1)
    return false;
  // Without padding, the decryptor holds back the last block until Final.
  if (EVP_DecryptFinal_ex(cipher_->dec, data + outl, &fin) != 1) return false;
  return static_cast<size_t>(outl + fin) == len;
}

bool tunnelKey::Icv(const uint8_t* data, size_t len, uint8_t out[kIcvLen]) const {
  if (!mac_) return false;
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t outl = 0;
  {
    std::lock_guard<std::mutex> g(macMu_);
    // A null key re-initialises with the key set at creation.
    if (EVP_MAC_init(mac_->ctx, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_->ctx, data, len) != 1 ||
        EVP_MAC_final(mac_->ctx, full, &outl, sizeof full) != 1 || outl < kIcvLen)
      return false;
  }
  for (size_t i = 0; i < kIcvLen; ++i) out[i] = full[i];
  return true;
}

bool tunnelKey::ValidIcv(const uint8_t* data, size_t len, const uint8_t* icv, size_t icvLen) const {
  uint8_t want[kIcvLen];
  if (icvLen != kIcvLen || !Icv(data, len, want)) return false;
  return CRYPTO_memcmp(want, icv, kIcvLen) == 0;
}

}  // namespace dplane
